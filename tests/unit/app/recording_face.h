// A dialog face without a window: it records what the dialog's logic asks of
// it, in order, and answers the file dialog from a list given in advance. And
// the entry on where the last update stopped, kept in memory.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/core/dlg_face.h"
#include "app/core/last_stop_log.h"

namespace pyrlen::test {

class RecordingFace final : public CDlgFace {
 public:
  void SetPathText(const std::string& path) override { events.push_back("path " + path); }
  void ShowOkBox(const std::string& text) override {
    events.push_back("box " + text);
    boxes.push_back(text);
    if (on_box) on_box(text);
  }
  bool AskYesNo(const std::string& text) override {
    events.push_back("question " + text);
    return answer_yes;
  }
  std::optional<std::string> ChooseImageFile() override {
    events.push_back("file dialog");
    if (choices.empty()) return std::nullopt;
    std::optional<std::string> choice = choices.front();
    choices.pop_front();
    return choice;
  }
  void SetProgressRange(std::uint32_t count) override {
    range = count;
    events.push_back("range " + std::to_string(count));
  }
  void SetProgressPos(std::uint32_t p) override {
    pos = p;
    if (on_progress) on_progress(p);
  }
  std::uint32_t GetProgressPos() override { return pos; }
  void BeginBusy() override { events.push_back("busy"); }
  void EndBusy() override { events.push_back("idle"); }
  void LeaveLine(const std::string& line) override { lines.push_back(line); }

  // What the file dialog answers, one per "Browse": a path, or nothing (cancelled).
  std::deque<std::optional<std::string>> choices;
  std::function<void(const std::string&)> on_box;
  std::function<void(std::uint32_t)> on_progress;
  bool answer_yes = false;  // the answer to AskYesNo

  std::vector<std::string> events;
  std::vector<std::string> boxes;
  std::vector<std::string> lines;
  std::uint32_t range = 0;
  std::uint32_t pos = 0;
};

// What a file would hold between two starts of the window.
class MemoryLastStopLog final : public CLastStopLog {
 public:
  std::optional<std::string> Read() override { return entry; }
  int Write(const std::string& text) override {
    entry = text;
    return 1;
  }
  void Clear() override { entry.reset(); }

  std::optional<std::string> entry;
};

}  // namespace pyrlen::test
