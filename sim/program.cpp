#include "sim/program.h"

#include <signal.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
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

}  // namespace

int RunProgram(const Options& options) {
  LinePrinter printer(stdout);
  auto fail = [&](int code, const std::string& text) {
    printer.Print("error: " + text);
    return code;
  };

  std::vector<std::uint8_t> expected;
  if (options.expect) {
    std::string error;
    if (!ReadFile(*options.expect, expected, error)) return fail(exit_code::kUsage, "--expect: " + error);
  }
  const auto names = DeviceNames(options.name, options.count);
  if (options.out) {
    // Find out now, not after the update, that the file cannot be written.
    for (std::size_t i = 0; i < names.size(); ++i) {
      std::string error;
      if (!CheckOutput(OutPath(*options.out, i, names.size()), error)) {
        return fail(exit_code::kOutputFile, "--out: " + error);
      }
    }
  }

  // Blocked before any thread exists, so every thread (JACK's too) inherits
  // the mask and the signals wait for sigtimedwait below.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  TraceSink trace;
  if (options.verbose) trace = [&printer](std::string_view line) { printer.PrintTimed(line); };
  Engine engine(names, options.faults, trace);

  HostStart start;
  if (options.rawmidi) {
    start = StartRawMidiHost(engine, *options.rawmidi, options.once);
  } else {
    switch (options.api) {
      case Api::kAlsa:
        start = StartAlsaHost(engine, options.once);
        break;
      case Api::kJack:
        start = StartJackHost(engine, options.once);
        break;
      case Api::kAuto:
        if (AlsaSequencerPresent()) {
          start = StartAlsaHost(engine, options.once);
        } else {
          start = StartJackHost(engine, options.once);
          if (!start.host && start.exit_status == exit_code::kNoMidiService) {
            start.error = "no MIDI service: no ALSA sequencer (/dev/snd/seq is missing) and " + start.error;
          }
        }
        break;
    }
  }
  if (!start.host) return fail(start.exit_status, start.error);
  MidiHost& host = *start.host;

  printer.Print("ready: " + QuotedNames(engine) + " on " + host.Description());
  if (options.verbose) printer.Print("faults: " + DescribeFaults(options.faults));

  std::string reason;
  const timespec poll{0, 50'000'000};
  while (reason.empty()) {
    const int signo = sigtimedwait(&signals, nullptr, &poll);
    if (signo == SIGINT) reason = "SIGINT";
    if (signo == SIGTERM) reason = "SIGTERM";
    if (host.ServiceLost()) reason = "the MIDI service went away";
    if (reason.empty() && host.Finished()) reason = "the update is over (--once)";
  }
  host.Stop();  // from here on the Engine is ours alone

  int status = exit_code::kOk;
  if (host.ServiceLost()) {
    printer.Print("error: the MIDI service went away while running");
    status = exit_code::kServiceLost;
  }
  if (options.out) {
    for (std::size_t i = 0; i < engine.Size(); ++i) {
      std::string error;
      if (!WriteOutput(OutPath(*options.out, i, engine.Size()), engine.At(i).ReceivedImage(), error)) {
        printer.Print("error: --out: " + error);
        if (status == exit_code::kOk) status = exit_code::kOutputFile;
      }
    }
  }
  if (options.verbose) {
    for (const auto& line : engine.Summary(printer.Elapsed())) printer.Print(line);
  }
  if (options.expect) {
    const auto why = CheckExpected(engine, expected);
    if (why.empty()) {
      printer.Print("--expect: the image matches and was accepted");
    } else {
      printer.Print("--expect failed: " + why);
      if (status == exit_code::kOk) status = exit_code::kImageMismatch;
    }
  }
  printer.Print("stopped: " + reason);
  return status;
}

}  // namespace pyrlen::sim
