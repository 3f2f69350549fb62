# Shell functions for the tests that drive pyrlen-updater.exe under Wine on an
# X display (Xvfb): window_under_wine.sh here, vm_usb_window.sh in the kernel
# VM. Sourced, not run; the caller sets wine_run, probe_exe and out, and
# defines stop, which ends the test with its reason.

winpath() { printf 'Z:%s' "${1//\//\\}"; }

# tests/windows/dialog_probe.cpp, on the display, with its own exit code; its
# lines end in CR LF, as a Windows program's do.
probe() {
  local text rc
  text=$("$wine_run" --display "$probe_exe" "$@")
  rc=$?
  [ -n "$text" ] && printf '%s\n' "${text//$'\r'/}"
  return $rc
}

# A private X server; Xvfb names its own free display. Sets DISPLAY and xvfb_pid.
# In an emulated machine whose parts share one Wine session
# (scripts/vm/run-parts), the session's display instead.
start_xvfb() {
  if [ -n "${VM_WINE_SESSION:-}" ] && [ -n "${DISPLAY:-}" ]; then
    xvfb_pid=""
    return 0
  fi
  Xvfb -displayfd 5 -screen 0 1024x768x24 -nolisten tcp 5> "$out/display" 2> "$out/xvfb.log" &
  xvfb_pid=$!
  for _ in $(seq 1 300); do [ -s "$out/display" ] && break; sleep 0.1; done
  [ -s "$out/display" ] || stop "Xvfb did not start: $(cat "$out/xvfb.log")"
  export DISPLAY=":$(head -1 "$out/display")"
}

# The template's face, 宋体, drawn in AR PL UMing, the Song face that
# scripts/setup installs, as the Linux window draws it.
map_template_font() {
  {
    printf '\xff\xfe'
    printf 'Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\Software\\Wine\\Fonts\\Replacements]\r\n"宋体"="AR PL UMing CN"\r\n"SimSun"="AR PL UMing CN"\r\n' |
      iconv -f UTF-8 -t UTF-16LE
  } > "$out/fonts.reg"
  "$wine_run" --display regedit /S "$(winpath "$(realpath "$out/fonts.reg")")"
}

# x_window TITLE_REGEX [SECONDS]: until a viewable window of this title exists; its X window id.
x_window() {
  local id tries=$(( ${2:-15} * 10 ))
  for _ in $(seq 1 "$tries"); do
    id=$(xdotool search --onlyvisible --name "$1" 2> /dev/null | head -1) && [ -n "$id" ] && { echo "$id"; return 0; }
    sleep 0.1
  done
  stop "no window named $1"
}

# focus WINDOW: keyboard input goes there (it may take a moment to be mapped).
focus() {
  for _ in $(seq 1 100); do
    xdotool windowfocus --sync "$1" 2> /dev/null && return 0
    sleep 0.1
  done
  stop "cannot give the focus to window $1"
}

# shot NAME [GEOMETRY]: the screen's top-left corner, where the windows are,
# into out; GEOMETRY (WxH+X+Y) for a window larger than at 100 %.
shot() { import -window root -crop "${2:-720x420+0+0}" "$out/$1.png"; }

# The dialog's title in the title bar, and the caption of its boxes.
DIALOG_TITLE_REGEX='^Pyrlen Series Firmware Updater  v1\.0\.1$'
BOX_TITLE_REGEX='^Pyrlen Series Firmware Updater$'

# dismiss_box: presses Enter on the dialog's message box (OK only).
dismiss_box() {
  focus "$(x_window "$BOX_TITLE_REGEX")"
  xdotool key Return
}
