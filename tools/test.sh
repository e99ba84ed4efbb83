#!/usr/bin/env bash
# Installs what is missing, builds, starts the test sound server and runs the whole test suite.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/deps.sh" build test
"$root/tools/build.sh"
build=${NUVELA_BUILD_DIR:-$root/build}

# Optional: the lock-free ring buffer's tests under the thread sanitizer, in a build of their own
# (NUVELA_TSAN_TESTS=1 or NUVELA_TSAN_TESTS=only to skip the main suite).
if [ -n "${NUVELA_TSAN_TESTS:-}" ]; then
  tsan_build=${NUVELA_TSAN_BUILD_DIR:-$root/build-tsan}
  cmake -S "$root" -B "$tsan_build" -G Ninja -DNUVELA_TSAN=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$tsan_build" -j "${NUVELA_JOBS:-$(nproc)}" --target nv_engine_tests
  TSAN_OPTIONS="halt_on_error=1 ${TSAN_OPTIONS:-}" setarch "$(uname -m)" -R \
    "$tsan_build/engine/nv_engine_tests" --gtest_filter='RingBuffer.*'
  [ "$NUVELA_TSAN_TESTS" = only ] && exit 0
fi

server_started=""
if [ -x "$root/tools/sound_server.sh" ]; then
  export NUVELA_SOUND_DIR=${NUVELA_SOUND_DIR:-$(mktemp -d /tmp/nuvela-sound.XXXXXX)}
  "$root/tools/sound_server.sh" start "$NUVELA_SOUND_DIR"
  export PULSE_SERVER="unix:$NUVELA_SOUND_DIR/run/native"
  server_started=1
fi
cleanup() { [ -n "$server_started" ] && "$root/tools/sound_server.sh" stop "$NUVELA_SOUND_DIR" || true; }
trap cleanup EXIT

cd "$build"
ctest --output-on-failure -j "${NUVELA_TEST_JOBS:-$(nproc)}" --timeout 600
