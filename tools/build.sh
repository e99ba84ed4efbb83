#!/usr/bin/env bash
# Configures and builds NUVELA into build/ (or $NUVELA_BUILD_DIR). Extra arguments go to cmake.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${NUVELA_BUILD_DIR:-$root/build}
cmake -S "$root" -B "$build" -G Ninja "$@" >/dev/null
jobs=${NUVELA_JOBS:-$(nproc)}
cmake --build "$build" -j "$jobs"
