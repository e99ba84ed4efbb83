#!/usr/bin/env bash
# Installs NUVELA for the current user, with the virtual cable that call programs pick as their
# microphone; --uninstall removes what an earlier run added, and nothing else.
#
#   program         ~/.local/bin/nuvela
#   menu entry      ~/.local/share/applications/nuvela.desktop
#   icon            ~/.local/share/icons/hicolor/<size>/apps/nuvela.png
#   virtual cable   a null sink described "CABLE Input" (NUVELA plays into it) and a source
#                   described "NUVELA Microphone" fed by its monitor (call programs record it),
#                   loaded into the running sound server at once and at every start of it:
#                     PipeWire    ~/.config/pipewire/pipewire-pulse.conf.d/90-nuvela-cable.conf
#                     PulseAudio  ~/.config/pulse/default.pa (made to include the system's one
#                                 when it does not exist; otherwise a marked block is appended)
#
# What a run added is listed in ~/.local/share/nuvela/installed, which --uninstall reads.
# XDG_DATA_HOME and XDG_CONFIG_HOME are honoured. Nothing here needs root.
#
# Usage: tools/install.sh [--program FILE] [--icon PNG]
#        tools/install.sh --uninstall
# Without --program: a "nuvela" beside this script (a release bundle), else the build's.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)

mode=install
program_src=""
icon_src=""
while [ $# -gt 0 ]; do
  case "$1" in
    --uninstall) mode=uninstall ;;
    --program) program_src=${2:?--program needs a file}; shift ;;
    --icon) icon_src=${2:?--icon needs a file}; shift ;;
    -h|--help) sed -n '2,20p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "install.sh: unknown argument '$1' (see --help)" >&2; exit 2 ;;
  esac
  shift
done

say() { printf '%s\n' "$*"; }
warn() { printf 'install.sh: %s\n' "$*" >&2; }
die() { warn "$*"; exit 1; }

[ -n "${HOME:-}" ] || die "HOME is not set"
data_home=${XDG_DATA_HOME:-$HOME/.local/share}
config_home=${XDG_CONFIG_HOME:-$HOME/.config}
case "$data_home" in /*) ;; *) data_home=$HOME/.local/share ;; esac
case "$config_home" in /*) ;; *) config_home=$HOME/.config ;; esac

bin_dir=$HOME/.local/bin
program=$bin_dir/nuvela
desktop_file=$data_home/applications/nuvela.desktop
record_dir=$data_home/nuvela
record=$record_dir/installed
dropin=$config_home/pipewire/pipewire-pulse.conf.d/90-nuvela-cable.conf
user_pa=$config_home/pulse/default.pa
autostart_file=$config_home/autostart/nuvela.desktop

# The cable. Unique names, so that only our own modules are ever unloaded.
sink_name=nuvela_cable
source_name=nuvela_microphone
sink_args="module-null-sink sink_name=$sink_name format=float32le rate=48000 sink_properties='device.description=\"CABLE Input\"'"
source_args="module-remap-source master=$sink_name.monitor source_name=$source_name source_properties='device.description=\"NUVELA Microphone\"'"
block_begin="### NUVELA virtual cable (added by NUVELA's installer; removed by its --uninstall)"
block_end="### end of NUVELA virtual cable"

# --- the install record -------------------------------------------------------------------------
# One line per item: "file PATH", "dir PATH" (a folder this script created), "block PATH" (our
# block inside a file that is not ours), "pa-file PATH" (a default.pa this script created).
recorded() { [ -f "$record" ] && grep -Fxq -- "$1" "$record"; }
remember() { recorded "$1" || printf '%s\n' "$1" >> "$record"; }

# Missing parents of a folder, outermost first.
missing_dirs() {
  local d=$1 missing=()
  while [ ! -d "$d" ]; do
    missing=("$d" "${missing[@]}")
    d=$(dirname "$d")
  done
  printf '%s\n' "${missing[@]}"
}

start_record() {
  local made
  made=$(missing_dirs "$record_dir")
  mkdir -p "$record_dir"
  while IFS= read -r d; do
    if [ -n "$d" ]; then remember "dir $d"; fi
  done <<< "$made"
}

# Creates a folder and its missing parents, remembering each one it made.
make_dir() {
  local d
  while IFS= read -r d; do
    [ -n "$d" ] || continue
    mkdir "$d"
    remember "dir $d"
  done < <(missing_dirs "$1")
}

# Copies SRC to DEST atomically (a temporary file beside DEST, then a rename), with MODE.
put_file() {
  local src=$1 dest=$2 mode=$3 tmp
  make_dir "$(dirname "$dest")"
  tmp=$(mktemp "$(dirname "$dest")/.nuvela-install.XXXXXX")
  cat "$src" > "$tmp"
  chmod "$mode" "$tmp"
  mv -f "$tmp" "$dest"
  remember "file $dest"
}

# One argument of a desktop entry's Exec key: quoted, with the entry format's escapes.
exec_quote() {
  local s=$1
  s=${s//\\/\\\\\\\\}
  s=${s//\"/\\\\\"}
  s=${s//\`/\\\\\`}
  s=${s//\$/\\\\\$}
  s=${s//%/%%}
  printf '"%s"' "$s"
}

# --- the sound server ---------------------------------------------------------------------------
server_kind() {
  local name
  if name=$(LC_ALL=C pactl info 2>/dev/null | sed -n 's/^Server Name: //p') && [ -n "$name" ]; then
    case "$name" in *PipeWire*) echo pipewire ;; *) echo pulseaudio ;; esac
  elif command -v pipewire-pulse >/dev/null 2>&1; then
    echo pipewire-offline
  else
    echo pulseaudio-offline
  fi
}

has_sink() { pactl list short sinks 2>/dev/null | awk '{print $2}' | grep -Fxq "$sink_name"; }
has_source() { pactl list short sources 2>/dev/null | awk '{print $2}' | grep -Fxq "$source_name"; }

# The module's name, then its arguments as one string for the server to parse.
load_module() { pactl load-module "${1%% *}" "${1#* }" > /dev/null; }

load_cable_now() {
  has_sink || load_module "$sink_args"
  has_source || load_module "$source_args"
}

# Unloads the modules that made our sink and source (found by their unique names).
unload_cable_now() {
  local index
  for name in "source_name=$source_name" "sink_name=$sink_name"; do
    pactl list short modules 2>/dev/null | awk -v n="$name" '
      { for (i = 3; i <= NF; i++) if ($i == n) { print $1; break } }' | while read -r index; do
      pactl unload-module "$index" 2>/dev/null || true
    done
  done
}

write_pipewire_dropin() {
  local tmp
  tmp=$(mktemp)
  {
    echo "# NUVELA's virtual cable, loaded by the PulseAudio server of PipeWire at every start."
    echo "# Added by NUVELA's installer; its --uninstall removes this file."
    echo "pulse.cmd = ["
    printf '    { cmd = "load-module" args = "%s" flags = [ "nofail" ] }\n' "${sink_args//\"/\\\"}"
    printf '    { cmd = "load-module" args = "%s" flags = [ "nofail" ] }\n' "${source_args//\"/\\\"}"
    echo "]"
  } > "$tmp"
  put_file "$tmp" "$dropin" 0644
  rm -f "$tmp"
}

pa_block() {
  echo "$block_begin"
  echo ".nofail"
  echo "load-module $sink_args"
  echo "load-module $source_args"
  echo ".fail"
  echo "$block_end"
}

pa_header() {
  echo "# The system's configuration first, then what was added below."
  echo ".include /etc/pulse/default.pa"
}

write_pulseaudio_config() {
  if [ -f "$user_pa" ]; then
    if ! grep -Fxq "$block_begin" "$user_pa"; then
      { echo; pa_block; } >> "$user_pa"
      recorded "pa-file $user_pa" || remember "block $user_pa"
    fi
  else
    make_dir "$(dirname "$user_pa")"
    { pa_header; echo; pa_block; } > "$user_pa"
    remember "pa-file $user_pa"
  fi
}

# Removes our block from a default.pa; removes the file when we made it and nothing else is left.
remove_pulseaudio_block() {
  local file=$1 created=$2 tmp
  [ -f "$file" ] || return 0
  tmp=$(mktemp)
  awk -v b="$block_begin" -v e="$block_end" '
    skip { if ($0 == e) skip = 0; next }
    $0 == b { skip = 1; blanks = 0; next }
    $0 == "" { blanks++; next }
    { for (; blanks > 0; blanks--) print ""; print }
    END { for (; blanks > 0; blanks--) print "" }
  ' "$file" > "$tmp"
  if [ "$created" = 1 ] && [ "$(cat "$tmp")" = "$(pa_header)" ]; then
    rm -f "$file" "$tmp"
  else
    cat "$tmp" > "$file"
    rm -f "$tmp"
  fi
}

# --- install ------------------------------------------------------------------------------------
png_size() {
  # Width and height from the PNG header (bytes 16 to 23, big-endian).
  local w h
  w=$(od -An -tu1 -j16 -N4 "$1" | awk '{print $1*16777216 + $2*65536 + $3*256 + $4}')
  h=$(od -An -tu1 -j20 -N4 "$1" | awk '{print $1*16777216 + $2*65536 + $3*256 + $4}')
  echo "${w}x${h}"
}

install_all() {
  if [ -z "$program_src" ]; then
    for c in "$here/nuvela" "$root/build/app/nuvela"; do
      if [ -f "$c" ] && [ -x "$c" ]; then program_src=$c; break; fi
    done
  fi
  [ -n "$program_src" ] || die "the NUVELA program was not found: build it (tools/build.sh) or pass --program FILE"
  [ -f "$program_src" ] || die "no such program: $program_src"
  if [ -z "$icon_src" ]; then
    for c in "$here/nuvela.png" "$root/ui/img/nuvela.png"; do
      if [ -f "$c" ]; then icon_src=$c; break; fi
    done
  fi

  start_record
  put_file "$program_src" "$program" 0755
  say "Programme installé : $program"

  local icon_name=nuvela
  if [ -n "$icon_src" ]; then
    local size
    size=$(png_size "$icon_src")
    case "$size" in
      [1-9]*x[1-9]*) put_file "$icon_src" "$data_home/icons/hicolor/$size/apps/nuvela.png" 0644 ;;
      *) warn "icon $icon_src is not a PNG image; the menu entry gets no icon"; icon_name="" ;;
    esac
  else
    icon_name=""
  fi

  local entry
  entry=$(mktemp)
  {
    echo "[Desktop Entry]"
    echo "Type=Application"
    echo "Name=NUVELA"
    echo "GenericName=Micro sans bruit"
    echo "Comment=Un micro virtuel propre pour vos appels"
    echo "Exec=$(exec_quote "$program")"
    if [ -n "$icon_name" ]; then echo "Icon=$icon_name"; fi
    echo "Terminal=false"
    echo "Categories=AudioVideo;Audio;"
    echo "StartupNotify=true"
  } > "$entry"
  put_file "$entry" "$desktop_file" 0644
  rm -f "$entry"
  say "Entrée de menu : $desktop_file"

  local kind
  kind=$(server_kind)
  case "$kind" in
    pipewire*) write_pipewire_dropin; say "Câble virtuel permanent (PipeWire) : $dropin" ;;
    pulseaudio*) write_pulseaudio_config; say "Câble virtuel permanent (PulseAudio) : $user_pa" ;;
  esac
  case "$kind" in
    *-offline) warn "no sound server is running: the virtual cable appears at its next start" ;;
    *)
      load_cable_now || die "the sound server refused the virtual cable"
      say "Câble virtuel chargé : « CABLE Input » (sortie de NUVELA) et « NUVELA Microphone » (micro des appels)"
      ;;
  esac

  case ":${PATH:-}:" in
    *":$bin_dir:"*) ;;
    *) say "Note : $bin_dir n'est pas dans votre PATH ; lancez NUVELA depuis le menu des applications." ;;
  esac
}

# --- uninstall ----------------------------------------------------------------------------------
uninstall_all() {
  if [ ! -f "$record" ]; then
    say "NUVELA n'a pas été installé par ce script pour cet utilisateur : rien à retirer."
    return 0
  fi
  unload_cable_now

  # NUVELA's own start-at-login entry, when it starts the program being removed.
  if [ -f "$autostart_file" ] && grep -Fq "Exec=$(exec_quote "$program") " "$autostart_file"; then
    rm -f "$autostart_file"
  fi

  local kind path dirs=()
  while IFS= read -r line; do
    kind=${line%% *}
    path=${line#* }
    case "$kind" in
      file) rm -f -- "$path" ;;
      block) remove_pulseaudio_block "$path" 0 ;;
      pa-file) remove_pulseaudio_block "$path" 1 ;;
      dir) dirs=("$path" "${dirs[@]}") ;;
    esac
  done < "$record"
  rm -f -- "$record"
  # Folders we made, deepest first, only when nothing else lives in them.
  while IFS= read -r d; do
    if [ -n "$d" ]; then rmdir -- "$d" 2>/dev/null || true; fi
  done < <(printf '%s\n' "${dirs[@]}" | awk '{ print length($0) "\t" $0 }' | sort -rn | cut -f2-)
  say "NUVELA et son câble virtuel ont été retirés."
}

case "$mode" in
  install) install_all ;;
  uninstall) uninstall_all ;;
esac
