#include "cli/outcome_line.h"

#include <charconv>

#include "cli/outcome.h"
#include "protocol/outcome_words.h"

namespace pyrlen::cli {

OutcomeDetail DetailOf(const CUpdateReport& report) {
  return {.step = report.m_eStep,
          .fault = report.m_eFault,
          .packet = report.m_nPacket,
          .device_info = report.m_deviceInfo,
          .attempts = report.m_attempts,
          .battery_percent = report.m_batteryPercent,
          .kept_awake = report.m_bKeptAwake,
          .not_kept_awake_because = report.m_bKeptAwake ? std::string() : report.m_strNotKeptAwake};
}

OutcomeLine OutcomeLineOf(const CUpdateReport& report) {
  return {.outcome = report.m_eOutcome,
          .exit_code = ExitCodeOf(report),
          .reason = OutcomeReason(report),
          .detail = DetailOf(report)};
}

const char* FailureMessageOf(const OutcomeLine& line) {
  return line.detail ? FailureMessage(line.outcome, line.detail->step) : nullptr;
}

std::string UnitReason(const OutcomeLine& line) { return ::UnitReason(FailureMessageOf(line), line.reason); }

void AddDetailMembers(Json& object, const OutcomeDetail& detail) {
  object["step"] = StepName(detail.step);
  if (detail.packet != 0) object["packet"] = detail.packet;
  object["device_info"] = DeviceInfoJson(detail.device_info);
  Json attempts = Json::object();
  Json answers = Json::object();
  for (const CPacketAttempts& packet : detail.attempts) {
    const std::string key = std::to_string(packet.m_nPacket);
    if (packet.m_nCount > 1) attempts[key] = packet.m_nCount;
    Json list = Json::array();
    for (std::uint32_t i = 0; i < packet.m_nCount; ++i) list.push_back(AnswerName(packet.m_answers[i]));
    answers[key] = std::move(list);
  }
  object["attempts"] = std::move(attempts);
  object["answers"] = std::move(answers);
  if (detail.battery_percent) object["battery_percent"] = *detail.battery_percent;
  // Once the ports were open: whether the computer was kept awake.
  if (detail.kept_awake || !detail.not_kept_awake_because.empty()) {
    object["kept_awake"] = detail.kept_awake;
    if (!detail.kept_awake) object["not_kept_awake_because"] = detail.not_kept_awake_because;
  }
}

void AddReportMembers(Json& object, const CUpdateReport& report) { AddDetailMembers(object, DetailOf(report)); }

Json EncodeOutcomeLine(const OutcomeLine& line) {
  Json object = OutcomeEvent(OutcomeName(line.outcome), line.exit_code, line.reason);
  if (line.detail) {
    AddDetailMembers(object, *line.detail);
    // Last, after the members scripts have read from the start.
    object["fault"] = FaultName(line.detail->fault);
  }
  return object;
}

namespace {

// A member of the type asked for, or nothing: a line is read without
// exceptions, and one that does not fit is refused as a whole.
std::optional<std::string_view> TextMember(const Json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return std::string_view(it->get_ref<const std::string&>());
}

std::optional<std::uint64_t> CountMember(const Json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

std::optional<std::optional<DeviceInfo>> DeviceInfoOf(const Json& value) {
  if (value.is_null()) return std::optional<DeviceInfo>();
  if (!value.is_array() || value.size() != DeviceInfo{}.size()) return std::nullopt;
  DeviceInfo info{};
  for (std::size_t i = 0; i < info.size(); ++i) {
    if (!value[i].is_number_unsigned() || value[i].get<std::uint64_t>() > 0xFF) return std::nullopt;
    info[i] = static_cast<std::uint8_t>(value[i].get<std::uint64_t>());
  }
  return std::optional<DeviceInfo>(info);
}

// "answers" holds every listed packet with each attempt; "attempts" only
// repeats the counts above one.
std::optional<std::vector<CPacketAttempts>> PacketsIn(const Json& answers) {
  if (!answers.is_object()) return std::nullopt;
  std::vector<CPacketAttempts> packets;
  for (const auto& [key, list] : answers.items()) {
    CPacketAttempts packet;
    const auto [end, error] = std::from_chars(key.data(), key.data() + key.size(), packet.m_nPacket);
    if (error != std::errc() || end != key.data() + key.size()) return std::nullopt;
    if (!list.is_array() || list.empty() || list.size() > PACKET_ATTEMPTS) return std::nullopt;
    for (const Json& name : list) {
      const std::optional<PacketAnswer> answer =
          name.is_string() ? ValueIn(kAnswerNames, name.get_ref<const std::string&>()) : std::nullopt;
      if (!answer) return std::nullopt;
      packet.m_answers[packet.m_nCount++] = *answer;
    }
    packets.push_back(packet);
  }
  return packets;
}

std::optional<OutcomeDetail> DetailIn(const Json& event) {
  OutcomeDetail detail;
  const std::optional<std::string_view> step = TextMember(event, "step");
  const std::optional<UpdateStep> step_value = step ? ValueIn(kStepNames, *step) : std::nullopt;
  if (!step_value) return std::nullopt;
  detail.step = *step_value;
  if (event.contains("fault")) {
    const std::optional<std::string_view> fault = TextMember(event, "fault");
    const std::optional<StepFault> fault_value = fault ? ValueIn(kFaultNames, *fault) : std::nullopt;
    if (!fault_value) return std::nullopt;
    detail.fault = *fault_value;
  }
  if (event.contains("packet")) {
    const std::optional<std::uint64_t> packet = CountMember(event, "packet");
    if (!packet || *packet > UINT32_MAX) return std::nullopt;
    detail.packet = static_cast<std::uint32_t>(*packet);
  }
  const auto info = event.contains("device_info") ? DeviceInfoOf(event["device_info"]) : std::nullopt;
  if (!info) return std::nullopt;
  detail.device_info = *info;
  auto attempts = event.contains("answers") ? PacketsIn(event["answers"]) : std::nullopt;
  if (!attempts) return std::nullopt;
  detail.attempts = std::move(*attempts);
  if (event.contains("battery_percent")) {
    if (!event["battery_percent"].is_number()) return std::nullopt;
    detail.battery_percent = event["battery_percent"].get<double>();
  }
  if (event.contains("kept_awake")) {
    if (!event["kept_awake"].is_boolean()) return std::nullopt;
    detail.kept_awake = event["kept_awake"].get<bool>();
    if (!detail.kept_awake) {
      const std::optional<std::string_view> why = TextMember(event, "not_kept_awake_because");
      if (!why) return std::nullopt;
      detail.not_kept_awake_because = *why;
    }
  }
  return detail;
}

}  // namespace

std::optional<OutcomeLine> DecodeOutcomeLine(const Json& event) {
  if (!event.is_object() || TextMember(event, "event") != std::string_view("outcome")) return std::nullopt;
  const std::optional<std::string_view> name = TextMember(event, "outcome");
  const std::optional<UpdateOutcome> outcome = name ? ValueIn(kOutcomeNames, *name) : std::nullopt;
  const std::optional<std::string_view> reason = TextMember(event, "reason");
  const auto exit_code = event.find("exit");
  if (!outcome || !reason || exit_code == event.end() || !exit_code->is_number_integer()) return std::nullopt;
  OutcomeLine line{.outcome = *outcome, .exit_code = exit_code->get<int>(), .reason = std::string(*reason), .detail = {}};
  if (event.contains("step")) {
    line.detail = DetailIn(event);
    if (!line.detail) return std::nullopt;
  }
  return line;
}

std::optional<OutcomeLine> DecodeOutcomeText(std::string_view text) {
  const Json event = Json::parse(text, nullptr, false);
  if (event.is_discarded()) return std::nullopt;
  return DecodeOutcomeLine(event);
}

}  // namespace pyrlen::cli
