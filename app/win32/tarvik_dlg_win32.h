// The updater dialog on Windows: template 102 run by DialogBoxParam with a
// plain dialog procedure, the face of the dialog's logic
// (app/core/tarvik_dlg_core.h). It draws, shows boxes and the file-open
// dialog, and pumps the dialog's messages while "Update" runs.
#pragma once

#include <windows.h>

#include <string>

#include "app/core/tarvik_dlg_core.h"
#include "app/win32/last_update_log.h"

class CTarvikDlgWin32 final : private CDlgFace {
 public:
  explicit CTarvikDlgWin32(HINSTANCE hInstance);
  // The scaled art goes with the dialog object, after the window.
  ~CTarvikDlgWin32() override;
  CTarvikDlgWin32(const CTarvikDlgWin32&) = delete;
  CTarvikDlgWin32& operator=(const CTarvikDlgWin32&) = delete;

  // A file named on the command line: loaded once the dialog is up, as if
  // chosen with "Browse".
  void LoadAtStart(std::string path) { m_strStartFile = std::move(path); }
  // Runs the dialog modally; returns when it has ended.
  INT_PTR DoModal();
  // The dialog window while it runs, else null.
  HWND Window() const { return m_hWnd; }
  // The program's exit status once the dialog has ended: 0 unless an update
  // that was stopped decided otherwise.
  int ExitCode() const { return m_nExitCode; }

 private:
  static INT_PTR CALLBACK DialogProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam);
  INT_PTR OnMessage(UINT message, WPARAM wParam, LPARAM lParam);
  BOOL OnInitDialog();
  // Where the dialog's font gives other units than the art was drawn for,
  // the two pictures get the art scaled by the same ratio, as on Linux; again
  // whenever the client area changes size (a display of another scale).
  void ScaleArt();
  // The background picture as large as the whole window, as at the first paint.
  void SizePictureToWindow();
  // The window has reached a display of another scale.
  void OnDpiChanged(const RECT& suggested);
  void OnPaint();
  void OnCommand(int id, int code);
  void OnDropFiles(HDROP hDrop);
  void OnEndSession(bool ending);
  // Dispatches what waits in the thread's queue, as the dialog's own loop would.
  void PumpMessages();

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

  HINSTANCE m_hInstance;
  HWND m_hWnd = nullptr;
  HICON m_hIcon = nullptr;  // icon 128; a resource, not destroyed
  HWND m_progress = nullptr;
  HBITMAP m_hScaledBackground = nullptr;
  HBITMAP m_hScaledLogo = nullptr;
  // The client size the pictures' art fits: as stored, until scaled.
  SIZE m_sizeArtClient;
  CLastUpdateLogFile m_lastStopLog;
  CTarvikDlgCore m_core{*this};
  std::string m_strStartFile;
  bool m_bBusy = false;
  bool m_bPumping = false;
  int m_nExitCode = 0;
};
