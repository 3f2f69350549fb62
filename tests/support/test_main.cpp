// The main of the GoogleTest programs of tests/: GoogleMock's, with a lock
// folder of the process's own. pyrlen-flash and the Update command take an
// exclusive lock per unit in a folder the whole machine shares, and to that
// lock two virtual controllers of one name are one unit: tests that run side
// by side (ctest -j) would meet there and see each other's updates as
// another program's. The programs a test starts inherit the folder, so the
// test's own updaters still meet each other's locks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/child_process.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleMock(&argc, argv);
  const pyrlen::test::TempDir locks;
  if (std::getenv("PYRLEN_LOCK_DIR") == nullptr) ::setenv("PYRLEN_LOCK_DIR", locks.Path().c_str(), 1);
  return RUN_ALL_TESTS();
}
