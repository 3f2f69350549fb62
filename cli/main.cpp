// pyrlen-flash: puts a firmware image on a Pyrlen controller from a terminal or
// a script, with the same steps and messages as the window's Update button.
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/exit_codes.h"
#include "cli/port_selection.h"
#include "cli/terminal_view.h"
#include "midi/service.h"
#include "midi/service_core.h"
#include "platform/message_box.h"
#include "protocol/firmware_file.h"
#include "protocol/midi_trans.h"
#include "protocol/sysex_messages.h"
#include "protocol/update_procedure.h"

namespace {

using pyrlen::cli::ExitCode;
using pyrlen::cli::ToInt;

constexpr const char* kFooter = R"(Exit codes:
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
  128+N  interrupted by signal N (130: SIGINT, 143: SIGTERM, 129: SIGHUP): the
     transfer stops after the packet in flight and the ports are closed; the
     controller then holds a partial image and must be updated again before it
     is power-cycled. A second signal ends the program at once.

A closed standard output (a pipe whose reader went away) does not stop a transfer.

Environment:
  PYRLEN_MIDI_API=auto|alsa|jack   same as --api (any case)
  JACK_DEFAULT_SERVER=NAME    the JACK server to use

Examples:
  pyrlen-flash firmware.bin
  pyrlen-flash --list
  pyrlen-flash --port "Pyrlen Virtual Controller" -v firmware.bin)";

// Only records the request: the transfer loop sees it between packets.
extern "C" void OnStopSignal(int signo) { g_nStopRequest.store(signo); }

// SIGINT, SIGTERM and SIGHUP ask the update to stop; each handler is used once
// (SA_RESETHAND), so a second signal of a kind ends the program at once.
// SIGPIPE is ignored: an output that went away fails its writes, and the
// transfer goes on.
void InstallSignalHandlers() {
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

ExitCode ExitFor(UpdateOutcome outcome) {
  switch (outcome) {
    case UpdateOutcome::Success: return ExitCode::Success;
    case UpdateOutcome::NoImage: return ExitCode::BadFile;
    case UpdateOutcome::NoDevice: return ExitCode::NoDevice;
    case UpdateOutcome::OpenError: return ExitCode::OpenError;
    case UpdateOutcome::Failed: return ExitCode::UpdateFailed;
    case UpdateOutcome::Unconfirmed: return ExitCode::Unconfirmed;
    case UpdateOutcome::Interrupted: return ExitCode::UpdateFailed;  // the caller uses 128 + signal
  }
  return ExitCode::UpdateFailed;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Puts a firmware image on a Pyrlen series MIDI controller.\n"
               "Finds the controller among the MIDI ports (ALSA sequencer or JACK), sends the image\n"
               "and reports the controller's checksum verdict. Power-cycle the controller afterwards.",
               "pyrlen-flash"};
  app.footer(kFooter);
  std::string file;
  std::string api;
  std::string port;
  bool list = false;
  bool quiet = false;
  bool verbose = false;
  app.add_option("FILE", file, "Firmware image: raw bytes, normally a .bin file");
  app.add_flag("-l,--list", list, "List the controller candidates (input/output ports of one name) and exit");
  app.add_option("-p,--port", port, "Probe only the port pair of this exact name");
  app.add_option("--api", api, "MIDI service to use: auto, alsa or jack (default: PYRLEN_MIDI_API when set, else auto: "
                               "ALSA when a sequencer is present, else JACK)")
      ->type_name("API")
      ->envname("PYRLEN_MIDI_API")
      ->check(CLI::Validator(
          [](std::string& value) {
            return pyrlen::midi::ParseApiName(value) ? std::string() : pyrlen::midi::ApiNameError(value);
          },
          "", "API"));
  app.add_flag("-q,--quiet", quiet, "Print only the outcome");
  app.add_flag("-v,--verbose", verbose, "Print one line per protocol step and per message sent or received, with its time");
  app.set_version_flag("--version", "pyrlen-flash 1.0.0.1");
  try {
    app.parse(argc, argv);
    if (!list && file.empty()) throw CLI::RequiredError("FILE");
    if (quiet && verbose) throw CLI::ArgumentMismatch("--quiet and --verbose exclude each other");
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e);
    return code == 0 ? 0 : ToInt(ExitCode::Usage);
  }

  if (!list) InstallSignalHandlers();
  if (!api.empty()) ::setenv("PYRLEN_MIDI_API", api.c_str(), 1);
  // The port layer's low-level failures go to standard error, prefixed.
  pyrlen::SetAppMessageHandler([](std::string_view text) {
    std::fprintf(stderr, "pyrlen-flash: %.*s\n", static_cast<int>(text.size()), text.data());
  });

  std::vector<unsigned char> image;
  if (!list) {
    const auto loaded = ReadFirmwareFile(file, image);
    if (loaded.status != FirmwareFileStatus::Ok) {
      std::fprintf(stderr, "pyrlen-flash: %s\n", loaded.message.c_str());
      return ToInt(ExitCode::BadFile);
    }
    if (image.empty()) {
      std::fprintf(stderr, "pyrlen-flash: %s is empty: there is nothing to send.\n", file.c_str());
      return ToInt(ExitCode::BadFile);
    }
  }

  if (!AllocPacketBuffer()) {
    std::fprintf(stderr, "pyrlen-flash: out of memory\n");
    return ToInt(ExitCode::UpdateFailed);
  }
  const auto verbosity = quiet     ? pyrlen::cli::Verbosity::Quiet
                         : verbose ? pyrlen::cli::Verbosity::Verbose
                                   : pyrlen::cli::Verbosity::Normal;
  if (verbosity != pyrlen::cli::Verbosity::Quiet || list)
    std::printf("MIDI service: %s\n", pyrlen::midi::DescribeService().c_str());

  CMidiTrans trans;
  if (list) return pyrlen::cli::ListCandidates(trans, stdout) ? 0 : ToInt(ExitCode::NoDevice);
  if (!port.empty() && !pyrlen::cli::RestrictToPort(trans, port)) return ToInt(ExitCode::NoDevice);

  if (verbosity != pyrlen::cli::Verbosity::Quiet) {
    std::printf("Image: %s (%zu bytes, %zu packets)\n", file.c_str(), image.size(), (image.size() + 511) / 512);
    std::fflush(stdout);
  }
  // The service keeps the reason of each failed operation; after a failure
  // text the view names it with the place where the update stopped.
  auto& service = pyrlen::midi::detail::ServiceCore::Instance();
  pyrlen::cli::TerminalView view(stdout, ::isatty(STDOUT_FILENO) != 0, verbosity, image.size(), [&service] {
    auto failure = service.LastFailure();
    return pyrlen::cli::ServiceFailure{failure.count, std::move(failure.text)};
  });
  if (verbosity == pyrlen::cli::Verbosity::Verbose)
    service.SetMessageObserver(
        [&view](bool outgoing, std::span<const std::uint8_t> message) { view.TraceMessage(outgoing, message); });
  const auto outcome = RunUpdateCommand(trans, view, image.data(), static_cast<std::int32_t>(image.size()));
  // The view goes with main: a trace line still on its way must be done first.
  service.SetMessageObserver({});
  pyrlen::midi::WaitForDeliveryIdle(std::chrono::milliseconds(500));
  if (outcome == UpdateOutcome::Interrupted) {
    const int signo = g_nStopRequest.load();
    view.ReportInterruption(signo);
    return 128 + signo;
  }
  return ToInt(ExitFor(outcome));
}
