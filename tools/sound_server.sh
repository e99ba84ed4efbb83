#!/usr/bin/env bash
# A headless test sound server with the devices the program and its tests expect:
#   "CABLE Input"      null sink: the virtual cable the program plays into
#   "CABLE Output"     its capture side (the cable's monitor), which call programs and tests record
#   "CABLE-B Input"    null sink: the second cable, for the receive direction
#   "CABLE-B Output"   its capture side, which the program's receive pipeline reads
#   "Speakers"         null sink standing for the real speakers (default playback device)
#   "Virtual Mic Feed" null sink into which tests play the microphone's signal
#   "Test Microphone"  the microphone (default capture device), fed by "Virtual Mic Feed"
# Usage: tools/sound_server.sh start DIR [one-clock] | stop DIR
# Clients connect with PULSE_SERVER=unix:DIR/run/native.
#
# Each null sink keeps time on its own, so the microphone and the cable above drift apart by up to
# about 150 ppm at times. "one-clock" gives the latency benchmark a microphone truly on the
# cable's clock instead: "CABLE Input" and "Virtual Mic Feed" are mono sinks on two channels of one
# null sink, and "CABLE Output" and "Test Microphone" the same two channels of its monitor. That
# layout has no second cable.
set -euo pipefail

cmd=${1:-}
dir=${2:-}
layout=${3:-}
if [ -z "$cmd" ] || [ -z "$dir" ]; then
  echo "usage: $0 start|stop DIR" >&2
  exit 2
fi

# A process counts as running unless it is gone or a zombie waiting to be reaped.
running() {
  local state
  state=$(ps -o stat= -p "$1" 2>/dev/null || true)
  [ -n "$state" ] && [[ "$state" != Z* ]]
}

stop_pid() {
  local pid=$1
  running "$pid" || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 100); do
    running "$pid" || return 0
    sleep 0.05
  done
  kill -KILL "$pid" 2>/dev/null || true
}

stop() {
  if [ -f "$dir/keepers.pid" ]; then
    while read -r pid; do stop_pid "$pid"; done < "$dir/keepers.pid"
    rm -f "$dir/keepers.pid"
  fi
  if [ -f "$dir/server.pid" ]; then
    stop_pid "$(cat "$dir/server.pid")"
    rm -f "$dir/server.pid"
  fi
}

start() {
  mkdir -p "$dir/run" "$dir/state"
  dir=$(cd "$dir" && pwd)
  if [ -f "$dir/server.pid" ] && running "$(cat "$dir/server.pid")"; then
    return 0
  fi
  export PULSE_RUNTIME_PATH="$dir/run" PULSE_STATE_PATH="$dir/state" HOME="$dir/state"
  export PULSE_SERVER="unix:$dir/run/native"
  # The server's threads above the clients' real-time threads (priority 10), as on a desktop.
  mkdir -p "$dir/state/.config/pulse"
  printf 'realtime-scheduling = yes\nrealtime-priority = 20\n' > "$dir/state/.config/pulse/daemon.conf"
  local f32="rate=48000 format=float32le"
  local keep="CABLE_Input:2 CABLE_B_Input:2 Speakers:2 MicFeed:1"
  local sources="TestMic CABLE_Output CABLE_B_Output Speakers.monitor"
  if [ "$layout" = one-clock ]; then
    local mono="channels=1 channel_map=mono remix=no"
    cat > "$dir/server.pa" <<PA
load-module module-native-protocol-unix socket=$dir/run/native auth-anonymous=1
load-module module-null-sink sink_name=OneClock channels=2 channel_map=front-left,front-right $f32 sink_properties=device.description="One\\ clock"
load-module module-remap-sink sink_name=CABLE_Input master=OneClock $mono master_channel_map=front-right sink_properties=device.description="CABLE\\ Input"
load-module module-remap-source master=OneClock.monitor source_name=CABLE_Output $mono master_channel_map=front-right source_properties=device.description="CABLE\\ Output"
load-module module-remap-sink sink_name=MicFeed master=OneClock $mono master_channel_map=front-left sink_properties=device.description="Virtual\\ Mic\\ Feed"
load-module module-remap-source master=OneClock.monitor source_name=TestMic $mono master_channel_map=front-left source_properties=device.description="Test\\ Microphone"
load-module module-null-sink sink_name=Speakers channels=2 $f32 sink_properties=device.description="Speakers"
set-default-sink Speakers
set-default-source TestMic
PA
    keep="OneClock:2 CABLE_Input:1 Speakers:2 MicFeed:1"
    sources="TestMic CABLE_Output Speakers.monitor"
  elif [ -n "$layout" ]; then
    echo "sound_server.sh: unknown layout: $layout" >&2
    exit 2
  else
    cat > "$dir/server.pa" <<PA
load-module module-native-protocol-unix socket=$dir/run/native auth-anonymous=1
load-module module-null-sink sink_name=CABLE_Input channels=2 $f32 sink_properties=device.description="CABLE\\ Input"
load-module module-remap-source master=CABLE_Input.monitor source_name=CABLE_Output source_properties=device.description="CABLE\\ Output"
load-module module-null-sink sink_name=CABLE_B_Input channels=2 $f32 sink_properties=device.description="CABLE-B\\ Input"
load-module module-remap-source master=CABLE_B_Input.monitor source_name=CABLE_B_Output source_properties=device.description="CABLE-B\\ Output"
load-module module-null-sink sink_name=Speakers channels=2 $f32 sink_properties=device.description="Speakers"
load-module module-null-sink sink_name=MicFeed channels=1 $f32 sink_properties=device.description="Virtual\\ Mic\\ Feed"
load-module module-remap-source master=MicFeed.monitor source_name=TestMic source_properties=device.description="Test\\ Microphone"
set-default-sink Speakers
set-default-source TestMic
PA
  fi
  pulseaudio -n -F "$dir/server.pa" --daemonize=no --exit-idle-time=-1 --disallow-exit \
    --realtime=yes --high-priority=yes --use-pid-file=no --log-target=stderr --log-time=yes \
    > "$dir/server.log" 2>&1 &
  echo $! > "$dir/server.pid"
  local up=""
  for _ in $(seq 200); do
    if pactl info >/dev/null 2>&1; then up=1; break; fi
    running "$(cat "$dir/server.pid")" || break
    sleep 0.05
  done
  if [ -z "$up" ]; then
    echo "sound_server.sh: the server did not start; its log:" >&2
    cat "$dir/server.log" >&2
    stop
    exit 1
  fi
  # An idle null sink renders far ahead and makes newcomers wait for seconds: a 10 ms stream of
  # zeros on each keeps them running (zeros add nothing to what the tests play).
  : > "$dir/keepers.pid"
  for sink in $keep; do
    pacat --playback --latency-msec=10 -d "${sink%:*}" --raw --format=float32le --rate=48000 \
      --channels="${sink#*:}" /dev/zero > /dev/null 2>&1 &
    echo $! >> "$dir/keepers.pid"
  done
  # Warm-up: every source delivers 10 ms of audio before anyone relies on it.
  for src in $sources; do
    timeout 5 parec -d "$src" --latency-msec=10 --raw --format=float32le --rate=48000 --channels=1 \
      2>/dev/null | head -c 1920 > /dev/null || true
  done
}

case "$cmd" in
  start) start ;;
  stop) stop ;;
  *) echo "usage: $0 start|stop DIR" >&2; exit 2 ;;
esac
