#include "cli/json_lines.h"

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

}  // namespace pyrlen::cli
