#!/usr/bin/env bash
# The Windows installer and signing, under Wine in a prefix of the test's own:
#  - the programs and the built installer, signed by scripts/sign-windows with
#    a throw-away self-signed code-signing certificate made here, and an
#    installer made by makensis from the same script with that certificate
#    (which signs its uninstaller too) pass osslsigncode's verification
#    against that certificate;
#  - the signed installer installs silently (/S) for the current user: the
#    files in %LOCALAPPDATA%\Programs\Pyrlen Updater, the Start-menu shortcut,
#    the Apps & features entry under HKCU, "Open with" for .bin; the installed
#    pyrlen-flash.exe runs;
#  - the uninstaller that entry names removes all of that, silently.
# Twice in one prefix: first where .bin has nothing of its own, then (after
# the first uninstall left nothing) where another program is .bin's default
# and in its "Open with" list: that default and that entry survive the
# install and the uninstall.
#   installer_under_wine.sh WINE_RUN SIGN_WINDOWS SETUP_EXE NSIS_SCRIPT STAGE VERSION FLASH_EXE UPDATER_EXE \
#                           TEMPLATE_PREFIX OUT
# STAGE: the release zip's folder the installer was made from.
# TEMPLATE_PREFIX: a prefix nothing was installed into, copied (making one
# takes Wine half a minute); if it does not exist Wine makes one.
set -euo pipefail
wine_run=$1 sign=$2 setup=$3 nsis_script=$4 stage=$5 version=$6 flash=$7 updater=$8 template=$9 out=${10}
rm -rf "$out"
mkdir -p "$out"
out=$(realpath "$out")
[ -f "$setup" ] || { echo "installer_under_wine: $setup missing (scripts/build-windows writes it)" >&2; exit 1; }

fail() {
  echo "installer_under_wine: $*" >&2
  exit 1
}
# Wine would otherwise write desktop entries for the shortcut into the
# account's own menus.
export WINEDLLOVERRIDES="winemenubuilder.exe=d"

# ---- Signing ----
signed=$out/signed
mkdir -p "$signed"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Pyrlen test signer" \
  -addext "extendedKeyUsage=codeSigning" -addext "keyUsage=critical,digitalSignature" \
  -keyout "$signed/key.pem" -out "$signed/cert.pem" 2> "$signed/openssl.log" \
  || { cat "$signed/openssl.log" >&2; fail "openssl could not make the test certificate"; }
cp "$setup" "$signed/setup.exe"
cp "$flash" "$signed/pyrlen-flash.exe"
cp "$updater" "$signed/pyrlen-updater.exe"
export PYRLEN_SIGN_CERT=$signed/cert.pem PYRLEN_SIGN_KEY=$signed/key.pem
"$sign" "$signed/setup.exe" "$signed/pyrlen-flash.exe" "$signed/pyrlen-updater.exe"
# As scripts/build-windows makes it when given a certificate.
makensis -V2 -NOCD -DVERSION="$version" -DSTAGE="$(realpath "$stage")" -DOUTFILE="$signed/setup-made-signed.exe" \
  -DSIGN="$(realpath "$sign")" "$nsis_script" > "$signed/makensis.log" 2>&1 \
  || { cat "$signed/makensis.log" >&2; fail "makensis could not make a signed installer"; }
unset PYRLEN_SIGN_CERT PYRLEN_SIGN_KEY
verify() {  # verify FILE: signed by the test's certificate, digest intact
  local log=$1.verify.txt
  # Trusting the self-signed certificate as its own root: without -CAfile the
  # chain is "untrusted", which says nothing about the signature itself.
  osslsigncode verify -CAfile "$signed/cert.pem" -in "$1" > "$log" 2>&1 \
    || { cat "$log" >&2; fail "osslsigncode verify rejected $1"; }
  grep -q "^Signature verification: ok" "$log" || { cat "$log" >&2; fail "$1: no \"Signature verification: ok\""; }
  grep -q "Subject: /CN=Pyrlen test signer" "$log" || { cat "$log" >&2; fail "$1: not signed by the test's certificate"; }
  local current calculated
  current=$(sed -n 's/^Current message digest *: *//p' "$log")
  calculated=$(sed -n 's/^Calculated message digest *: *//p' "$log")
  [ -n "$current" ] && [ "$current" = "$calculated" ] || fail "$1: message digests differ ($current, $calculated)"
  echo "ok: $(basename "$1") signed and verified"
}
for f in setup.exe setup-made-signed.exe pyrlen-flash.exe pyrlen-updater.exe; do verify "$signed/$f"; done

# ---- Install and uninstall ----
reg() { "$wine_run" reg "$@" 2> /dev/null | tr -d '\r'; }
reg_value() {  # reg_value KEY NAME ("" for the default value): the data, or fails
  local args=(/v "$2")
  [ -z "$2" ] && args=(/ve)
  local lines
  lines=$(reg query "$1" "${args[@]}") || return 1
  # "    NAME    REG_SZ    DATA"; the default value's NAME is "(Default)",
  # and reg shows a default that was never set as "(value not set)".
  grep -q '^    (Default)    REG_SZ    (value not set)$' <<< "$lines" && return 1
  local data
  data=$(sed -n 's/^    .*    REG_[A-Z_]*    \{0,1\}//p' <<< "$lines")
  printf '%s\n' "${data%%$'\n'*}"
}
has_key() { "$wine_run" reg query "$1" > /dev/null 2>&1; }
expect_value() {  # expect_value KEY NAME DATA
  local got
  got=$(reg_value "$1" "$2") || fail "$1 has no value \"$2\""
  [ "$got" = "$3" ] || fail "$1 value \"$2\" is \"$got\", expected \"$3\""
}

classes='HKCU\Software\Classes'
uninstall_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Trallix.PyrlenUpdater'
progid=Trallix.PyrlenFirmware

# The test's own prefix: a copy of the template.
. "$(dirname "$0")/own_prefix.sh"
own_prefix "$template" "$out/prefix"

round() {  # round NAME FOREIGN SETUP: FOREIGN=1 gives .bin another program's default and Open-with entry first
  local name=$1 foreign=$2 setup_exe=$3
  mkdir -p "$out/$name"
  if [ "$foreign" = 1 ]; then
    reg add "$classes\\.bin" /ve /d Other.Image /f > /dev/null
    reg add "$classes\\.bin\\OpenWithProgids" /v Other.Image /d "" /f > /dev/null
  fi

  "$wine_run" "$setup_exe" /S > "$out/$name/setup.log" 2>&1 \
    || { cat "$out/$name/setup.log" >&2; fail "$name: the silent install failed"; }

  local users=$WINEPREFIX/drive_c/users
  local dir lnk
  dir=$(find "$users" -path '*/AppData/Local/Programs/Pyrlen Updater' -type d | head -n 1)
  [ -n "$dir" ] || fail "$name: no folder Pyrlen Updater under %LOCALAPPDATA%\\Programs"
  for f in pyrlen-updater.exe pyrlen-flash.exe; do
    [ -f "$dir/$f" ] || fail "$name: $f not installed"
  done
  [ -s "$dir/pyrlen-flash-help.txt" ] || fail "$name: pyrlen-flash-help.txt not installed"
  [ "$(find "$dir/licences" -name '*.txt' | wc -l)" -ge 4 ] || fail "$name: licence texts missing"
  [ -f "$dir/uninstall.exe" ] || fail "$name: no uninstall.exe"
  # makensis signed the uninstaller it packed.
  if [ "$setup_exe" = "$signed/setup-made-signed.exe" ]; then
    cp "$dir/uninstall.exe" "$signed/uninstall.exe"
    verify "$signed/uninstall.exe"
  fi
  local printed
  printed=$("$wine_run" "$dir/pyrlen-flash.exe" --version | tr -d '\r')
  [ "$printed" = "pyrlen-flash $version" ] || fail "$name: the installed pyrlen-flash.exe printed \"$printed\""
  echo "ok: $name: the installed $printed runs"

  local windir
  windir=$(reg_value "$uninstall_key" InstallLocation) || fail "$name: no Apps & features entry"
  expect_value "$uninstall_key" DisplayName "Trallix Pyrlen Updater"
  expect_value "$uninstall_key" Publisher "Trallix"
  expect_value "$uninstall_key" DisplayVersion "$version"
  expect_value "$uninstall_key" UninstallString "\"$windir\\uninstall.exe\""
  # The shortcut's target, as the link stores it (ANSI and UTF-16 copies).
  lnk=$(find "$users" -path '*/Start Menu/Programs/Trallix Pyrlen Updater.lnk' | head -n 1)
  [ -n "$lnk" ] || fail "$name: no Start-menu shortcut"
  local texts
  texts=$(strings -a "$lnk"; strings -a -el "$lnk")
  grep -qF "$windir\\pyrlen-updater.exe" <<< "$texts" \
    || fail "$name: the shortcut does not start $windir\\pyrlen-updater.exe"
  echo "ok: $name: installed in $windir, shortcut and Apps & features entry present"

  # "Open with": our ProgID in .bin's list, the program's own key naming .bin.
  # https://learn.microsoft.com/windows/win32/shell/how-to-include-an-application-on-the-open-with-dialog-box
  # https://learn.microsoft.com/windows/win32/shell/app-registration
  reg_value "$classes\\.bin\\OpenWithProgids" "$progid" > /dev/null || fail "$name: $progid not in .bin's OpenWithProgids"
  expect_value "$classes\\$progid\\shell\\open\\command" "" "\"$windir\\pyrlen-updater.exe\" \"%1\""
  expect_value "$classes\\Applications\\pyrlen-updater.exe\\shell\\open\\command" "" "\"$windir\\pyrlen-updater.exe\" \"%1\""
  reg_value "$classes\\Applications\\pyrlen-updater.exe\\SupportedTypes" .bin > /dev/null || fail "$name: .bin not in SupportedTypes"
  # .bin's default program is the owner's choice: never written.
  # https://learn.microsoft.com/windows/compatibility/file-type-and-protocol-associations-model
  if [ "$foreign" = 1 ]; then
    expect_value "$classes\\.bin" "" Other.Image
    reg_value "$classes\\.bin\\OpenWithProgids" Other.Image > /dev/null || fail "$name: another program's Open-with entry was lost"
  elif got=$(reg_value "$classes\\.bin" ""); [ -n "$got" ]; then
    fail "$name: .bin's default was set to \"$got\""
  fi
  echo "ok: $name: Open with for .bin, its default untouched"

  # What Apps & features runs, silently; the uninstaller copies itself to
  # %TEMP% and runs from there, so wait until the prefix has no process left.
  local uninstaller
  uninstaller=$(reg_value "$uninstall_key" QuietUninstallString) || fail "$name: no QuietUninstallString"
  [ "$uninstaller" = "\"$windir\\uninstall.exe\" /S" ] || fail "$name: QuietUninstallString is $uninstaller"
  local code=0
  "$wine_run" "$dir/uninstall.exe" /S > "$out/$name/uninstall.log" 2>&1 || code=$?
  /usr/lib/wine/wineserver -w

  [ ! -e "$dir" ] || fail "$name: $dir is left: $(find "$dir" | tr '\n' ' ')(uninstall.exe exited $code)"
  [ "$code" = 0 ] || fail "$name: uninstall.exe exited $code: $(cat "$out/$name/uninstall.log")"
  [ ! -e "$lnk" ] || fail "$name: the shortcut is left"
  for key in "$uninstall_key" "$classes\\$progid" "$classes\\Applications\\pyrlen-updater.exe"; do
    ! has_key "$key" || fail "$name: $key is left"
  done
  ! reg_value "$classes\\.bin\\OpenWithProgids" "$progid" > /dev/null || fail "$name: $progid left in OpenWithProgids"
  if [ "$foreign" = 1 ]; then
    expect_value "$classes\\.bin" "" Other.Image
    reg_value "$classes\\.bin\\OpenWithProgids" Other.Image > /dev/null || fail "$name: another program's Open-with entry was removed"
  else
    ! has_key "$classes\\.bin" || fail "$name: an empty .bin key is left"
  fi
  echo "ok: $name: uninstalled, nothing left"
}
trap '"$wine_run" --stop' EXIT

# The built installer (signed afterwards) first, then the one makensis signed.
round alone 0 "$signed/setup.exe"
round beside-another 1 "$signed/setup-made-signed.exe"
