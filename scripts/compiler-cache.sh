# The compiler cache of the build scripts (scripts/build-tree, build-windows,
# fuzz, web, test): sourced, not run. `use_compiler_cache ROOT` sets
# `launcher` to CMake's options that put ccache before the compilers (empty
# without ccache) and exports its settings, so that a machine that runs the
# suite again (CI on a build machine, a developer's loop) recompiles only what
# changed.
use_compiler_cache() {
  launcher=()
  command -v ccache > /dev/null || return 0
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  # Paths taken relative to the checkout: a fresh clone elsewhere hits the
  # same entries.
  export CCACHE_BASEDIR="$1" CCACHE_NOHASHDIR=true
  # The tests' precompiled header (tests/CMakeLists.txt): without these,
  # ccache declines every compile that uses it.
  export CCACHE_SLOPPINESS=pch_defines,time_macros
  # Each lookup hashes every file the compile reads, and the precompiled
  # header is over 100 MB: 0.7 s for each test file, hit or miss. With the
  # inode cache a file is hashed once while its inode and times stay.
  export CCACHE_INODECACHE=true
}
