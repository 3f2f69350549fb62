#include "cli/options.h"

#include <CLI/CLI.hpp>

#include "cli/exit_codes.h"
#include "cli/platform.h"

namespace pyrlen::cli {

namespace {

constexpr std::string_view kExitCodes = R"(Exit codes:
  0  the controller accepted the image ("Update successful! ...")
  2  bad command line
  3  the image file cannot be used (missing, not a regular file, unreadable, changed
     while read, empty, 256 MiB or more, or larger than the memory available)
  4  no controller answered, or no MIDI service is available
  5  the controller's ports could not be opened
  6  the update failed (write request, a packet, or the controller's checksum)
  7  the update could not be confirmed: the controller accepted the image, but a
     packet got no answer in time and was sent again, so the controller may hold
     it twice; run the update again before power-cycling the controller
  8  the controller is being updated by another program: nothing was sent to it
  9  the computer runs on a battery below 10 %: no image was sent to the controller
     (connect mains power, or go on with --allow-low-battery)
 10  no controller answered, and a port pair that could be the controller is held
     open by another program (a DAW, editor or MIDI monitor): close it and run
     the update again
)";

std::string Description() {
  return std::string("Puts a firmware image on a Pyrlen series MIDI controller.\nFinds the controller among ") +
         std::string(kPlatformHelp.ports) +
         ", sends the image\nand reports the controller's checksum verdict. Power-cycle the controller afterwards.";
}

std::string Footer() {
  std::string text(kExitCodes);
  text += "  128+N  interrupted by signal N (" + std::string(kPlatformHelp.signals) + R"(): the
     transfer stops after the packet in flight and the ports are closed; the
     controller then holds a partial image and must be updated again before it
     is power-cycled. A second signal ends the program at once.

)";
  text += kPlatformHelp.station_exit;
  text += R"(With --json the last line is the outcome, whose "exit" is the exit code.

A closed standard output (a pipe whose reader went away) does not stop a transfer.
)";
  text += kPlatformHelp.environment;
  text += "\nExamples:\n  pyrlen-flash firmware.bin\n  pyrlen-flash --list\n  ";
  text += kPlatformHelp.example;
  return text;
}

// The combinations that make no sense, refused before anything is done.
void CheckCombinations(const FlashOptions& o) {
  if (!o.list && o.file.empty()) throw CLI::RequiredError("FILE");
  if (o.quiet && o.verbose) throw CLI::ArgumentMismatch("--quiet and --verbose exclude each other");
  if (o.json && (o.quiet || o.verbose)) throw CLI::ArgumentMismatch("--json excludes --quiet and --verbose");
  if (o.probe && !o.list) throw CLI::ArgumentMismatch("--probe goes with --list");
  if (!o.log_path.empty() && !o.station) throw CLI::ArgumentMismatch("--log goes with --station");
  if (o.station && (o.list || o.json)) throw CLI::ArgumentMismatch("--station excludes --list and --json");
  if (o.parallel && !o.station) throw CLI::ArgumentMismatch("--parallel goes with --station");
  if (o.station && !o.parallel && !o.ports.empty())
    throw CLI::ArgumentMismatch("--port goes with --station only with --parallel");
  if (!o.parallel && o.ports.size() > 1)
    throw CLI::ArgumentMismatch("--port names one pair, except with --station --parallel");
}

}  // namespace

std::optional<int> ParseFlashOptions(int argc, char** argv, FlashOptions& options) {
  CLI::App app{Description(), "pyrlen-flash"};
  app.footer(Footer());
  // The same options everywhere: CLI11 would take "/name" for an option on
  // Windows, and so a file path given in that form (as under Wine) too.
  app.allow_windows_style_options(false);
  app.add_option("FILE", options.file, "Firmware image: raw bytes, normally a .bin file");
  app.add_flag("-l,--list", options.list, "List the controller candidates (input/output ports of one name) and exit");
  AddServiceOptions(app, options);
  app.add_flag("-q,--quiet", options.quiet, "Print only the outcome");
  app.add_flag("-v,--verbose", options.verbose, std::string(kPlatformHelp.verbose));
  app.add_flag("--allow-low-battery", options.allow_low_battery,
               "Update even when the computer runs on a battery below 10 % (an update cut by a computer that "
               "shuts down leaves a partial image)");
  app.add_flag("--json", options.json,
               "Print newline-delimited JSON events instead (service, image, found, progress, message, outcome; "
               "with --list: service, candidate)");
  app.set_version_flag("--version", "pyrlen-flash 1.0.0.1");
  try {
    app.parse(argc, argv);
    CheckCombinations(options);
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e);
    return code == 0 ? 0 : ToInt(ExitCode::Usage);
  }
  return std::nullopt;
}

}  // namespace pyrlen::cli
