# What the Windows build needs besides the compiler's own libraries. It has
# pyrlen-flash only: the MIDI functions are the platform's own (winmm), so
# neither RtMidi, JACK, ALSA nor the Linux MIDI service is built, and there is
# no window and no virtual controller.
find_package(Threads REQUIRED)

# CLI11 and nlohmann-json are header-only and the same for every target, so
# the build machine's copies serve. Each one's folder is linked into the build
# tree on its own: adding /usr/include itself would let the build machine's C
# library headers shadow the mingw-w64 ones.
function(pyrlen_header_only_library target header folder package)
  string(MAKE_C_IDENTIFIER "${target}" id)
  find_path(PYRLEN_${id}_INCLUDE_DIR "${header}" PATHS /usr/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  if(NOT PYRLEN_${id}_INCLUDE_DIR)
    message(FATAL_ERROR "${target} not found (Debian package ${package})")
  endif()
  set(only "${CMAKE_BINARY_DIR}/${id}-include")
  file(MAKE_DIRECTORY "${only}")
  file(CREATE_LINK "${PYRLEN_${id}_INCLUDE_DIR}/${folder}" "${only}/${folder}" SYMBOLIC)
  add_library(${target} INTERFACE IMPORTED)
  target_include_directories(${target} SYSTEM INTERFACE "${only}")
endfunction()
pyrlen_header_only_library(CLI11::CLI11 CLI/CLI.hpp CLI libcli11-dev)
pyrlen_header_only_library(nlohmann_json::nlohmann_json nlohmann/json.hpp nlohmann nlohmann-json3-dev)

if(PYRLEN_BUILD_TESTS)
  # GoogleTest from Debian's sources (package googletest, pulled in by
  # libgtest-dev), compiled with the cross compiler into this build tree.
  set(PYRLEN_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources for the cross build")
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory("${PYRLEN_GOOGLETEST_SOURCE}" "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL SYSTEM)
endif()

# The programs' icon (resource 128): 32-bit images at 16, 24, 32 and 48 pixels
# and a PNG at 256, made at build time from the art in res/.
find_program(PYRLEN_CONVERT convert HINTS /usr/bin REQUIRED)
function(pyrlen_windows_icon ico)
  set(icon_sizes 16 24 32 48 256)
  list(TRANSFORM icon_sizes PREPEND "${PROJECT_SOURCE_DIR}/res/icon-" OUTPUT_VARIABLE icon_pngs)
  list(TRANSFORM icon_pngs APPEND ".png")
  add_custom_command(
    OUTPUT "${ico}"
    COMMAND "${PYRLEN_CONVERT}" ${icon_pngs} "${ico}"
    DEPENDS ${icon_pngs}
    VERBATIM)
endfunction()
