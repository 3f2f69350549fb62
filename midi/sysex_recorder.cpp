#include "midi/sysex_recorder.h"

namespace pyrlen::midi {

namespace {

constexpr std::uint8_t SYSEX_START = 0xF0;
constexpr std::uint8_t SYSEX_END = 0xF7;
constexpr std::uint8_t FIRST_REALTIME = 0xF8;
constexpr std::uint8_t STATUS_BIT = 0x80;

}  // namespace

void SysExRecorder::Receive(std::span<const std::uint8_t> bytes, std::deque<Message>* traced) {
  for (const std::uint8_t b : bytes) {
    if (b >= FIRST_REALTIME) continue;  // real-time bytes may come even inside SysEx
    if (traced != nullptr) Trace(b, *traced);
    if (b == SYSEX_START) {
      in_sysex_ = true;
      waiting_.push_back(b);
    } else if (!in_sysex_) {
      continue;  // short messages: only SysEx is recorded into headers
    } else if (b == SYSEX_END) {
      waiting_.push_back(b);
      in_sysex_ = false;
    } else if ((b & STATUS_BIT) != 0) {
      in_sysex_ = false;  // any other status byte ends an unterminated SysEx
    } else {
      waiting_.push_back(b);
    }
  }
}

// Joins messages for the trace on its own: the trace may start in the middle
// of a message that recording already follows.
void SysExRecorder::Trace(std::uint8_t b, std::deque<Message>& traced) {
  if (b == SYSEX_START) {
    traced_.assign(1, b);
  } else if (traced_.empty()) {
    return;
  } else if (b == SYSEX_END) {
    traced_.push_back(b);
    traced.push_back(std::move(traced_));
    traced_.clear();
  } else if ((b & STATUS_BIT) != 0) {
    traced_.clear();
  } else {
    traced_.push_back(b);
  }
}

bool SysExRecorder::Fill(std::span<std::uint8_t> buffer) {
  if (recorded_ >= buffer.size()) return true;
  while (!waiting_.empty()) {
    const std::uint8_t b = waiting_.front();
    if (b == SYSEX_START && recorded_ > 0) return true;
    buffer[recorded_++] = b;
    waiting_.pop_front();
    if (b == SYSEX_END || recorded_ >= buffer.size()) return true;
  }
  return false;
}

void SysExRecorder::DropWaiting() {
  waiting_.clear();
  in_sysex_ = false;
}

}  // namespace pyrlen::midi
