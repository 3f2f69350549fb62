// The station log: one JSON object per unit, appended, written the same way
// by the station (--station) and the parallel station (--station --parallel)
// from the unit's outcome as a value, so that the same unit gets the same
// entry from either, times and durations aside:
//   {"time":"2026-12-16T22:55:24Z","unit":1,"port":"...","image_bytes":3000,"image_sha256":"...",
//    "outcome":"failed","exit":6,"reason":"Checksum error! after packet 6 of 6: ...","identity":null,
//    "step":"verdict",...,"duration_ms":812}
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "cli/json_lines.h"
#include "cli/outcome_line.h"

namespace pyrlen::cli {

// The log, appended to; closed with the object.
struct StationLogCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using StationLog = std::unique_ptr<std::FILE, StationLogCloser>;
// Opens the log at path for appending (nothing to open without a path).
// False, with the reason on standard error, when it cannot be.
bool OpenStationLog(const std::optional<std::string>& path, StationLog& log);

// The time now as the station log writes it: "2026-12-16T22:55:24Z".
std::string UtcNow();

// Which unit an entry is about, and the image it was given.
struct StationUnit {
  std::string time;
  int number = 0;  // among the units this station counted
  std::string port;
  std::optional<midi::UnitIdentity> identity;
  std::uint64_t image_bytes = 0;
  std::string image_sha256;
  std::chrono::milliseconds duration{0};
};

Json StationLogEntry(const StationUnit& unit, const OutcomeLine& outcome);
// The entry as one line on log; nothing without a log.
void WriteStationLogEntry(std::FILE* log, const StationUnit& unit, const OutcomeLine& outcome);

}  // namespace pyrlen::cli
