// pyrlen-flash in a Windows console: what happens when the console goes away
// under a running update, and when the console is the program's own.
#pragma once

#include <windows.h>

#include <atomic>

namespace pyrlen::cli {

// Windows ends the process when a console control handler returns, and at the
// latest 5 s after calling it for a closed console window, a log-off or a
// shutdown (learn.microsoft.com/windows/console/handlerroutine, "Timeouts").
// The handler waits this long at most for the update to close the ports.
inline constexpr DWORD CONSOLE_END_WAIT_MS = 4500;

// The console's window closing, the user logging off, the computer shutting
// down: the running update is asked to stop after the packet in flight, as
// Ctrl+C asks it, and the process is held until the program has finished its
// run, ports closed and lines written.
class ConsoleEnd {
 public:
  ConsoleEnd();
  ~ConsoleEnd();
  ConsoleEnd(const ConsoleEnd&) = delete;
  ConsoleEnd& operator=(const ConsoleEnd&) = delete;

  // For an end: sets the stop request (unless one was made already) and waits
  // at most max_wait_ms for RunFinished; true. False for Ctrl+C and
  // Ctrl+Break, which go on to the C runtime's signals.
  bool Handle(DWORD event, DWORD max_wait_ms);
  // The update, if any, is over and its ports closed: a waiting handler may
  // let Windows end the process, and a later one returns at once.
  void RunFinished();
  // Whether an end has come: nobody is there to read a last line.
  bool Ending() const { return ending_.load(); }

 private:
  HANDLE finished_;
  std::atomic<bool> ending_{false};
};

// The one the installed handler uses.
ConsoleEnd& ProcessConsoleEnd();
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
