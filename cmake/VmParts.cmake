# Parts of the tests that run in a Linux kernel under QEMU (scripts/vm-parts):
# a build tree lists its parts in vm-parts.txt, and a test run boots one
# machine for the parts of all its trees (scripts/test, stage vm). Each part
# is also a CTest test of its own, vm_NAME, that boots a machine for it alone.
#
# pyrlen_vm_part(NAME LIMIT [OUT dir...] [WINE prefix] [LABEL label] COMMAND command args...)
#   LIMIT: the seconds one try may take in the machine; OUT: folders the part
#   writes to; WINE: the part runs Windows programs under Wine with this
#   prefix; LABEL: the CTest test's label (default vm).
function(pyrlen_vm_part name limit)
  cmake_parse_arguments(P "" "WINE;LABEL" "OUT;COMMAND" ${ARGN})
  set(words "${name}" "${limit}")
  foreach(dir IN LISTS P_OUT)
    list(APPEND words --out "${dir}")
  endforeach()
  if(P_WINE)
    list(APPEND words --wine "${P_WINE}")
  endif()
  list(APPEND words -- ${P_COMMAND})
  set(line "")
  foreach(word IN LISTS words)
    if(word MATCHES "'")
      message(FATAL_ERROR "pyrlen_vm_part(${name}): a word with a single quote: ${word}")
    endif()
    string(APPEND line " '${word}'")
  endforeach()
  set_property(GLOBAL APPEND PROPERTY PYRLEN_VM_PARTS "${line}")
  if(NOT P_LABEL)
    set(P_LABEL vm)
  endif()
  add_test(NAME vm_${name} COMMAND "${PROJECT_SOURCE_DIR}/scripts/vm-parts" --only ${name} "${CMAKE_BINARY_DIR}/vm-parts.txt")
  # vm-parts stops the machine when the part and its second try are over
  # time; CTest's own limit lies above that.
  math(EXPR ctest_limit "2 * (${limit} + 60) + 240")
  set_tests_properties(vm_${name} PROPERTIES LABELS ${P_LABEL} TIMEOUT ${ctest_limit})
endfunction()

# Writes the tree's vm-parts.txt, after its last pyrlen_vm_part.
function(pyrlen_write_vm_parts)
  get_property(lines GLOBAL PROPERTY PYRLEN_VM_PARTS)
  string(REPLACE ";" "\n" content "${lines}")
  file(GENERATE OUTPUT "${CMAKE_BINARY_DIR}/vm-parts.txt"
       CONTENT "# The parts of this tree's tests in the emulated machine (scripts/vm-parts).\n${content}\n")
endfunction()
