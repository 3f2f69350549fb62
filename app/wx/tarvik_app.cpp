#include "app/wx/tarvik_app.h"

#include <wx/image.h>

#include <cstdio>
#include <string>

#include "app/wx/display_loss.h"
#include "app/wx/busy_state.h"
#include "app/wx/tarvik_dlg.h"
#include "platform/message_box.h"
#include "protocol/sysex_messages.h"

// Static construction order: the application's entry, then the packet
// buffer, which must exist before any dialog.
wxIMPLEMENT_APP_NO_MAIN(CTarvikApp);
namespace {
// Set once the dialog has run; see main.
bool g_bDialogRan = false;
// The exit status the dialog decided on, once it has run.
int g_nDialogExit = 0;
// The exit status when the command line was answered without a window:
// 0 for --help, 2 for a usage error; -1 otherwise.
int g_nUsageExit = -1;

// The connection releases the buffer when it goes; nothing reads this flag.
[[maybe_unused]] const int g_nPacketBufAllocated = AllocPacketBuffer();

// The port layer's own failures, in a box captioned with the program's name.
void ShowAppMessage(std::string_view text) {
  const wxString message = wxString::FromUTF8(text.data(), text.size());
  if (!wxIsMainThread()) {
    // Windows belong to the user-interface thread; show it there.
    wxTheApp->CallAfter([message] { ShowOkMessage(wxTheApp->GetTopWindow(), message, wxTheApp->GetAppName()); });
    return;
  }
  ShowOkMessage(wxTheApp->GetTopWindow(), message, wxTheApp->GetAppName());
}
}  // namespace

// clang-format off
wxBEGIN_EVENT_TABLE(CTarvikApp, wxApp)
  EVT_QUERY_END_SESSION(CTarvikApp::OnQueryEndSession)
  EVT_END_SESSION(CTarvikApp::OnEndSession)
wxEND_EVENT_TABLE()
// clang-format on

void CTarvikApp::OnQueryEndSession(wxCloseEvent& event) {
  if (auto* dlg = dynamic_cast<CTarvikDlg*>(GetTopWindow())) dlg->EndForSession();
  event.Skip();
}

void CTarvikApp::OnEndSession(wxCloseEvent& event) {
  if (auto* dlg = dynamic_cast<CTarvikDlg*>(GetTopWindow())) dlg->EndForSession();
  event.Skip();
}

bool CTarvikApp::OnInit() {
  // Where the toolkit would keep settings; none are read or written.
  SetVendorName(wxString::FromUTF8("应用程序向导生成的本地应用程序"));
  wxInitAllImageHandlers();
  WatchDisplayLoss();
  pyrlen::SetAppMessageHandler(ShowAppMessage);

  // One optional argument: the firmware file to load, as "Open with" from a
  // file manager passes it. GTK's own options are gone from argv by now.
  wxString startFile;
  if (argc > 1) {
    const wxString arg = argv[1];
    if (arg == "--help" || arg == "-h" || argc > 2) {
      std::fputs("Usage: pyrlen-updater [FILE]\n"
                 "Opens the Pyrlen firmware updater window; FILE, if given, is loaded as if\n"
                 "chosen with \"Browse\".\n",
                 argc > 2 ? stderr : stdout);
      g_nUsageExit = argc > 2 ? 2 : 0;
      return false;
    }
    startFile = arg;
  }

  {
    CTarvikDlg dlg;
    if (!startFile.empty()) dlg.LoadAtStart(startFile);
    // Before ShowModal: the dialog sets its title through the main window.
    SetTopWindow(&dlg);
    dlg.ShowModal();
    SetTopWindow(nullptr);
    g_bDialogRan = true;
    g_nDialogExit = dlg.ExitCode();
  }
  pyrlen::SetAppMessageHandler({});
  // No main loop: the program ends with the dialog.
  return false;
}

// The toolkit takes OnInit's false for a failed start and answers -1; here it
// is the normal end, so a closed dialog exits with 0. A start that never got
// to the dialog (no display, say) keeps the toolkit's failure.
// An update stopped by a signal ends the program as that signal would have,
// after the ports were closed: the dialog's logic decided so.
int main(int argc, char** argv) {
  const int result = wxEntry(argc, argv);
  if (g_nUsageExit >= 0) return g_nUsageExit;
  return g_bDialogRan ? g_nDialogExit : (result != 0 ? result : 1);
}
