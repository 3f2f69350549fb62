#include "tests/support/jack_lanes.h"

#include <cstdlib>
#include <fstream>
#include <string_view>

namespace pyrlen::test {

std::optional<JackLane> TestLane() {
  const char* folder = std::getenv("PYRLEN_TEST_JACK_LANES");
  // "id:1,slots:1": CTest's allocation of the test's one resource group.
  const char* group = std::getenv("CTEST_RESOURCE_GROUP_0_JACK");
  if (folder == nullptr || *folder == '\0' || group == nullptr) return std::nullopt;
  const std::string_view text(group);
  const auto at = text.find("id:");
  if (at == std::string_view::npos) return std::nullopt;
  const auto end = text.find(',', at);
  const std::string id(text.substr(at + 3, end == std::string_view::npos ? std::string_view::npos : end - at - 3));
  if (id.empty()) return std::nullopt;
  return JackLane{folder, id};
}

std::filesystem::path LaneFile(const std::filesystem::path& folder, const std::string& id) {
  return folder / ("lane-" + id);
}

std::optional<LaneServer> ReadLane(const std::filesystem::path& folder, const std::string& id) {
  std::ifstream in(LaneFile(folder, id));
  LaneServer lane;
  std::string log;
  if (!std::getline(in, lane.name) || !std::getline(in, log) || lane.name.empty()) return std::nullopt;
  lane.log = log;
  return lane;
}

}  // namespace pyrlen::test
