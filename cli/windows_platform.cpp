// pyrlen-flash on Windows: the platform's own multimedia MIDI functions and
// the console's signals. They list the ports once per run and keep no port
// filter, so the options that need the Linux service are not offered, and the
// functions that would serve them are never reached.
#include <io.h>
#include <windows.h>

#include <shellapi.h>

#include <chrono>
#include <csignal>
#include <cstdio>

#include "cli/console_relay.h"
#include "cli/options.h"
#include "cli/platform.h"
#include "cli/terminal_view.h"
#include "cli/windows_console.h"
#include "midi/midi_device.h"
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

// -v: the program's last line says that its ports are closed (MarkEndInTrace),
// timed from g_tTraceStart.
bool g_bMarkEnd = false;
std::chrono::steady_clock::time_point g_tTraceStart;

// A line that must reach the user although the process ends right after it,
// while the main thread may be anywhere: to the console directly when the
// relay carries standard error there.
void WriteLastWords(const std::string& line) {
  if (HANDLE console = g_consoleRelay.Console()) {
    const std::wstring wide = pyrlen::WideFromUtf8(line);
    DWORD written = 0;
    WriteConsoleW(console, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
  } else {
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
  }
}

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

// Ctrl+C and Ctrl+Break, closing the console window, logging off and shutting
// down all come to the console control handler (cli/windows_console.h), which
// stops the update and holds the process until the ports are closed. Not the
// C runtime's SIGINT and SIGBREAK: it puts the default action back before it
// calls the handler, so a second Ctrl+C would end the program through
// ExitProcess with its ports open. The handler is installed after the C
// runtime's, so it is asked first and keeps the events.
void InstallStopSignals() {
  std::signal(SIGTERM, OnStopSignal);
  InstallConsoleEndHandler();
}

void MarkEndInTrace(std::chrono::steady_clock::time_point since) {
  g_bMarkEnd = true;
  g_tTraceStart = since;
}

void EndProcessAfterSecondInterrupt(UINT code, bool ports_closed) {
  if (!ports_closed) {
    char line[160];
    std::snprintf(line, sizeof line,
                  "pyrlen-flash: the update did not stop within %.1f s of the second interrupt; ending without "
                  "closing the MIDI ports.\n",
                  CONSOLE_END_WAIT_MS / 1000.0);
    WriteLastWords(line);
  }
  TerminateProcess(GetCurrentProcess(), code);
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

// The process ends through TerminateProcess, not ExitProcess (nor a return
// from main, which calls it): ExitProcess kills the other threads and then
// runs each library's detach code, which can deadlock on a lock a killed
// thread held ("ExitProcess function", learn.microsoft.com); the output is
// flushed and the ports closed before. Under Wine 8.0 with ports present the
// exit code can still become 139 either way: Wine kills its own MIDI notify
// thread while that thread waits on a condition variable, and the thread
// faults in Wine's code (the mechanism of Wine's change "avoid calling
// pthread_exit on thread exit"). The -v trace's last line, written here after
// the ports are closed, lets a test tell that fault apart from one of ours.
void EndProcess(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  if (g_bMarkEnd) {
    const bool closed = g_hInPort.load() == nullptr && g_hOutPort == nullptr;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - g_tTraceStart).count();
    std::printf("  [%9.3f] %s; ending with exit code %d\n", seconds,
                closed ? "MIDI ports closed" : "a MIDI port is still open (its close was refused)", code);
    std::fflush(stdout);
  }
  g_consoleRelay.Finish();
  if (g_hVtConsole != nullptr) SetConsoleMode(g_hVtConsole, g_nSavedConsoleMode);
  ProcessConsoleEnd().RunFinished(code);
  WaitForEnterIfConsoleIsOurs();
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
  for (;;) Sleep(INFINITE);
}

std::shared_ptr<void> LimitSearchToPort(CMidiTrans&, const std::string&) { return nullptr; }
ProbeResult ProbeOnePair(CMidiTrans&, const std::string&) { return {}; }
int RunStationMode(CMidiTrans&, std::span<const unsigned char>, const FlashOptions&) { return 2; }

}  // namespace pyrlen::cli
