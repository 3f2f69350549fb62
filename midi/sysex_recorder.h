// The port layer's SysEx byte rules, in one place: what an input port has
// received and not yet put into a header, the byte filter (only SysEx goes
// into headers), the filling of headers, and the joining of whole messages for
// a trace. The Linux service core records into its one 4-byte header with it
// (under its own lock); on Windows the input path cuts the platform's
// whole-size headers into the same 4-byte pieces with it
// (midi/input_piece_cutter.h). No locks and no threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

namespace pyrlen::midi {

class SysExRecorder {
 public:
  using Message = std::vector<std::uint8_t>;

  // Takes bytes that arrived while the port was started and keeps the SysEx
  // ones to be recorded. Real-time bytes (F8..FF) are skipped, even inside a
  // message; bytes outside SysEx (short messages) are dropped; any status byte
  // other than F7 ends an unterminated message, and F0 starts a new one. With
  // `traced`, every message these bytes complete (F0 to F7, by the same rules)
  // is appended to it.
  void Receive(std::span<const std::uint8_t> bytes, std::deque<Message>* traced = nullptr);

  // True when bytes wait for a header.
  bool HasWaiting() const { return !waiting_.empty(); }

  // Moves waiting bytes into `buffer`, after the Recorded() bytes the current
  // header already holds. True when the header is to go back now: it is full,
  // a message ended (F7), or a new message begins (F0) and the header is not
  // empty, so that every message starts at the front of a header.
  bool Fill(std::span<std::uint8_t> buffer);

  // Bytes already in the current header.
  std::size_t Recorded() const { return recorded_; }
  // The current header went back (or a new one is first in line): the next
  // Fill starts at its front.
  void StartHeader() { recorded_ = 0; }

  // Drops the bytes that wait and forgets an unterminated message (a reset).
  void DropWaiting();
  // Forgets the message being joined for the trace (the observer changed).
  void DropTrace() { traced_.clear(); }

 private:
  void Trace(std::uint8_t b, std::deque<Message>& traced);

  std::deque<std::uint8_t> waiting_;  // SysEx bytes received, no header ready for them yet
  bool in_sysex_ = false;
  std::size_t recorded_ = 0;
  Message traced_;  // the message being joined, while a trace is wanted
};

}  // namespace pyrlen::midi
