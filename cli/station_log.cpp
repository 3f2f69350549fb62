#include "cli/station_log.h"

#include <ctime>

#include "cli/outcome.h"

namespace pyrlen::cli {

bool OpenStationLog(const std::optional<std::string>& path, StationLog& log) {
  log.reset();
  if (!path) return true;
  log.reset(std::fopen(path->c_str(), "a"));
  if (log) return true;
  std::fprintf(stderr, "pyrlen-flash: cannot append to the log %s\n", path->c_str());
  return false;
}

std::string UtcNow() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

Json StationLogEntry(const StationUnit& unit, const OutcomeLine& outcome) {
  Json entry{{"time", unit.time},
             {"unit", unit.number},
             {"port", unit.port},
             {"image_bytes", unit.image_bytes},
             {"image_sha256", unit.image_sha256},
             {"outcome", OutcomeName(outcome.outcome)},
             {"exit", outcome.exit_code},
             {"reason", UnitReason(outcome)}};
  AddUnitMembers(entry, unit.identity);
  if (outcome.detail) AddDetailMembers(entry, *outcome.detail);
  entry["duration_ms"] = unit.duration.count();
  return entry;
}

void WriteStationLogEntry(std::FILE* log, const StationUnit& unit, const OutcomeLine& outcome) {
  if (log != nullptr) PrintJsonLine(log, StationLogEntry(unit, outcome));
}

}  // namespace pyrlen::cli
