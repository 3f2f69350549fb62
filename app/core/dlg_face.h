// What the updater dialog's logic needs of a window toolkit: the dialog's face.
// The wxWidgets window (Linux) and the Win32 dialog (Windows) each put one on
// the same CTarvikDlgCore; they only draw controls, show boxes and dialogs and
// pump events.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

struct CUpdateReport;

class CDlgFace {
 public:
  virtual ~CDlgFace() = default;

  // The read-only path field, control 1008.
  virtual void SetPathText(const std::string& path) = 0;
  // A modal box owned by the dialog with an OK button and no icon, captioned
  // g_strTitle; returns once the user has dismissed it.
  virtual void ShowOkBox(const std::string& text) = 0;
  // The same with "Yes" and "No" and a warning icon, "No" the default: true
  // for "Yes".
  virtual bool AskYesNo(const std::string& text) = 0;
  // The platform's file-open dialog, filter "Binary Files(*.bin)", default
  // extension "bin", owned by the dialog: the full path of the file chosen,
  // nothing when it was cancelled.
  virtual std::optional<std::string> ChooseImageFile() = 0;

  // The progress bar, control 1032, with a 32-bit range.
  virtual void SetProgressRange(std::uint32_t count) = 0;
  virtual void SetProgressPos(std::uint32_t pos) = 0;
  virtual std::uint32_t GetProgressPos() = 0;

  // Around "Update": the dialog takes no input meanwhile (its buttons are
  // disabled), and the waits of the update pump its events so it keeps
  // painting and answering the desktop.
  virtual void BeginBusy() = 0;
  virtual void EndBusy() = 0;

  // What this face can add below a failed step's message, from the report
  // (the page knows how its browser finds ports); empty for nothing.
  virtual std::string FailureNote(const CUpdateReport& /*report*/) { return {}; }

  // One line for whoever looks after the program when no box can be shown
  // (it is ending): where an update stopped.
  virtual void LeaveLine(const std::string& line) = 0;
};
