#include "cli/windows_console.h"

#include <csignal>
#include <utility>

#include "midi/midi_device.h"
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

constexpr wchar_t SESSION_END_WINDOW_CLASS[] = L"pyrlen-flash session end";

// A top-level window that is never shown: a message-only window gets no
// broadcasts. It lives on a thread of its own, whose messages nobody else
// waits for; the process's end takes it along.
DWORD WINAPI SessionEndThread(void*) {
  WNDCLASSW windowClass{};
  windowClass.lpfnWndProc = SessionEndWindowProc;
  windowClass.hInstance = GetModuleHandleW(nullptr);
  windowClass.lpszClassName = SESSION_END_WINDOW_CLASS;
  if (RegisterClassW(&windowClass) == 0) return 1;
  HWND window = CreateWindowExW(0, SESSION_END_WINDOW_CLASS, L"", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                                windowClass.hInstance, nullptr);
  if (window == nullptr) return 1;
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
  return 0;
}

}  // namespace

// Manual reset: every handler call after the run's end returns at once.
ConsoleEnd::ConsoleEnd(EndProcessFunction end)
    : end_(end ? std::move(end) : [](UINT code, bool) { TerminateProcess(GetCurrentProcess(), code); }),
      finished_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

ConsoleEnd::~ConsoleEnd() {
  if (finished_ != nullptr) CloseHandle(finished_);
}

bool ConsoleEnd::Handle(DWORD event, DWORD max_wait_ms) {
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) return HandleInterrupt(event, max_wait_ms);
  const int stop = StopRequestFor(event);
  if (stop == 0) return false;
  ending_.store(true);
  // A request already made (Ctrl+C before the window was closed) keeps its cause.
  int none = 0;
  g_nStopRequest.compare_exchange_strong(none, stop);
  g_bPortsInHaste.store(1);
  if (finished_ != nullptr) WaitForSingleObject(finished_, max_wait_ms);
  return true;
}

bool ConsoleEnd::HandleInterrupt(DWORD event, DWORD max_wait_ms) {
  const int signo = event == CTRL_C_EVENT ? SIGINT : SIGBREAK;
  int none = 0;
  g_nStopRequest.compare_exchange_strong(none, signo);
  // The first: the update stops after the packet in flight and says where.
  if (interrupts_.fetch_add(1) == 0) return true;
  g_bPortsInHaste.store(1);
  const bool finished = finished_ != nullptr && WaitForSingleObject(finished_, max_wait_ms) == WAIT_OBJECT_0;
  // Not finished in time: the code the first interrupt's stop would have given.
  const int stop = g_nStopRequest.load();
  const int code = finished ? exit_code_.load() : 128 + (stop > 0 && stop < 128 ? stop : signo);
  end_(static_cast<UINT>(code), finished);
  return true;
}

void ConsoleEnd::RunFinished(int exit_code) {
  exit_code_.store(exit_code);
  if (finished_ != nullptr) SetEvent(finished_);
}

ConsoleEnd& ProcessConsoleEnd() {
  static ConsoleEnd end(EndProcessAfterSecondInterrupt);
  return end;
}

void InstallConsoleEndHandler() {
  ProcessConsoleEnd();
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);
  if (HANDLE thread = CreateThread(nullptr, 0, SessionEndThread, nullptr, 0, nullptr)) CloseHandle(thread);
}

LRESULT CALLBACK SessionEndWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_QUERYENDSESSION: return TRUE;
    case WM_ENDSESSION:
      if (wParam != FALSE) {
        const DWORD event = (lParam & ENDSESSION_LOGOFF) != 0 ? CTRL_LOGOFF_EVENT : CTRL_SHUTDOWN_EVENT;
        ProcessConsoleEnd().Handle(event, CONSOLE_END_WAIT_MS);
      }
      return 0;
    default: return DefWindowProcW(window, message, wParam, lParam);
  }
}

bool ShouldWaitForEnter(DWORD console_processes, bool under_wine) { return console_processes == 1 && !under_wine; }

bool UnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace pyrlen::cli
