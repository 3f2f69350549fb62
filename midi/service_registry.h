// Which backend serves the MIDI operations: the service chosen at first use
// (from the program's choice, else PYRLEN_MIDI_API, else whatever is present),
// or a backend a test has put in its place. The service core asks it for the
// backend of each operation; it knows nothing of the core.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "midi/api_name.h"
#include "midi/backend.h"

namespace pyrlen::midi::detail {

enum class Lookup {
  InPlace,   // whatever is in use now, without looking for a service
  FirstUse,  // look for a service if that has never been done
  Again,     // also look again when none was found or the one in use has gone
};
// The backend that service operations use now; null when there is none.
std::shared_ptr<Backend> ServiceBackend(Lookup lookup);

// Why no service is in use ("no MIDI service: ..."), or empty.
std::string WhyNoService();

// The program's choice of MIDI system, which wins over PYRLEN_MIDI_API
// (Api::Auto too); none: PYRLEN_MIDI_API decides. chosen_by names who made
// it, for the reason line when that system is missing ("--api jack"). Takes
// effect when the service is next chosen.
void SetProgramChoice(std::optional<Api> api, std::string chosen_by);

// Forgets the service in use, so that the next lookup chooses again. True
// when one had been chosen (its ports then belong to a service gone).
bool ForgetService();

// Puts `backend` in place of the chosen service (null: the chosen service
// again) and returns the one it replaces. The caller closes the ports of before.
std::shared_ptr<Backend> ReplaceBackend(std::shared_ptr<Backend> backend);

}  // namespace pyrlen::midi::detail
