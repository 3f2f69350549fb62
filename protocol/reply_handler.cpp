#include "protocol/reply_handler.h"

#include <cstring>

#include "platform/clock.h"
#include "protocol/sysex_messages.h"

std::atomic<std::int32_t> g_nProtoState{PROBE_SENT};
std::atomic<std::uint64_t> g_nDeviceInfo{0};

namespace {

// Set at shutdown so that no hold outlives the assembly buffer it points into.
std::atomic<bool> g_bEndHolds{false};
// Number of OnDeviceMessage calls currently inside a hold.
std::atomic<int> g_nHolding{0};

constexpr DWORD HOLD_STEP_MS = 100;

bool PassesAcceptanceTest(const unsigned char* message, std::int32_t length) {
  // Fewer than 10 bytes can never pass: no byte of the head is F7.
  if (length < SYSEX_HEAD_LEN + 1) return false;
  return std::memcmp(message, SYSEX_HEAD, SYSEX_HEAD_LEN) == 0 && message[length - 1] == SYSEX_END;
}

// The new state for a message taken in state, or -1 when it is dropped.
std::int32_t Transition(std::int32_t state, const unsigned char* message) {
  const unsigned char command = message[9];
  switch (state) {
    case PROBE_SENT:
      if (command == CMD_ACK) return PROBE_ACK;
      if (command == CMD_NAK) return PROBE_NAK;
      return -1;
    case PROBE_ACK:
      // The device-info reply: 02, then 04 00 as its length field. The
      // caller has made sure that bytes 10 and 11 lie inside the message.
      if (command == CMD_DEVICE_INFO && message[10] == 0x04 && message[11] == 0x00) return DEVICE_READY;
      return -1;
    case WRITE_REQ_SENT:
      if (command == CMD_ACK) return WRITE_REQ_ACK;
      if (command == CMD_NAK) return WRITE_REQ_NAK;
      return -1;
    case PACKET_SENT:
      if (command == CMD_ACK) return PACKET_ACK;
      if (command == CMD_NAK) return PACKET_NAK;
      return -1;
    case PACKET_ACK:
      if (command == CMD_IMAGE_OK) return IMAGE_OK;
      if (command == CMD_IMAGE_BAD) return IMAGE_BAD;
      return -1;
    default:
      return -1;
  }
}

// Kept before the state moves on, so that whoever sees DEVICE_READY finds it.
void KeepDeviceInfo(const unsigned char* message) {
  std::uint64_t bytes = DEVICE_INFO_SEEN;
  for (int i = 0; i < 4; ++i) bytes |= std::uint64_t{message[12 + i]} << (8 * i);
  g_nDeviceInfo.store(bytes);
}

}  // namespace

void OnDeviceMessage(const unsigned char* message, std::int32_t length) {
  bool holding = false;
  for (;;) {
    if (!PassesAcceptanceTest(message, length)) break;
    const std::int32_t state = g_nProtoState.load();
    if (state == DEVICE_READY) {
      if (g_bEndHolds.load()) break;
      if (!holding) {
        holding = true;
        g_nHolding.fetch_add(1);
        // Re-check after announcing the hold, so EndHeldReplies never misses it.
        if (g_bEndHolds.load()) break;
      }
      Sleep(HOLD_STEP_MS);
      continue;
    }
    // A device-info reply needs 04 00 at positions 10 and 11 and F7 after
    // them; anything shorter is dropped before those bytes are read.
    if (state == PROBE_ACK && length < 13) break;
    const std::int32_t next = Transition(state, message);
    if (next == DEVICE_READY && length == DEVICE_INFO_LEN) KeepDeviceInfo(message);
    if (next >= 0) {
      g_nProtoState.store(next);
      // The user-interface thread waits for this change: it sees it now,
      // not at the end of a sleep.
      WakeChangeWaiters(g_nProtoState);
    }
    break;
  }
  if (holding) g_nHolding.fetch_sub(1);
}

void EndHeldReplies() {
  g_bEndHolds.store(true);
  while (g_nHolding.load() != 0) Sleep(10);
}

void AllowHeldReplies() { g_bEndHolds.store(false); }
