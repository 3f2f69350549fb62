// One or more virtual controllers as a MIDI host runs them: raw MIDI bytes
// in per controller, whole replies out when their delay has passed. The host
// (JACK, ALSA) brings the ports and the clock; everything it has to decide
// about the protocol is here, single-threaded and testable with a made-up
// clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sim/controller.h"
#include "sim/faults.h"
#include "sim/sysex_assembler.h"

namespace pyrlen::sim {

class Engine {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;
  // Receives a whole reply for controller `index`; false when the port has no
  // room now, and the reply is offered again on the next call.
  using Send = std::function<bool(std::size_t index, std::span<const std::uint8_t> bytes)>;

  // An updater that gets no answer sends a packet six times, each after a
  // 200 ms window and up to 1 s more for a late answer, and gives up 100 ms
  // after the last (7.3 s in all): silence longer than that after the last
  // exchange means it has. Any shorter, and a controller whose packets were
  // lost in transit would quit while the updater is still sending them again.
  static constexpr std::chrono::milliseconds kGiveUpSilence{8000};

  // One controller per name, all with the same faults. trace receives one
  // line per message in and out, prefixed "[n] " when there are several.
  Engine(std::vector<std::string> names, const Faults& faults, TraceSink trace = {});
  // The controllers' trace callbacks point back here.
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  std::size_t Size() const { return slots_.size(); }
  const std::string& Name(std::size_t index) const { return slots_[index].name; }
  const Controller& At(std::size_t index) const { return slots_[index].controller; }

  // MIDI bytes that arrived for controller `index`, in any pieces.
  void Feed(std::size_t index, std::span<const std::uint8_t> bytes, TimePoint now);
  // The host lost `count` incoming bytes for controller `index` (0: an
  // unknown amount) because its buffer was full; reported so that a message
  // lost there does not go unexplained.
  void NoteLost(std::size_t index, std::uint64_t count);

  // Hands every reply due by now to send, in order.
  void DeliverDue(TimePoint now, const Send& send);
  // When the next queued reply falls due, if any.
  std::optional<TimePoint> NextDue() const;
  bool HasQueued(std::size_t index) const { return !slots_[index].queue.empty(); }

  // The controller has vanished and everything it answered before has left:
  // now its ports can go.
  bool ReadyToVanish(std::size_t index) const;

  // The first update is over for some controller: its verdict (or, without
  // one, its last acknowledgement) has left, it vanished, or the updater went
  // silent for kGiveUpSilence after talking to it.
  bool UpdateOver(TimePoint now) const;

  // One line per controller: bytes, packets, NAKs, messages, duration.
  std::vector<std::string> Summary(std::chrono::milliseconds duration) const;

 private:
  struct Queued {
    TimePoint due;
    std::vector<std::uint8_t> bytes;
  };
  struct Slot {
    Slot(std::string n, const Faults& f) : name(std::move(n)), controller(f) {}
    std::string name;
    Controller controller;
    SysExAssembler assembler;
    std::deque<Queued> queue;
    std::optional<TimePoint> last_activity;
    std::uint64_t messages_out = 0;
  };

  void Trace(std::size_t index, std::string_view line) const;

  std::vector<Slot> slots_;
  TraceSink trace_;
};

}  // namespace pyrlen::sim
