// The command line's face of the Update procedure: messages on standard
// output, a progress line redrawn in place on a terminal, plain lines otherwise.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "protocol/update_procedure.h"

namespace pyrlen::cli {

enum class Verbosity { Quiet, Normal, Verbose };

// The last failure the MIDI service kept: a count that grows with each new
// one, and its text ("midiOutLongMsg: the JACK server has gone").
struct ServiceFailure {
  std::uint64_t count = 0;
  std::string text;
};
using FailureSource = std::function<ServiceFailure()>;

// The service's failure since a mark. A view marks when the write request has
// gone through, so a failure text names the reason for the transfer's
// failure, not one left from the search (other ports).
class FailureWatch {
 public:
  explicit FailureWatch(FailureSource source) : source_(std::move(source)) { Mark(); }
  void Mark() {
    if (source_) mark_ = source_().count;
  }
  // The newest failure's text when one came after the mark, else empty.
  std::string SinceMark() const {
    if (!source_) return {};
    ServiceFailure failure = source_();
    return failure.count != mark_ ? std::move(failure.text) : std::string();
  }

 private:
  FailureSource source_;
  std::uint64_t mark_ = 0;
};

class TerminalView final : public CUpdateView {
 public:
  TerminalView(std::FILE* out, bool is_terminal, Verbosity verbosity, std::uint64_t image_bytes,
               FailureSource failures = {});

  void SetProgressRange(std::uint32_t count) override;
  void SetProgressPos(std::uint32_t pos) override;
  std::uint32_t GetProgressPos() override { return pos_; }
  void ShowMessage(const char* text) override;
  void Trace(std::string_view step) override;
  void OnInterrupted(std::uint32_t packet, std::uint32_t packets, std::int32_t offset) override;
  // With -v: one line per whole SysEx message sent or received, with its
  // time. May be called from the MIDI service's delivery thread.
  void TraceMessage(bool outgoing, std::span<const std::uint8_t> message);

  std::uint32_t Position() const { return pos_; }
  // Tells the user that the update stopped on signal signo, where, and what
  // the controller holds now. Call after the ports have been closed.
  void ReportInterruption(int signo);

 private:
  using Clock = std::chrono::steady_clock;
  void DrawProgress(bool final_line);
  void EndProgressLine();
  double Elapsed() const;
  // After a failure text: where it happened and why, as far as known.
  std::string FailureDetail(std::string_view text);

  std::FILE* out_;
  bool tty_;
  Verbosity verbosity_;
  std::uint64_t image_bytes_;
  std::uint32_t range_ = 0;
  std::uint32_t pos_ = 0;
  int last_plain_decile_ = -1;
  bool line_open_ = false;
  Clock::time_point started_{};
  Clock::time_point last_draw_{};
  Clock::time_point created_ = Clock::now();
  FailureWatch failures_;
  // Lines come from the user-interface thread and, with -v, the delivery thread.
  std::mutex out_mutex_;
  // Where an interruption stopped the transfer (packets_ 0: before it began).
  std::uint32_t stop_packet_ = 0;
  std::uint32_t stop_packets_ = 0;
  std::int32_t stop_offset_ = 0;
};

// "SIGINT", "SIGTERM", "SIGHUP" (on Windows "SIGBREAK"), else "signal N".
std::string SignalName(int signo);

// "1.5 MiB", "512 B": sizes for people.
std::string HumanBytes(double bytes);

}  // namespace pyrlen::cli
