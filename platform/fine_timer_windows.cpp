#include "platform/fine_timer.h"

#include <windows.h>
#include <mmsystem.h>

#include <cstdio>

#include "platform/step_trace.h"

// Newer than the headers of some toolchains; the values are Windows' own.
#ifndef PROCESS_POWER_THROTTLING_CURRENT_VERSION
#define PROCESS_POWER_THROTTLING_CURRENT_VERSION 1
#endif
#ifndef PROCESS_POWER_THROTTLING_IGNORE_TIMER_RESOLUTION
#define PROCESS_POWER_THROTTLING_IGNORE_TIMER_RESOLUTION 0x4
#endif

PFN_SETPROCESSINFORMATION g_pfnSetProcessInformation = [] {
  // SetProcessInformation exists from Windows 8 on; looked up, so that the
  // program still starts where it does not.
  const HMODULE hKernel = GetModuleHandleA("kernel32.dll");
  return hKernel == nullptr ? nullptr
                            : reinterpret_cast<PFN_SETPROCESSINFORMATION>(
                                  reinterpret_cast<void*>(GetProcAddress(hKernel, "SetProcessInformation")));
}();

namespace {

constexpr UINT FINE_TIMER_MS = 1;

// ProcessPowerThrottling's value in PROCESS_INFORMATION_CLASS.
constexpr int PROCESS_POWER_THROTTLING_CLASS = 4;

struct POWER_THROTTLING_STATE {
  ULONG Version;
  ULONG ControlMask;
  ULONG StateMask;
};

// One call, its answer in the -v trace under what.
void SetThrottling(ULONG controlMask, ULONG stateMask, const char* what) {
  char line[200];
  if (g_pfnSetProcessInformation == nullptr) {
    std::snprintf(line, sizeof line, "%s: not asked, this Windows has no SetProcessInformation", what);
  } else {
    POWER_THROTTLING_STATE state{PROCESS_POWER_THROTTLING_CURRENT_VERSION, controlMask, stateMask};
    if (g_pfnSetProcessInformation(GetCurrentProcess(), PROCESS_POWER_THROTTLING_CLASS, &state, sizeof state)) {
      std::snprintf(line, sizeof line, "%s: done", what);
    } else {
      std::snprintf(line, sizeof line, "%s: refused (error %lu)", what, static_cast<unsigned long>(GetLastError()));
    }
  }
  pyrlen::platform::TraceStep(line);
}

}  // namespace

CFineTimer::CFineTimer() {
  // Only the timer flag, with its state off: the fine timer then holds while
  // the window is minimised or covered. Measured (bench/windows_timer_bench),
  // that keeps a packet that a driver finishes after midiOutLongMsg returns
  // at 10 ms instead of a 15.6 ms tick. No figure shows that the execution-
  // speed flag helps an update, so the process is left to Windows there.
  SetThrottling(PROCESS_POWER_THROTTLING_IGNORE_TIMER_RESOLUTION, 0,
                "power throttling off for the timer resolution (the fine timer holds while the window is "
                "minimised or covered)");
  m_bRaised = timeBeginPeriod(FINE_TIMER_MS) == TIMERR_NOERROR ? 1 : 0;
}

CFineTimer::~CFineTimer() {
  if (m_bRaised) timeEndPeriod(FINE_TIMER_MS);
  // No flag controlled: the system manages the process again.
  SetThrottling(0, 0, "power throttling left to Windows again");
}
