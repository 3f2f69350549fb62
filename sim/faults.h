// The faults a virtual controller can be told to commit. Every setting
// defaults to "behave like a sound controller".
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>

namespace pyrlen::sim {

enum class ProbeAnswer {
  kAcknowledge,  // CMD_ACK, then the device-info reply
  kRefuse,       // CMD_NAK and nothing else
  kIgnore,       // no answer at all
};

enum class VerdictFault {
  kNone,          // the verdict the image deserves
  kAlwaysBad,     // CMD_IMAGE_BAD even for a sound image
  kNoVerdict,     // the last packet is acknowledged, then nothing
};

// What the controller does with a sound packet that repeats the one it took
// just before. Without sequence numbers it cannot tell the updater's resend of
// a packet whose answer went missing from a next packet with the same bytes.
enum class ResendHandling {
  kAppendEvery,  // append every sound packet it takes, a resend too (the default)
  kSkipRepeat,   // acknowledge an exact repeat of the last packet taken again, without appending it
};

struct Faults {
  ProbeAnswer probe = ProbeAnswer::kAcknowledge;
  bool no_device_info = false;
  bool refuse_write = false;

  // Packet numbers are 1-based positions in the image: packet 1 holds image
  // bytes 0..511, packet 2 the next 512, and so on.
  std::set<std::uint32_t> nak_packets;       // answered with CMD_NAK, not taken
  std::set<std::uint32_t> silent_packets;    // not taken and not answered
  std::set<std::uint32_t> lost_ack_packets;  // taken, but the CMD_ACK never leaves
  // The answer to these packets (CMD_ACK or CMD_NAK, and after the last packet
  // the verdict that follows it) leaves this long after the packet arrived,
  // instead of after the packet delay below.
  std::map<std::uint32_t, std::chrono::milliseconds> late_answers;
  // false: each fault above strikes the first arrival of its packet only, so
  // the updater's resend gets through. true: it strikes every arrival.
  bool always = false;

  ResendHandling resends = ResendHandling::kAppendEvery;

  VerdictFault verdict = VerdictFault::kNone;

  // Delay of each kind of answer, counted from the arrival of the message it
  // answers. The verdict waits for the packet delay plus its own, so it never
  // overtakes the acknowledgement of the last packet.
  std::chrono::milliseconds probe_delay{0};
  std::chrono::milliseconds write_delay{0};
  std::chrono::milliseconds packet_delay{0};
  std::chrono::milliseconds verdict_delay{0};

  // After answering this many data packets (counting every arrival, refused
  // or not; 0: right after answering the write request) the controller
  // disappears: it answers nothing more and its ports go away.
  std::optional<std::uint32_t> vanish_after_packets;
  // The same, but the ports stay: the controller hangs and answers nothing.
  std::optional<std::uint32_t> silent_after_packets;
};

}  // namespace pyrlen::sim

#include <string>

namespace pyrlen::sim {

// "none", or the faults in force, e.g. "probe refused; packets 3, 5 refused (first arrival)".
std::string DescribeFaults(const Faults& faults);

}  // namespace pyrlen::sim
