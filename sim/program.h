// The pyrlen-sim program once its command line is read: start the MIDI
// service, run until a signal or the end of the update, report.
#pragma once

#include "sim/options.h"

namespace pyrlen::sim {

// Returns the exit status (see exit_codes.h).
int RunProgram(const Options& options);

}  // namespace pyrlen::sim
