#!/usr/bin/env bash
# pyrlen-flash.exe under Wine ends with its own exit codes and texts: Wine's
# start-up and shutdown change neither. Without MIDI ports, an update ends in
# "No device found!" and exit code 4.
#   flash_exit_codes.sh WINE_RUN PYRLEN_FLASH_EXE WORK_DIR
set -uo pipefail
wine_run=$1 exe=$2 work=$3
mkdir -p "$work"
status=0

expect() {  # expect <code> <text in the output or ""> <arguments...>
  local want=$1 text=$2; shift 2
  local out code
  "$wine_run" "$exe" "$@" > "$work/output.txt" 2>&1
  code=$?
  # Console output of a Windows program ends its lines with CR LF; Wine's
  # sound driver may add ALSA's complaints about a machine without sound cards.
  out=$(tr -d '\r' < "$work/output.txt" | grep -v '^ALSA lib')
  if [ "$code" -ne "$want" ]; then
    echo "FAIL: pyrlen-flash $* exited $code, expected $want; output:"; echo "$out"; status=1
  elif [ -n "$text" ] && ! grep -qF -- "$text" <<< "$out"; then
    echo "FAIL: pyrlen-flash $* did not print \"$text\"; output:"; echo "$out"; status=1
  else
    echo "ok: pyrlen-flash $* -> $code"
  fi
}

head -c 1000 /dev/urandom > "$work/image.bin"
: > "$work/empty.bin"
expect 0 "Usage: pyrlen-flash" --help
expect 2 "" --no-such-option
expect 3 "" "$work/missing.bin"
expect 3 "is empty" "$work/empty.bin"
expect 4 "No port pair found" --list
expect 4 "No device found!" "$work/image.bin"
exit "$status"
