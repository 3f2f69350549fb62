# Sanitizers apply to the whole build (libraries, programs, tests) so that
# instrumented and plain code never mix in one binary.
if(PYRLEN_SANITIZE AND PYRLEN_TSAN)
  message(FATAL_ERROR "PYRLEN_SANITIZE and PYRLEN_TSAN cannot be combined; use two build trees")
endif()
if(PYRLEN_SANITIZE)
  # -O1, as AddressSanitizer's own documentation advises: the instrumented
  # code still runs at a useful speed, and the build takes half the time of
  # -O2 (compiling the instrumented tests was the longest step of the suite).
  # Coming after the build type's flags, it overrides their -O2.
  add_compile_options(-O1 -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(PYRLEN_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
# Fuzz targets: everything they link is instrumented for coverage and checked
# by AddressSanitizer and UndefinedBehaviorSanitizer; only the targets
# themselves link libFuzzer's main (fuzz/CMakeLists.txt).
if(PYRLEN_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "PYRLEN_FUZZ needs clang (libFuzzer): configure with -DCMAKE_CXX_COMPILER=clang++")
  endif()
  if(PYRLEN_SANITIZE OR PYRLEN_TSAN)
    message(FATAL_ERROR "PYRLEN_FUZZ brings its own sanitizers; leave PYRLEN_SANITIZE and PYRLEN_TSAN off")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
