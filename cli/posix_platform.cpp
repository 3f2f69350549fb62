// pyrlen-flash on Linux: the project's own MIDI service with its choice of
// system (--api), POSIX signals, and the options that need the service.
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>

#include "cli/options.h"
#include "cli/platform.h"
#include "cli/terminal_view.h"
#include "cli/api_option.h"
#include "midi/service.h"
#include "protocol/update_procedure.h"

namespace pyrlen::cli {

const PlatformHelp kPlatformHelp{
    .ports = "the MIDI ports (ALSA sequencer or JACK)",
    .signals = "130: SIGINT, 143: SIGTERM, 129: SIGHUP",
    .verbose = "Print one line per protocol step and per message sent or received, with its time",
    .station_exit = "With --station: 0 when every unit was updated, 6 when one was not, 5 when the\n"
                    "log cannot be written, 128+N when a signal came during an update.\n",
    .environment = "\nEnvironment:\n"
                   "  PYRLEN_MIDI_API=auto|alsa|jack   same as --api (any case)\n"
                   "  JACK_DEFAULT_SERVER=NAME    the JACK server to use\n",
    .example = "pyrlen-flash --port \"Pyrlen Virtual Controller\" -v firmware.bin",
};

void AddServiceOptions(CLI::App& app, FlashOptions& options) {
  app.add_flag("--probe", options.probe,
               "With --list: probe each pair as the search does and show which answered, with the four "
               "device-info bytes of its reply");
  app.add_option("-p,--port", options.ports,
                 "Work with this port pair only: its exact name, usb:PATH (the USB socket the controller is "
                 "plugged into, as --list shows it) or serial:TEXT (its serial string); with --station --parallel, "
                 "repeatable: only the units named")
      ->type_name("PORT")
      ->allow_extra_args(false);  // one value each time: FILE after it stays FILE
  app.add_flag("--station", options.station,
               "Production station: update every controller that appears with FILE, one after the other, with "
               "one line per unit; wait for each to be unplugged; Ctrl+C ends");
  app.add_flag("--parallel", options.parallel,
               "With --station: update every controller that appears side by side, each by a worker process of its "
               "own, with one live line per unit");
  app.add_option("--log", options.log_path, "With --station: append one JSON object per unit to this file")
      ->type_name("LOGFILE");
  midi::AddApiOption(app, options.api,
                     "MIDI service to use: auto, alsa or jack (default: PYRLEN_MIDI_API when set, else auto: "
                     "ALSA when a sequencer is present, else JACK)");
}

namespace {

// Only records the request: the transfer loop sees it between packets.
extern "C" void OnStopSignal(int signo) { g_nStopRequest.store(signo); }

}  // namespace

// SIGINT, SIGTERM and SIGHUP ask the update to stop; each handler is used once
// (SA_RESETHAND), so a second signal of a kind ends the program at once.
// SIGPIPE is ignored: an output that went away fails its writes, and the
// transfer goes on.
void InstallStopSignals() {
  struct sigaction stop {};
  stop.sa_handler = OnStopSignal;
  sigemptyset(&stop.sa_mask);
  stop.sa_flags = SA_RESTART | SA_RESETHAND;
  for (const int signo : {SIGINT, SIGTERM, SIGHUP}) sigaction(signo, &stop, nullptr);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
}

void ApplyServiceChoice(const FlashOptions& options) {
  if (options.api.empty()) return;
  // The reason line for a missing service names where the choice came from.
  const char* env = std::getenv("PYRLEN_MIDI_API");
  const bool from_env = env != nullptr && options.api == env;
  midi::ChooseApi(*midi::ParseApiName(options.api),
                  from_env ? "PYRLEN_MIDI_API=" + options.api : "--api " + options.api);
}

std::vector<std::string> CommandLineArguments(int argc, char** argv) { return {argv, argv + argc}; }

void PrepareConsole() {}

ProgressStyle ProgressStyleFor(std::FILE* out) {
  return ::isatty(::fileno(out)) != 0 ? ProgressStyle::Escapes : ProgressStyle::Lines;
}

// Linux has no fault at the end to tell apart.
void MarkEndInTrace(std::chrono::steady_clock::time_point) {}

void EndProcess(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(code);
}

}  // namespace pyrlen::cli
