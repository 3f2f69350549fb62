// A request to end the Update command early, shared by whoever may ask (a
// signal handler, the window's session and display watchers) and the
// procedure that looks at it.
#pragma once

#include <atomic>

// 0 for none, else why (a signal number, STOP_SESSION_END or
// STOP_DISPLAY_LOST). The procedure looks at it before the write request and
// before each packet, so the packet in flight is finished first; then the
// ports are closed and no further message is shown. Lock-free, so a signal
// handler may set it.
extern std::atomic<int> g_nStopRequest;
static_assert(std::atomic<int>::is_always_lock_free);
inline constexpr int STOP_SESSION_END = 1000;
// The window's connection to its display went away (the X server ended with
// the session, or failed).
inline constexpr int STOP_DISPLAY_LOST = 1001;
