// How an Update command ended, in pyrlen-flash's terms: its exit code and the
// outcome's name in --json lines and the station log.
#pragma once

#include <string_view>

#include "cli/exit_codes.h"
#include "protocol/update_procedure.h"

namespace pyrlen::cli {

// An interrupted update exits with 128 + the signal instead; UpdateFailed
// stands for it here.
constexpr ExitCode ExitFor(UpdateOutcome outcome) {
  switch (outcome) {
    case UpdateOutcome::Success: return ExitCode::Success;
    case UpdateOutcome::NoImage: return ExitCode::BadFile;
    case UpdateOutcome::NoDevice: return ExitCode::NoDevice;
    case UpdateOutcome::OpenError: return ExitCode::OpenError;
    case UpdateOutcome::Unconfirmed: return ExitCode::Unconfirmed;
    case UpdateOutcome::Failed:
    case UpdateOutcome::Interrupted: return ExitCode::UpdateFailed;
  }
  return ExitCode::UpdateFailed;
}

constexpr std::string_view OutcomeName(UpdateOutcome outcome) {
  switch (outcome) {
    case UpdateOutcome::Success: return "success";
    case UpdateOutcome::NoImage: return "bad-file";
    case UpdateOutcome::NoDevice: return "no-device";
    case UpdateOutcome::OpenError: return "open-error";
    case UpdateOutcome::Failed: return "failed";
    case UpdateOutcome::Unconfirmed: return "unconfirmed";
    case UpdateOutcome::Interrupted: return "interrupted";
  }
  return "failed";
}

}  // namespace pyrlen::cli
