// The command line of pyrlen-sim: options, their checks, and the exit codes
// the program documents in --help.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>

#include "sim/exit_codes.h"
#include "sim/faults.h"

namespace pyrlen::sim {


enum class Api { kAuto, kAlsa, kJack };

struct Options {
  Api api = Api::kAuto;
  // Set: the controller is the far side of this ALSA raw MIDI device, and api
  // does not apply.
  std::optional<std::string> rawmidi;
  std::string name;
  int count = 1;
  Faults faults;
  std::optional<std::filesystem::path> out;
  std::optional<std::filesystem::path> expect;
  bool once = false;
  bool verbose = false;
};

struct ParsedCommandLine {
  std::optional<Options> options;  // empty: exit at once with exit_status
  int exit_status = exit_code::kOk;
};

// Help goes to out, errors to err.
ParsedCommandLine ParseCommandLine(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace pyrlen::sim
