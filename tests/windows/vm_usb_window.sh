#!/bin/bash
# The window on Windows, end to end, by keyboard: pyrlen-updater.exe under
# Wine on an X display (Xvfb) in a Linux kernel under QEMU, where the kernel's
# USB gadget stack makes the controller and pyrlen-sim --rawmidi is its
# firmware. Run by scripts/vm-run.
#   vm_usb_window.sh PYRLEN_SIM UPDATER_EXE PROBE_EXE WINE_RUN WINE_PREFIX OUT
# WINE_PREFIX and OUT must be writable in the machine (vm-run --out shares
# their folder). Checks: "Update" pressed by keyboard sends a 64 KiB image
# intact, the progress bar seen moving (two screenshots) and then the success
# box; a controller unplugged mid-update gives "Send packet error!" and then
# "Update failed!"; the session's end mid-update stops the transfer between
# packets, closes the ports and leaves a line on where it stopped, also in the
# user's local application data for the next start. Prints the time of each
# step.
set -u
sim=$1 updater_src=$2 probe_src=$3 wine_run=$4
export WINEPREFIX=$5
out=$6
product="Pyrlen P1"
id=pyrlen
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../scripts/vm/usb-gadget.sh"

status=0
fail() { echo "FAIL: $*"; status=1; }
stop() {
  echo "FAIL: $*"
  cp "$work"/*.log "$out/" 2> /dev/null
  exit 1
}
. "$here/window_helpers.sh"

rm -rf "$out"
mkdir -p "$out"
work=/tmp/wine-window
mkdir -p "$work"
# Windows programs do not start from the machine's 9p share; from its tmpfs they do.
updater="$work/pyrlen-updater.exe"
probe_exe="$work/dialog_probe.exe"
cp "$updater_src" "$updater"
cp "$probe_src" "$probe_exe"
now_ms() { echo $(( $(date +%s%N) / 1000000 )); }

vm_load_modules || stop "the sound and USB gadget modules do not load"
vm_warm_up "$sim"
start_xvfb
# One Wine server for the whole test, on this display.
[ -n "${VM_WINE_SESSION:-}" ] || /usr/lib/wine/wineserver -p
map_template_font

start_firmware() {  # start_firmware ARGS...: pyrlen-sim on the gadget, once ready
  "$sim" -v --rawmidi "hw:$id,0" "$@" > "$work/sim.log" 2>&1 &
  sim_pid=$!
  local i=0
  until grep -q "ready: " "$work/sim.log" 2> /dev/null; do
    i=$((i + 1))
    if [ $i -gt 300 ] || ! kill -0 $sim_pid 2> /dev/null; then
      cat "$work/sim.log"
      stop "pyrlen-sim did not start"
    fi
    sleep 0.1
  done
}

wait_for_packet() {  # wait_for_packet N: until the firmware has taken packet N
  local i=0
  until grep -q "in  packet $1 (" "$work/sim.log"; do
    i=$((i + 1))
    [ $i -le 3000 ] || { cat "$work/sim.log"; stop "the update did not reach packet $1"; }
    sleep 0.1
  done
}

# Under emulation a Windows program started while an update runs takes longer
# to start than the update: one watcher per update (tests/windows/dialog_probe
# watch), started before the press, writes what it sees to watch.log.
watch_update() {  # watch_update [WATCH ARGS...]
  : > "$work/watch.raw"
  "$wine_run" --display "$probe_exe" watch 1500 "$@" > "$work/watch.raw" 2>&1 &
  watch_pid=$!
  until_watched '^watching$' 600 > /dev/null || stop "the watcher did not start"
}
until_watched() {  # until_watched REGEX SECONDS: the first line the watcher said that matches
  local i
  for i in $(seq 1 $(( $2 * 10 ))); do
    tr -d '\r' < "$work/watch.raw" > "$work/watch.log"
    grep -m1 -E "$1" "$work/watch.log" && return 0
    kill -0 "$watch_pid" 2> /dev/null || break
    sleep 0.1
  done
  tr -d '\r' < "$work/watch.raw" > "$work/watch.log"
  grep -m1 -E "$1" "$work/watch.log"
}

# start_update "SIM ARGS" [WATCH ARGS...]: the firmware started, a watcher,
# "Update" pressed by keyboard (Tab first, the first time: the focus starts on
# "Browse" and stays on "Update" afterwards), until the transfer has begun.
# Under emulation a probe answer can miss its 100 ms window although the
# controller sent it, and the search ends in "No device found!": the press is
# then tried again (three times at most), and said.
keys=Tab
start_update() {
  local sim_args=$1 try box
  shift
  for try in 1 2 3; do
    # shellcheck disable=SC2086
    start_firmware $sim_args
    watch_update "$@"
    focus "$dialog"
    # shellcheck disable=SC2086
    xdotool key $keys space
    keys=
    box=
    for _ in $(seq 1 6000); do
      grep -q "in  packet 1 (" "$work/sim.log" && return 0
      box=$(until_watched '^box ' 0) && break
      sleep 0.1
    done
    if [ $try -lt 3 ] && [ "$box" = "box No device found!" ] && grep -q "out device info" "$work/sim.log"; then
      echo "note: the controller's answer missed its window under emulation; pressing Update again"
      dismiss_box
      until_watched '^ended$' 120 > /dev/null
      kill $sim_pid 2> /dev/null
      wait $sim_pid 2> /dev/null
      continue
    fi
    stop "the transfer did not begin: ${box:-no box}"
  done
}

echo "== plugging in the virtual USB-MIDI controller \"$product\""
vm_plug_gadget "$product" "$id" || stop "the gadget did not appear"

head -c 65536 /dev/urandom > "$work/image64k.bin"
# No box at the start on an update an earlier run ended.
last_logs=("$WINEPREFIX"/drive_c/users/*/AppData/Local/Pyrlen/last-update.log)
rm -f "${last_logs[@]}"
echo "== the window, with the image named on the command line"
t0=$(now_ms)
"$wine_run" --display "$updater" "$work/image64k.bin" > "$work/updater.log" 2>&1 &
updater_pid=$!
probe wait 600 || stop "the dialog was not shown"
echo "   shown after $(( $(now_ms) - t0 )) ms"
dialog=$(x_window "$DIALOG_TITLE_REGEX" 120)
want=$(winpath "$work/image64k.bin")
for _ in $(seq 1 300); do [ "$(probe text 1008)" = "$want" ] && break; sleep 0.2; done
[ "$(probe text 1008)" = "$want" ] || stop "the path field shows '$(probe text 1008)', not '$want'"

echo "== \"Update\" by keyboard: a 64 KiB image arrives intact, the bar moving"
t0=$(now_ms)
start_update "--once --expect $work/image64k.bin" 8 40
# Two looks at the bar while the packets go: it rises.
first=$(until_watched '^progress ' 600) && shot mid-update-1
second=
for _ in $(seq 1 6000); do
  tr -d '\r' < "$work/watch.raw" > "$work/watch.log"
  second=$(grep '^progress ' "$work/watch.log" | sed -n 2p)
  [ -n "$second" ] && break
  grep -q '^box ' "$work/watch.log" && break
  sleep 0.1
done
[ -n "$second" ] && shot mid-update-2
first=${first#progress }
second=${second#progress }
echo "   the bar at $first and then ${second:-?} of 128"
{ [ -n "$second" ] && [ "$second" -gt "$first" ]; } || fail "the bar was not seen moving ($first, $second)"
box=$(until_watched '^box ' 900) || stop "no box after the update"
shot success
echo "   $(( $(now_ms) - t0 )) ms to: ${box#box }"
[ "$box" = "box Update successful! Please power cycle your Pyrlen to complete the update process." ] ||
  fail "the box says: $box"
dismiss_box
until_watched '^ended$' 120 > /dev/null || fail "Update stayed disabled after the box"
wait $sim_pid || { cat "$work/sim.log"; fail "the controller did not get exactly the image"; }

echo "== unplugged after packet 10: Send packet error!, then Update failed!"
# Answers 50 ms late (a quarter of their window): the unplug lands
# mid-update, not after a transfer that answers at once has already ended.
start_update "--delay packet=50"
wait_for_packet 10
echo "" > "/sys/kernel/config/usb_gadget/$id/UDC"
pulled=$(now_ms)
until_watched '^box ' 300 > /dev/null || stop "no box after the unplug"
box=$(grep '^box ' "$work/watch.log" | sed -n 1p)
[ "$box" = "box Send packet error!" ] || fail "the first box after the unplug says: $box"
echo "   Send packet error! $(( $(now_ms) - pulled )) ms after the unplug"
shot unplugged
dismiss_box
until_watched '^box Update failed!$' 300 > /dev/null || fail "no Update failed! after the unplug: $(cat "$work/watch.log")"
dismiss_box
until_watched '^ended$' 120 > /dev/null || fail "Update stayed disabled after the boxes"
[ "$(grep -c '^box ' "$work/watch.log")" = 2 ] || fail "not two boxes after the unplug: $(cat "$work/watch.log")"
wait $sim_pid
sim_rc=$?
[ $sim_rc -eq 6 ] || fail "the firmware ended $sim_rc, not 6 (its device gone)"
ls /sys/class/udc | head -n 1 > "/sys/kernel/config/usb_gadget/$id/UDC"
for _ in $(seq 1 100); do grep -q "\"$product\"" /proc/asound/seq/clients && break; sleep 0.2; done

echo "== the session ends at packet 10: the transfer stops between packets, the ports close"
start_update "" --end-session-at 10
t0=$(now_ms)
until_watched '^session ended$' 300 > /dev/null || fail "the dialog did not end with the session: $(cat "$work/watch.log")"
for _ in $(seq 1 300); do kill -0 $updater_pid 2> /dev/null || break; sleep 0.1; done
kill -0 $updater_pid 2> /dev/null && fail "pyrlen-updater.exe did not end with the session"
echo "   $(grep '^ending' "$work/watch.log"); ended $(( $(now_ms) - t0 )) ms later"
grep -q "^the dialog asks the session not to end" "$work/watch.log" ||
  fail "the dialog let the session end during the transfer: $(cat "$work/watch.log")"
line=$(tr -d '\r' < "$work/updater.log" | grep "^pyrlen-updater: update interrupted (the session ended)")
echo "   $line"
[[ "$line" =~ at\ packet\ ([0-9]+)\ of\ 128\ \(byte\ offset\ ([0-9]+)\)\;\ ([0-9]+)\ packets\ were\ acknowledged ]] ||
  fail "no line on where the update stopped: $(cat "$work/updater.log")"
acked=${BASH_REMATCH[3]:-0}
taken=$(grep -c "in  packet" "$work/sim.log")
# Between packets: the firmware took exactly the acknowledged packets, the
# one in flight having been answered first.
[ "$taken" = "$acked" ] || fail "the firmware took $taken packets, the updater says $acked were acknowledged"
# The same line, for the next start of a window that has no standard error.
last_logs=("$WINEPREFIX"/drive_c/users/*/AppData/Local/Pyrlen/last-update.log)
[ "$(cat "${last_logs[0]}" 2> /dev/null)" = "packet ${BASH_REMATCH[1]:-?} of 128
$line" ] || fail "the line was not kept for the next start: $(cat "${last_logs[@]}" 2>&1)"
rm -f "${last_logs[@]}"
kill $sim_pid 2> /dev/null
wait $sim_pid 2> /dev/null

cp "$work"/*.log "$out/" 2> /dev/null
[ -n "${VM_WINE_SESSION:-}" ] || /usr/lib/wine/wineserver -k
kill $xvfb_pid 2> /dev/null
[ $status -eq 0 ] && echo "== all passed"
exit $status
