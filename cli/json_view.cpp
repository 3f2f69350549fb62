#include "cli/json_view.h"

#include "cli/failure_detail.h"
#include "cli/json_text.h"
#include "cli/outcome.h"
#include "protocol/reply_handler.h"
#include "protocol/sysex_messages.h"

namespace pyrlen::cli {

namespace {

constexpr auto kProgressInterval = std::chrono::milliseconds(100);

}  // namespace

void PrintJsonLine(std::FILE* out, const std::string& members) {
  std::fprintf(out, "{%s}\n", members.c_str());
  std::fflush(out);
}

std::string JsonOutcome(std::string_view outcome, int exit_code, std::string_view reason) {
  return "\"event\":\"outcome\",\"outcome\":" + JsonString(outcome) + ",\"exit\":" + std::to_string(exit_code) +
         ",\"reason\":" + JsonString(reason);
}

JsonView::JsonView(std::FILE* out, std::uint64_t image_bytes, FailureSource failures,
                   std::function<std::string(std::int32_t in)> port_name)
    : out_(out), image_bytes_(image_bytes), failures_(std::move(failures)), port_name_(std::move(port_name)) {}

void JsonView::Line(const std::string& members) { PrintJsonLine(out_, members); }

void JsonView::SetProgressRange(std::uint32_t count) {
  failures_.Mark();
  range_ = count;
}

void JsonView::SetProgressPos(std::uint32_t pos) {
  pos_ = pos;
  if (range_ == 0) return;
  const auto now = std::chrono::steady_clock::now();
  const bool edge = pos == 0 || pos >= range_;
  if (!edge && now - last_progress_ < kProgressInterval) return;
  last_progress_ = now;
  const std::uint64_t sent = std::min<std::uint64_t>(static_cast<std::uint64_t>(pos) * MAX_PACKET_DATA, image_bytes_);
  Line("\"event\":\"progress\",\"packet\":" + std::to_string(pos) + ",\"packets\":" + std::to_string(range_) +
       ",\"bytes\":" + std::to_string(sent) + ",\"total\":" + std::to_string(image_bytes_));
}

void JsonView::ShowMessage(const char* text) {
  std::string members = "\"event\":\"message\",\"text\":" + JsonString(text);
  if (IsFailureText(text)) {
    reason_ = DescribeFailure(text, g_nProtoState.load(), {pos_, range_, image_bytes_}, failures_.SinceMark());
    members += ",\"detail\":" + JsonString(reason_);
  } else if (reason_.empty() && std::string_view(text) != MSG_UPDATE_OK) {
    // "Update could not be confirmed! ..." says itself why.
    reason_ = text;
  }
  Line(members);
}

void JsonView::OnControllerFound(std::int32_t in, std::int32_t out) {
  Line("\"event\":\"found\",\"port\":" + JsonString(port_name_ ? port_name_(in) : std::string()) +
       ",\"input\":" + std::to_string(in) + ",\"output\":" + std::to_string(out));
}

void JsonView::OnInterrupted(std::uint32_t packet, std::uint32_t packets, std::int32_t offset) {
  stop_packet_ = packet;
  stop_packets_ = packets;
  stop_offset_ = offset;
}

void JsonView::ReportOutcome(UpdateOutcome outcome, int exit_code, int signo) {
  if (outcome == UpdateOutcome::Interrupted) {
    reason_ = stop_packets_ == 0
                  ? SignalName(signo) + " before the image was sent: the controller was not changed"
                  : SignalName(signo) + " at packet " + std::to_string(stop_packet_) + " of " +
                        std::to_string(stop_packets_) + " (byte offset " + std::to_string(stop_offset_) +
                        "): the controller holds a partial image; update it again before you power-cycle it";
  }
  Line(JsonOutcome(OutcomeName(outcome), exit_code, reason_));
}

}  // namespace pyrlen::cli
