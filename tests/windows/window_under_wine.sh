#!/usr/bin/env bash
# pyrlen-updater.exe under Wine on a private X display (Xvfb), with no MIDI
# port: its stored resources are template 102 and the rest as expected; the
# window's client area is the template in the units of the font Wine draws it
# in (9-point 宋体, which the prefix maps to AR PL UMing as on Linux); "Browse"
# is driven by keyboard through the file-open dialog, a name typed without an
# extension getting ".bin"; "Update" without a controller ends in "No device
# found!"; Escape ends the program with exit code 0. Screenshots and logs go
# to OUT.
#   window_under_wine.sh WINE_RUN UPDATER_EXE PROBE_EXE EXPECTED_RESOURCES OUT
set -euo pipefail
wine_run=$1 updater=$2 probe_exe=$3 expected=$4 out=$5
rm -rf "$out"
mkdir -p "$out"

fail() {
  echo "window_under_wine: $*" >&2
  exit 1
}
winpath() { printf 'Z:%s' "${1//\//\\}"; }
# Its lines end in CR LF, as a Windows program's do.
probe() { "$wine_run" --display "$probe_exe" "$@" | tr -d '\r'; }

updater_pid=
xvfb_pid=
cleanup() {
  "$wine_run" --stop
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2> /dev/null
  return 0
}
trap cleanup EXIT

# A private X server; Xvfb names its own free display.
Xvfb -displayfd 5 -screen 0 1024x768x24 -nolisten tcp 5> "$out/display" 2> "$out/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 1 100); do [ -s "$out/display" ] && break; sleep 0.1; done
[ -s "$out/display" ] || fail "Xvfb did not start: $(cat "$out/xvfb.log")"
export DISPLAY=":$(head -1 "$out/display")"
# A Wine session belongs to the display of its first program: every program
# of this test runs in one that starts afresh on this display.
"$wine_run" --stop

# The stored resources, read from the file without running it.
probe resources "$(winpath "$(realpath "$updater")")" > "$out/resources.txt"
diff -u "$expected" "$out/resources.txt" || fail "the stored resources differ from $expected"

# The template's face drawn in AR PL UMing, the Song face scripts/setup installs.
{
  printf '\xff\xfe'
  printf 'Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\Software\\Wine\\Fonts\\Replacements]\r\n"宋体"="AR PL UMing CN"\r\n"SimSun"="AR PL UMing CN"\r\n' |
    iconv -f UTF-8 -t UTF-16LE
} > "$out/fonts.reg"
"$wine_run" --display regedit /S "$(winpath "$(realpath "$out/fonts.reg")")"

# Until a window of this title exists; its X window id.
x_window() {
  local id
  for _ in $(seq 1 150); do
    id=$(xdotool search --onlyvisible --name "$1" 2> /dev/null | head -1) && [ -n "$id" ] && { echo "$id"; return 0; }
    sleep 0.1
  done
  fail "no window named $1"
}
focus() {  # focus WINDOW: keyboard input goes there (it may take a moment to be mapped)
  for _ in $(seq 1 50); do
    xdotool windowfocus --sync "$1" 2> /dev/null && return 0
    sleep 0.1
  done
  fail "cannot give the focus to window $1"
}
shot() {  # shot NAME: the screen's top-left corner, where the windows are
  import -window root -crop 720x420+0+0 "$out/$1.png"
}

start=$(date +%s%N)
"$wine_run" --display "$updater" > "$out/updater.log" 2>&1 &
updater_pid=$!
probe wait 120 || fail "the dialog was not shown"
echo "window shown $(( ($(date +%s%N) - start) / 1000000 )) ms after the start"

layout=$(probe layout)
echo "$layout"
read -r _ client _ template _ units <<< "$layout"
[ "$client" = "$template" ] || fail "client area $client, but template 102 in units $units gives $template"
dialog=$(x_window '^Pyrlen Series Firmware Updater  v1\.0\.1$')
shot idle

# "Browse" has the focus; Space presses it, a name typed without an
# extension is completed with .bin.
head -c 3000 /dev/urandom > "$out/firmware.bin"
focus "$dialog"
xdotool key space
open=$(x_window '^Open$')
focus "$open"
xdotool type --delay 10 "$(winpath "$(realpath "$out")/firmware")"
xdotool key Return
want=$(winpath "$(realpath "$out/firmware.bin")")
for _ in $(seq 1 100); do [ "$(probe text 1008)" = "$want" ] && break; sleep 0.2; done
[ "$(probe text 1008)" = "$want" ] || fail "the path field shows '$(probe text 1008)', not '$want'"
echo "Browse loaded $want"

# Tab goes to "Update"; with no controller the search ends in one box.
focus "$dialog"
xdotool key Tab space
box=$(probe box 60) || fail "no message box after Update"
[ "$box" = $'Pyrlen Series Firmware Updater\nNo device found!' ] || fail "the box says: $box"
[ "$(probe enabled 1012)" = 0 ] || fail "Update takes input while its command runs"
shot no-device
echo "Update: No device found!"
focus "$(x_window '^Pyrlen Series Firmware Updater$')"
xdotool key Return
probe wait-enabled 1012 30 > /dev/null || fail "Update stayed disabled after the box"

# Escape is Cancel: the program ends with 0.
focus "$dialog"
xdotool key Escape
probe gone 30 || fail "Escape did not end the dialog"
set +e
wait "$updater_pid"
code=$?
set -e
updater_pid=
[ "$code" = 0 ] || fail "pyrlen-updater.exe ended with $code"
echo "Escape ended the program with exit code 0"
