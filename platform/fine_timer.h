// A fine system timer for the span of an update. Windows' timer ticks every
// 15.625 ms unless a process asks for more: every 5 ms poll of the packet
// window then lasts a whole tick, and an update takes two to five times as
// long. Windows 11 also drops a raised resolution while the window is
// minimised or covered, unless the process opts out of that throttling. The
// request is system-wide in cost (more timer interrupts, less battery), so it
// is held from the search until the ports are closed, never for the
// program's whole life.
#pragma once

class CFineTimer {
 public:
  CFineTimer();
  ~CFineTimer();
  CFineTimer(const CFineTimer&) = delete;
  CFineTimer& operator=(const CFineTimer&) = delete;

  // 1 when the system granted the 1 ms timer (always 0 off Windows).
  int Raised() const { return m_bRaised; }

 private:
  int m_bRaised = 0;
};
