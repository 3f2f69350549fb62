// pyrlen-flash's command line: what it was asked to do, and its help text.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/terminal_view.h"

namespace pyrlen::cli {

struct FlashOptions {
  std::string file;      // the image; empty with --list
  std::string api;       // --api, empty when not given (Linux)
  // --port (Linux): one pair, or with --station --parallel the units to take.
  std::vector<std::string> ports;
  std::string log_path;  // --log (Linux, with --station)
  bool list = false;
  bool probe = false;    // Linux
  bool station = false;   // Linux
  bool parallel = false;  // Linux, with station
  bool json = false;
  bool quiet = false;
  bool verbose = false;
  bool allow_low_battery = false;

  Verbosity ChosenVerbosity() const {
    return quiet ? Verbosity::Quiet : verbose ? Verbosity::Verbose : Verbosity::Normal;
  }
};

// Reads the command line into options. Returns the exit code when the
// program ends here: 0 after --help or --version, 2 for a bad command line
// (the reason printed); nothing when the program goes on.
std::optional<int> ParseFlashOptions(int argc, char** argv, FlashOptions& options);

}  // namespace pyrlen::cli
