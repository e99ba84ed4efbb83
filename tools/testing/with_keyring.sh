#!/usr/bin/env bash
# Runs a command inside a private D-Bus session bus with a gnome-keyring Secret Service whose
# login keyring is unlocked, all in throw-away folders: for tests of the Secret Service key store.
# Usage: tools/testing/with_keyring.sh COMMAND [ARGS...]
set -euo pipefail
if [ "${1:-}" != "--inside-session" ]; then
  exec dbus-run-session -- "$0" --inside-session "$@"
fi
shift

scratch=$(mktemp -d /tmp/nuvela-keyring.XXXXXX)
chmod 700 "$scratch"
export XDG_DATA_HOME="$scratch/data" XDG_RUNTIME_DIR="$scratch/run" XDG_CONFIG_HOME="$scratch/config"
mkdir -p -m 700 "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME"
unset DISPLAY WAYLAND_DISPLAY

# --unlock reads the login keyring's password from standard input and creates that keyring.
daemon_env=$(printf 'test' | gnome-keyring-daemon --daemonize --unlock --components=secrets)
eval "$daemon_env"
export GNOME_KEYRING_CONTROL
daemon_pid=${GNOME_KEYRING_PID:-}

cleanup() {
  [ -n "$daemon_pid" ] && kill "$daemon_pid" 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT
export NUVELA_SECRET_SERVICE_TEST=1
"$@"
