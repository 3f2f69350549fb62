# The parts files of scripts/vm-parts, read: sourced by it (on this machine)
# and by scripts/vm/run-parts (in the emulated one). Not run.
#
# One part a line, in shell words; blank lines and lines starting with # are
# skipped:
#   NAME LIMIT [--out DIR]... [--wine PREFIX] [--env VAR=VALUE]... -- COMMAND [ARG]...
# NAME names the part (--only takes it); LIMIT is how many seconds one try
# may take; each DIR is a folder the part writes to (shared with the machine
# writable); PREFIX: the part runs Windows programs under Wine with this
# prefix, in the machine's one Wine session and on its X display; each VAR is
# set for the part alone.

# vm_parts_read FILE...: fills part_names, part_limits, part_outs (folders,
# a line each), part_wine, part_envs and part_commands (words quoted for
# eval), one entry per part, in the order of the files and their lines.
vm_parts_read() {
  part_names=() part_limits=() part_outs=() part_wine=() part_envs=() part_commands=()
  local file line name limit outs wine envs
  for file in "$@"; do
    [ -r "$file" ] || { echo "vm parts: no parts file $file" >&2; return 2; }
    while IFS= read -r line || [ -n "$line" ]; do
      case "$line" in '' | '#'*) continue ;; esac
      eval "set -- $line"
      [ $# -ge 2 ] && [[ $2 =~ ^[0-9]+$ ]] || { echo "vm parts: $file: not NAME LIMIT ...: $line" >&2; return 2; }
      name=$1 limit=$2 outs="" wine="" envs=""
      shift 2
      while [ $# -gt 0 ]; do
        case "$1" in
          --out) outs+="$2"$'\n'; shift 2 ;;
          --wine) wine=$2; shift 2 ;;
          --env) envs+=" $(printf %q "$2")"; shift 2 ;;
          --) shift; break ;;
          *) echo "vm parts: $file: part $name: unknown field $1" >&2; return 2 ;;
        esac
      done
      [ $# -gt 0 ] || { echo "vm parts: $file: part $name has no command" >&2; return 2; }
      part_names+=("$name")
      part_limits+=("$limit")
      part_outs+=("$outs")
      part_wine+=("$wine")
      part_envs+=("$envs")
      part_commands+=("$(printf '%q ' "$@")")
    done < "$file"
  done
}

# vm_part_selected NAME ONLY...: whether the part NAME is one of ONLY (all
# parts when ONLY is empty).
vm_part_selected() {
  local name=$1 only
  shift
  [ $# -eq 0 ] && return 0
  for only in "$@"; do [ "$only" = "$name" ] && return 0; done
  return 1
}
