// The tests that run inside the test VM: the modules are loaded once first.
#include "tests/vm/vm_fixture.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleMock(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new pyrlen::vm::test::MachineEnvironment);
  return RUN_ALL_TESTS();
}
