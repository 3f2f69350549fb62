// pyrlen-flash: puts a firmware image on a Pyrlen controller from a terminal or
// a script, with the same steps and messages as the window's Update button.
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "cli/exit_codes.h"
#include "cli/json_lines.h"
#include "cli/json_view.h"
#include "cli/options.h"
#include "cli/outcome.h"
#include "cli/outcome_line.h"
#include "cli/platform.h"
#include "cli/port_selection.h"
#include "cli/terminal_view.h"
#include "midi/service.h"
#include "platform/message_box.h"
#include "platform/step_trace.h"
#include "protocol/firmware_file.h"
#include "protocol/midi_trans.h"
#include "protocol/sysex_messages.h"
#include "protocol/update_procedure.h"

namespace {

using namespace pyrlen::cli;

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

struct Image {
  ImageBuffer bytes;
  std::int32_t length = 0;
  std::span<const unsigned char> Bytes() const { return {bytes.get(), static_cast<std::size_t>(length)}; }
};

// A failure before the Update command: a line on standard error, or with
// --json the outcome line.
int Fail(const FlashOptions& options, UpdateOutcome outcome, const std::string& text) {
  const int code = ToInt(ExitFor(outcome));
  if (options.json) {
    PrintJsonLine(stdout, EncodeOutcomeLine({.outcome = outcome, .exit_code = code, .reason = text, .detail = {}}));
  } else {
    std::fprintf(stderr, "pyrlen-flash: %s\n", text.c_str());
  }
  return code;
}

// Signals, the MIDI system, and where the port layer's own failures go.
void Prepare(const FlashOptions& options) {
  if (!options.list) InstallStopSignals();
  if (options.verbose) MarkEndInTrace(std::chrono::steady_clock::now());
  ApplyServiceChoice(options);
  pyrlen::SetAppMessageHandler([](std::string_view text) {
    std::fprintf(stderr, "pyrlen-flash: %.*s\n", static_cast<int>(text.size()), text.data());
  });
}

// The image file, read whole; the exit code when it cannot be used.
std::optional<int> LoadImage(const FlashOptions& options, Image& image) {
  FileLoadMessages messages;
  if (!LoadFirmwareFile(options.file, image.bytes, image.length, messages))
    return Fail(options, UpdateOutcome::NoImage, messages.text);
  if (image.length == 0)
    return Fail(options, UpdateOutcome::NoImage, options.file + " is empty: there is nothing to send.");
  return std::nullopt;
}

// A line before the update: an event with --json, else text unless quiet.
void Announce(const FlashOptions& options, const Json& event, const std::string& line, bool even_when_quiet = false) {
  if (options.json) {
    PrintJsonLine(stdout, event);
  } else if (options.ChosenVerbosity() != Verbosity::Quiet || even_when_quiet) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  }
}

int UpdateWithJson(CMidiTrans& trans, const Image& image, const FlashOptions& options) {
  JsonView view(stdout, static_cast<std::uint64_t>(image.length));
  view.AllowLowBattery(options.allow_low_battery);
  const CUpdateReport report = RunUpdateCommand(trans, view, image.bytes.get(), image.length);
  const int code = ExitCodeOf(report);
  view.ReportOutcome(report, code);
  return code;
}

int UpdateOnTerminal(CMidiTrans& trans, const Image& image, const FlashOptions& options) {
  TerminalView view(stdout, ProgressStyleFor(stdout), options.ChosenVerbosity(), static_cast<std::uint64_t>(image.length));
  if (options.verbose) MarkEndInTrace(view.TraceStart());
  view.AllowLowBattery(options.allow_low_battery);
  const bool traced = options.verbose && pyrlen::midi::SetMessageObserver([&view](bool outgoing, auto message) {
    view.TraceMessage(outgoing, message);
  });
  // How the system answered what the update asked of it (Windows' timer throttling).
  if (options.verbose) pyrlen::platform::SetStepTraceHandler([&view](std::string_view line) { view.Trace(line); });
  const CUpdateReport report = RunUpdateCommand(trans, view, image.bytes.get(), image.length);
  pyrlen::platform::SetStepTraceHandler({});
  // The view goes with this function: a trace line still on its way must be done first.
  if (traced) pyrlen::midi::SetMessageObserver({});
  if (report.m_eOutcome == UpdateOutcome::Interrupted) view.ReportInterruption(report);
  return ExitCodeOf(report);
}

// One update: the pair named with --port or the first that answers.
int UpdateOnce(CMidiTrans& trans, const Image& image, const FlashOptions& options) {
  std::shared_ptr<void> only_port;
  if (!options.ports.empty() && !(only_port = LimitSearchToPort(trans, options.ports.front()))) {
    if (options.json)
      PrintJsonLine(stdout, EncodeOutcomeLine({.outcome = UpdateOutcome::NoDevice,
                                               .exit_code = ToInt(ExitCode::NoDevice),
                                               .reason = "no port pair " + options.ports.front(),
                                               .detail = {}}));
    return ToInt(ExitCode::NoDevice);
  }
  const std::uint32_t packets = PacketCount(static_cast<std::uint32_t>(image.length));
  Announce(options, {{"event", "image"}, {"path", options.file}, {"bytes", image.length}, {"packets", packets}},
           "Image: " + options.file + " (" + std::to_string(image.length) + " bytes, " + std::to_string(packets) +
               " packets)");
  return options.json ? UpdateWithJson(trans, image, options) : UpdateOnTerminal(trans, image, options);
}

// The whole program; the ports are closed again when it returns.
int Run(int argc, char** argv) {
  FlashOptions options;
  if (const std::optional<int> code = ParseFlashOptions(argc, argv, options)) return *code;
  Prepare(options);
  Image image;
  if (!options.list) {
    if (const std::optional<int> code = LoadImage(options, image)) return *code;
  }
  if (!AllocPacketBuffer()) return Fail(options, UpdateOutcome::Failed, "out of memory");
  const std::string service = pyrlen::midi::DescribeService();
  // --list always says which service it read the ports from.
  Announce(options, {{"event", "service"}, {"service", service}}, "MIDI service: " + service, options.list);

  CMidiTrans trans;
  if (options.list) {
    const bool found = ListCandidates(trans, stdout, {.probe = options.probe, .json = options.json});
    return found ? 0 : ToInt(ExitCode::NoDevice);
  }
  if (options.station) return RunStationMode(trans, image.Bytes(), options);
  return UpdateOnce(trans, image, options);
}

}  // namespace

int main(int argc, char** argv) {
  PrepareConsole();
  std::vector<std::string> arguments = CommandLineArguments(argc, argv);
  std::vector<char*> pointers;
  for (std::string& argument : arguments) pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  EndProcess(Run(static_cast<int>(arguments.size()), pointers.data()));
}
