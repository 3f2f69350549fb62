#!/usr/bin/env bash
# pyrlen-flash.exe under Wine ends with its own exit codes and texts: Wine's
# start-up and shutdown change neither. Without MIDI ports, an update ends in
# "No device found!" and exit code 4, also for an image whose name the ANSI
# code page cannot say or whose path is longer than 260 characters. Its stored
# resources (icon, version, manifest) are as expected.
#   flash_exit_codes.sh WINE_RUN PYRLEN_FLASH_EXE WORK_DIR PROBE_EXE EXPECTED_RESOURCES
set -uo pipefail
wine_run=$1 exe=$2 work=$3 probe_exe=$4 expected=$5
rm -rf "$work"
mkdir -p "$work"
status=0
# Wine hands the command line to Windows programs in UTF-16 from the locale's
# encoding: names outside ASCII need a UTF-8 locale.
export LC_ALL=C.UTF-8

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

# Names outside the ANSI code page (Wine's is 1252, as on a Western Windows):
# the ANSI functions would see "????????-v2.bin" and fail to open it (3). The
# name comes back whole, and the search follows the loading.
for name in "Прошивка-v2.bin" "固件-v2.bin"; do
  cp "$work/image.bin" "$work/$name"
  expect 4 "Image: $work/$name (1000 bytes" "$work/$name"
done

# On a console, Wine's on a pseudo-terminal here, the name shows as written:
# the C runtime hands console output through its locale, byte by byte, and
# would show UTF-8 as "ÐŸÑ€Ð¾…". Wine draws its console with escape sequences
# (cursor moves for spaces), which are dropped before looking.
name="Прошивка-v2.bin"
# The console is made wide enough that no line of it wraps, whatever the
# length of the build folder's path.
script -qec "stty cols 500 rows 50; $(printf '%q ' "$wine_run" "$exe" "$work/$name")" /dev/null < /dev/null \
  > "$work/console.txt" 2>&1
shown=$(sed 's/\x1b\[[0-9;?]*[a-zA-Z]//g' "$work/console.txt" | tr -d '\r')
if grep -qF -- "$work/$name" <<< "${shown// /}" && grep -qF "Nodevicefound!" <<< "${shown// /}"; then
  echo "ok: on a console the name shows as $name"
else
  echo "FAIL: on a console pyrlen-flash showed:"; echo "$shown"; status=1
fi

# A path of more than 260 characters (MAX_PATH) in Windows' form, where the
# C runtime and the file functions stop at 260 unless asked otherwise.
long=$work
while [ ${#long} -le 300 ]; do long=$long/folder-with-a-rather-long-name-for-the-test; done
mkdir -p "$long"
cp "$work/image.bin" "$long/image.bin"
winlong="Z:$(printf '%s' "$long/image.bin" | tr / '\\')"
[ ${#winlong} -gt 260 ] || { echo "FAIL: the long path has only ${#winlong} characters"; status=1; }
expect 4 "No device found!" "$winlong"

# The stored resources, read from the file without running it.
"$wine_run" "$probe_exe" console-resources "Z:$(realpath "$exe" | tr / '\\')" | tr -d '\r' > "$work/resources.txt"
if diff -u "$expected" "$work/resources.txt"; then
  echo "ok: the stored resources are as in $expected"
else
  echo "FAIL: the stored resources differ from $expected"; status=1
fi
exit "$status"
