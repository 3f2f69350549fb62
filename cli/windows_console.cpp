#include "cli/windows_console.h"

#include <csignal>

#include "protocol/update_procedure.h"

namespace pyrlen::cli {

namespace {

// The stop request each end stands for: a closed window is a hang-up, which
// Windows has no signal for, so it reads as SIGTERM; a log-off or shutdown is
// the session's end, as for the window.
int StopRequestFor(DWORD event) {
  switch (event) {
    case CTRL_CLOSE_EVENT: return SIGTERM;
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: return STOP_SESSION_END;
    default: return 0;
  }
}

BOOL WINAPI OnConsoleControl(DWORD event) {
  return ProcessConsoleEnd().Handle(event, CONSOLE_END_WAIT_MS) ? TRUE : FALSE;
}

}  // namespace

// Manual reset: every handler call after the run's end returns at once.
ConsoleEnd::ConsoleEnd() : finished_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

ConsoleEnd::~ConsoleEnd() {
  if (finished_ != nullptr) CloseHandle(finished_);
}

bool ConsoleEnd::Handle(DWORD event, DWORD max_wait_ms) {
  const int stop = StopRequestFor(event);
  if (stop == 0) return false;
  ending_.store(true);
  // A request already made (Ctrl+C before the window was closed) keeps its cause.
  int none = 0;
  g_nStopRequest.compare_exchange_strong(none, stop);
  if (finished_ != nullptr) WaitForSingleObject(finished_, max_wait_ms);
  return true;
}

void ConsoleEnd::RunFinished() {
  if (finished_ != nullptr) SetEvent(finished_);
}

ConsoleEnd& ProcessConsoleEnd() {
  static ConsoleEnd end;
  return end;
}

void InstallConsoleEndHandler() {
  ProcessConsoleEnd();
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

bool ShouldWaitForEnter(DWORD console_processes, bool under_wine) { return console_processes == 1 && !under_wine; }

bool UnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace pyrlen::cli
