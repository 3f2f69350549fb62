// An in-process MIDI service for tests: ports by name, a log of every call,
// results to inject, and replies delivered in pieces on a thread of its own
// (or, on a stepped clock, by the thread that steps it), so that the port
// layer runs its real code path with the device replaced.
//
// Log entries are the operation names ("midiInClose", "midiInReset", ...),
// with the argument in brackets where one tells calls apart: the port id for
// "midiInGetDevCapsA(i)", "midiOutGetDevCapsA(i)", "midiInOpen(i)",
// "midiOutOpen(i)"; the byte count for "midiOutLongMsg(n)"; the milliseconds
// for "Sleep(ms)"; the recorded byte count for the callback "MIM_LONGDATA(n)".
// Calls made on the service's delivery thread (the input callback and what it
// calls) are kept apart from the others, so that the caller's sequence stays
// exact whatever the timing of the input.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

#include "midi/backend.h"
#include "midi/core/spsc_ring.h"

namespace pyrlen::midi {

struct ScriptedReply {
  std::vector<std::uint8_t> bytes;
  std::chrono::milliseconds delay{0};
};
// Called with every whole message sent to the output port of that name; returns the
// replies to deliver, each after its delay, into the input port of the same name.
using ScriptedPeer = std::function<std::vector<ScriptedReply>(std::span<const std::uint8_t> message)>;

class ScriptedBackend final : public Backend {
 public:
  ScriptedBackend();
  ~ScriptedBackend() override;
  ScriptedBackend(const ScriptedBackend&) = delete;
  ScriptedBackend& operator=(const ScriptedBackend&) = delete;

  // Ports are listed in the order they were added.
  void AddPort(const std::string& name);  // an input and an output port of that name
  void AddInputPort(const std::string& name);
  void AddOutputPort(const std::string& name);
  // The ports of that name are listed with this device behind them.
  void SetUnit(const std::string& name, UnitIdentity unit);
  // Removes the ports of that name in both directions. Open ports of that name
  // "vanish": their operations that need the device fail from now on, and
  // input still scheduled for them is dropped.
  void RemovePort(const std::string& name);

  void AttachPeer(const std::string& name, ScriptedPeer peer);
  // Delivers bytes into the input port of that name after `delay`; deliveries
  // into one port keep their order. Bytes for a port that is not open are lost,
  // as they would be on a cable.
  void DeliverInput(const std::string& name, std::vector<std::uint8_t> bytes,
                    std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  // Deliveries are split into pieces of this many bytes (0: whole). Default 3.
  void SetPieceSize(std::size_t bytes);
  // Input ports opened from now on keep what arrives in a lock-free ring and
  // wake the service, which pulls the bytes (InputConnection::Pull), as the
  // JACK input does, instead of handing them to the service's byte sink.
  void SetPulledInput(bool pulled);
  // Bytes lost so far because a pulled input's ring was full.
  std::size_t PulledBytesLost() const { return pulled_lost_.load(); }
  // The next `count` messages sent to the output port of that name stall, as
  // a hung Windows driver or a device unplugged mid-send leaves them: taken,
  // never sent, and still playing for ever (midiOutUnprepareHeader answers
  // MIDIERR_STILLPLAYING) until the port is reset, which hands the header
  // back ("midiOutReset function", "midiOutUnprepareHeader function",
  // learn.microsoft.com).
  void StallSends(const std::string& name, int count);
  // The next `count` messages sent to the output port of that name take
  // `duration` on their way, as a driver whose midiOutLongMsg returns before
  // the bytes are out ("midiOutLongMsg function", learn.microsoft.com):
  // midiOutUnprepareHeader answers MIDIERR_STILLPLAYING until then, and the
  // message goes out whole once it has passed (a reset before cancels it).
  void SlowSends(const std::string& name, int count, std::chrono::milliseconds duration);
  // The next `times` calls of `operation` answer `result` and do nothing else.
  void InjectResult(const std::string& operation, MMRESULT result, int times = 1);

  std::vector<std::string> Log() const;          // calls made outside the delivery thread
  std::vector<std::string> CallbackLog() const;  // calls made on the delivery thread
  std::vector<std::string> FullLog() const;      // both, in order; delivery-thread ones prefixed "callback: "
  void ClearLog();
  // Whole messages sent to the output port of that name, in order.
  std::vector<std::vector<std::uint8_t>> Sent(const std::string& name) const;
  // Waits until every scheduled delivery has been handed to the service.
  bool WaitUntilDelivered(std::chrono::milliseconds timeout);

  // Delivers on a clock the test steps instead of the machine's: `now` tells
  // that clock's time, delays count on it, and nothing is delivered until
  // DeliverDue hands everything due by then to the ports, on the calling
  // thread. Called before anything is scheduled.
  void UseSteppedTime(std::function<std::chrono::milliseconds()> now);
  void DeliverDue();

  // Backend
  // Its ports live in this process alone: the process is part of the name, so
  // that tests running side by side never share a unit's lock.
  std::string Describe() const override {
    return "scripted MIDI service (tests, process " + std::to_string(::getpid()) + ")";
  }
  std::vector<PortInfo> ListInputs() override;
  std::vector<PortInfo> ListOutputs() override;
  std::unique_ptr<InputConnection> OpenInput(const PortInfo& port, InputSink sink, MMRESULT& result) override;
  std::unique_ptr<OutputConnection> OpenOutput(const PortInfo& port, MMRESULT& result) override;
  std::optional<MMRESULT> Intercept(const ServiceCall& call) override;

 private:
  using clock = std::chrono::steady_clock;
  // What a pulled input keeps for the service, shared with its connection so
  // that a delivery under way may finish after the port closed.
  struct PulledBytes {
    SpscRing ring{64 * 1024};
    std::function<void()> wake;
  };
  struct Connection {
    std::string name;
    ByteSink sink;  // empty for outputs and pulled inputs
    std::shared_ptr<PulledBytes> pulled;  // pulled inputs only
    std::shared_ptr<std::atomic<bool>> vanished;
  };
  struct Scheduled {
    clock::time_point due;
    std::uint64_t order = 0;
    std::string port;
    std::vector<std::uint8_t> bytes;
  };
  struct LogEntry {
    std::string text;
    bool callback = false;
  };
  class Input;
  class Output;

  std::optional<UnitIdentity> UnitOf(const std::string& name) const;  // with the lock held
  // The machine's time, or the stepped clock's; with the lock held.
  clock::time_point Now() const;
  void Schedule(const std::string& name, std::vector<std::uint8_t> bytes, clock::time_point due);
  std::deque<Scheduled>::iterator Earliest();
  // Hands one due item to its port's sinks in pieces; lets go of the lock meanwhile.
  void Deliver(std::unique_lock<std::mutex>& lock, std::deque<Scheduled>::iterator item);
  MMRESULT SendFrom(const std::string& name, std::span<const std::uint8_t> message, bool& stalled);
  // When the next message to that port is a slow one: when it is out.
  std::optional<clock::time_point> SlowSendDue(const std::string& name);
  clock::time_point CurrentTime() const;  // Now(), taking the lock
  void Forget(std::uint64_t connection);
  void Run();

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable delivered_;
  std::vector<std::string> inputs_;
  std::vector<std::string> outputs_;
  std::map<std::string, UnitIdentity> units_;
  std::map<std::string, ScriptedPeer> peers_;
  std::map<std::uint64_t, Connection> connections_;
  std::uint64_t next_connection_ = 1;
  std::deque<Scheduled> schedule_;
  std::map<std::string, clock::time_point> last_due_;
  std::uint64_t next_order_ = 0;
  bool delivering_ = false;
  std::size_t piece_size_ = 3;
  bool pulled_input_ = false;
  std::atomic<std::size_t> pulled_lost_{0};
  std::map<std::string, std::deque<MMRESULT>> injected_;
  std::map<std::string, int> stalls_;
  std::map<std::string, std::pair<int, std::chrono::milliseconds>> slow_sends_;
  std::vector<LogEntry> log_;
  std::map<std::string, std::vector<std::vector<std::uint8_t>>> sent_;
  std::function<std::chrono::milliseconds()> stepped_now_;  // empty: the machine's clock
  bool stop_ = false;
  std::thread thread_;  // last: started once everything above exists
};

}  // namespace pyrlen::midi
