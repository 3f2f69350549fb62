// The names the virtual controllers show: the updater pairs ports by equal
// names and keeps at most 31 characters of them.
#include "sim/port_names.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace pyrlen::sim {
namespace {

using ::testing::ElementsAre;

TEST(SimPortNames, OneControllerKeepsItsNameSeveralAreNumbered) {
  EXPECT_THAT(DeviceNames("Pyrlen Virtual Controller", 1), ElementsAre("Pyrlen Virtual Controller"));
  EXPECT_THAT(DeviceNames("Bench", 3), ElementsAre("Bench 1", "Bench 2", "Bench 3"));
}

TEST(SimPortNames, LengthLimitCountsTheNumber) {
  struct Case {
    const char* description;
    std::string name;
    int count;
    bool ok;
  };
  const Case cases[] = {
      {"default name", "Pyrlen Virtual Controller", 1, true},
      {"default name, 64 controllers", "Pyrlen Virtual Controller", 64, true},
      {"31 characters", std::string(31, 'a'), 1, true},
      {"32 characters", std::string(32, 'a'), 1, false},
      {"29 + ' 9'", std::string(29, 'a'), 9, true},
      {"29 + ' 10'", std::string(29, 'a'), 10, false},
      {"tab inside", "a\tb", 1, false},
      {"leading space", " a", 1, false},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckDeviceName(c.name, c.count).empty(), c.ok) << c.description;
}

TEST(SimPortNames, JackPortsFollowTheBridgeConvention) {
  EXPECT_EQ(JackCapturePortName("Pyrlen Virtual Controller"), "Pyrlen Virtual Controller (capture)");
  EXPECT_EQ(JackPlaybackPortName("Pyrlen Virtual Controller"), "Pyrlen Virtual Controller (playback)");
}

}  // namespace
}  // namespace pyrlen::sim
