// Joins SysEx messages from MIDI bytes that arrive in pieces of any size: a
// JACK event or an ALSA sequencer event (at most 256 bytes each) may hold part
// of a message, or a message may span several periods.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace pyrlen::sim {

class SysExAssembler {
 public:
  using Sink = std::function<void(std::span<const std::uint8_t> message)>;

  // Messages longer than max_length are dropped whole; the assembler then
  // waits for the next F0.
  explicit SysExAssembler(std::size_t max_length = 4096);

  // Calls sink once for every message completed by these bytes, F0 to F7.
  void Feed(std::span<const std::uint8_t> bytes, const Sink& sink);

  // Messages cut short: by a new F0, a status byte or an overflow.
  std::uint64_t Dropped() const { return dropped_; }

 private:
  std::size_t max_length_;
  std::vector<std::uint8_t> buffer_;
  bool inside_ = false;
  bool overflowed_ = false;
  std::uint64_t dropped_ = 0;
};

}  // namespace pyrlen::sim
