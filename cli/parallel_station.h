// pyrlen-flash --station --parallel: one image onto every controller that
// appears, side by side. Each unit is updated by a worker process of its own
// (pyrlen-flash --json --port usb:PATH, or the pair's name where it has no USB
// device), so the system's state stays one per process and one unit's
// failure, unplug or crash never touches another. The station itself only
// reads the port lists, starts workers and gathers what they say: it sends
// nothing to any unit, so nothing reaches a unit under update but its own
// worker's messages.
#pragma once

#include <chrono>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <vector>

class CMidiTrans;

namespace pyrlen::cli {

struct ParallelStationSettings {
  std::string program;  // pyrlen-flash itself, for the workers
  std::string image_path;
  std::optional<std::string> log_path;
  // Only units that one of these names (usb:PATH, serial:TEXT or a pair's
  // name, as --port takes them); none: every unit.
  std::vector<std::string> only;
  // Passed on to every worker (--api ...).
  std::vector<std::string> worker_args;
  std::chrono::milliseconds poll = std::chrono::milliseconds(500);
};

// Runs until a stop is requested (g_nStopRequest), which is passed on to the
// running workers; returns once they have all ended and been reported. The
// exit code: 0 when every unit was updated, 6 when one was not, 128 + signal
// when the stop came during an update, 5 when the log cannot be written.
int RunParallelStation(CMidiTrans& trans, std::span<const unsigned char> image,
                       const ParallelStationSettings& settings, std::FILE* out);

}  // namespace pyrlen::cli
