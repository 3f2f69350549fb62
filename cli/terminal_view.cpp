#include "cli/terminal_view.h"

#include <algorithm>
#include <cmath>

#include "protocol/outcome_words.h"
#include "cli/port_selection.h"
#include "protocol/sysex_messages.h"

namespace pyrlen::cli {

namespace {

constexpr int kBarWidth = 30;
// Redrawing more often than this only costs time and makes the line flicker.
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);

std::string Duration(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0) return "--:--";
  const auto s = static_cast<long>(seconds + 0.5);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02ld:%02ld", s / 60, s % 60);
  return buf;
}

}  // namespace

std::string HumanBytes(double bytes) {
  static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB"};
  int unit = 0;
  while (bytes >= 1024.0 && unit < 3) {
    bytes /= 1024.0;
    ++unit;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, kUnits[unit]);
  return buf;
}

TerminalView::TerminalView(std::FILE* out, ProgressStyle style, Verbosity verbosity, std::uint64_t image_bytes)
    : out_(out),
      style_(style),
      tty_(style != ProgressStyle::Lines),
      verbosity_(verbosity),
      image_bytes_(image_bytes) {}

void TerminalView::SetProgressRange(std::uint32_t count) {
  range_ = count;
  started_ = Clock::now();
  last_plain_decile_ = -1;
}

void TerminalView::SetProgressPos(std::uint32_t pos) {
  pos_ = pos;
  if (verbosity_ == Verbosity::Quiet || range_ == 0) return;
  const bool done = pos_ >= range_;
  const auto now = Clock::now();
  if (tty_ && !done && pos_ != 0 && now - last_draw_ < kRedrawInterval) return;
  last_draw_ = now;
  std::lock_guard lock(out_mutex_);
  DrawProgress(done);
}

void TerminalView::DrawProgress(bool final_line) {
  const double fraction = range_ == 0 ? 1.0 : std::min(1.0, static_cast<double>(pos_) / range_);
  // Every packet but the last is full.
  const double sent =
      std::min<double>(static_cast<double>(pos_) * MAX_PACKET_DATA, static_cast<double>(image_bytes_));
  const double elapsed = std::chrono::duration<double>(Clock::now() - started_).count();
  const double rate = elapsed > 0 ? sent / elapsed : 0.0;
  const double left = rate > 0 ? (static_cast<double>(image_bytes_) - sent) / rate : NAN;
  const int percent = static_cast<int>(fraction * 100.0);

  if (tty_) {
    const int filled = static_cast<int>(fraction * kBarWidth);
    std::string bar(static_cast<std::size_t>(filled), '#');
    bar.append(static_cast<std::size_t>(kBarWidth - filled), '.');
    char line[160];
    const int n = std::snprintf(line, sizeof line, "[%s] %3d%%  %s / %s  %s/s  %s left", bar.c_str(), percent,
                                HumanBytes(sent).c_str(), HumanBytes(static_cast<double>(image_bytes_)).c_str(),
                                HumanBytes(rate).c_str(), Duration(left).c_str());
    const std::size_t length = std::min(static_cast<std::size_t>(std::max(n, 0)), sizeof line - 1);
    if (style_ == ProgressStyle::Escapes) {
      std::fprintf(out_, "\r\033[K%s", line);
    } else {
      // A console that shows escape sequences as text ("←[K") is redrawn by
      // writing over the old line, with spaces where it was longer.
      std::fprintf(out_, "\r%s%*s", line, static_cast<int>(drawn_ > length ? drawn_ - length : 0), "");
    }
    drawn_ = final_line ? 0 : length;
    line_open_ = !final_line;
    if (final_line) std::fputc('\n', out_);
  } else {
    // No control characters off a terminal: a plain line every tenth.
    const int decile = percent / 10;
    if (decile == last_plain_decile_ && !final_line) return;
    if (final_line && last_plain_decile_ == 10) return;
    last_plain_decile_ = final_line ? 10 : decile;
    std::fprintf(out_, "progress: %3d%%  %s / %s  %s/s  %s left\n", percent, HumanBytes(sent).c_str(),
                 HumanBytes(static_cast<double>(image_bytes_)).c_str(), HumanBytes(rate).c_str(),
                 Duration(left).c_str());
  }
  std::fflush(out_);
}

void TerminalView::EndProgressLine() {
  if (line_open_) {
    std::fputc('\n', out_);
    line_open_ = false;
    drawn_ = 0;
  }
}

void TerminalView::ShowMessage(const char* text) { Line(text, {}); }

void TerminalView::ShowFailure(const char* text, const CUpdateReport& report) { Line(text, DescribeFailure(report)); }

bool TerminalView::GoOnWithLowBattery(double percent) {
  if (!allow_low_battery_) {
    Line(MSG_LOW_BATTERY, LowBatteryDetail(percent));
    return false;
  }
  if (verbosity_ != Verbosity::Quiet) {
    const std::string line = "The battery is at " + std::to_string(static_cast<int>(percent)) +
                             " %; updating anyway, as --allow-low-battery asks.";
    Line(line.c_str(), {});
  }
  return true;
}

void TerminalView::Line(const char* text, const std::string& detail) {
  std::lock_guard lock(out_mutex_);
  EndProgressLine();
  std::fprintf(out_, "%s\n", text);
  if (!detail.empty()) std::fprintf(out_, "  %s\n", detail.c_str());
  std::fflush(out_);
}

double TerminalView::Elapsed() const { return std::chrono::duration<double>(Clock::now() - created_).count(); }

void TerminalView::Trace(std::string_view step) {
  if (verbosity_ != Verbosity::Verbose) return;
  std::lock_guard lock(out_mutex_);
  EndProgressLine();
  std::fprintf(out_, "  [%9.3f] %.*s\n", Elapsed(), static_cast<int>(step.size()), step.data());
  std::fflush(out_);
}

void TerminalView::OnControllerFound(const CUpdateReport& report) {
  Trace("unit: " + UnitText(report.m_unit));
}

void TerminalView::TraceMessage(bool outgoing, std::span<const std::uint8_t> message) {
  if (verbosity_ != Verbosity::Verbose) return;
  // Replies, probes and write requests in full; of a data packet the head,
  // command, length field and first image bytes: the rest would drown the trace.
  constexpr std::size_t kWhole = WRITE_REQUEST_LEN;
  constexpr std::size_t kHead = 16;
  const std::size_t shown = message.size() <= kWhole ? message.size() : kHead;
  char hex[3 * kWhole + 1] = {};
  std::size_t at = 0;
  for (std::size_t i = 0; i < shown; ++i)
    at += static_cast<std::size_t>(std::snprintf(hex + at, sizeof hex - at, i == 0 ? "%02X" : " %02X", message[i]));
  std::lock_guard lock(out_mutex_);
  EndProgressLine();
  std::fprintf(out_, "  [%9.3f] %s %s%s (%zu bytes)\n", Elapsed(), outgoing ? "sent    " : "received", hex,
               shown < message.size() ? " ..." : "", message.size());
  std::fflush(out_);
}

void TerminalView::ReportInterruption(const CUpdateReport& report) {
  std::lock_guard lock(out_mutex_);
  EndProgressLine();
  const CStopText stop = DescribeStop(report);
  std::fprintf(out_, "Update interrupted (%s) %s.\n%s\n", StopCauseName(report.m_nStopRequest).c_str(),
               stop.m_strWhere.c_str(), stop.m_strConsequence.c_str());
  std::fflush(out_);
}

}  // namespace pyrlen::cli
