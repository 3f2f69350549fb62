#include "sim/program.h"

#include <signal.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "sim/engine.h"
#include "sim/line_printer.h"
#include "sim/midi_host.h"
#include "sim/port_names.h"

namespace pyrlen::sim {

namespace {

std::filesystem::path OutPath(const std::filesystem::path& base, std::size_t index, std::size_t count) {
  if (count == 1) return base;
  auto numbered = base;
  numbered += "." + std::to_string(index + 1);
  return numbered;
}

// Beside the file, so that the rename stays within one file system.
std::filesystem::path PartPath(const std::filesystem::path& path) {
  auto part = path;
  part += ".part";
  return part;
}

bool WriteFile(const std::filesystem::path& path, std::span<const std::uint8_t> bytes, std::string& error) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (file) file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (file) file.close();
  if (!file) {
    error = std::strerror(errno);
    return false;
  }
  return true;
}

// The image goes into FILE.part, which then takes FILE's place in one step:
// a simulator killed meanwhile leaves FILE as it was.
bool WriteOutput(const std::filesystem::path& path, std::span<const std::uint8_t> bytes, std::string& error) {
  const auto part = PartPath(path);
  std::error_code ec;
  if (WriteFile(part, bytes, error) && (std::filesystem::rename(part, path, ec), !ec)) return true;
  if (ec) error = ec.message();
  std::filesystem::remove(part, ec);
  error = "cannot write '" + path.string() + "': " + error;
  return false;
}

// Whether FILE can be written when the program ends, found out now without
// touching FILE: by creating and removing FILE.part beside it.
bool CheckOutput(const std::filesystem::path& path, std::string& error) {
  const auto part = PartPath(path);
  if (!WriteFile(part, {}, error)) {
    error = "cannot write '" + path.string() + "': " + error;
    return false;
  }
  std::error_code ec;
  std::filesystem::remove(part, ec);
  return true;
}

bool ReadFile(const std::filesystem::path& path, std::vector<std::uint8_t>& out, std::string& error) {
  std::ifstream file(path, std::ios::binary);
  if (file) out.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  if (!file && !file.eof()) {
    error = "cannot read '" + path.string() + "': " + std::strerror(errno);
    return false;
  }
  return true;
}

std::string QuotedNames(const Engine& engine) {
  std::string out;
  for (std::size_t i = 0; i < engine.Size(); ++i) out += (i == 0 ? "'" : ", '") + engine.Name(i) + "'";
  return out;
}

// Why --expect failed, or empty when some controller took exactly the
// expected bytes and accepted them.
std::string CheckExpected(const Engine& engine, const std::vector<std::uint8_t>& expected) {
  std::string why;
  for (std::size_t i = 0; i < engine.Size(); ++i) {
    const auto& c = engine.At(i);
    if (c.ReceivedImage() == expected && c.ImageAccepted()) return {};
    if (!why.empty()) continue;
    if (c.ReceivedImage() != expected) {
      const auto& got = c.ReceivedImage();
      std::size_t at = 0;
      while (at < got.size() && at < expected.size() && got[at] == expected[at]) ++at;
      why = "received " + std::to_string(got.size()) + " bytes, expected " + std::to_string(expected.size()) +
            (at < std::min(got.size(), expected.size()) ? "; first difference at byte " + std::to_string(at) : "");
    } else {
      why = "the image arrived intact but CMD_IMAGE_OK was not sent";
    }
  }
  return why;
}

// An end before the controllers run: the exit status and what went wrong.
struct Failure {
  int exit_status;
  std::string text;
};

int Fail(LinePrinter& printer, const Failure& failure) {
  printer.Print("error: " + failure.text);
  return failure.exit_status;
}

// The image --expect names (nothing without it).
struct ExpectedImage {
  std::vector<std::uint8_t> bytes;
  std::optional<Failure> failure;
};

ExpectedImage ReadExpected(const Options& options) {
  ExpectedImage expected;
  std::string error;
  if (options.expect && !ReadFile(*options.expect, expected.bytes, error)) {
    expected.failure = Failure{exit_code::kUsage, "--expect: " + error};
  }
  return expected;
}

// Finds out now, not after the update, that an --out file cannot be written.
std::optional<Failure> CheckOutputs(const Options& options, const std::vector<std::string>& names) {
  if (!options.out) return std::nullopt;
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::string error;
    if (!CheckOutput(OutPath(*options.out, i, names.size()), error)) {
      return Failure{exit_code::kOutputFile, "--out: " + error};
    }
  }
  return std::nullopt;
}

// Blocked before any thread exists, so every thread (JACK's too) inherits
// the mask and the signals wait for sigtimedwait in WaitForEnd.
sigset_t BlockStopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return signals;
}

TraceSink VerboseTrace(const Options& options, LinePrinter& printer) {
  if (!options.verbose) return {};
  return [&printer](std::string_view line) { printer.PrintTimed(line); };
}

HostStart StartHost(Engine& engine, const Options& options) {
  if (options.rawmidi) return StartRawMidiHost(engine, *options.rawmidi, options.once);
  switch (options.api) {
    case Api::kAlsa:
      return StartAlsaHost(engine, options.once);
    case Api::kJack:
      return StartJackHost(engine, options.once);
    case Api::kAuto:
      break;
  }
  if (AlsaSequencerPresent()) return StartAlsaHost(engine, options.once);
  HostStart start = StartJackHost(engine, options.once);
  if (!start.host && start.exit_status == exit_code::kNoMidiService) {
    start.error = "no MIDI service: no ALSA sequencer (/dev/snd/seq is missing) and " + start.error;
  }
  return start;
}

void SayReady(LinePrinter& printer, const Engine& engine, MidiHost& host, const Options& options) {
  printer.Print("ready: " + QuotedNames(engine) + " on " + host.Description());
  if (options.verbose) printer.Print("faults: " + DescribeFaults(options.faults));
}

// Why the program ends: a signal, the MIDI service gone, or the update over.
std::string WaitForEnd(MidiHost& host, const sigset_t& signals) {
  std::string reason;
  const timespec poll{0, 50'000'000};
  while (reason.empty()) {
    const int signo = sigtimedwait(&signals, nullptr, &poll);
    if (signo == SIGINT) reason = "SIGINT";
    if (signo == SIGTERM) reason = "SIGTERM";
    if (host.ServiceLost()) reason = "the MIDI service went away";
    if (reason.empty() && host.Finished()) reason = "the update is over (--once)";
  }
  return reason;
}

// Each of the closing steps below says kOk or its own status; the first
// that is not kOk is the program's.
int FirstFailure(int status, int next) { return status != exit_code::kOk ? status : next; }

int ServiceStatus(LinePrinter& printer, MidiHost& host) {
  if (!host.ServiceLost()) return exit_code::kOk;
  printer.Print("error: the MIDI service went away while running");
  return exit_code::kServiceLost;
}

int WriteOutputs(LinePrinter& printer, const Engine& engine, const Options& options) {
  int status = exit_code::kOk;
  if (!options.out) return status;
  for (std::size_t i = 0; i < engine.Size(); ++i) {
    std::string error;
    if (!WriteOutput(OutPath(*options.out, i, engine.Size()), engine.At(i).ReceivedImage(), error)) {
      printer.Print("error: --out: " + error);
      status = exit_code::kOutputFile;
    }
  }
  return status;
}

void PrintSummary(LinePrinter& printer, const Engine& engine, const Options& options) {
  if (!options.verbose) return;
  for (const auto& line : engine.Summary(printer.Elapsed())) printer.Print(line);
}

int ExpectStatus(LinePrinter& printer, const Engine& engine, const Options& options,
                 const std::vector<std::uint8_t>& expected) {
  if (!options.expect) return exit_code::kOk;
  const auto why = CheckExpected(engine, expected);
  if (why.empty()) {
    printer.Print("--expect: the image matches and was accepted");
    return exit_code::kOk;
  }
  printer.Print("--expect failed: " + why);
  return exit_code::kImageMismatch;
}

}  // namespace

int RunProgram(const Options& options) {
  LinePrinter printer(stdout);
  const ExpectedImage expected = ReadExpected(options);
  if (expected.failure) return Fail(printer, *expected.failure);
  const auto names = DeviceNames(options.name, options.count);
  if (const auto failure = CheckOutputs(options, names)) return Fail(printer, *failure);

  const sigset_t signals = BlockStopSignals();
  Engine engine(names, options.faults, VerboseTrace(options, printer));
  HostStart start = StartHost(engine, options);
  if (!start.host) return Fail(printer, {start.exit_status, start.error});
  MidiHost& host = *start.host;
  SayReady(printer, engine, host, options);

  const std::string reason = WaitForEnd(host, signals);
  host.Stop();  // from here on the Engine is ours alone

  int status = ServiceStatus(printer, host);
  status = FirstFailure(status, WriteOutputs(printer, engine, options));
  PrintSummary(printer, engine, options);
  status = FirstFailure(status, ExpectStatus(printer, engine, options, expected.bytes));
  printer.Print("stopped: " + reason);
  return status;
}

}  // namespace pyrlen::sim
