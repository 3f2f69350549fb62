#!/usr/bin/env bash
# pyrlen-updater.exe under Wine on a private X display (Xvfb), with no MIDI
# port: its stored resources are template 102 and the rest as expected; the
# window's client area is the template in the units of the font Wine draws it
# in (9-point 宋体, which the prefix maps to AR PL UMing as on Linux); "Browse"
# is driven by keyboard through the file-open dialog, a name typed without an
# extension getting ".bin"; "Update" without a controller ends in "No device
# found!"; Escape ends the program with exit code 0. A file named outside the
# ANSI code page, or with a path longer than 260 characters, given on the
# command line as "Open with" gives it, is loaded and shown, and "Update" gets
# as far as "No device found!". Screenshots and logs go to OUT.
#   window_under_wine.sh WINE_RUN UPDATER_EXE PROBE_EXE EXPECTED_RESOURCES OUT
set -euo pipefail
wine_run=$1 updater=$2 probe_exe=$3 expected=$4 out=$5
rm -rf "$out"
mkdir -p "$out"

fail() {
  echo "window_under_wine: $*" >&2
  exit 1
}
stop() { fail "$@"; }
. "$(dirname "$0")/window_helpers.sh"

updater_pid=
xvfb_pid=
cleanup() {
  "$wine_run" --stop
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2> /dev/null
  return 0
}
trap cleanup EXIT

start_xvfb
# A Wine session belongs to the display of its first program: every program
# of this test runs in one that starts afresh on this display.
"$wine_run" --stop

# The stored resources, read from the file without running it.
probe resources "$(winpath "$(realpath "$updater")")" > "$out/resources.txt"
diff -u "$expected" "$out/resources.txt" || fail "the stored resources differ from $expected"

map_template_font

start=$(date +%s%N)
"$wine_run" --display "$updater" > "$out/updater.log" 2>&1 &
updater_pid=$!
probe wait 120 || fail "the dialog was not shown"
echo "window shown $(( ($(date +%s%N) - start) / 1000000 )) ms after the start"

layout=$(probe layout)
echo "$layout"
read -r _ client _ template _ units <<< "$layout"
[ "$client" = "$template" ] || fail "client area $client, but template 102 in units $units gives $template"
dialog=$(x_window "$DIALOG_TITLE_REGEX")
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
[ "$(probe query-end-session | tr -d '\r')" = 0 ] || fail "the session may end while Update runs"
shot no-device
echo "Update: No device found!"
dismiss_box
probe wait-enabled 1012 30 > /dev/null || fail "Update stayed disabled after the box"
[ "$(probe query-end-session | tr -d '\r')" = 1 ] || fail "the session may not end after Update"
echo "The session may not end while Update runs, and may after it"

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

# Names the ANSI code page cannot say (Wine's is 1252, as on a Western
# Windows), where the ANSI functions see "????????-v2.bin", and a path longer
# than MAX_PATH (260), each given as "Open with" gives it.
export LC_ALL=C.UTF-8
long=$(realpath "$out")
while [ ${#long} -le 300 ]; do long=$long/folder-with-a-rather-long-name-for-the-test; done
mkdir -p "$long"
for file in "$(realpath "$out")/Прошивка-v2.bin" "$(realpath "$out")/固件-v2.bin" "$long/image.bin"; do
  cp "$out/firmware.bin" "$file"
  want=$(winpath "$file")
  "$wine_run" --display "$updater" "$want" > "$out/updater-named.log" 2>&1 &
  updater_pid=$!
  probe wait 120 || fail "the dialog was not shown for $want"
  for _ in $(seq 1 100); do [ "$(probe text 1008)" = "$want" ] && break; sleep 0.2; done
  [ "$(probe text 1008)" = "$want" ] || fail "the path field shows '$(probe text 1008)', not '$want'"
  dialog=$(x_window "$DIALOG_TITLE_REGEX")
  focus "$dialog"
  xdotool key Tab space
  box=$(probe box 60) || fail "no message box after Update with $want"
  [ "$box" = $'Pyrlen Series Firmware Updater\nNo device found!' ] || fail "with $want the box says: $box"
  dismiss_box
  probe wait-enabled 1012 30 > /dev/null || fail "Update stayed disabled after the box"
  focus "$dialog"
  xdotool key Escape
  probe gone 30 || fail "Escape did not end the dialog"
  wait "$updater_pid" || fail "pyrlen-updater.exe ended with $? for $want"
  updater_pid=
  echo "$want: loaded, Update: No device found!"
done
