// The window while "Update" runs: a busy state that keeps it painted but deaf
// to input while the update blocks the user-interface thread, SIGTERM turned
// into a stop request, and the message box of the wxWidgets face.
#pragma once

#include <signal.h>
#include <wx/string.h>

#include <cstdint>
#include <initializer_list>
#include <vector>

class wxWindow;
class CStopSource;

// Shows text in a modal box owned by parent: OK button only, no icon. Shows
// nothing once the program has been asked to end (CStopSource::Requested).
void ShowOkMessage(wxWindow* parent, const wxString& text, const wxString& caption);

// While it lives, the given controls are disabled and the protocol's sleeps
// on this thread let the window repaint and answer the desktop's pings. The
// window itself stays enabled: GTK draws no progress in a disabled progress
// bar. What else could end the dialog meanwhile (Escape, the close box) the
// dialog refuses while it is busy.
class CUiBusy {
 public:
  explicit CUiBusy(std::initializer_list<wxWindow*> controls);
  ~CUiBusy();
  CUiBusy(const CUiBusy&) = delete;
  CUiBusy& operator=(const CUiBusy&) = delete;

 private:
  std::vector<wxWindow*> m_controls;
};

// While it lives, SIGTERM asks a running update to stop (through the given
// stop source) instead of ending the program at once: the transfer stops after the packet
// in flight and the ports are closed before the program ends. Outside an
// update SIGTERM keeps its default effect.
class CStopOnTerminate {
 public:
  explicit CStopOnTerminate(const CStopSource& stop);
  ~CStopOnTerminate();
  CStopOnTerminate(const CStopOnTerminate&) = delete;
  CStopOnTerminate& operator=(const CStopOnTerminate&) = delete;

 private:
  struct sigaction m_previous {};
};
