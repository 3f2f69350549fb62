#!/usr/bin/env bash
# Every folder's README.md names the source files of that folder and of its
# subfolders that have no README of their own, so that a file added, moved or
# renamed without its README is caught here rather than by the next reader.
#   tests/readme_names_sources.sh SOURCE_DIR
# A file counts as named when its README holds its name or its path from the
# README's folder, or `quotes` its name without the extension (a fuzz target,
# `sim_wire_fuzz`), a glob that matches either (`clock.*`) or a subfolder
# (`core/`) that holds it. The top-level README describes
# the project, not a folder: it is left out. Build trees are skipped.
set -euo pipefail
root=${1:?usage: readme_names_sources.sh SOURCE_DIR}
cd "$root"

is_source() {
  case "$1" in
    *.c | *.cc | *.cpp | *.h | *.hpp | *.in | *.js | *.mjs | *.ts | *.py | *.sh) return 0 ;;
    *) return 1 ;;
  esac
}

# The folders that are not the project's own sources.
skipped='^\./(build[^/]*|\.git|node_modules)(/|$)|/node_modules(/|$)'

status=0
while IFS= read -r readme; do
  dir=${readme%/README.md}
  [ "$dir" = . ] && continue
  # Its quoted words: globs, subfolders, names.
  mapfile -t quoted < <(grep -o '`[^`]*`' "$readme" | tr -d '`')
  missing=()
  while IFS= read -r file; do
    rel=${file#"$dir"/}
    base=${file##*/}
    is_source "$base" || continue
    # A subfolder with a README of its own answers for itself.
    sub=$rel owned=0
    while [[ $sub == */* ]]; do
      sub=${sub%/*}
      if [ -f "$dir/$sub/README.md" ]; then owned=1; break; fi
    done
    [ "$owned" = 1 ] && continue
    grep -qF -- "$rel" "$readme" && continue
    grep -qF -- "$base" "$readme" && continue
    named=0
    for word in "${quoted[@]}"; do
      [ -n "$word" ] || continue
      # Unquoted on the right of == on purpose: the word is a pattern.
      # shellcheck disable=SC2053
      if [[ $word == "${rel%.*}" ]] || [[ $word == */ && $rel == "$word"* ]] || [[ $word == *'*'* && ($rel == $word || $base == $word) ]]; then
        named=1
        break
      fi
    done
    [ "$named" = 1 ] || missing+=("$rel")
  done < <(find "$dir" -type f | grep -Ev "$skipped" | sort)
  if [ ${#missing[@]} -gt 0 ]; then
    echo "$readme names none of: ${missing[*]}"
    status=1
  fi
done < <(find . -name README.md -type f | grep -Ev "$skipped" | sort)
[ "$status" = 0 ] && echo "every folder's README names its source files"
exit "$status"
