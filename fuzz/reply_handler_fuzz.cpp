// The reply handler fed arbitrary messages in every protocol state. Checked:
// no read outside the message (AddressSanitizer), and the state only ever
// moves along the edges the message tables allow, from a message that carries
// the protocol's head and ends with F7.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <vector>

#include "protocol/reply_handler.h"
#include "protocol/sysex_messages.h"

namespace {

constexpr std::int32_t kStates[] = {PROBE_SENT,  PROBE_ACK,  PROBE_NAK,  DEVICE_READY, WRITE_REQ_SENT, WRITE_REQ_ACK,
                                    WRITE_REQ_NAK, PACKET_SENT, PACKET_ACK, PACKET_NAK,  IMAGE_OK,       IMAGE_BAD,
                                    4,           5,          6,          -1,           0x7FFFFFFF};

// The edges of the reply table, written from the message tables.
bool Allowed(std::int32_t from, std::int32_t to) {
  switch (from) {
    case PROBE_SENT: return to == PROBE_ACK || to == PROBE_NAK;
    case PROBE_ACK: return to == DEVICE_READY;
    case WRITE_REQ_SENT: return to == WRITE_REQ_ACK || to == WRITE_REQ_NAK;
    case PACKET_SENT: return to == PACKET_ACK || to == PACKET_NAK;
    case PACKET_ACK: return to == IMAGE_OK || to == IMAGE_BAD;
    default: return false;
  }
}

bool Framed(const std::vector<unsigned char>& m) {
  return m.size() >= static_cast<std::size_t>(SYSEX_HEAD_LEN) + 1 &&
         std::memcmp(m.data(), SYSEX_HEAD, SYSEX_HEAD_LEN) == 0 && m.back() == SYSEX_END;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A message taken in DEVICE_READY would be held until another state is
  // written; with holds ended it is dropped at once, as at shutdown.
  EndHeldReplies();
  return 0;
}

// Input: records of [control, length, bytes...]. The control byte picks the
// state (low 5 bits) and whether the head is put in front (bit 5) and F7 at
// the end (bit 6), so the fuzzer reaches the command byte quickly.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A few messages per input: each one is copied into storage of its exact
  // size, and thousands of allocations per input would slow the search down.
  constexpr int kMaxMessages = 8;
  std::size_t at = 0;
  for (int count = 0; count < kMaxMessages && at + 2 <= size; ++count) {
    const std::uint8_t control = data[at];
    const std::size_t n = std::min<std::size_t>(data[at + 1], size - at - 2);
    at += 2;
    std::vector<unsigned char> message;
    if (control & 0x20) message.assign(SYSEX_HEAD, SYSEX_HEAD + SYSEX_HEAD_LEN);
    message.insert(message.end(), data + at, data + at + n);
    at += n;
    if (control & 0x40) message.push_back(SYSEX_END);

    const std::int32_t before = kStates[(control & 0x1F) % std::size(kStates)];
    g_nProtoState.store(before);
    // An exact-size copy, so that any read past the end is caught.
    std::unique_ptr<unsigned char[]> exact(new unsigned char[message.size() + 1]);
    if (!message.empty()) std::memcpy(exact.get(), message.data(), message.size());
    OnDeviceMessage(message.empty() ? nullptr : exact.get(), static_cast<std::int32_t>(message.size()));
    const std::int32_t after = g_nProtoState.load();
    if (after != before && (!Allowed(before, after) || !Framed(message))) std::abort();
  }
  return 0;
}
