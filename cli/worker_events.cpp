#include "cli/worker_events.h"

#include <utility>

namespace pyrlen::cli {

namespace {

// A member of the type asked for, or nothing: a line is read without
// exceptions, and one that does not fit is refused as a whole.
std::optional<std::string> TextMember(const Json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

template <typename Number>
std::optional<Number> NumberMember(const Json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    if (std::in_range<Number>(value)) return static_cast<Number>(value);
  } else if (it->is_number_integer()) {
    const auto value = it->get<std::int64_t>();
    if (std::in_range<Number>(value)) return static_cast<Number>(value);
  }
  return std::nullopt;
}

// "identity": null, or "usb:PATH" with "usb_path" and "serial" (json_lines.h).
std::optional<std::optional<midi::UnitIdentity>> UnitIn(const Json& event) {
  const auto identity = event.find("identity");
  if (identity == event.end()) return std::nullopt;
  if (identity->is_null()) return std::optional<midi::UnitIdentity>();
  std::optional<std::string> usb_path = TextMember(event, "usb_path");
  std::optional<std::string> serial = TextMember(event, "serial");
  if (!usb_path || !serial) return std::nullopt;
  midi::UnitIdentity unit{.usb_path = std::move(*usb_path), .serial = std::move(*serial)};
  if (!identity->is_string() || identity->get_ref<const std::string&>() != unit.Id()) return std::nullopt;
  return std::optional<midi::UnitIdentity>(std::move(unit));
}

std::optional<FoundEvent> FoundIn(const Json& event) {
  std::optional<std::string> port = TextMember(event, "port");
  const auto input = NumberMember<std::int32_t>(event, "input");
  const auto output = NumberMember<std::int32_t>(event, "output");
  auto unit = UnitIn(event);
  if (!port || !input || !output || !unit) return std::nullopt;
  return FoundEvent{.port = std::move(*port), .input = *input, .output = *output, .unit = std::move(*unit)};
}

std::optional<ProgressEvent> ProgressIn(const Json& event) {
  const auto packet = NumberMember<std::uint32_t>(event, "packet");
  const auto packets = NumberMember<std::uint32_t>(event, "packets");
  const auto bytes = NumberMember<std::uint64_t>(event, "bytes");
  const auto total = NumberMember<std::uint64_t>(event, "total");
  if (!packet || !packets || !bytes || !total) return std::nullopt;
  return ProgressEvent{.packet = *packet, .packets = *packets, .bytes = *bytes, .total = *total};
}

}  // namespace

FoundEvent FoundEventOf(const CUpdateReport& report) {
  return {.port = report.m_strPort, .input = report.m_nInDevice, .output = report.m_nOutDevice, .unit = report.m_unit};
}

Json EncodeFoundEvent(const FoundEvent& found) {
  Json object{{"event", "found"}, {"port", found.port}, {"input", found.input}, {"output", found.output}};
  AddUnitMembers(object, found.unit);
  return object;
}

Json EncodeProgressEvent(const ProgressEvent& progress) {
  return {{"event", "progress"},
          {"packet", progress.packet},
          {"packets", progress.packets},
          {"bytes", progress.bytes},
          {"total", progress.total}};
}

std::optional<WorkerEvent> DecodeWorkerEvent(std::string_view text) {
  const Json event = Json::parse(text, nullptr, false);
  if (event.is_discarded() || !event.is_object()) return std::nullopt;
  const std::optional<std::string> kind = TextMember(event, "event");
  if (kind == "found") {
    if (auto found = FoundIn(event)) return WorkerEvent(std::move(*found));
  } else if (kind == "progress") {
    if (auto progress = ProgressIn(event)) return WorkerEvent(*progress);
  } else if (kind == "outcome") {
    if (auto outcome = DecodeOutcomeLine(event)) return WorkerEvent(std::move(*outcome));
  }
  return std::nullopt;
}

}  // namespace pyrlen::cli
