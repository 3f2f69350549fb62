#include "platform/fine_timer.h"

#include <windows.h>
#include <mmsystem.h>

// Newer than the headers of some toolchains; the values are Windows' own.
#ifndef PROCESS_POWER_THROTTLING_CURRENT_VERSION
#define PROCESS_POWER_THROTTLING_CURRENT_VERSION 1
#endif
#ifndef PROCESS_POWER_THROTTLING_EXECUTION_SPEED
#define PROCESS_POWER_THROTTLING_EXECUTION_SPEED 0x1
#endif
#ifndef PROCESS_POWER_THROTTLING_IGNORE_TIMER_RESOLUTION
#define PROCESS_POWER_THROTTLING_IGNORE_TIMER_RESOLUTION 0x4
#endif

namespace {

constexpr UINT FINE_TIMER_MS = 1;

// ProcessPowerThrottling's value in PROCESS_INFORMATION_CLASS.
constexpr int PROCESS_POWER_THROTTLING_CLASS = 4;

struct POWER_THROTTLING_STATE {
  ULONG Version;
  ULONG ControlMask;
  ULONG StateMask;
};

using PFN_SETPROCESSINFORMATION = BOOL(WINAPI*)(HANDLE, int, LPVOID, DWORD);

// SetProcessInformation exists from Windows 8 on; looked up, so that the
// program still starts where it does not.
void SetThrottling(ULONG controlMask, ULONG stateMask) {
  const HMODULE hKernel = GetModuleHandleA("kernel32.dll");
  if (hKernel == nullptr) return;
  const auto pfnSet =
      reinterpret_cast<PFN_SETPROCESSINFORMATION>(reinterpret_cast<void*>(GetProcAddress(hKernel, "SetProcessInformation")));
  if (pfnSet == nullptr) return;
  POWER_THROTTLING_STATE state{PROCESS_POWER_THROTTLING_CURRENT_VERSION, controlMask, stateMask};
  pfnSet(GetCurrentProcess(), PROCESS_POWER_THROTTLING_CLASS, &state, sizeof state);
}

}  // namespace

CFineTimer::CFineTimer() {
  // Taken control of with the state off: the timer request is honoured while
  // the window is minimised or covered, and the process runs at full speed.
  SetThrottling(PROCESS_POWER_THROTTLING_IGNORE_TIMER_RESOLUTION | PROCESS_POWER_THROTTLING_EXECUTION_SPEED, 0);
  m_bRaised = timeBeginPeriod(FINE_TIMER_MS) == TIMERR_NOERROR ? 1 : 0;
}

CFineTimer::~CFineTimer() {
  if (m_bRaised) timeEndPeriod(FINE_TIMER_MS);
  // Both masks empty: the system manages the process again.
  SetThrottling(0, 0);
}
