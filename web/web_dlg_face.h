// The updater dialog's face in a browser page. The dialog's logic runs on a
// worker (the program's main thread is a pthread: the page's own thread must
// never block, or no MIDI message and no click would ever reach us), and
// this face draws through the page's script (`PyrlenPage`, web/page/page.js),
// whose boxes are modal <dialog> elements answered later by a click: a box
// here waits on the worker until the page says it was dismissed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/core/dlg_face.h"

class CWebDlgFace final : public CDlgFace {
 public:
  void SetPathText(const std::string& path) override;
  void ShowOkBox(const std::string& text) override;
  bool AskYesNo(const std::string& text) override;
  // The page's file chooser can only be opened by the click itself, so the
  // page opens it and hands over the chosen file (in the page's in-memory
  // file system) with the click; this returns that file, once.
  std::optional<std::string> ChooseImageFile() override;
  void SetProgressRange(std::uint32_t count) override;
  void SetProgressPos(std::uint32_t pos) override;
  std::uint32_t GetProgressPos() override { return m_nPos; }
  void BeginBusy() override;
  void EndBusy() override;
  void LeaveLine(const std::string& line) override;
  // After "No device found!": what the browser listed, and what to try.
  std::string FailureNote(const CUpdateReport& report) override;

  // A file chosen on the page, for the next ChooseImageFile.
  void SetChosenFile(std::string path) { m_strChosen = std::move(path); }

 private:
  int ShowBox(const std::string& text, bool yesNo);

  std::uint32_t m_nPos = 0;
  std::optional<std::string> m_strChosen;
};
