#include "app/wx/tarvik_dlg.h"

#include <wx/msgdlg.h>

#include <wx/app.h>
#include <wx/button.h>
#include <wx/dcclient.h>
#include <wx/dnd.h>
#include <wx/filedlg.h>
#include <wx/gauge.h>
#include <wx/msgdlg.h>
#include <wx/settings.h>
#include <wx/generic/statbmpg.h>
#include <wx/textctrl.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <string>

#include "app/core/dialog_template.h"
#include "app/core/dialog_title.h"
#include "app/core/image_file_name.h"
#include "app/wx/dialog_layout.h"
#include "app/wx/display_loss.h"
#include "app/wx/embedded_art.h"
#include "app/wx/picture_panel.h"

namespace {

// Set at the first paint while the dialog is not minimised; never reset.
bool g_bPictureSized = false;

// Template 102's controls in template order, which is also the order of
// creation and of the tab stops.
constexpr DLG_ITEM ITEM_PICTURE{IDC_PICTURE, DLG_RECT_PICTURE};
constexpr DLG_ITEM ITEM_PROGRESS{IDC_PROGRESS, DLG_RECT_PROGRESS};
constexpr DLG_ITEM ITEM_BROWSE{IDC_BROWSE, DLG_RECT_BROWSE};
constexpr DLG_ITEM ITEM_UPDATE{IDC_UPDATE, DLG_RECT_UPDATE};
constexpr DLG_ITEM ITEM_PATH{IDC_PATH, DLG_RECT_PATH};
constexpr DLG_ITEM ITEM_LOGO{wxID_ANY, DLG_RECT_LOGO};

wxBitmap ArtBitmap(const unsigned char* data, std::size_t size) { return wxBitmap::NewFromPNGData(data, size); }

// The art scaled by the ratio of the dialog's units to the ones it was drawn
// for, so that it meets the controls where it was drawn to.
wxBitmap ScaledArt(const wxBitmap& art, const wxRealPoint& scale) {
  if (!art.IsOk() || (scale.x == 1.0 && scale.y == 1.0)) return art;
  const int cx = std::max(1, static_cast<int>(std::ceil(art.GetWidth() * scale.x)));
  const int cy = std::max(1, static_cast<int>(std::ceil(art.GetHeight() * scale.y)));
  return wxBitmap(art.ConvertToImage().Scale(cx, cy, wxIMAGE_QUALITY_HIGH));
}

// GTK's theme draws a progress bar as a thin line in the middle of its
// rectangle; the dialog's bar fills its rectangle, as the template draws it.
class CTemplateGauge : public wxGauge {
 public:
  CTemplateGauge(wxWindow* parent, const wxRect& rect)
      : wxGauge(parent, IDC_PROGRESS, 1, rect.GetPosition(), rect.GetSize(), wxGA_HORIZONTAL | wxGA_SMOOTH) {
#ifdef __WXGTK3__
    // Two pixels of the rectangle stay for the trough's border.
    const int height = std::max(4, rect.height - 2);
    const std::string css = "progressbar trough, progressbar progress { min-height: " + std::to_string(height) +
                            "px; }";
    GTKApplyCssStyle(css.c_str());
#endif
  }
};

// Hands files dropped anywhere on the window to the dialog.
class CFileDrop : public wxFileDropTarget {
 public:
  explicit CFileDrop(CTarvikDlg& dlg) : m_dlg(dlg) {}
  bool OnDropFiles(wxCoord, wxCoord, const wxArrayString& files) override { return m_dlg.OnFilesDropped(files); }

 private:
  CTarvikDlg& m_dlg;
};


}  // namespace

// clang-format off
wxBEGIN_EVENT_TABLE(CTarvikDlg, wxDialog)
  EVT_INIT_DIALOG(CTarvikDlg::OnInitDialog)
  EVT_PAINT(CTarvikDlg::OnPaint)
  EVT_BUTTON(IDC_BROWSE, CTarvikDlg::OnBnClickedBrowse)
  EVT_BUTTON(IDC_UPDATE, CTarvikDlg::OnBnClickedUpdate)
  EVT_TEXT_ENTER(IDC_PATH, CTarvikDlg::OnPathEnter)
  EVT_CHAR_HOOK(CTarvikDlg::OnCharHook)
  EVT_CLOSE(CTarvikDlg::OnClose)
wxEND_EVENT_TABLE()
// clang-format on

CTarvikDlg::CTarvikDlg() {
  // Fixed size: a caption with a close box, no sizing border, no maximise.
  Create(nullptr, IDD_TARVIK_DIALOG, wxString::FromUTF8(DLG_CAPTION), wxDefaultPosition, wxDefaultSize,
         wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX);
  const std::array<std::pair<const unsigned char*, std::size_t>, 5> icons{{
      {RES_ICON16_PNG, RES_ICON16_PNG_SIZE},
      {RES_ICON24_PNG, RES_ICON24_PNG_SIZE},
      {RES_ICON32_PNG, RES_ICON32_PNG_SIZE},
      {RES_ICON48_PNG, RES_ICON48_PNG_SIZE},
      {RES_ICON256_PNG, RES_ICON256_PNG_SIZE},
  }};
  for (const auto& [data, size] : icons) {
    wxIcon icon;
    icon.CopyFromBitmap(ArtBitmap(data, size));
    m_hIcon.AddIcon(icon);
  }
  CreateControls();
}

// The core goes with the members, before the controls of the base dialog:
// first the image, then the connection.
CTarvikDlg::~CTarvikDlg() = default;

void CTarvikDlg::CreateControls() {
  SetFont(TemplateFont());
  auto rect = [this](const DLG_ITEM& item) {
    return wxRect(ConvertDialogToPixels(wxPoint(item.x, item.y)), ConvertDialogToPixels(wxSize(item.cx, item.cy)));
  };
  const wxSize client = ConvertDialogToPixels(wxSize(DLG_CX, DLG_CY));
  SetClientSize(client);
  SetMinSize(GetSize());
  SetMaxSize(GetSize());

  // A picture control takes the size of its picture, whatever the template
  // says; the template's rectangle gives only its corner.
  const wxRealPoint scale = ArtScale(client);
  const wxBitmap backgroundArt = ScaledArt(ArtBitmap(RES_BACKGROUND_PNG, RES_BACKGROUND_PNG_SIZE), scale);
  auto* background = new CPicturePanel(this, IDC_PICTURE, backgroundArt, rect(ITEM_PICTURE).GetPosition(),
                                        backgroundArt.GetSize());
  const wxRect progress = rect(ITEM_PROGRESS);
  m_progress = new CTemplateGauge(background, progress);
  const wxRect browse = rect(ITEM_BROWSE);
  new wxButton(background, IDC_BROWSE, DLG_TEXT_BROWSE, browse.GetPosition(), browse.GetSize());
  const wxRect update = rect(ITEM_UPDATE);
  new wxButton(background, IDC_UPDATE, DLG_TEXT_UPDATE, update.GetPosition(), update.GetSize());
  const wxRect path = rect(ITEM_PATH);
  new wxTextCtrl(background, IDC_PATH, wxEmptyString, path.GetPosition(), path.GetSize(),
                 wxTE_READONLY | wxTE_LEFT | wxTE_PROCESS_ENTER | wxBORDER_SUNKEN);
  // The generic control draws from its corner without scaling or centring.
  const wxBitmap logoArt = ScaledArt(ArtBitmap(RES_LOGO_PNG, RES_LOGO_PNG_SIZE), scale);
  new wxGenericStaticBitmap(background, ITEM_LOGO.nId, logoArt, rect(ITEM_LOGO).GetPosition(), logoArt.GetSize());
  // The background covers the whole window, so a drop anywhere lands on it.
  background->SetDropTarget(new CFileDrop(*this));
  CentreOnScreen();
}

void CTarvikDlg::OnInitDialog(wxInitDialogEvent& event) {
  event.Skip();
  // Through the application's main window, which is this dialog by now.
  wxTheApp->GetTopWindow()->SetLabel(wxString::FromUTF8(TitleAtInit()));
  SetIcons(m_hIcon);
  if (wxWindow* browse = FindWindow(IDC_BROWSE)) browse->SetFocus();
  // After the window is up, so that a message box about the file has it as
  // its owner, as after "Browse".
  if (!m_strStartFile.empty())
    CallAfter([this, path = m_strStartFile.utf8_string()] { m_core.LoadChosenElsewhere(path); });
}

bool CTarvikDlg::OnFilesDropped(const wxArrayString& files) {
  if (m_core.IsBusy() || files.empty()) return false;
  // Loaded once the drop is over: a message box inside the drop would hold
  // the file manager's drag too.
  CallAfter([this, path = files[0].utf8_string()] { m_core.LoadChosenElsewhere(path); });
  return true;
}

void CTarvikDlg::OnPaint(wxPaintEvent& event) {
  if (IsIconized()) {
    // Few desktops still ask a minimised window to draw itself; those that do
    // get the icon in the middle of the client area.
    wxPaintDC dc(this);
    const wxIcon icon = m_hIcon.GetIcon(wxSystemSettings::GetMetric(wxSYS_ICON_X, this));
    const wxSize client = GetClientSize();
    const int x = (client.x - icon.GetWidth() + 1) / 2;
    const int y = (client.y - icon.GetHeight() + 1) / 2;
    dc.DrawIcon(icon, x, y);
  } else if (!g_bPictureSized) {
    wxPaintDC dc(this);
    // The whole window's size, frame and caption included, as the picture's
    // size; its place and stacking stay.
    if (wxWindow* picture = FindWindow(IDC_PICTURE)) picture->SetSize(GetSize());
    g_bPictureSized = true;
  }
  event.Skip();
}

void CTarvikDlg::OnBnClickedBrowse(wxCommandEvent&) { m_core.OnBnClickedBrowse(); }

void CTarvikDlg::OnBnClickedUpdate(wxCommandEvent&) {
  // Disabling the buttons takes the focus away; the control that had it gets
  // it back once the command is over, as after any modal box.
  wxWindow* focus = FindFocus();
  CDialogDecision next;
  {
    CStopOnTerminate stopOnTerminate(m_core.StopSource());
    CUpdateRunning updateRunning(m_core.StopSource());
    next = m_core.OnBnClickedUpdate().m_next;
  }
  switch (next.m_eNext) {
    case DialogNext::Exit:
      // The display went away during the update: the ports are closed and the
      // reason is on standard error. No window can be taken down on a broken
      // connection, so the program ends here.
      std::fflush(stdout);
      std::fflush(stderr);
      _exit(next.m_nExitCode);
    case DialogNext::EndDialog:
      // Asked to end during the update (SIGTERM, the session ending): the
      // ports are closed by now; the program ends without a further word.
      m_nExitCode = next.m_nExitCode;
      EndModal(wxID_CANCEL);
      return;
    case DialogNext::Stay: break;
  }
  if (focus != nullptr) focus->SetFocus();
}

void CTarvikDlg::EndForSession() {
  m_core.StopSource().Request(STOP_SESSION_END);
  // A running update ends the dialog itself once its ports are closed.
  if (!m_core.IsBusy() && IsModal()) EndModal(wxID_CANCEL);
}

void CTarvikDlg::OnCharHook(wxKeyEvent& event) {
  // Escape is Cancel, as the close box is. The toolkit would map it only onto
  // a Cancel button, and this dialog has none.
  if (event.GetKeyCode() == WXK_ESCAPE) {
    if (!m_core.IsBusy()) Close();
    return;
  }
  event.Skip();
}

void CTarvikDlg::OnPathEnter(wxCommandEvent&) {
  // Enter where no push button has the focus is the dialog's OK.
  if (!m_core.IsBusy()) EndModal(wxID_OK);
}

void CTarvikDlg::OnClose(wxCloseEvent& event) {
  // The update runs inside this dialog's handler; the dialog cannot end
  // under it. Once it is over, the close box works again.
  if (m_core.IsBusy() && event.CanVeto()) {
    event.Veto();
    return;
  }
  event.Skip();
}

void CTarvikDlg::SetPathText(const std::string& path) {
  if (auto* field = dynamic_cast<wxTextCtrl*>(FindWindow(IDC_PATH))) field->ChangeValue(wxString::FromUTF8(path));
}

void CTarvikDlg::ShowOkBox(const std::string& text) { ShowOkMessage(this, wxString::FromUTF8(text), wxString::FromUTF8(g_strTitle)); }

bool CTarvikDlg::AskYesNo(const std::string& text) {
  wxMessageDialog box(this, wxString::FromUTF8(text), wxString::FromUTF8(g_strTitle), wxYES_NO | wxNO_DEFAULT | wxICON_WARNING);
  return box.ShowModal() == wxID_YES;
}

std::optional<std::string> CTarvikDlg::ChooseImageFile() {
  wxFileDialog files(this, wxFileSelectorPromptStr, wxEmptyString, wxEmptyString, IMAGE_FILE_FILTER, wxFD_OPEN);
  if (files.ShowModal() != wxID_OK) return std::nullopt;
  return files.GetPath().utf8_string();
}

void CTarvikDlg::SetProgressRange(std::uint32_t count) {
  // An image of up to 2^28 bytes has at most 2^19 packets, well inside int.
  m_progress->SetRange(static_cast<int>(count));
}

void CTarvikDlg::SetProgressPos(std::uint32_t pos) {
  // The procedure never goes past the range; a position the control would
  // refuse is clamped rather than asserted on in front of the user.
  const auto range = static_cast<std::uint32_t>(m_progress->GetRange());
  m_progress->SetValue(static_cast<int>(pos < range ? pos : range));
}

std::uint32_t CTarvikDlg::GetProgressPos() { return static_cast<std::uint32_t>(m_progress->GetValue()); }

void CTarvikDlg::BeginBusy() { m_busy.emplace(std::initializer_list<wxWindow*>{FindWindow(IDC_BROWSE), FindWindow(IDC_UPDATE)}); }

void CTarvikDlg::EndBusy() { m_busy.reset(); }

// Standard error: a terminal, or the desktop session's log.
void CTarvikDlg::LeaveLine(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}
