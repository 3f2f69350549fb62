// pyrlen-flash on Windows: the platform's own multimedia MIDI functions and
// the console's signals. They list the ports once per run and keep no port
// filter, so the options that need the Linux service are not offered, and the
// functions that would serve them are never reached.
#include <io.h>
#include <windows.h>

#include <shellapi.h>

#include <csignal>
#include <cstdio>

#include "cli/console_relay.h"
#include "cli/options.h"
#include "cli/platform.h"
#include "cli/terminal_view.h"
#include "cli/windows_console.h"
#include "platform/wide_text.h"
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

// What the program changed on a console it shares with the shell that started
// it, to put back at the end: null where nothing changed.
HANDLE g_hVtConsole = nullptr;
DWORD g_nSavedConsoleMode = 0;

// Standard output and error on their way to a console.
ConsoleRelay g_consoleRelay;

// The C runtime's argv went through the ANSI code page: CommandLineToArgvW
// splits the UTF-16 command line by the same rules.
std::vector<std::string> WideArguments() {
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return {};
  std::vector<std::string> arguments;
  for (int i = 0; i < count; ++i) arguments.push_back(pyrlen::Utf8FromWide(wide[i]));
  LocalFree(wide);
  return arguments;
}

bool IsConsole(HANDLE handle) {
  DWORD mode = 0;
  return GetConsoleMode(handle, &mode) != FALSE;
}

// Started from Explorer, the console is the program's own and closes with it:
// the user gets to read the last lines first.
void WaitForEnterIfConsoleIsOurs() {
  DWORD processes[2] = {};
  const DWORD count = GetConsoleProcessList(processes, 2);
  const bool own = ShouldWaitForEnter(count, UnderWine()) && IsConsole(GetStdHandle(STD_INPUT_HANDLE));
  if (!own || ProcessConsoleEnd().Ending()) return;
  std::printf("\nPress Enter to close this window.\n");
  std::fflush(stdout);
  for (int c = std::getchar(); c != EOF && c != '\n';) c = std::getchar();
}

}  // namespace

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
  std::vector<std::string> arguments = WideArguments();
  if (arguments.empty()) arguments.assign(argv, argv + argc);
  return arguments;
}

// The program writes UTF-8 (file names from the wide command line): a
// console gets it through the relay (cli/console_relay.h).
void PrepareConsole() { g_consoleRelay.Start(); }

// Ctrl+C and Ctrl+Break come as SIGINT and SIGBREAK; the C runtime puts the
// default action back before it calls the handler, so a second one ends the
// program at once. Closing the console window, logging off and shutting down come to a console
// control handler, which stops the update the same way and then holds the
// process until the ports are closed (cli/windows_console.h).
void InstallStopSignals() {
  for (const int signo : {SIGINT, SIGTERM, SIGBREAK}) std::signal(signo, OnStopSignal);
  InstallConsoleEndHandler();
}

void ApplyServiceChoice(const FlashOptions&) {}

// A console takes escape sequences once virtual-terminal processing is on
// (Windows 10 1511 and later); an older one shows them as text ("←[K"), and
// the line is then drawn over with a carriage return.
// learn.microsoft.com/windows/console/console-virtual-terminal-sequences
ProgressStyle ProgressStyleFor(std::FILE* out) {
  // Not _isatty: it is also true for NUL and serial ports, which are no console.
  HANDLE handle = out == stdout && g_consoleRelay.Console() != nullptr
                      ? g_consoleRelay.Console()
                      : reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(out)));
  DWORD mode = 0;
  if (!GetConsoleMode(handle, &mode)) return ProgressStyle::Lines;
  if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0) return ProgressStyle::Escapes;
  if (!SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) return ProgressStyle::Overwrite;
  g_hVtConsole = handle;
  g_nSavedConsoleMode = mode;
  return ProgressStyle::Escapes;
}

// Under Wine with an ALSA sequencer, unloading Wine's MIDI driver at the end
// of a process that opened a port faults, and the exit code becomes 139
// (ExitProcess faults the same way). Ending the process directly, with the
// output flushed and the ports already closed, keeps the program's own code.
void EndProcess(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  g_consoleRelay.Finish();
  ProcessConsoleEnd().RunFinished();
  if (g_hVtConsole != nullptr) SetConsoleMode(g_hVtConsole, g_nSavedConsoleMode);
  WaitForEnterIfConsoleIsOurs();
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
  for (;;) Sleep(INFINITE);
}

std::shared_ptr<void> LimitSearchToPort(CMidiTrans&, const std::string&) { return nullptr; }
ProbeResult ProbeOnePair(CMidiTrans&, const std::string&) { return {}; }
int RunStationMode(CMidiTrans&, std::span<const unsigned char>, const FlashOptions&) { return 2; }

}  // namespace pyrlen::cli
