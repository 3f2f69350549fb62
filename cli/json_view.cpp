#include "cli/json_view.h"

#include <algorithm>

#include "cli/json_lines.h"
#include "cli/outcome_line.h"
#include "cli/worker_events.h"
#include "protocol/sysex_messages.h"

namespace pyrlen::cli {

namespace {

constexpr auto kProgressInterval = std::chrono::milliseconds(100);

}  // namespace

void JsonView::SetProgressPos(std::uint32_t pos) {
  pos_ = pos;
  if (range_ == 0) return;
  const auto now = std::chrono::steady_clock::now();
  const bool edge = pos == 0 || pos >= range_;
  if (!edge && now - last_progress_ < kProgressInterval) return;
  last_progress_ = now;
  const std::uint64_t sent = std::min<std::uint64_t>(static_cast<std::uint64_t>(pos) * MAX_PACKET_DATA, image_bytes_);
  PrintJsonLine(out_, EncodeProgressEvent({.packet = pos, .packets = range_, .bytes = sent, .total = image_bytes_}));
}

void JsonView::ShowMessage(const char* text) { PrintJsonLine(out_, {{"event", "message"}, {"text", text}}); }

void JsonView::ShowFailure(const char* text, const CUpdateReport& report) {
  PrintJsonLine(out_, {{"event", "message"}, {"text", text}, {"detail", DescribeFailure(report)}});
}

bool JsonView::GoOnWithLowBattery(double percent) {
  if (!allow_low_battery_)
    PrintJsonLine(out_, {{"event", "message"}, {"text", MSG_LOW_BATTERY}, {"detail", LowBatteryDetail(percent)}});
  return allow_low_battery_;
}

void JsonView::OnControllerFound(const CUpdateReport& report) {
  PrintJsonLine(out_, EncodeFoundEvent(FoundEventOf(report)));
}

void JsonView::ReportOutcome(const CUpdateReport& report, int exit_code) {
  OutcomeLine line = OutcomeLineOf(report);
  line.exit_code = exit_code;
  PrintJsonLine(out_, EncodeOutcomeLine(line));
}

}  // namespace pyrlen::cli
