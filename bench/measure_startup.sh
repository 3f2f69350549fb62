#!/usr/bin/env bash
# Start-up time of pyrlen-updater to a shown window, and its resident memory
# once shown, on a private Xvfb. Usage:
#   bench/measure_startup.sh build/test-plain/bin/pyrlen-updater [runs]
set -euo pipefail
program=$(realpath "$1")
runs=${2:-5}

display=
for n in $(seq 200 260); do
  if [ ! -e "/tmp/.X$n-lock" ] && [ ! -e "/tmp/.X11-unix/X$n" ]; then display=":$n"; break; fi
done
[ -n "$display" ] || { echo "no free display number" >&2; exit 1; }
Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null || true' EXIT
for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X${display#:}" ] && break; sleep 0.05; done
export DISPLAY=$display GSETTINGS_BACKEND=memory

title='^Pyrlen Series Firmware Updater  v1\.0\.1$'
for run in $(seq "$runs"); do
  start=$(date +%s%N)
  "$program" >/dev/null 2>&1 &
  pid=$!
  until xdotool search --onlyvisible --name "$title" >/dev/null 2>&1; do
    if ! kill -0 "$pid" 2>/dev/null; then
      wait "$pid" && status=0 || status=$?
      echo "run $run: the program ended (status $status) before its window showed" >&2
      exit 1
    fi
    if [ $(( ($(date +%s%N) - start) / 1000000 )) -gt 30000 ]; then
      echo "run $run: no window after 30 s" >&2
      kill "$pid"
      exit 1
    fi
    sleep 0.005
  done
  shown=$(date +%s%N)
  sleep 1  # let it settle before reading its memory
  rss=$(awk '/^VmRSS/ {print $2}' "/proc/$pid/status")
  hwm=$(awk '/^VmHWM/ {print $2}' "/proc/$pid/status")
  echo "run $run: window shown after $(((shown - start) / 1000000)) ms; resident ${rss} kB (peak ${hwm} kB)"
  kill "$pid"
  wait "$pid" 2>/dev/null || true
done
