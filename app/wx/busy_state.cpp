#include "app/wx/busy_state.h"

#include <wx/evtloop.h>
#include <wx/msgdlg.h>
#include <wx/window.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <string>

#include "app/core/stop_source.h"
#include "platform/ui_pump.h"

void ShowOkMessage(wxWindow* parent, const wxString& text, const wxString& caption) {
  // The session is ending or the program was told to end: nobody is there to
  // dismiss a box, and it would keep the program from ending.
  if (CStopSource().Requested() != 0) return;
  wxMessageDialog box(parent, text, caption, wxOK | wxICON_NONE);
  box.ShowModal();
}

namespace {

void PumpUiEvents() {
  wxEventLoopBase* loop = wxEventLoopBase::GetActive();
  if (loop == nullptr || loop->IsYielding()) return;
  // Input events are let through on purpose: the disabled buttons drop them
  // now. Held back instead, they would be replayed once the update ends, and a
  // click made during the transfer would start a second one.
  loop->YieldFor(wxEVT_CATEGORY_UI | wxEVT_CATEGORY_USER_INPUT);
}

}  // namespace

CUiBusy::CUiBusy(std::initializer_list<wxWindow*> controls) {
  for (wxWindow* control : controls) {
    if (control != nullptr && control->IsEnabled()) {
      control->Disable();
      m_controls.push_back(control);
    }
  }
  pyrlen::SetUiPump(PumpUiEvents);
}

CUiBusy::~CUiBusy() {
  pyrlen::SetUiPump({});
  for (wxWindow* control : m_controls) control->Enable();
}

namespace {

// The stop source of the update that runs; a signal handler takes no arguments.
std::atomic<const CStopSource*> g_pTerminateStop{nullptr};

// Only records the request: the transfer loop sees it between packets.
extern "C" void OnTerminateSignal(int signo) {
  if (const CStopSource* stop = g_pTerminateStop.load()) stop->Request(signo);
}

}  // namespace

CStopOnTerminate::CStopOnTerminate(const CStopSource& source) {
  g_pTerminateStop.store(&source);
  struct sigaction stop {};
  stop.sa_handler = OnTerminateSignal;
  sigemptyset(&stop.sa_mask);
  stop.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &stop, &m_previous);
}

CStopOnTerminate::~CStopOnTerminate() {
  sigaction(SIGTERM, &m_previous, nullptr);
  g_pTerminateStop.store(nullptr);
}
