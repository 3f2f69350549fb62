#include "app/wx/display_loss.h"

#include <unistd.h>
#include <wx/utils.h>

#include <atomic>
#include <cstdio>

#include "protocol/update_procedure.h"

// Last: Xlib defines macros (Success, None, Status) that other headers use as names.
#include <X11/Xlib.h>

namespace {

std::atomic<bool> g_bUpdateRunning{false};
std::atomic<bool> g_bDisplayLost{false};

[[noreturn]] void EndAsTheToolkitWould() {
  std::fputs("pyrlen-updater: the connection to the display was lost\n", stderr);
  _exit(1);
}

// Xlib calls this first on a broken connection. Returning hands over to the
// exit handler below.
int OnDisplayIoError(Display*) {
  g_bDisplayLost.store(true);
  if (!g_bUpdateRunning.load()) EndAsTheToolkitWould();
  g_nStopRequest.store(STOP_DISPLAY_LOST);
  return 0;
}

// Xlib ends the program here unless the handler returns. It returns during an
// update: the X call that failed gives up, later ones on the broken connection
// return at once, and the update goes on to its stop.
void OnDisplayIoErrorExit(Display*, void*) {
  if (!g_bUpdateRunning.load()) EndAsTheToolkitWould();
}

}  // namespace

void WatchDisplayLoss() {
  const wxDisplayInfo info = wxGetDisplayInfo();
  if (info.type != wxDisplayX11 || info.dpy == nullptr) return;
  XSetIOErrorHandler(OnDisplayIoError);
  XSetIOErrorExitHandler(static_cast<Display*>(info.dpy), OnDisplayIoErrorExit, nullptr);
}

bool DisplayLost() { return g_bDisplayLost.load(); }

CUpdateRunning::CUpdateRunning() { g_bUpdateRunning.store(true); }

CUpdateRunning::~CUpdateRunning() { g_bUpdateRunning.store(false); }
