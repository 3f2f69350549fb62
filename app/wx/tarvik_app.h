// CTarvikApp: starts the program, runs the updater dialog modally and ends the
// program when the dialog closes. The modal dialog's loop is the only one.
#pragma once

#include <wx/app.h>

class wxCloseEvent;

class CTarvikApp : public wxApp {
 public:
  bool OnInit() override;

 private:
  // The session is ending: neither vetoed nor asked about; the update stops.
  void OnQueryEndSession(wxCloseEvent& event);
  void OnEndSession(wxCloseEvent& event);

  wxDECLARE_EVENT_TABLE();
};

wxDECLARE_APP(CTarvikApp);
