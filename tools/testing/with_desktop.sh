#!/usr/bin/env bash
# Runs a command under a virtual display (Xvfb) and a session bus of its own; both end with it.
# Usage: tools/testing/with_desktop.sh COMMAND [ARG]...
# The command also gets a private XDG_RUNTIME_DIR and HOME, so nothing of the user's is touched.
set -euo pipefail
scratch=$(mktemp -d /tmp/nuvela-desktop.XXXXXX)
xvfb_pid=""
cleanup() {
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

# Xvfb picks a free display and writes its number to the given descriptor once it accepts clients.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$scratch/display" 2>"$scratch/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 200); do
  [ -s "$scratch/display" ] && break
  kill -0 "$xvfb_pid" 2>/dev/null || { cat "$scratch/xvfb.log" >&2; exit 1; }
  sleep 0.05
done
[ -s "$scratch/display" ] || { echo "with_desktop.sh: Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(head -1 "$scratch/display")"

mkdir -m 0700 "$scratch/run" "$scratch/home"
export XDG_RUNTIME_DIR="$scratch/run" HOME="$scratch/home" NO_AT_BRIDGE=1
unset XDG_DATA_HOME DBUS_SESSION_BUS_ADDRESS
set +e
dbus-run-session -- "$@"
status=$?
set -e
exit $status
