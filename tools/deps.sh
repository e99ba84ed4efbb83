#!/usr/bin/env bash
# Installs the Debian packages that NUVELA needs. Idempotent: packages already present are skipped.
# Usage: tools/deps.sh [build] [test] [run] [training]   (no argument: build test run)
set -euo pipefail

build_pkgs=(build-essential cmake ninja-build pkg-config ccache
  libfmt-dev nlohmann-json3-dev libeigen3-dev libkissfft-dev
  libonnx-dev libprotobuf-dev protobuf-compiler zlib1g-dev
  libpulse-dev libsodium-dev libcurl4-openssl-dev libbrotli-dev
  libgtest-dev libgmock-dev libbenchmark-dev python3
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libsecret-1-dev)
test_pkgs=(pulseaudio pulseaudio-utils sox libsox-fmt-all espeak-ng libonnx-testdata procps
  xvfb xauth x11-utils libglib2.0-bin dbus dbus-x11 webkit2gtk-driver gnome-keyring minisign openssl
  clang libclang-rt-14-dev chromium
  pipewire pipewire-pulse)
run_pkgs=(pulseaudio-utils)
node_pkgs=(nodejs npm)  # only when the machine has no node of its own
training_pkgs=(python3-torch python3-onnx python3-numpy python3-scipy python3-soundfile libopenblas0-openmp sox espeak-ng
  tuxpaint-stamps-default freedoom fluidsynth fluid-soundfont-gm wesnoth-1.16-data warzone2100-data openttd-opensfx)

groups=("$@")
[ ${#groups[@]} -eq 0 ] && groups=(build test run)
want=()
for g in "${groups[@]}"; do
  case "$g" in
    build) want+=("${build_pkgs[@]}") ;;
    test) want+=("${test_pkgs[@]}"); command -v npm >/dev/null || want+=("${node_pkgs[@]}") ;;
    run) want+=("${run_pkgs[@]}") ;;
    training) want+=("${training_pkgs[@]}") ;;
    *) echo "deps.sh: unknown group '$g'" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
