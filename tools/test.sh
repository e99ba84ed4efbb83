#!/usr/bin/env bash
# Installs what is missing, builds, starts the test sound server and runs the whole test suite.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/deps.sh" build test
(cd "$root/ui" && npm ci --no-audit --no-fund --loglevel=error)  # the page tests' browser driver
"$root/tools/build.sh"
build=${NUVELA_BUILD_DIR:-$root/build}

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
