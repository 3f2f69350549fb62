#include "cli/station_tally.h"

#include <cstdio>

#include "cli/outcome.h"
#include "cli/port_selection.h"
#include "protocol/outcome_words.h"

namespace pyrlen::cli {

int StationTally::Count(const OutcomeLine& outcome) {
  if (outcome.outcome == UpdateOutcome::Success) ++updated_;
  if (outcome.outcome == UpdateOutcome::Interrupted) interrupted_exit_ = outcome.exit_code;
  return ++units_;
}

std::string StationTally::Summary(int stop_cause) const {
  return "Station stopped (" + StopCauseName(stop_cause) + "): " + std::to_string(units_) + " units, " +
         std::to_string(updated_) + " updated, " + std::to_string(units_ - updated_) + " not.";
}

int StationTally::ExitCode() const {
  if (interrupted_exit_) return *interrupted_exit_;
  return units_ > updated_ ? ToInt(cli::ExitCode::UpdateFailed) : ToInt(cli::ExitCode::Success);
}

std::string UnitLine(int number, const std::string& port, const std::optional<midi::UnitIdentity>& unit,
                     const OutcomeLine& outcome, std::chrono::milliseconds duration) {
  const bool success = outcome.outcome == UpdateOutcome::Success;
  const std::string reason = UnitReason(outcome);
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.1f s", static_cast<double>(duration.count()) / 1000.0);
  return "unit " + std::to_string(number) + ": " + port + " [" + UnitText(unit) + "]: " +
         (success ? std::string("updated") : std::string(OutcomeName(outcome.outcome))) + " after " + seconds +
         (reason.empty() ? "" : ": " + reason);
}

}  // namespace pyrlen::cli
