#include "app/wx/display_loss.h"

#include <unistd.h>
#include <wx/utils.h>

#include <atomic>
#include <cstdio>

#include "app/core/stop_source.h"

// Last: Xlib defines macros (Success, None, Status) that other headers use as names.
#include <X11/Xlib.h>

namespace {

// Where a lost display asks for the stop while an update runs; null outside one.
std::atomic<const CStopSource*> g_pUpdateStop{nullptr};

[[noreturn]] void EndAsTheToolkitWould() {
  std::fputs("pyrlen-updater: the connection to the display was lost\n", stderr);
  _exit(1);
}

// Xlib calls this first on a broken connection. Returning hands over to the
// exit handler below.
int OnDisplayIoError(Display*) {
  const CStopSource* stop = g_pUpdateStop.load();
  if (stop == nullptr) EndAsTheToolkitWould();
  stop->Request(STOP_DISPLAY_LOST);
  return 0;
}

// Xlib ends the program here unless the handler returns. It returns during an
// update: the X call that failed gives up, later ones on the broken connection
// return at once, and the update goes on to its stop.
void OnDisplayIoErrorExit(Display*, void*) {
  if (g_pUpdateStop.load() == nullptr) EndAsTheToolkitWould();
}

}  // namespace

void WatchDisplayLoss() {
  const wxDisplayInfo info = wxGetDisplayInfo();
  if (info.type != wxDisplayX11 || info.dpy == nullptr) return;
  XSetIOErrorHandler(OnDisplayIoError);
  XSetIOErrorExitHandler(static_cast<Display*>(info.dpy), OnDisplayIoErrorExit, nullptr);
}

CUpdateRunning::CUpdateRunning(const CStopSource& stop) { g_pUpdateStop.store(&stop); }

CUpdateRunning::~CUpdateRunning() { g_pUpdateStop.store(nullptr); }
