#!/usr/bin/env bash
# Installs what is missing, builds and starts NUVELA.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/deps.sh" build run
"$root/tools/build.sh"
build=${NUVELA_BUILD_DIR:-$root/build}
if [ -x "$build/app/nuvela" ]; then
  exec "$build/app/nuvela" "$@"
fi
echo "NUVELA's desktop program is not built yet. What can be run today:"
echo "  tools/test.sh                 the whole test suite"
find "$build" -maxdepth 3 -type f -name '*_bench' -perm -u+x 2>/dev/null | sed 's/^/  /; s/$/   (benchmark, prints figures)/'
