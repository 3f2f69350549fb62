// CTarvikDlg: the updater's one window on wxWidgets. It is the face of the
// dialog's logic (app/core/tarvik_dlg_core.h), which owns the firmware image
// and the connection to the controller and runs "Browse" and "Update" on the
// user-interface thread; the window draws, shows boxes and dialogs and pumps
// events.
#pragma once

#include <wx/dialog.h>
#include <wx/iconbndl.h>

#include <cstdint>
#include <optional>

#include "app/wx/busy_state.h"
#include "app/core/resource.h"
#include "app/core/tarvik_dlg_core.h"

class wxGauge;
class wxTextCtrl;


class CTarvikDlg : public wxDialog, private CDlgFace {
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
  // The program's exit status once the dialog has ended: 0, or what an update
  // that a signal stopped decided.
  int ExitCode() const { return m_nExitCode; }

 private:
  void CreateControls();
  void OnInitDialog(wxInitDialogEvent& event);
  void OnPaint(wxPaintEvent& event);
  void OnBnClickedBrowse(wxCommandEvent& event);
  void OnBnClickedUpdate(wxCommandEvent& event);
  void OnPathEnter(wxCommandEvent& event);
  void OnCharHook(wxKeyEvent& event);
  void OnClose(wxCloseEvent& event);

  // CDlgFace
  void SetPathText(const std::string& path) override;
  void ShowOkBox(const std::string& text) override;
  bool AskYesNo(const std::string& text) override;
  std::optional<std::string> ChooseImageFile() override;
  void SetProgressRange(std::uint32_t count) override;
  void SetProgressPos(std::uint32_t pos) override;
  std::uint32_t GetProgressPos() override;
  void BeginBusy() override;
  void EndBusy() override;
  void LeaveLine(const std::string& line) override;

  wxIconBundle m_hIcon;
  wxGauge* m_progress = nullptr;  // a child window; the dialog destroys it
  // The image, the connection and the handlers. Destroyed before the base
  // dialog's controls, which it may reach through this face.
  CTarvikDlgCore m_core{*this};
  std::optional<CUiBusy> m_busy;
  wxString m_strStartFile;
  int m_nExitCode = 0;

  wxDECLARE_EVENT_TABLE();
};
