// pyrlen-flash on Windows: the platform's own multimedia MIDI functions and
// the console's signals. They list the ports once per run and keep no port
// filter, so the options that need the Linux service are not offered, and the
// functions that would serve them are never reached.
#include <io.h>
#include <windows.h>

#include <csignal>
#include <cstdio>

#include "cli/options.h"
#include "cli/platform.h"
#include "protocol/update_procedure.h"

namespace pyrlen::cli {

const PlatformHelp kPlatformHelp{
    .ports = "the computer's MIDI ports",
    .signals = "130: Ctrl+C, 149: Ctrl+Break",
    .verbose = "Print one line per protocol step, with its time",
    .station_exit = "",
    .environment = "",
    .example = "pyrlen-flash -v firmware.bin",
};

void AddServiceOptions(CLI::App&, FlashOptions&) {}

namespace {

// Only records the request: the transfer loop sees it between packets.
extern "C" void OnStopSignal(int signo) { g_nStopRequest.store(signo); }

}  // namespace

// Ctrl+C and Ctrl+Break come as SIGINT and SIGBREAK; the C runtime puts the
// default action back before it calls the handler, so a second one ends the
// program at once.
void InstallStopSignals() {
  for (const int signo : {SIGINT, SIGTERM, SIGBREAK}) std::signal(signo, OnStopSignal);
}

void ApplyServiceChoice(const FlashOptions&) {}

bool IsTerminal(std::FILE* out) { return _isatty(_fileno(out)) != 0; }

// Under Wine with an ALSA sequencer, unloading Wine's MIDI driver at the end
// of a process that opened a port faults, and the exit code becomes 139
// (ExitProcess faults the same way). Ending the process directly, with the
// output flushed and the ports already closed, keeps the program's own code.
void EndProcess(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
  for (;;) Sleep(INFINITE);
}

std::shared_ptr<void> LimitSearchToPort(CMidiTrans&, const std::string&) { return nullptr; }
ProbeResult ProbeOnePair(CMidiTrans&, const std::string&) { return {}; }
int RunStationMode(CMidiTrans&, std::span<const unsigned char>, const FlashOptions&) { return 2; }

}  // namespace pyrlen::cli
