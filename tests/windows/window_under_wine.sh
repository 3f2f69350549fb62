#!/usr/bin/env bash
# pyrlen-updater.exe under Wine on a private X display (Xvfb), with no MIDI
# port: its stored resources are template 102 and the rest as expected; the
# window's client area is the template in the units of the font Wine draws it
# in (9-point 宋体, which the prefix maps to AR PL UMing as on Linux); "Browse"
# is driven by keyboard through the file-open dialog, a name typed without an
# extension getting ".bin"; "Update" without a controller ends in "No device
# found!"; Escape ends the program with exit code 0. At 150 % and 200 % (the
# prefix's LogPixels) the window is laid out the same way and its art fills
# it, also after a move to a display of another scale (WM_DPICHANGED). The
# line on where an earlier update stopped, left in the user's local
# application data, is shown in a box at the start, once. A file named
# outside the ANSI code page, or with a path longer than 260 characters,
# given on the command line as "Open with" gives it, is loaded and shown, and
# "Update" gets as far as "No device found!". Screenshots and logs go to OUT.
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

# A prefix of its own, a copy of the tests' (WINEPREFIX): this test changes
# the display's scale and the font mapping there, and ends the session, while
# other tests run in the tests' prefix beside it. Before the trap: its
# --stop must never end the shared prefix's session.
. "$(dirname "$0")/own_prefix.sh"
own_prefix "$WINEPREFIX" "$out/prefix"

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

# The display's scale for the programs started after it: Wine 8.0 takes it
# from LogPixels in HKCU\Control Panel\Desktop (the value winecfg sets); the
# one in HKLM\System\CurrentControlSet\Hardware Profiles\Current\Software\Fonts
# alone changes nothing.
set_dpi() {
  {
    printf '\xff\xfe'
    printf 'Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\Control Panel\\Desktop]\r\n"LogPixels"=dword:%08x\r\n' "$1" |
      iconv -f UTF-8 -t UTF-16LE
  } > "$out/dpi.reg"
  "$wine_run" --display regedit /S "$(winpath "$(realpath "$out/dpi.reg")")"
}

# The layout: the client area is template 102 in the units of its font.
check_layout() {
  local layout client template units
  layout=$(probe layout)
  echo "$layout"
  read -r _ client _ template _ units <<< "$layout"
  [ "$client" = "$template" ] || fail "client area $client, but template 102 in units $units gives $template"
}

# The art fits the client area: the logo (201 x 54) scaled, rounded up, by the
# ratio of the client area to the one the art was drawn for (480 x 173: the
# template at 100 % in 9-point 宋体, 6 x 12 pixels a unit); a picture control
# takes the size of its bitmap. The background picture is as large as the
# window once the dialog has painted.
check_art() {
  local art client window picture logo cx cy want
  for _ in $(seq 1 100); do
    art=$(probe art)
    read -r _ client _ window _ picture _ logo <<< "$art"
    [ "$picture" = "$window" ] && break
    sleep 0.1
  done
  echo "$art"
  cx=${client%x*} cy=${client#*x}
  want="$(( (201 * cx + 479) / 480 ))x$(( (54 * cy + 172) / 173 ))"
  [ "$logo" = "$want" ] || fail "the logo is $logo, but the art for a client area of $client gives $want"
  [ "$picture" = "$window" ] || fail "the background picture is $picture, the window $window"
}

# Escape is Cancel: the program ends with 0.
end_with_escape() {
  focus "$(x_window "$DIALOG_TITLE_REGEX")"
  xdotool key Escape
  probe gone 30 || fail "Escape did not end the dialog"
  set +e
  wait "$updater_pid"
  local code=$?
  set -e
  updater_pid=
  [ "$code" = 0 ] || fail "pyrlen-updater.exe ended with $code"
}

# At 150 % and 200 %. Wine moves no window between displays of different
# scales, so the message Windows sends then is sent by the probe, with the
# rectangle Windows suggests, which the window takes (Microsoft's WM_DPICHANGED
# page: https://learn.microsoft.com/windows/win32/hidpi/wm-dpichanged).
# Until its own is placed there, no entry on an earlier update (the window
# tests in the kernel VM share the prefix and end an update mid-way).
rm -f "$WINEPREFIX"/drive_c/users/*/AppData/Local/Pyrlen/last-update.log
for dpi in 144 192; do
  set_dpi "$dpi"
  "$wine_run" --display "$updater" > "$out/updater-$dpi.log" 2>&1 &
  updater_pid=$!
  probe wait 120 || fail "the dialog was not shown at $dpi dpi"
  echo "at $dpi dpi:"
  check_layout
  check_art
  shot "idle-$dpi-dpi" 1024x768+0+0
  if [ "$dpi" = 144 ]; then
    changed=$(probe dpi-change 192) || fail "WM_DPICHANGED could not be sent"
    read -r _ suggested <<< "$changed"
    echo "moved to a display at 192 dpi: suggested $suggested"
    window=$(probe art | awk '{print $4}')
    [ "$window" = "$suggested" ] || fail "the window is $window after WM_DPICHANGED, not the suggested $suggested"
    check_art
    shot "moved-from-144-to-192-dpi" 1024x768+0+0
  fi
  end_with_escape
done
set_dpi 96

# An update that stopped mid-way left its line in the user's local application
# data (%LOCALAPPDATA%\Pyrlen\last-update.log): the next start shows it once.
last_log="$WINEPREFIX/drive_c/users/$(id -un)/AppData/Local/Pyrlen/last-update.log"
mkdir -p "$(dirname "$last_log")"
line='pyrlen-updater: update interrupted (the session ended) at packet 3 of 6 (byte offset 1024); 2 packets were acknowledged. The controller holds a partial image: update it again before you power-cycle it.'
printf 'packet 3 of 6\n%s\n' "$line" > "$last_log"

start=$(date +%s%N)
"$wine_run" --display "$updater" > "$out/updater.log" 2>&1 &
updater_pid=$!
probe wait 120 || fail "the dialog was not shown"
echo "window shown $(( ($(date +%s%N) - start) / 1000000 )) ms after the start"

box=$(probe box 60) || fail "no box at the start on where the last update stopped"
[ "$box" = "Pyrlen Series Firmware Updater
The last update stopped at packet 3 of 6: update again before power-cycling the controller.

$line" ] || fail "the box at the start says: $box"
shot last-stop 1024x768+0+0
dismiss_box
for _ in $(seq 1 100); do [ -e "$last_log" ] || break; sleep 0.1; done
[ ! -e "$last_log" ] || fail "$last_log is still there after its box"
echo "The line on where the last update stopped was shown at the start, and removed"

check_layout
check_art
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

end_with_escape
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
