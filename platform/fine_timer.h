// A fine system timer for the span of an update. Windows' timer ticks every
// 15.625 ms unless a process asks for more. The protocol's windows end when
// their answer is woken, whatever the timer; but a send that a driver
// finishes after midiOutLongMsg returns is looked at again after a 10 ms
// sleep, which then lasts a whole tick (bench/windows_timer_bench: 15.6 ms a
// packet instead of 10). Windows 11 also drops a raised resolution while the
// window is minimised or covered, unless the process opts out of that
// throttling. The request is system-wide in cost (more timer interrupts, less
// battery), so it is held from the search until the ports are closed, never
// for the program's whole life.
#pragma once

#ifdef _WIN32
#include "platform/types.h"

// SetProcessInformation, looked up at start (Windows 8 and later; null before),
// through which the fine timer asks not to be throttled. Tests put a stand-in
// in its place.
using PFN_SETPROCESSINFORMATION = BOOL(WINAPI*)(HANDLE, int, LPVOID, DWORD);
extern PFN_SETPROCESSINFORMATION g_pfnSetProcessInformation;
#endif

class CFineTimer {
 public:
  // On Windows each answer to the throttling requests goes to the -v trace
  // (platform/step_trace.h).
  CFineTimer();
  ~CFineTimer();
  CFineTimer(const CFineTimer&) = delete;
  CFineTimer& operator=(const CFineTimer&) = delete;

  // 1 when the system granted the 1 ms timer (always 0 off Windows).
  int Raised() const { return m_bRaised; }

 private:
  int m_bRaised = 0;
};
