# Sourced by the Wine tests that change their prefix or end its session
# (installer_under_wine.sh, window_under_wine.sh), so that they can run beside
# the tests that share the tests' prefix.
#   own_prefix TEMPLATE DEST: DEST becomes a copy of the prefix TEMPLATE, and
#   WINEPREFIX names it. Wine's own DLLs under C:\windows (700 MB, which no
#   test writes) are hard links where the file system allows. Making a
#   prefix takes Wine half a minute; when TEMPLATE has none, Wine makes one
#   in DEST on first use.
own_prefix() {
  local template=$1 dest=$2 entry
  rm -rf "$dest"
  if [ -f "$template/system.reg" ]; then
    mkdir -p "$dest/drive_c"
    shopt -s dotglob
    for entry in "$template"/* "$template"/drive_c/*; do
      case ${entry#"$template"/} in
        drive_c | wineserver) ;;
        drive_c/windows) cp -al "$entry" "$dest/drive_c/" 2> /dev/null || cp -a "$entry" "$dest/drive_c/" ;;
        drive_c/*) cp -a "$entry" "$dest/drive_c/" ;;
        *) cp -a "$entry" "$dest/" ;;
      esac
    done
    shopt -u dotglob
  fi
  export WINEPREFIX=$dest
}
