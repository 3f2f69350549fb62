#include "midi/jack/jack_ports.h"

#include <jack/midiport.h>

#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "midi/jack/jack_backend.h"
#include "midi/core/spsc_ring.h"
#include "platform/ui_pump.h"

namespace pyrlen::midi::jack {

namespace {

// JACK makes a new connection part of its running graph only at a later
// cycle, later still on a loaded machine; a message sent before then goes
// nowhere. Opening waits until the graph shows the connection, and until the
// port's own process callback has run (an output learns there how large a
// message JACK takes).
constexpr auto CONNECTED_WAIT = std::chrono::seconds(5);
constexpr std::size_t FRAME_HEADER = sizeof(std::uint32_t);
// How long closing an output waits at most for its queue to go out.
constexpr auto CLOSE_DRAIN_LIMIT = std::chrono::seconds(3);

// Opens a client with one port, connects it to the device's port `key` and
// waits until the server's running graph has the connection.
std::unique_ptr<Client> OpenConnected(JackBackend& backend, const std::string& key, const char* direction,
                                      unsigned long flags, std::shared_ptr<ClientCore> core, MMRESULT& result) {
  if (!backend.ServerAnswers(result)) return nullptr;
  if (!backend.Monitor().PortExists(key)) {
    backend.SetLastError("MIDI port '" + key + "' is gone");
    result = MIDIERR_NODEVICE;
    return nullptr;
  }
  // A call that did not answer in time, with the server running no cycles
  // meanwhile, means a stalled server rather than a refusal.
  const auto fail = [&](std::string why) {
    if (backend.Monitor().ServerGone()) {
      backend.SetLastError("the JACK server has gone");
      result = MIDIERR_NODEVICE;
    } else if (!backend.Monitor().Answers(CYCLE_PATIENCE)) {
      backend.NoteStall(std::move(why));
      result = MMSYSERR_ERROR;
    } else {
      backend.SetLastError(std::move(why));
      result = MMSYSERR_ERROR;
    }
    return nullptr;
  };
  std::string why;
  std::unique_ptr<Client> client =
      Client::Open(backend.ClientPrefix() + direction, {{direction, flags}}, core, why);
  if (!client) return fail("cannot open MIDI port '" + key + "': " + why);
  const std::string ours = client->PortName(0);
  const bool ours_sends = (flags & JackPortIsOutput) != 0;
  if (!client->Connect(ours_sends ? ours : key, ours_sends ? key : ours, why))
    return fail("cannot open MIDI port '" + key + "': " + why);
  const auto end = Clock::now() + CONNECTED_WAIT;
  while (jack_port_connected(core->Port(0)) <= 0 || core->Cycles() == 0) {
    if (core->ServerGone() || core->SinceLastCycle() > CYCLE_PATIENCE || Clock::now() >= end)
      return fail("JACK did not connect to MIDI port '" + key + "'");
    PumpUi();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return client;
}

// False, with the reason, when the server or the device's port has gone.
bool PortAlive(JackBackend& backend, const ClientCore& core, const std::string& key) {
  if (core.ServerGone()) {
    backend.SetLastError("the JACK server has gone");
    return false;
  }
  if (!backend.Monitor().PortExists(key)) {
    backend.SetLastError("MIDI port '" + key + "' is gone");
    return false;
  }
  return true;
}

}  // namespace

// ---- output ----

class JackOutput::Core final : public ClientCore {
 public:
  Core() : ClientCore("out") {}
  // Messages framed by a 4-byte length; each goes out as one MIDI event.
  SpscRing queue{OUTPUT_QUEUE_BYTES};
  // The largest MIDI event an empty port buffer takes, from the first cycle
  // (opening waits for it).
  std::atomic<std::size_t> max_event{0};

  void Process(jack_nframes_t frames) override {
    void* buffer = jack_port_get_buffer(Port(0), frames);
    jack_midi_clear_buffer(buffer);
    if (max_event.load(std::memory_order_relaxed) == 0)
      max_event.store(jack_midi_max_event_size(buffer), std::memory_order_release);
    std::array<std::uint8_t, FRAME_HEADER> header{};
    while (queue.Peek(header) == FRAME_HEADER) {
      std::uint32_t length = 0;
      std::memcpy(&length, header.data(), FRAME_HEADER);
      if (queue.ReadSpace() < FRAME_HEADER + length) break;
      // A message that does not fit what is left of this cycle's buffer waits
      // for the next cycle; it is never cut.
      jack_midi_data_t* event = jack_midi_event_reserve(buffer, 0, length);
      if (event == nullptr) break;
      queue.Peek({event, length}, FRAME_HEADER);
      queue.Skip(FRAME_HEADER + length);
    }
  }
};

std::unique_ptr<JackOutput> JackOutput::Open(JackBackend& backend, const std::string& key, MMRESULT& result) {
  std::unique_ptr<JackOutput> output(new JackOutput(backend, key));
  output->core_ = std::make_shared<Core>();
  output->client_ = OpenConnected(backend, key, "out", JackPortIsOutput, output->core_, result);
  if (!output->client_) return nullptr;
  return output;
}

JackOutput::~JackOutput() {
  if (!client_) return;
  // What was accepted goes out before the port closes: the queue empties in
  // the next cycles, and the last events leave the port buffer a cycle after
  // they were written (the device may come before us in the graph's order).
  // A server that runs no cycle for CYCLE_PATIENCE ends the wait; a shorter
  // gap is a loaded machine, and leaving then would lose the messages.
  const auto end = Clock::now() + CLOSE_DRAIN_LIMIT;
  std::uint64_t drained_at = 0;
  while (sending_ && Clock::now() < end && !core_->ServerGone() && core_->SinceLastCycle() < CYCLE_PATIENCE) {
    const std::uint64_t cycles = core_->Cycles();
    if (core_->queue.ReadSpace() != 0) {
      drained_at = 0;
    } else if (drained_at == 0) {
      drained_at = cycles + 1;
    } else if (cycles > drained_at) {
      break;
    }
    PumpUi();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!client_->Close())
    backend_.NoteStall("the JACK server '" + backend_.Monitor().ServerName() +
                       "' did not answer while the output to '" + key_ + "' was closed");
}

MMRESULT JackOutput::Send(std::span<const std::uint8_t> message) {
  if (core_->ServerGone()) {
    backend_.SetLastError("the JACK server has gone");
    return MIDIERR_NODEVICE;
  }
  const auto stalled = [&] {
    const auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(core_->SinceLastCycle());
    backend_.NoteStall("the JACK server '" + backend_.Monitor().ServerName() + "' runs no process cycles (none for " +
                       std::to_string(quiet.count()) + " ms)");
    return MMSYSERR_ERROR;
  };
  if (sending_ && core_->Cycles() == sent_after_cycle_ && Clock::now() - sent_at_ > STALL_LIMIT) return stalled();
  // JACK takes a message only as one event in one cycle's buffer.
  const std::size_t buffer = core_->max_event.load(std::memory_order_acquire);
  const std::size_t queue_limit = OUTPUT_QUEUE_BYTES / 2 - FRAME_HEADER;
  const std::size_t limit = buffer != 0 ? std::min(buffer, queue_limit) : queue_limit;
  if (message.size() > limit) {
    backend_.SetLastError("a " + std::to_string(message.size()) + "-byte message does not fit into " +
                          (limit == buffer ? "JACK's MIDI buffer" : "the JACK output queue") + " (" +
                          std::to_string(limit) + " bytes at most)");
    return MMSYSERR_ERROR;
  }
  // Room frees up as cycles take earlier messages; without cycles it never does.
  while (core_->queue.WriteSpace() < FRAME_HEADER + message.size()) {
    if (core_->ServerGone()) {
      backend_.SetLastError("the JACK server has gone");
      return MIDIERR_NODEVICE;
    }
    if (core_->SinceLastCycle() > STALL_LIMIT) return stalled();
    PumpUi();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const std::uint64_t cycle = core_->Cycles();
  const auto length = static_cast<std::uint32_t>(message.size());
  std::array<std::uint8_t, FRAME_HEADER> header{};
  std::memcpy(header.data(), &length, FRAME_HEADER);
  core_->queue.Write(header, message);
  sending_ = true;
  sent_after_cycle_ = cycle;
  sent_at_ = Clock::now();
  return MMSYSERR_NOERROR;
}

MMRESULT JackOutput::Poll() { return core_->ServerGone() ? MIDIERR_NODEVICE : MMSYSERR_NOERROR; }

bool JackOutput::Alive() { return PortAlive(backend_, *core_, key_); }

// ---- input ----

class JackInput::Core final : public ClientCore {
 public:
  explicit Core(std::function<void()> wake) : ClientCore("in"), wake_delivery(std::move(wake)) {}
  SpscRing bytes{INPUT_QUEUE_BYTES};
  std::atomic<std::uint64_t> lost{0};
  // Wakes the service's delivery thread: a semaphore post, which takes no
  // lock and never blocks. What it posts belongs to the service, which lives
  // as long as the program, so a cycle that runs after the port was closed
  // (a close left behind) still posts into live memory.
  const std::function<void()> wake_delivery;

  void Process(jack_nframes_t frames) override {
    void* buffer = jack_port_get_buffer(Port(0), frames);
    const std::uint32_t count = jack_midi_get_event_count(buffer);
    for (std::uint32_t i = 0; i < count; ++i) {
      jack_midi_event_t event;
      if (jack_midi_event_get(&event, buffer, i) != 0) continue;
      if (!bytes.Write({event.buffer, event.size})) lost.fetch_add(event.size, std::memory_order_relaxed);
    }
    // The bytes are in the ring before the post, so the delivery thread,
    // which takes every post before it looks at the ring again, finds them.
    // At most one post a cycle, and none in a cycle without events.
    if (count > 0) wake_delivery();
  }
};

std::unique_ptr<JackInput> JackInput::Open(JackBackend& backend, const std::string& key, InputSink sink,
                                           MMRESULT& result) {
  // The process callback calls the wake from its first cycle on.
  if (!sink.wake) {
    backend.SetLastError("no wake-up for the input from MIDI port '" + key + "'");
    result = MMSYSERR_ERROR;
    return nullptr;
  }
  std::unique_ptr<JackInput> input(new JackInput(backend, key));
  input->core_ = std::make_shared<Core>(std::move(sink.wake));
  input->client_ = OpenConnected(backend, key, "in", JackPortIsInput, input->core_, result);
  if (!input->client_) return nullptr;
  return input;
}

// The client goes with the input: no cycle writes into the ring once it is
// closed, and the ring itself lives until libjack has let the client go (the
// close owns the core). The service no longer pulls by then: it lets go of
// the input only after taking the port out of its table, under its lock.
JackInput::~JackInput() {
  if (client_ && !client_->Close())
    backend_.NoteStall("the JACK server '" + backend_.Monitor().ServerName() +
                       "' did not answer while the input from '" + key_ + "' was closed");
}

// On the service's delivery thread (or the thread that starts, stops or
// resets the port), under the service's lock: the ring's one consumer.
std::size_t JackInput::Pull(std::span<std::uint8_t> out) {
  // The report of a full ring takes the backend's error lock, which is
  // never held while anything else is waited for.
  if (core_->lost.load(std::memory_order_relaxed) != 0) {
    const std::uint64_t lost = core_->lost.exchange(0, std::memory_order_relaxed);
    backend_.SetLastError(std::to_string(lost) + " bytes from MIDI port '" + key_ +
                          "' were lost: the input queue was full");
  }
  return core_->bytes.Read(out);
}

bool JackInput::Alive() { return PortAlive(backend_, *core_, key_); }

}  // namespace pyrlen::midi::jack
