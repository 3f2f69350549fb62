# Cross build for 64-bit Windows with Debian's mingw-w64 (g++-mingw-w64-x86-64-posix).
# The posix flavour of the compiler is used because std::thread, std::mutex and
# std::atomic waits of the port layer need its winpthreads-based runtime.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(PYRLEN_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${PYRLEN_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${PYRLEN_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${PYRLEN_MINGW_TRIPLET}-windres)

# Libraries and headers come from the mingw-w64 tree only, never from the
# build machine's own /usr/include or /usr/lib; programs run on the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${PYRLEN_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Statically linked: the program runs on a bare Windows without the compiler's
# runtime DLLs (libstdc++, libgcc, winpthreads).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Test programs (and anything else CMake runs of the build's output) run under Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run")
