// What differs between the systems pyrlen-flash runs on. Linux has the
// project's own MIDI service, with a choice of system, a port filter, a message
// trace and port lists read afresh while the program runs (cli/posix_*.cpp);
// Windows has the platform's own multimedia functions and its console's
// signals (cli/windows_*.cpp).
#pragma once

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/update_report.h"

namespace CLI {
class App;
}
class CMidiTrans;

namespace pyrlen::cli {

struct FlashOptions;
enum class ProgressStyle;

// The platform's lines of the help text.
struct PlatformHelp {
  std::string_view ports;         // what the search looks through
  std::string_view signals;       // the signals that interrupt, with their exit codes
  std::string_view verbose;       // what -v prints
  std::string_view station_exit;  // the exit codes of --station (empty: none)
  std::string_view environment;   // the "Environment:" section (empty: none)
  std::string_view example;       // the last example
};
extern const PlatformHelp kPlatformHelp;

// The options that need the Linux MIDI service: --probe, --port, --station,
// --log and --api. Windows offers none of them, so the functions that serve
// them below are never reached there.
void AddServiceOptions(CLI::App& app, FlashOptions& options);

// The program's arguments in UTF-8, the program's name first. Windows keeps
// the command line in UTF-16, and the C runtime's argv holds only what the
// ANSI code page can say.
std::vector<std::string> CommandLineArguments(int argc, char** argv);
// Before anything is printed: a console shows the UTF-8 that the program
// writes.
void PrepareConsole();

// From now on a signal asks a running update to stop after the packet in
// flight (g_nStopRequest). A second one ends the program: on Linux at once;
// on Windows once the hastened stop has closed the ports, within a bound
// (cli/windows_console.h).
void InstallStopSignals();
// -v: the program's last line, written after its ports are closed, says so
// and gives the exit code (Windows; a test tells Wine's own fault at the
// process's end apart from one of the program's by it), timed from since as
// the trace's other lines are.
void MarkEndInTrace(std::chrono::steady_clock::time_point since);
// --api: chooses the MIDI system before its first use.
void ApplyServiceChoice(const FlashOptions& options);
// How a progress line can be drawn on out; turns on what the terminal needs.
ProgressStyle ProgressStyleFor(std::FILE* out);
// Ends the process with code once the output is flushed (and, on Windows,
// once the user has read it in a console window that closes with the program).
[[noreturn]] void EndProcess(int code);

// Until the returned token goes, the search looks at one pair only: the one
// --port names (its name, usb:PATH or serial:TEXT). Null, after telling the
// user on standard error, when no pair or several match.
std::shared_ptr<void> LimitSearchToPort(CMidiTrans& trans, const std::string& name);

// The search, limited to the pair of this name: whether it answered as a
// controller, and the device-info bytes it sent.
struct ProbeResult {
  bool answered = false;
  std::optional<DeviceInfo> device_info;
};
ProbeResult ProbeOnePair(CMidiTrans& trans, const std::string& name);

// --station: runs until a signal; returns the exit code.
int RunStationMode(CMidiTrans& trans, std::span<const unsigned char> image, const FlashOptions& options);

}  // namespace pyrlen::cli
