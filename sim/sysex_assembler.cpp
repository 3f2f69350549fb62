#include "sim/sysex_assembler.h"

namespace pyrlen::sim {

SysExAssembler::SysExAssembler(std::size_t max_length) : max_length_(max_length) { buffer_.reserve(max_length); }

void SysExAssembler::Feed(std::span<const std::uint8_t> bytes, const Sink& sink) {
  for (std::uint8_t b : bytes) {
    if (b >= 0xF8) continue;  // real-time bytes may sit anywhere, even inside SysEx
    if (b == 0xF0) {
      // A new start while a message is open: the open one was cut off, and
      // keeping its bytes would corrupt the one that starts here.
      if (inside_) ++dropped_;
      buffer_.assign(1, b);
      inside_ = true;
      overflowed_ = false;
      continue;
    }
    if (!inside_) continue;
    if (b == 0xF7) {
      inside_ = false;
      if (overflowed_) continue;
      buffer_.push_back(b);
      sink(buffer_);
      continue;
    }
    if (b >= 0x80) {
      // Any other status byte ends SysEx on a MIDI link; the message is lost.
      inside_ = false;
      ++dropped_;
      continue;
    }
    if (overflowed_) continue;
    if (buffer_.size() + 1 >= max_length_) {
      overflowed_ = true;
      ++dropped_;
      continue;
    }
    buffer_.push_back(b);
  }
}

}  // namespace pyrlen::sim
