// pyrlen-flash: puts a firmware image on a Pyrlen controller from a terminal or
// a script, with the same steps and messages as the window's Update button.
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "cli/exit_codes.h"
#include "cli/json_text.h"
#include "cli/outcome.h"
#include "cli/json_view.h"
#include "cli/port_selection.h"
#include "cli/station.h"
#include "cli/terminal_view.h"
#include "midi/midi_device.h"
#ifdef _WIN32
#include "midi/winmm/winmm_service.h"
#else
#include "midi/api_option.h"
#include "midi/service.h"
#include "midi/core/service_core.h"
#endif
#include "platform/message_box.h"
#include "protocol/firmware_file.h"
#include "protocol/midi_trans.h"
#include "protocol/sysex_messages.h"
#include "protocol/update_procedure.h"

namespace {

using pyrlen::cli::ExitCode;
using pyrlen::cli::ExitFor;
using pyrlen::cli::ToInt;

constexpr const char* kExitCodes = R"(Exit codes:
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
)";

#ifdef _WIN32
constexpr const char* kInterrupted = R"(  128+N  interrupted by signal N (130: Ctrl+C, 149: Ctrl+Break): the
     transfer stops after the packet in flight and the ports are closed; the
     controller then holds a partial image and must be updated again before it
     is power-cycled. A second signal ends the program at once.
)";
#else
constexpr const char* kInterrupted = R"(  128+N  interrupted by signal N (130: SIGINT, 143: SIGTERM, 129: SIGHUP): the
     transfer stops after the packet in flight and the ports are closed; the
     controller then holds a partial image and must be updated again before it
     is power-cycled. A second signal ends the program at once.
)";
#endif

#ifdef _WIN32
// The port filter behind --port and --list --probe, the message trace of -v,
// the choice of --api and --station's watch for new ports belong to the Linux
// MIDI service; on Windows the platform's own functions list every port, and
// they list it once per run.
constexpr const char* kPorts = "the computer's MIDI ports";
constexpr const char* kRest = R"(
With --json the last line is the outcome, whose "exit" is the exit code.

A closed standard output (a pipe whose reader went away) does not stop a transfer.

Examples:
  pyrlen-flash firmware.bin
  pyrlen-flash --list
  pyrlen-flash -v firmware.bin)";
#else
constexpr const char* kPorts = "the MIDI ports (ALSA sequencer or JACK)";
constexpr const char* kRest = R"(
With --station: 0 when every unit was updated, 6 when one was not, 5 when the
log cannot be written, 128+N when a signal came during an update.
With --json the last line is the outcome, whose "exit" is the exit code.

A closed standard output (a pipe whose reader went away) does not stop a transfer.

Environment:
  PYRLEN_MIDI_API=auto|alsa|jack   same as --api (any case)
  JACK_DEFAULT_SERVER=NAME    the JACK server to use

Examples:
  pyrlen-flash firmware.bin
  pyrlen-flash --list
  pyrlen-flash --port "Pyrlen Virtual Controller" -v firmware.bin)";
#endif

// pyrlen-flash tells what is wrong with the image file, and for an image too
// large for memory it names the file and its size. The text is kept for the
// end: standard error in plain mode, the outcome line with --json.
class FileLoadMessages final : public CImageLoadView {
 public:
  void SetPathText(const std::string&) override {}
  void ShowMessage(const std::string& message) override { text = message; }
  void ShowMemoryError(const std::string& path, std::uint64_t size) override {
    ShowMessage(std::string(MSG_MEMORY_ERROR) + " " + path + " has " + std::to_string(size) +
                " bytes, more than the memory available to hold it.");
  }
  std::string text;
};

// Only records the request: the transfer loop sees it between packets.
extern "C" void OnStopSignal(int signo) { g_nStopRequest.store(signo); }

// SIGINT, SIGTERM and SIGHUP ask the update to stop; each handler is used once
// (SA_RESETHAND), so a second signal of a kind ends the program at once.
// SIGPIPE is ignored: an output that went away fails its writes, and the
// transfer goes on.
void InstallSignalHandlers() {
#ifdef _WIN32
  // Ctrl+C and Ctrl+Break come as SIGINT and SIGBREAK; the C runtime puts the
  // default action back before it calls the handler, so a second one ends the
  // program at once.
  for (const int signo : {SIGINT, SIGTERM, SIGBREAK}) signal(signo, OnStopSignal);
#else
  struct sigaction stop {};
  stop.sa_handler = OnStopSignal;
  sigemptyset(&stop.sa_mask);
  stop.sa_flags = SA_RESTART | SA_RESETHAND;
  for (const int signo : {SIGINT, SIGTERM, SIGHUP}) sigaction(signo, &stop, nullptr);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
#endif
}

// The whole program; the ports are closed again when it returns.
int Run(int argc, char** argv) {
  CLI::App app{std::string("Puts a firmware image on a Pyrlen series MIDI controller.\n"
                           "Finds the controller among ") +
                   kPorts +
                   ", sends the image\n"
                   "and reports the controller's checksum verdict. Power-cycle the controller afterwards.",
               "pyrlen-flash"};
  app.footer(std::string(kExitCodes) + kInterrupted + kRest);
  // The same options everywhere: CLI11 would take "/name" for an option on
  // Windows, and so a file path given in that form (as under Wine) too.
  app.allow_windows_style_options(false);
  std::string file;
  std::string api;
  std::string port;
  bool list = false;
  bool probe = false;
  bool station = false;
  std::string log_path;
  bool json = false;
  bool quiet = false;
  bool verbose = false;
  app.add_option("FILE", file, "Firmware image: raw bytes, normally a .bin file");
  app.add_flag("-l,--list", list, "List the controller candidates (input/output ports of one name) and exit");
#ifndef _WIN32
  app.add_flag("--probe", probe,
               "With --list: probe each pair as the search does and show which answered, with the four "
               "device-info bytes of its reply");
  app.add_option("-p,--port", port, "Probe only the port pair of this exact name");
  app.add_flag("--station", station,
               "Production station: update every controller that appears with FILE, one after the other, with "
               "one line per unit; wait for each to be unplugged; Ctrl+C ends");
  app.add_option("--log", log_path, "With --station: append one JSON object per unit to this file")
      ->type_name("LOGFILE");
  pyrlen::midi::AddApiOption(app, api,
                             "MIDI service to use: auto, alsa or jack (default: PYRLEN_MIDI_API when set, else auto: "
                             "ALSA when a sequencer is present, else JACK)");
#endif
  app.add_flag("-q,--quiet", quiet, "Print only the outcome");
#ifdef _WIN32
  app.add_flag("-v,--verbose", verbose, "Print one line per protocol step, with its time");
#else
  app.add_flag("-v,--verbose", verbose, "Print one line per protocol step and per message sent or received, with its time");
#endif
  app.add_flag("--json", json,
               "Print newline-delimited JSON events instead (service, image, found, progress, message, outcome; "
               "with --list: service, candidate)");
  app.set_version_flag("--version", "pyrlen-flash 1.0.0.1");
  try {
    app.parse(argc, argv);
    if (!list && file.empty()) throw CLI::RequiredError("FILE");
    if (quiet && verbose) throw CLI::ArgumentMismatch("--quiet and --verbose exclude each other");
    if (json && (quiet || verbose)) throw CLI::ArgumentMismatch("--json excludes --quiet and --verbose");
    if (probe && !list) throw CLI::ArgumentMismatch("--probe goes with --list");
    if (!log_path.empty() && !station) throw CLI::ArgumentMismatch("--log goes with --station");
    if (station && (list || json || !port.empty()))
      throw CLI::ArgumentMismatch("--station excludes --list, --json and --port");
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e);
    return code == 0 ? 0 : ToInt(ExitCode::Usage);
  }

  if (!list) InstallSignalHandlers();
#ifndef _WIN32
  if (!api.empty()) {
    // The reason line for a missing service names where the choice came from.
    const char* env = std::getenv("PYRLEN_MIDI_API");
    const bool from_env = env != nullptr && api == env;
    pyrlen::midi::ChooseApi(*pyrlen::midi::ParseApiName(api), from_env ? "PYRLEN_MIDI_API=" + api : "--api " + api);
  }
#endif
  // The port layer's low-level failures go to standard error, prefixed.
  pyrlen::SetAppMessageHandler([](std::string_view text) {
    std::fprintf(stderr, "pyrlen-flash: %.*s\n", static_cast<int>(text.size()), text.data());
  });

  using pyrlen::cli::JsonOutcome;
  using pyrlen::cli::JsonString;
  using pyrlen::cli::PrintJsonLine;
  // A failure before the Update command: a line on standard error, or with
  // --json the outcome line.
  const auto fail = [json](ExitCode code, std::string_view outcome, const std::string& text) {
    if (json) {
      PrintJsonLine(stdout, JsonOutcome(outcome, ToInt(code), text));
    } else {
      std::fprintf(stderr, "pyrlen-flash: %s\n", text.c_str());
    }
    return ToInt(code);
  };

  ImageBuffer image;
  std::int32_t length = 0;
  if (!list) {
    FileLoadMessages messages;
    if (!LoadFirmwareFile(file, image, length, messages)) return fail(ExitCode::BadFile, "bad-file", messages.text);
    if (length == 0) return fail(ExitCode::BadFile, "bad-file", file + " is empty: there is nothing to send.");
  }

  if (!AllocPacketBuffer()) return fail(ExitCode::UpdateFailed, "failed", "out of memory");
  const auto verbosity = quiet     ? pyrlen::cli::Verbosity::Quiet
                         : verbose ? pyrlen::cli::Verbosity::Verbose
                                   : pyrlen::cli::Verbosity::Normal;
  if (json) {
    PrintJsonLine(stdout, "\"event\":\"service\",\"service\":" + JsonString(pyrlen::midi::DescribeService()));
  } else if (verbosity != pyrlen::cli::Verbosity::Quiet || list) {
    std::printf("MIDI service: %s\n", pyrlen::midi::DescribeService().c_str());
  }

  CMidiTrans trans;
#ifndef _WIN32
  if (station) {
    pyrlen::cli::StationSettings settings;
    settings.image_path = file;
    if (!log_path.empty()) settings.log_path = log_path;
    return pyrlen::cli::RunStation(trans, {image.get(), static_cast<std::size_t>(length)}, settings, stdout);
  }
#endif
  if (list) {
    return pyrlen::cli::ListCandidates(trans, stdout, {.probe = probe, .json = json}) ? 0
                                                                                       : ToInt(ExitCode::NoDevice);
  }
#ifndef _WIN32
  std::optional<pyrlen::midi::PortNameFilter> only_port;
  if (!port.empty() && !pyrlen::cli::RestrictToPort(trans, port, only_port)) {
    if (json) PrintJsonLine(stdout, JsonOutcome("no-device", ToInt(ExitCode::NoDevice), "no port pair named " + port));
    return ToInt(ExitCode::NoDevice);
  }
#endif

  const int packets = (length + MAX_PACKET_DATA - 1) / MAX_PACKET_DATA;
  if (json) {
    PrintJsonLine(stdout, "\"event\":\"image\",\"path\":" + JsonString(file) + ",\"bytes\":" +
                              std::to_string(length) + ",\"packets\":" + std::to_string(packets));
  } else if (verbosity != pyrlen::cli::Verbosity::Quiet) {
    std::printf("Image: %s (%d bytes, %d packets)\n", file.c_str(), length, packets);
    std::fflush(stdout);
  }
#ifdef _WIN32
  // The platform's functions keep no reason for a failure beyond their result.
  const auto failures = [] { return pyrlen::cli::ServiceFailure{}; };
#else
  // The service keeps the reason of each failed operation; after a failure
  // text the view names it with the place where the update stopped.
  auto& service = pyrlen::midi::detail::ServiceCore::Instance();
  const auto failures = [&service] {
    auto failure = service.LastFailure();
    return pyrlen::cli::ServiceFailure{failure.count, std::move(failure.text)};
  };
#endif
  const auto image_bytes = static_cast<std::size_t>(length);

  if (json) {
    pyrlen::cli::JsonView view(stdout, image_bytes, failures, [&trans](std::int32_t in) {
      const auto* device = trans.m_pDevice;
      return device != nullptr && in >= 0 && static_cast<std::uint32_t>(in) < device->m_nInCount
                 ? std::string(device->m_inPorts[in].strName)
                 : std::string();
    });
    const auto outcome = RunUpdateCommand(trans, view, image.get(), length);
    const int signo = g_nStopRequest.load();
    const int code = outcome == UpdateOutcome::Interrupted ? 128 + signo : ToInt(ExitFor(outcome));
    view.ReportOutcome(outcome, code, signo);
    return code;
  }

  pyrlen::cli::TerminalView view(stdout, ::isatty(STDOUT_FILENO) != 0, verbosity, image_bytes, failures);
#ifndef _WIN32
  if (verbosity == pyrlen::cli::Verbosity::Verbose)
    service.SetMessageObserver(
        [&view](bool outgoing, std::span<const std::uint8_t> message) { view.TraceMessage(outgoing, message); });
#endif
  const auto outcome = RunUpdateCommand(trans, view, image.get(), length);
#ifndef _WIN32
  // The view goes with Run: a trace line still on its way must be done first.
  service.SetMessageObserver({});
#endif
  if (outcome == UpdateOutcome::Interrupted) {
    const int signo = g_nStopRequest.load();
    view.ReportInterruption(signo);
    return 128 + signo;
  }
  return ToInt(ExitFor(outcome));
}

}  // namespace

int main(int argc, char** argv) {
  const int code = Run(argc, argv);
#ifdef _WIN32
  // Under Wine with an ALSA sequencer, unloading Wine's MIDI driver at the end
  // of a process that opened a port faults, and the exit code becomes 139
  // (ExitProcess faults the same way). Ending the process directly, with the
  // output flushed and the ports already closed, keeps the program's own code.
  std::fflush(stdout);
  std::fflush(stderr);
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
#endif
  return code;
}
