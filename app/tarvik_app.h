// CTarvikApp: starts the program, runs the updater dialog modally and ends the
// program when the dialog closes. The modal dialog's loop is the only one.
#pragma once

#include <wx/app.h>

class CTarvikApp : public wxApp {
 public:
  bool OnInit() override;
};

wxDECLARE_APP(CTarvikApp);
