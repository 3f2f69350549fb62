find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)

# RtMidi 5 from Debian is built with both the ALSA sequencer and JACK APIs.
pkg_check_modules(RTMIDI REQUIRED IMPORTED_TARGET rtmidi)
# The virtual controller and the JACK test fixtures talk to JACK directly.
pkg_check_modules(JACK REQUIRED IMPORTED_TARGET jack)
pkg_check_modules(ALSA REQUIRED IMPORTED_TARGET alsa)

find_package(CLI11 CONFIG REQUIRED)

if(PYRLEN_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(PYRLEN_BUILD_BENCH)
  find_package(benchmark QUIET)
  if(NOT benchmark_FOUND)
    message(STATUS "Google Benchmark not found: benchmarks are not built")
    set(PYRLEN_BUILD_BENCH OFF)
  endif()
endif()
if(PYRLEN_BUILD_GUI)
  # CMake 3.25 has no imported wxWidgets target; app/ applies the variables.
  find_package(wxWidgets REQUIRED COMPONENTS core base)
endif()
