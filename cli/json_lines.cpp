#include "cli/json_lines.h"

#include "cli/outcome.h"

namespace pyrlen::cli {

std::string JsonText(const Json& object) {
  return object.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void PrintJsonLine(std::FILE* out, const Json& object) {
  std::fprintf(out, "%s\n", JsonText(object).c_str());
  std::fflush(out);
}

Json OutcomeEvent(std::string_view outcome, int exit_code, std::string_view reason) {
  return {{"event", "outcome"}, {"outcome", outcome}, {"exit", exit_code}, {"reason", reason}};
}

Json DeviceInfoJson(const std::optional<DeviceInfo>& info) { return info ? Json(*info) : Json(nullptr); }

void AddUnitMembers(Json& object, const std::optional<midi::UnitIdentity>& unit) {
  if (!unit) {
    object["identity"] = nullptr;
    return;
  }
  object["identity"] = unit->Id();
  object["usb_path"] = unit->usb_path;
  object["serial"] = unit->serial;
}

void AddReportMembers(Json& object, const CUpdateReport& report) {
  object["step"] = StepName(report.m_eStep);
  if (report.m_nPacket != 0) object["packet"] = report.m_nPacket;
  object["device_info"] = DeviceInfoJson(report.m_deviceInfo);
  Json attempts = Json::object();
  Json answers = Json::object();
  for (const CPacketAttempts& packet : report.m_attempts) {
    const std::string key = std::to_string(packet.m_nPacket);
    if (packet.m_nCount > 1) attempts[key] = packet.m_nCount;
    Json list = Json::array();
    for (std::uint32_t i = 0; i < packet.m_nCount; ++i) list.push_back(AnswerName(packet.m_answers[i]));
    answers[key] = std::move(list);
  }
  object["attempts"] = std::move(attempts);
  object["answers"] = std::move(answers);
  if (report.m_batteryPercent) object["battery_percent"] = *report.m_batteryPercent;
  // Once the ports were open: whether the computer was kept awake.
  if (report.m_bKeptAwake || !report.m_strNotKeptAwake.empty()) {
    object["kept_awake"] = report.m_bKeptAwake;
    if (!report.m_bKeptAwake) object["not_kept_awake_because"] = report.m_strNotKeptAwake;
  }
}

}  // namespace pyrlen::cli
