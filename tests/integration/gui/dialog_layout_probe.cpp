// Prints the font the updater's window takes its dialog units from and the
// client size those units give the template, on the display the window tests
// use: "face=<name> cx=<pixels> cy=<pixels>". The window test compares the
// real window with it, so the expected size follows the fonts installed.
#include <wx/app.h>
#include <wx/dialog.h>

#include <cstdio>

#include "app/wx/dialog_layout.h"

namespace {

class CProbeApp : public wxApp {
 public:
  bool OnInit() override {
    auto* dialog = new wxDialog(nullptr, wxID_ANY, "probe");
    const wxFont font = TemplateFont();
    dialog->SetFont(font);
    const wxSize client = dialog->ConvertDialogToPixels(wxSize(DLG_CX, DLG_CY));
    std::printf("face=%s cx=%d cy=%d\n", font.GetFaceName().utf8_str().data(), client.x, client.y);
    dialog->Destroy();
    return true;
  }
  // Nothing to show: the answer is printed, and the program ends.
  int OnRun() override { return 0; }
};

}  // namespace

wxIMPLEMENT_APP(CProbeApp);
