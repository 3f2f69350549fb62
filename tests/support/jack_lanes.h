// Test lanes: a few JACK servers that the tests of one run share, each used
// by one test at a time, so that a run starts a server per lane instead of
// one per test, and the tests that only wait can run side by side, one per
// lane. CTest hands a test its lane (RESOURCE_GROUPS jack:1 with the
// resource specification tests/CMakeLists.txt writes, which scripts/test
// passes); JackServer (jack_server.h) attaches to that lane's server. A
// fixture starts the lanes before the first such test (jack_test_lanes
// start) and stops them after the last (jack_test_lanes stop); they also
// stop by themselves when the CTest run that started them has gone.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace pyrlen::test {

// The lane CTest gave this test, when it runs in one: the lanes' folder
// (PYRLEN_TEST_JACK_LANES) and the lane's number (CTEST_RESOURCE_GROUP_0_JACK).
struct JackLane {
  std::filesystem::path folder;
  std::string id;
};
std::optional<JackLane> TestLane();

// What a lane's server is known by: its name and the file jackd writes to.
struct LaneServer {
  std::string name;
  std::filesystem::path log;
};
// Written by the lanes' keeper once the lane's server answers; read by the
// tests in that lane.
std::filesystem::path LaneFile(const std::filesystem::path& folder, const std::string& id);
std::optional<LaneServer> ReadLane(const std::filesystem::path& folder, const std::string& id);

}  // namespace pyrlen::test
