find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)

# RtMidi 5 from Debian is built with both the ALSA sequencer and JACK APIs.
pkg_check_modules(RTMIDI REQUIRED IMPORTED_TARGET rtmidi)
# The virtual controller and the JACK test fixtures talk to JACK directly.
pkg_check_modules(JACK REQUIRED IMPORTED_TARGET jack)
pkg_check_modules(ALSA REQUIRED IMPORTED_TARGET alsa)
# sd-bus: the inhibitor lock against sleep and shutdown (logind) and the
# battery's state (UPower) during an update.
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)

find_package(CLI11 CONFIG REQUIRED)
find_package(nlohmann_json 3 CONFIG REQUIRED)

if(PYRLEN_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
# The benchmarks drive the programs with the tests' own helpers (a private JACK
# server, child processes), so they come with the tests or not at all.
if(PYRLEN_BUILD_BENCH AND NOT PYRLEN_BUILD_TESTS)
  message(STATUS "Benchmarks need the test helpers: not built without PYRLEN_BUILD_TESTS")
  set(PYRLEN_BUILD_BENCH OFF)
endif()
if(PYRLEN_BUILD_GUI)
  # CMake 3.25 has no imported wxWidgets target; app/ applies the variables.
  find_package(wxWidgets REQUIRED COMPONENTS core base)
endif()
