// pyrlen-flash in a Windows console: what happens when the console goes away
// under a running update, when Ctrl+C comes a second time, and when the
// console is the program's own.
#pragma once

#include <windows.h>

#include <atomic>
#include <functional>

namespace pyrlen::cli {

// Windows ends the process when a console control handler returns, and at the
// latest 5 s after calling it for a closed console window, a log-off or a
// shutdown (learn.microsoft.com/windows/console/handlerroutine, "Timeouts").
// The handler waits this long at most for the update to close the ports; a
// second Ctrl+C waits as long.
inline constexpr DWORD CONSOLE_END_WAIT_MS = 4500;

// The console's window closing, the user logging off, the computer shutting
// down: the running update is asked to stop after the packet in flight, as
// Ctrl+C asks it, in haste (g_bPortsInHaste: the shortest waits that keep the
// protocol's rules, so that the outcome line is written in the time Windows
// gives), and the process is held until the program has finished its run,
// ports closed and lines written.
//
// Ctrl+C and Ctrl+Break: the first asks the update to stop, as a signal does
// on Linux; the program goes on until it has closed the ports and said where
// it stopped. A second one hastens that stop, waits for it as long as a
// closing console would, and then ends the process with the run's exit code
// (130 after Ctrl+C, as the first would give) through TerminateProcess: never
// through ExitProcess, which the C runtime's default action takes and which
// runs each library's detach code after killing the other threads, where a
// lock a killed thread held can deadlock it ("ExitProcess function",
// learn.microsoft.com).
class ConsoleEnd {
 public:
  // Ends the process: with code, and whether the run had closed its ports.
  using EndProcessFunction = std::function<void(UINT code, bool ports_closed)>;

  // Without a function: TerminateProcess on this process.
  explicit ConsoleEnd(EndProcessFunction end = {});
  ~ConsoleEnd();
  ConsoleEnd(const ConsoleEnd&) = delete;
  ConsoleEnd& operator=(const ConsoleEnd&) = delete;

  // For the console's end (close, log-off, shutdown): sets the stop request
  // (unless one was made already) and haste, and waits at most max_wait_ms
  // for RunFinished. For Ctrl+C and Ctrl+Break as described above. True:
  // handled.
  bool Handle(DWORD event, DWORD max_wait_ms);
  // The update, if any, is over and its ports closed; the process ends with
  // exit_code. A waiting handler may let Windows end the process, and a later
  // one returns at once.
  void RunFinished(int exit_code);
  // Whether an end has come: nobody is there to read a last line.
  bool Ending() const { return ending_.load(); }

 private:
  bool HandleInterrupt(DWORD event, DWORD max_wait_ms);

  EndProcessFunction end_;
  HANDLE finished_;
  std::atomic<int> exit_code_{0};
  std::atomic<bool> ending_{false};
  std::atomic<int> interrupts_{0};
};

// The one the installed handler uses; its end function is
// EndProcessAfterSecondInterrupt.
ConsoleEnd& ProcessConsoleEnd();
// Ends the process after a second Ctrl+C (cli/windows_platform.cpp): with a
// line on standard error when the ports were not closed in time.
void EndProcessAfterSecondInterrupt(UINT code, bool ports_closed);
// Installs ProcessConsoleEnd as the process's console control handler, and a
// hidden window that hands it the session's end. Windows calls a console
// control handler for a log-off or a shutdown only in a process that has not
// loaded user32.dll or gdi32.dll, and pyrlen-flash has (its waits and
// CommandLineToArgvW need them): such a process learns of the session's end
// as a window program does, from WM_QUERYENDSESSION and WM_ENDSESSION sent to
// its top-level windows (learn.microsoft.com/windows/console/setconsolectrlhandler,
// Remarks).
void InstallConsoleEndHandler();
// The hidden window's procedure: WM_ENDSESSION ends the session once it
// returns, within the same few seconds as after a console control handler.
LRESULT CALLBACK SessionEndWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// A console program started from Explorer gets a console of its own, which
// closes, and takes the last lines with it, when the program ends; it is then
// the only process on its console (GetConsoleProcessList gives 1; from cmd or
// PowerShell the shell is there too). Wine runs a program in the terminal that
// started it, which stays, and counts only its own processes there.
bool ShouldWaitForEnter(DWORD console_processes, bool under_wine);
bool UnderWine();

}  // namespace pyrlen::cli
