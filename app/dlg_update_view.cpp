#include "app/dlg_update_view.h"

#include <wx/evtloop.h>
#include <wx/gauge.h>
#include <wx/msgdlg.h>
#include <wx/window.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "app/app_globals.h"
#include "platform/ui_pump.h"

void ShowOkMessage(wxWindow* parent, const wxString& text, const wxString& caption) {
  // The session is ending or the program was told to end: nobody is there to
  // dismiss a box, and it would keep the program from ending.
  if (g_nStopRequest.load() != 0) return;
  wxMessageDialog box(parent, text, caption, wxOK | wxICON_NONE);
  box.ShowModal();
}

CDlgUpdateView::CDlgUpdateView(wxWindow& owner, wxGauge& gauge) : m_owner(owner), m_gauge(gauge) {}

void CDlgUpdateView::SetProgressRange(std::uint32_t count) {
  // An image of up to 2^28 bytes has at most 2^19 packets, well inside int.
  m_gauge.SetRange(static_cast<int>(count));
}

void CDlgUpdateView::SetProgressPos(std::uint32_t pos) {
  // The procedure never goes past the range; a position the control would
  // refuse is clamped rather than asserted on in front of the user.
  const auto range = static_cast<std::uint32_t>(m_gauge.GetRange());
  m_gauge.SetValue(static_cast<int>(pos < range ? pos : range));
}

std::uint32_t CDlgUpdateView::GetProgressPos() { return static_cast<std::uint32_t>(m_gauge.GetValue()); }

void CDlgUpdateView::ShowMessage(const char* text) { ShowOkMessage(&m_owner, wxString::FromUTF8(text), g_strTitle); }

void ReportStopOnStderr(const CUpdateReport& report) {
  const CStopText stop = DescribeStop(report);
  std::fprintf(stderr, "pyrlen-updater: update interrupted (%s) %s. %s\n", StopCauseName(report.m_nStopRequest).c_str(),
               stop.m_strWhere.c_str(), stop.m_strConsequence.c_str());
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

// Only records the request: the transfer loop sees it between packets.
extern "C" void OnTerminateSignal(int signo) { g_nStopRequest.store(signo); }

}  // namespace

CStopOnTerminate::CStopOnTerminate() {
  struct sigaction stop {};
  stop.sa_handler = OnTerminateSignal;
  sigemptyset(&stop.sa_mask);
  stop.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &stop, &m_previous);
}

CStopOnTerminate::~CStopOnTerminate() { sigaction(SIGTERM, &m_previous, nullptr); }
