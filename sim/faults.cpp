/*
 * Puts the fault settings into one line of text for people to read. Each setting that departs from
 * its default adds a phrase, in a fixed order, and the phrases are joined with semicolons at the
 * end.
 */
#include "sim/faults.h"

#include <vector>

namespace pyrlen::sim {

namespace {

// The set iterates in ascending order without duplicates, so 5, 3, 5 on input reads "3, 5".
std::string List(const std::set<std::uint32_t>& numbers) {
  std::string out;
  for (auto n : numbers) out += (out.empty() ? "" : ", ") + std::to_string(n);
  return out;
}

std::string Ms(std::chrono::milliseconds d) { return std::to_string(d.count()) + " ms"; }

}  // namespace

std::string DescribeFaults(const Faults& f) {
  std::vector<std::string> parts;
  if (f.probe == ProbeAnswer::kRefuse) parts.emplace_back("probe refused");
  if (f.probe == ProbeAnswer::kIgnore) parts.emplace_back("probe ignored");
  if (f.no_device_info) parts.emplace_back("no device-info reply");
  if (f.refuse_write) parts.emplace_back("write request refused");
  // Only faults tied to packet numbers get this suffix, because `always` governs just those.
  const char* which = f.always ? " (every arrival)" : " (first arrival)";
  if (!f.nak_packets.empty()) parts.push_back("packets " + List(f.nak_packets) + " refused" + which);
  if (!f.silent_packets.empty()) parts.push_back("packets " + List(f.silent_packets) + " dropped silently" + which);
  if (!f.lost_ack_packets.empty()) parts.push_back("ACK of packets " + List(f.lost_ack_packets) + " lost" + which);
  // Each packet has a delay of its own, so each gets its own phrase instead of sharing a list.
  for (const auto& [packet, delay] : f.late_answers) {
    parts.push_back("answer to packet " + std::to_string(packet) + " " + Ms(delay) + " late" + which);
  }
  if (f.resends == ResendHandling::kSkipRepeat) parts.emplace_back("an exact repeat of the last packet is not appended");
  if (f.verdict == VerdictFault::kAlwaysBad) parts.emplace_back("verdict always IMAGE_BAD");
  if (f.verdict == VerdictFault::kNoVerdict) parts.emplace_back("no verdict");
  if (f.probe_delay.count() != 0) parts.push_back("probe answers " + Ms(f.probe_delay) + " late");
  if (f.write_delay.count() != 0) parts.push_back("write-request answers " + Ms(f.write_delay) + " late");
  if (f.packet_delay.count() != 0) parts.push_back("packet answers " + Ms(f.packet_delay) + " late");
  if (f.verdict_delay.count() != 0) parts.push_back("verdict " + Ms(f.verdict_delay) + " after the last ACK");
  // Tested for presence, not for zero: a count of 0 is a real setting and reads "vanishes after 0
  // packets", whereas a delay of 0 above means no fault.
  if (f.vanish_after_packets) parts.push_back("vanishes after " + std::to_string(*f.vanish_after_packets) + " packets");
  if (f.silent_after_packets) {
    parts.push_back("answers nothing after " + std::to_string(*f.silent_after_packets) + " packets");
  }
  // No phrase was added, so every setting is at a value that changes nothing worth reporting.
  if (parts.empty()) return "none";
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "; ") + p;
  return out;
}

}  // namespace pyrlen::sim
