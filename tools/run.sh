#!/usr/bin/env bash
# Installs what is missing, builds and starts NUVELA. Arguments go to the program
# (for example --minimized).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/deps.sh" build run
"$root/tools/build.sh"
build=${NUVELA_BUILD_DIR:-$root/build}
exec "$build/app/nuvela" "$@"
