# What the Windows build needs besides the compiler's own libraries. It has
# pyrlen-flash only: the MIDI functions are the platform's own (winmm), so
# neither RtMidi, JACK, ALSA nor the Linux MIDI service is built, and there is
# no window and no virtual controller.
find_package(Threads REQUIRED)

# CLI11 is header-only and the same for every target, so the build machine's
# copy serves. Its folder is linked into the build tree on its own: adding
# /usr/include itself would let the build machine's C library headers shadow
# the mingw-w64 ones.
find_path(PYRLEN_CLI11_INCLUDE_DIR CLI/CLI.hpp PATHS /usr/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
if(NOT PYRLEN_CLI11_INCLUDE_DIR)
  message(FATAL_ERROR "CLI11 not found (Debian package libcli11-dev)")
endif()
set(PYRLEN_CLI11_ONLY "${CMAKE_BINARY_DIR}/cli11-include")
file(MAKE_DIRECTORY "${PYRLEN_CLI11_ONLY}")
file(CREATE_LINK "${PYRLEN_CLI11_INCLUDE_DIR}/CLI" "${PYRLEN_CLI11_ONLY}/CLI" SYMBOLIC)
add_library(CLI11::CLI11 INTERFACE IMPORTED)
target_include_directories(CLI11::CLI11 SYSTEM INTERFACE "${PYRLEN_CLI11_ONLY}")

if(PYRLEN_BUILD_TESTS)
  # GoogleTest from Debian's sources (package googletest, pulled in by
  # libgtest-dev), compiled with the cross compiler into this build tree.
  set(PYRLEN_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources for the cross build")
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory("${PYRLEN_GOOGLETEST_SOURCE}" "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL SYSTEM)
endif()
