// What both stations (--station and --station --parallel) count and say of
// their units, written once: the unit's line as it ends, the summary when the
// station stops, and the station's exit code.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "cli/outcome_line.h"

namespace pyrlen::cli {

class StationTally {
 public:
  // Counts a unit that ended with this outcome; its number among the units.
  int Count(const OutcomeLine& outcome);
  // The units counted so far: the last one's number.
  int Units() const { return units_; }
  // Whether a unit's update was stopped by a signal: the station ends then.
  bool Interrupted() const { return interrupted_exit_.has_value(); }

  // "Station stopped (SIGINT): 3 units, 2 updated, 1 not."
  std::string Summary(int stop_cause) const;
  // 0 when every unit was updated, 6 when one was not, 128 + the signal when
  // the stop came during an update.
  int ExitCode() const;

 private:
  int units_ = 0;
  int updated_ = 0;
  std::optional<int> interrupted_exit_;
};

// A unit's line as it ends:
// "unit 2: Pyrlen P1 MIDI 1 24:0 [usb:1-2, serial P2]: failed after 3.2 s: Checksum error! ...".
std::string UnitLine(int number, const std::string& port, const std::optional<midi::UnitIdentity>& unit,
                     const OutcomeLine& outcome, std::chrono::milliseconds duration);

}  // namespace pyrlen::cli
