/*
 * Runs each controller behind a queue of timed replies. Feed joins raw bytes into whole messages,
 * passes each to the controller and queues its answers by due time; DeliverDue later hands over
 * those whose time has come. The caller supplies the clock through `now`, and nothing here waits
 * or locks, so calls must not overlap. The time of the last exchange, kept per controller, lets
 * UpdateOver recognise an updater that has gone silent.
 */
#include "sim/engine.h"

#include <algorithm>
#include <cstdio>

namespace pyrlen::sim {

Engine::Engine(std::vector<std::string> names, const Faults& faults, TraceSink trace) : trace_(std::move(trace)) {
  slots_.reserve(names.size());
  for (auto& name : names) slots_.emplace_back(std::move(name), faults);
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    // The callback captures the index, not a reference to the slot, and looks the slot's number up
    // on each line. It is set even without a trace sink, so that lines are discarded in Trace
    // instead of piling up in the controller.
    slots_[i].controller.SetTrace([this, i](std::string_view line) { Trace(i, line); });
  }
}

void Engine::Trace(std::size_t index, std::string_view line) const {
  if (!trace_) return;
  if (slots_.size() == 1) {
    trace_(line);
  } else {
    std::string prefixed = "[" + std::to_string(index + 1) + "] ";
    prefixed += line;
    trace_(prefixed);
  }
}

void Engine::Feed(std::size_t index, std::span<const std::uint8_t> bytes, TimePoint now) {
  Slot& slot = slots_[index];
  // The assembler's count is cumulative, so the difference across this call gives the messages
  // dropped by these bytes alone.
  const auto dropped_before = slot.assembler.Dropped();
  slot.assembler.Feed(bytes, [&](std::span<const std::uint8_t> message) {
    slot.last_activity = now;
    for (auto& reply : slot.controller.OnMessage(message)) {
      Queued q{now + reply.delay, std::move(reply.bytes)};
      // Stable by due time: replies due together leave in the order issued.
      const auto pos = std::upper_bound(slot.queue.begin(), slot.queue.end(), q.due,
                                        [](TimePoint t, const Queued& e) { return t < e.due; });
      // With replies due at 5, 10 and 10 ms queued, a new one due at 10 goes last and one due at 7
      // goes second. DeliverDue and NextDue rely on this order.
      slot.queue.insert(pos, std::move(q));
    }
  });
  if (const auto dropped = slot.assembler.Dropped() - dropped_before; dropped > 0) {
    Trace(index, "in  " + std::to_string(dropped) + " unfinished SysEx message(s) dropped");
  }
}

void Engine::NoteLost(std::size_t index, std::uint64_t count) {
  Trace(index, count > 0 ? "in  " + std::to_string(count) + " bytes lost: the input buffer was full"
                         : std::string("in  events lost: the input buffer overran"));
}

void Engine::DeliverDue(TimePoint now, const Send& send) {
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    Slot& slot = slots_[i];
    while (!slot.queue.empty() && slot.queue.front().due <= now) {
      // A refused reply stays at the front and holds back the later ones of this controller only;
      // the loop goes on to the others.
      if (!send(i, slot.queue.front().bytes)) break;
      Trace(i, "out " + wire::DescribeReply(slot.queue.front().bytes));
      slot.queue.pop_front();
      slot.last_activity = now;
      ++slot.messages_out;
    }
  }
}

std::optional<Engine::TimePoint> Engine::NextDue() const {
  std::optional<TimePoint> next;
  for (const auto& slot : slots_) {
    // Each queue is sorted, so its front is its earliest reply. The result can lie in the past
    // when a send was refused.
    if (!slot.queue.empty() && (!next || slot.queue.front().due < *next)) next = slot.queue.front().due;
  }
  return next;
}

bool Engine::ReadyToVanish(std::size_t index) const {
  return slots_[index].controller.Vanished() && slots_[index].queue.empty();
}

bool Engine::UpdateOver(TimePoint now) const {
  for (const auto& slot : slots_) {
    // Replies still queued, such as a delayed verdict, keep a finished image from ending the run
    // too early.
    if (!slot.queue.empty()) continue;
    if (slot.controller.ImageComplete() || slot.controller.Vanished()) return true;
    // A controller that has exchanged no message has no last activity and never times out. With
    // the last exchange at 10 s, this holds from 18 s on.
    if (slot.last_activity && now - *slot.last_activity >= kGiveUpSilence) return true;
  }
  return false;
}

std::vector<std::string> Engine::Summary(std::chrono::milliseconds duration) const {
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    const auto& s = slots_[i].controller.Stats();
    char buf[300];
    std::snprintf(buf, sizeof buf,
                  "summary: %llu image bytes taken, %u packets (%u taken), %u NAKs, %llu messages in, %llu out, "
                  "%.3f s; image %s",
                  static_cast<unsigned long long>(s.image_bytes), s.packets, s.packets_taken, s.naks,
                  static_cast<unsigned long long>(s.messages_in),
                  static_cast<unsigned long long>(slots_[i].messages_out), static_cast<double>(duration.count()) / 1000.0,
                  slots_[i].controller.ImageAccepted() ? "accepted" : "not accepted");
    std::string line = buf;
    if (slots_.size() > 1) line = "[" + std::to_string(i + 1) + "] " + line;
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace pyrlen::sim
