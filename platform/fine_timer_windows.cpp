#include "platform/fine_timer.h"

#include <windows.h>
#include <mmsystem.h>

#include <cstdio>

#include "platform/step_trace.h"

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
  // Taken control of with the state off, one flag at a time: a Windows 10
  // that does not know the timer flag (Windows 11's) refuses a call that
  // carries it, and the execution-speed flag must not be lost with it. The
  // second call carries both, so the first holds whether a call replaces the
  // flags controlled before or adds to them.
  SetThrottling(PROCESS_POWER_THROTTLING_EXECUTION_SPEED, 0, "power throttling off for execution speed");
  SetThrottling(PROCESS_POWER_THROTTLING_EXECUTION_SPEED | PROCESS_POWER_THROTTLING_IGNORE_TIMER_RESOLUTION, 0,
                "power throttling off for the timer resolution (the fine timer holds while the window is "
                "minimised or covered)");
  m_bRaised = timeBeginPeriod(FINE_TIMER_MS) == TIMERR_NOERROR ? 1 : 0;
}

CFineTimer::~CFineTimer() {
  if (m_bRaised) timeEndPeriod(FINE_TIMER_MS);
  // No flag controlled: the system manages the process again.
  SetThrottling(0, 0, "power throttling left to Windows again");
}
