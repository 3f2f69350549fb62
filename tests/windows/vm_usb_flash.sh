#!/bin/bash
# pyrlen-flash.exe under Wine updates a virtual USB-MIDI controller, end to
# end: run by scripts/vm-run in a Linux kernel under QEMU, where the kernel's
# USB gadget stack makes the controller, pyrlen-sim --rawmidi is its firmware
# on the gadget's own raw MIDI device, and Wine's multimedia MIDI functions
# reach the computer's side through the ALSA sequencer.
#   vm_usb_flash.sh PYRLEN_SIM PYRLEN_FLASH_EXE WINE_RUN WINE_PREFIX
# WINE_PREFIX must be writable in the machine (vm-run --out shares it). Checks: a
# whole image arrives intact, a refused packet is sent again and the update
# succeeds, a controller unplugged mid-update ends in "Update failed!" (exit
# 6). Every run is traced (-v), for the mark of its end. Prints the time of
# each run.
set -u
sim=$1 exe_src=$2 wine_run=$3
export WINEPREFIX=$4
product="Pyrlen P1"
id=pyrlen
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../scripts/vm/usb-gadget.sh"

work=/tmp/wine-usb
mkdir -p "$work"
# A Windows program does not start from the machine's 9p share of the host's
# files; from the guest's own tmpfs it does.
exe="$work/pyrlen-flash.exe"
cp "$exe_src" "$exe"
status=0
fail() { echo "FAIL: $*"; status=1; }

vm_load_modules || { echo "FAIL: the sound and USB gadget modules do not load"; exit 1; }
vm_warm_up "$sim"
# One Wine server for all runs: each run then pays only its own process's
# start, not the server's and its services' (tens of seconds under emulation).
[ -n "${VM_WINE_SESSION:-}" ] || /usr/lib/wine/wineserver -p
now_ms() { echo $(( $(date +%s%N) / 1000000 )); }

start_firmware() {  # start_firmware ARGS...: pyrlen-sim on the gadget, once ready
  "$sim" -v --rawmidi "hw:$id,0" "$@" > "$work/sim.log" 2>&1 &
  sim_pid=$!
  local i=0
  until grep -q "ready: " "$work/sim.log" 2>/dev/null; do
    i=$((i + 1))
    if [ $i -gt 300 ] || ! kill -0 $sim_pid 2>/dev/null; then
      cat "$work/sim.log"; echo "FAIL: pyrlen-sim did not start"; exit 1
    fi
    sleep 0.1
  done
}

# Wine 8.0 can fault as a process that found MIDI ports ends: it kills its own
# MIDI notify thread while that thread waits on a condition variable, and the
# thread crashes in Wine's code (exit 139; seen in about half the runs of a
# program that only counts MIDI inputs, whatever it does at its end). The
# program's -v trace ends with a mark written after its ports are closed, just
# before the process ends, with the exit code: only a run whose last line is
# that mark is judged by the code it states. A fault before the mark (while
# closing the ports, say) stays 139 and fails. Said, so that a change in how
# often it happens shows.
judge_wine_end_fault() {
  [ "$flash_rc" -eq 139 ] || return 0
  local mark
  mark=$(tail -n 1 "$work/flash.txt" |
    sed -n 's/^  \[ *[0-9.]*\] MIDI ports closed; ending with exit code \([0-9]*\)$/\1/p')
  [ -n "$mark" ] || return 0
  flash_rc=$mark
  echo "note: Wine faulted (exit 139) after pyrlen-flash.exe had closed its ports and marked its end;" \
    "judged by the code it marked: $flash_rc"
}

flash() {  # flash ARGS...: pyrlen-flash.exe -v to its end; output in $work/flash.txt, code in $flash_rc
  local t0
  t0=$(now_ms)
  "$wine_run" "$exe" -v "$@" > "$work/flash.raw" 2>&1
  flash_rc=$?
  flash_ms=$(( $(now_ms) - t0 ))
  tr -d '\r' < "$work/flash.raw" | grep -v '^ALSA lib' > "$work/flash.txt"
  judge_wine_end_fault
}

# An answer that missed the probe's 100 ms window under emulation although the
# controller sent it: the start is tried again (three times at most), and said.
missed_window() {
  grep -q "No device found!" "$work/flash.txt" && grep -q "out device info" "$work/sim.log"
}

update() {  # update "SIM ARGS" FLASH ARGS...: with start retries
  local sim_args=$1 try; shift
  for try in 1 2 3; do
    # shellcheck disable=SC2086
    start_firmware $sim_args
    flash "$@"
    if [ $try -lt 3 ] && missed_window; then
      echo "note: the controller's answer missed its window under emulation; starting again"
      kill $sim_pid 2>/dev/null; wait $sim_pid 2>/dev/null
      continue
    fi
    return
  done
}

expect_text() {  # expect_text TEXT WHAT
  grep -qF -- "$1" "$work/flash.txt" || fail "$2: pyrlen-flash.exe did not say \"$1\""
}

echo "== plugging in the virtual USB-MIDI controller \"$product\""
vm_plug_gadget "$product" "$id" || { echo "FAIL: the gadget did not appear"; exit 1; }

echo "== the controller is listed"
flash --list
sed 's/^/   /' "$work/flash.txt"
echo "   ($flash_ms ms)"
[ $flash_rc -eq 0 ] || fail "--list exited $flash_rc"
expect_text "Pyrlen P1" "--list"

success="Update successful! Please power cycle your Pyrlen to complete the update process."

echo "== a whole image (64 KiB) arrives intact"
head -c 65536 /dev/urandom > "$work/image64k.bin"
update "--once --expect $work/image64k.bin" "$work/image64k.bin"
echo "   exit $flash_rc after $flash_ms ms"
[ $flash_rc -eq 0 ] || fail "the update exited $flash_rc"
expect_text "$success" "whole image"
wait $sim_pid || { cat "$work/sim.log"; fail "the controller did not get exactly the image"; }
[ $flash_rc -eq 0 ] || cat "$work/flash.txt"

echo "== a refused packet is sent again"
head -c 5000 /dev/urandom > "$work/image5k.bin"
update "--nak-packet 3 --once --expect $work/image5k.bin" "$work/image5k.bin"
echo "   exit $flash_rc after $flash_ms ms"
[ $flash_rc -eq 0 ] || fail "the update with a refused packet exited $flash_rc"
expect_text "packet 3/10: offset 1024, 512 bytes, attempt 2" "refused packet"
expect_text "$success" "refused packet"
wait $sim_pid || { cat "$work/sim.log"; fail "the controller did not get exactly the image after the refusal"; }
[ $status -eq 0 ] || cat "$work/flash.txt"

echo "== unplugged after packet 10 of 128"
# Each answer 50 ms late (a quarter of its window), so that the unplug
# lands mid-update: with answers at once the 118 packets left take less
# than the unplug's own write.
start_firmware --delay packet=50
t0=$(now_ms)
"$wine_run" "$exe" -v "$work/image64k.bin" > "$work/flash.raw" 2>&1 &
flash_pid=$!
i=0
until grep -q "in  packet 10 (" "$work/sim.log"; do
  i=$((i + 1))
  if [ $i -gt 1800 ] || ! kill -0 $flash_pid 2>/dev/null; then
    cat "$work/sim.log"; tr -d '\r' < "$work/flash.raw"; echo "FAIL: the update did not reach packet 10"; exit 1
  fi
  sleep 0.1
done
# Timed, as in the Linux USB-MIDI test, from the end of the write that pulls
# the cable: under emulation the write itself takes seconds, while the device
# is being taken away and the update still runs.
unplug_start=$(now_ms)
echo "" > "/sys/kernel/config/usb_gadget/$id/UDC"
pulled=$(now_ms)
wait $flash_pid
flash_rc=$?
tr -d '\r' < "$work/flash.raw" | grep -v '^ALSA lib' > "$work/flash.txt"
judge_wine_end_fault
after_ms=$(( $(now_ms) - pulled ))
echo "   exit $flash_rc, $after_ms ms after the unplug (whose write took $(( pulled - unplug_start )) ms; $(( $(now_ms) - t0 )) ms in all)"
# The trace without a line per packet sent.
grep -v '^  \[.*\] packet [0-9]*/[0-9]*: offset ' "$work/flash.txt" | sed 's/^/   /'
[ $flash_rc -eq 6 ] || fail "the unplugged update exited $flash_rc, not 6"
expect_text "Update failed!" "unplug"
grep -qF "Update successful!" "$work/flash.txt" && fail "the unplugged update claimed success"
# Six silent 200 ms windows, each followed by up to 1 s for a late answer, and
# 100 ms after the last: 7.3 s, and 2 s more, as in the Linux USB-MIDI test.
[ $after_ms -lt 9300 ] || fail "the unplugged update took $after_ms ms to end, more than 9.3 s"
wait $sim_pid
sim_rc=$?
[ $sim_rc -eq 6 ] || fail "the firmware ended $sim_rc, not 6 (its device gone)"

[ -n "${VM_WINE_SESSION:-}" ] || /usr/lib/wine/wineserver -k
[ $status -eq 0 ] && echo "== all passed"
exit $status
