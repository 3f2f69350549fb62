// The faults a virtual controller can be told to commit. Every setting
// defaults to "behave like a sound controller".
#pragma once

#include <chrono>
#include <cstdint>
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

struct Faults {
  ProbeAnswer probe = ProbeAnswer::kAcknowledge;
  bool no_device_info = false;
  bool refuse_write = false;

  // Packet numbers are 1-based positions in the image: packet 1 holds image
  // bytes 0..511, packet 2 the next 512, and so on.
  std::set<std::uint32_t> nak_packets;       // answered with CMD_NAK, not taken
  std::set<std::uint32_t> silent_packets;    // not taken and not answered
  std::set<std::uint32_t> lost_ack_packets;  // taken, but the CMD_ACK never leaves
  // false: each fault above strikes the first arrival of its packet only, so
  // the updater's resend gets through. true: it strikes every arrival.
  bool always = false;

  VerdictFault verdict = VerdictFault::kNone;

  // Delay of each kind of answer, counted from the arrival of the message it
  // answers. The verdict waits for the packet delay plus its own, so it never
  // overtakes the acknowledgement of the last packet.
  std::chrono::milliseconds probe_delay{0};
  std::chrono::milliseconds write_delay{0};
  std::chrono::milliseconds packet_delay{0};
  std::chrono::milliseconds verdict_delay{0};

  // After answering this many data packets (counting every arrival, refused
  // or not) the controller disappears: it answers nothing more and its ports
  // go away.
  std::optional<std::uint32_t> vanish_after_packets;
};

}  // namespace pyrlen::sim

#include <string>

namespace pyrlen::sim {

// "none", or the faults in force, e.g. "probe refused; packets 3, 5 refused (first arrival)".
std::string DescribeFaults(const Faults& faults);

}  // namespace pyrlen::sim
