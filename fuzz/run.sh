#!/usr/bin/env bash
# The sanitizer build of the fuzz harnesses and its runs.
#   fuzz/run.sh build                 configure and build the libFuzzer executables (clang, ASan+UBSan)
#   fuzz/run.sh smoke NAME            the corpus of NAME, then a few seconds of fuzzing (CTest)
#   fuzz/run.sh run NAME SECONDS [libFuzzer options...]
#                                     a longer pass; new inputs go to $NUVELA_FUZZ_WORK/NAME
# The build goes to $NUVELA_FUZZ_BUILD (default build/fuzz-sanitizer). Exit 77: no clang or no
# libFuzzer runtime on this machine (the test is skipped).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${NUVELA_FUZZ_BUILD:-$root/build/fuzz-sanitizer}
work=${NUVELA_FUZZ_WORK:-$build/work}
mode=${1:?usage: run.sh build | smoke NAME | run NAME SECONDS [options]}

# Memory caps for one input: the model caps keep every valid run far below them.
limits=(-rss_limit_mb=3072 -malloc_limit_mb=2048 -timeout=${NUVELA_FUZZ_TIMEOUT:-60})
export ASAN_OPTIONS=${ASAN_OPTIONS:-allocator_may_return_null=0:detect_leaks=0:abort_on_error=1:symbolize=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

have_fuzzer_runtime() {
  command -v clang++ >/dev/null || return 1
  local rt
  rt=$(clang++ -print-file-name=libclang_rt.fuzzer-x86_64.a 2>/dev/null || true)
  [ -f "$rt" ] && return 0
  rt=$(clang++ --print-runtime-dir 2>/dev/null || true)
  [ -n "$rt" ] && [ -f "$rt/libclang_rt.fuzzer-x86_64.a" ]
}

case "$mode" in
  build)
    have_fuzzer_runtime || { echo "clang with libFuzzer is not installed: skipping"; exit 77; }
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DNUVELA_ASAN=ON -DNUVELA_FUZZ=ON \
      -DCMAKE_C_FLAGS="-fsanitize=fuzzer-no-link -fno-sanitize-recover=all" \
      -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link -fno-sanitize-recover=all" >/dev/null
    cmake --build "$build" --target fuzzers -j "${NUVELA_JOBS:-3}"
    ;;
  smoke | run)
    name=${2:?name of a harness (fuzz/targets/NAME.cpp)}
    exe=$build/fuzz/fuzz_$name
    if [ ! -x "$exe" ]; then
      have_fuzzer_runtime || { echo "clang with libFuzzer is not installed: skipping"; exit 77; }
      echo "$exe is missing: run fuzz/run.sh build first"; exit 1
    fi
    if [ "$mode" = smoke ]; then
      seconds=${NUVELA_FUZZ_SMOKE_SECONDS:-10}
      scratch=$(mktemp -d)
      trap 'rm -rf "$scratch"' EXIT
      # New inputs go to a scratch folder: the committed corpus only changes by hand.
      setarch "$(uname -m)" -R "$exe" "${limits[@]}" -max_total_time="$seconds" -print_final_stats=1 \
        -artifact_prefix="$scratch/" "$scratch" "$root/fuzz/corpus/$name"
    else
      seconds=${3:?seconds}
      shift 3
      mkdir -p "$work/$name" "$work/artifacts/$name"
      exec setarch "$(uname -m)" -R "$exe" "${limits[@]}" -max_total_time="$seconds" -print_final_stats=1 \
        -artifact_prefix="$work/artifacts/$name/" "$@" "$work/$name" "$root/fuzz/corpus/$name"
    fi
    ;;
  *)
    echo "unknown mode $mode" >&2
    exit 2
    ;;
esac
