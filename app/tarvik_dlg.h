// CTarvikDlg: the updater's one window. It owns the firmware image and the
// connection to the controller, and runs "Browse" and "Update" on the
// user-interface thread.
#pragma once

#include <wx/dialog.h>
#include <wx/iconbndl.h>

#include <cstdint>

#include "app/image_file_name.h"
#include "protocol/firmware_file.h"
#include "protocol/midi_trans.h"

class wxGauge;
class wxTextCtrl;

// Control ids of dialog template 102.
inline constexpr int IDD_TARVIK_DIALOG = 102;
inline constexpr int IDC_PICTURE = 1000;
inline constexpr int IDC_BROWSE = 1003;
inline constexpr int IDC_PATH = 1008;
inline constexpr int IDC_UPDATE = 1012;
inline constexpr int IDC_PROGRESS = 1032;

class CTarvikDlg : public wxDialog, private CImageLoadView {
 public:
  CTarvikDlg();
  ~CTarvikDlg() override;
  CTarvikDlg(const CTarvikDlg&) = delete;
  CTarvikDlg& operator=(const CTarvikDlg&) = delete;

  // A file named on the command line ("Open with" from a file manager): loaded
  // once the window is up, as if chosen with "Browse".
  void LoadAtStart(const wxString& path) { m_strStartFile = path; }
  // Files dropped onto the window: the first is loaded as if chosen with
  // "Browse"; refused while an update runs.
  bool OnFilesDropped(const wxArrayString& files);
  // The desktop session is ending: a running update stops after the packet in
  // flight and closes the ports, then the dialog ends, showing nothing more.
  void EndForSession();

 private:
  void CreateControls();
  void OnInitDialog(wxInitDialogEvent& event);
  void OnPaint(wxPaintEvent& event);
  void OnBnClickedBrowse(wxCommandEvent& event);
  void LoadFirmware(wxString path);
  void OnBnClickedUpdate(wxCommandEvent& event);
  void OnPathEnter(wxCommandEvent& event);
  void OnCharHook(wxKeyEvent& event);
  void OnClose(wxCloseEvent& event);

  // CImageLoadView
  void SetPathText(const std::string& path) override;
  void ShowMessage(const std::string& text) override;

  wxIconBundle m_hIcon;
  wxGauge* m_progress = nullptr;  // a child window; the dialog destroys it
  ImageBuffer m_pImage;
  std::int32_t m_nImageLen = 0;
  CMidiTrans m_trans;
  // True while "Update" runs: the dialog then refuses to end.
  bool m_bBusy = false;
  wxString m_strStartFile;

  wxDECLARE_EVENT_TABLE();
};
