// The window's display can go away under a running update: at the end of a
// session the X server ends, often before the session's processes are sent
// SIGTERM. GTK's own answer is to end the program at once, which would leave
// the ports open and the controller waiting in the middle of an image.
#pragma once

class CStopSource;

// Takes over the X connection's fatal-error handling (X11 only; under Wayland
// the toolkit's own handling stays). Outside an update a lost display ends
// the program as before. During one (see CUpdateRunning) it asks the update
// to stop like SIGTERM does (STOP_DISPLAY_LOST, through the dialog's stop
// source): the packet in flight is finished and the ports are closed, and the
// dialog's logic then decides the program's end. Call once the toolkit has
// opened the display.
void WatchDisplayLoss();

// Marks the time an update runs, for WatchDisplayLoss, with the stop source
// a lost display asks through.
class CUpdateRunning {
 public:
  explicit CUpdateRunning(const CStopSource& stop);
  ~CUpdateRunning();
  CUpdateRunning(const CUpdateRunning&) = delete;
  CUpdateRunning& operator=(const CUpdateRunning&) = delete;
};
