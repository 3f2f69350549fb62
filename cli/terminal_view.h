// The command line's face of the Update procedure: messages on standard
// output, a progress line redrawn in place on a terminal, plain lines otherwise.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "protocol/update_procedure.h"

namespace pyrlen::cli {

enum class Verbosity { Quiet, Normal, Verbose };

// How the progress line reaches the user.
enum class ProgressStyle {
  Lines,      // not a terminal: a plain line every tenth, no control characters
  Escapes,    // a terminal that takes escape sequences: redrawn in place
  Overwrite,  // a console without them (Windows before virtual-terminal
              // processing): redrawn in place with a carriage return and spaces
};

class TerminalView final : public CUpdateView {
 public:
  TerminalView(std::FILE* out, ProgressStyle style, Verbosity verbosity, std::uint64_t image_bytes);

  void SetProgressRange(std::uint32_t count) override;
  void SetProgressPos(std::uint32_t pos) override;
  std::uint32_t GetProgressPos() override { return pos_; }
  void ShowMessage(const char* text) override;
  // The text, then a line on where and why.
  void ShowFailure(const char* text, const CUpdateReport& report) override;
  void Trace(std::string_view step) override;
  // With -v: which unit the pair belongs to.
  void OnControllerFound(const CUpdateReport& report) override;
  // Goes on only with --allow-low-battery, saying so; else says why not.
  bool GoOnWithLowBattery(double percent) override;
  void AllowLowBattery(bool allow) { allow_low_battery_ = allow; }
  // With -v: one line per whole SysEx message sent or received, with its
  // time. May be called from the MIDI service's delivery thread.
  void TraceMessage(bool outgoing, std::span<const std::uint8_t> message);

  std::uint32_t Position() const { return pos_; }
  // What the times of the -v trace count from.
  std::chrono::steady_clock::time_point TraceStart() const { return created_; }
  // Tells the user that the update stopped on a signal, where, and what the
  // controller holds now. Call after the ports have been closed.
  void ReportInterruption(const CUpdateReport& report);

 private:
  using Clock = std::chrono::steady_clock;
  void DrawProgress(bool final_line);
  void EndProgressLine();
  double Elapsed() const;
  void Line(const char* text, const std::string& detail);

  std::FILE* out_;
  ProgressStyle style_;
  bool tty_;
  // The length of the progress line drawn last, which an overwrite must cover.
  std::size_t drawn_ = 0;
  Verbosity verbosity_;
  std::uint64_t image_bytes_;
  std::uint32_t range_ = 0;
  std::uint32_t pos_ = 0;
  int last_plain_decile_ = -1;
  bool allow_low_battery_ = false;
  bool line_open_ = false;
  Clock::time_point started_{};
  Clock::time_point last_draw_{};
  Clock::time_point created_ = Clock::now();
  // Lines come from the user-interface thread and, with -v, the delivery thread.
  std::mutex out_mutex_;
};

// "1.5 MiB", "512 B": sizes for people.
std::string HumanBytes(double bytes);

}  // namespace pyrlen::cli
