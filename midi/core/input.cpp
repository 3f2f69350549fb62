// The input operations on a port's header queue, and the bytes the backend
// hands in. Recording the bytes into headers and handing the headers back
// through the callback is the delivery thread's work (delivery.cpp).
#include "midi/core/service_core.h"

#include <array>

namespace pyrlen::midi::detail {

MMRESULT ServiceCore::InUnprepareHeader(HMIDIIN h, MIDIHDR* header, UINT size) {
  if (const auto injected = NoteOn(h, "midiInUnprepareHeader")) return *injected;
  std::lock_guard lock(mutex_);
  InPort* port = Find(h);
  if (port == nullptr) return MMSYSERR_INVALHANDLE;
  if (header == nullptr || size < sizeof(MIDIHDR)) return MMSYSERR_INVALPARAM;
  if (std::find(port->queue.begin(), port->queue.end(), header) != port->queue.end()) return MIDIERR_STILLPLAYING;
  port->prepared.erase(header);
  return MMSYSERR_NOERROR;
}

MMRESULT ServiceCore::InAddBuffer(HMIDIIN h, MIDIHDR* header, UINT size) {
  if (const auto injected = NoteOn(h, "midiInAddBuffer")) return *injected;
  std::lock_guard lock(mutex_);
  InPort* port = Find(h);
  if (port == nullptr) return MMSYSERR_INVALHANDLE;
  if (!HeaderArgsValid(header, size)) return MMSYSERR_INVALPARAM;
  if (port->prepared.count(header) == 0) return MIDIERR_UNPREPARED;
  // A header can wait in one queue once only: a callback that re-queues the
  // header after the port was closed, reopened and restarted changes nothing.
  if (queued_.count(header) != 0) return MIDIERR_STILLPLAYING;
  // Windows' midiInReset waits for a callback that is running and then hands
  // back every header queued by then ("midiInReset function",
  // learn.microsoft.com), the one that callback queues again included. Here
  // a reset never waits for the callback (it may hold its message), so a
  // header that the running callback queues after a reset of its port goes
  // straight back, as on Windows: the caller that reset finds it unqueued.
  if (KeyOf(h) == callback_port_ && port->resets != callback_resets_ &&
      std::this_thread::get_id() == thread_id_) {
    HandBack(*port, header, 0);
    return MMSYSERR_NOERROR;
  }
  if (port->queue.empty()) port->recorder.StartHeader();
  port->queue.push_back(header);
  queued_.insert(header);
  WakeDelivery();
  return MMSYSERR_NOERROR;
}

MMRESULT ServiceCore::InStartRaw(HMIDIIN h) {
  if (const auto injected = NoteOn(h, "midiInStart")) return *injected;
  std::shared_ptr<InputConnection> connection;
  {
    std::lock_guard lock(mutex_);
    InPort* port = Find(h);
    if (port == nullptr) return MMSYSERR_INVALHANDLE;
    connection = port->connection;
  }
  if (!connection->Alive()) return MIDIERR_NODEVICE;
  std::lock_guard lock(mutex_);
  InPort* port = Find(h);
  if (port == nullptr) return MMSYSERR_INVALHANDLE;
  TakePulled(*port);  // what came before the start is not recorded
  port->started = true;
  WakeDelivery();
  return MMSYSERR_NOERROR;
}

// Starting keeps its failure for people (LastFailure).
MMRESULT ServiceCore::InStart(HMIDIIN h) { return OutcomeOn("midiInStart", InStartRaw(h), h); }

MMRESULT ServiceCore::InStop(HMIDIIN h) {
  if (const auto injected = NoteOn(h, "midiInStop")) return *injected;
  std::lock_guard lock(mutex_);
  InPort* port = Find(h);
  if (port == nullptr) return MMSYSERR_INVALHANDLE;
  if (TakePulled(*port)) WakeDelivery();  // what came before the stop came while started
  port->started = false;
  // A header that holds part of a message goes back now; empty ones stay queued.
  if (!port->queue.empty() && port->recorder.Recorded() > 0) {
    MIDIHDR* header = port->queue.front();
    port->queue.pop_front();
    queued_.erase(header);
    HandBack(*port, header, static_cast<DWORD>(port->recorder.Recorded()));
    port->recorder.StartHeader();
  }
  return MMSYSERR_NOERROR;
}

MMRESULT ServiceCore::InReset(HMIDIIN h) {
  if (const auto injected = NoteOn(h, "midiInReset")) return *injected;
  std::lock_guard lock(mutex_);
  InPort* port = Find(h);
  if (port == nullptr) return MMSYSERR_INVALHANDLE;
  if (TakePulled(*port)) WakeDelivery();  // dropped below with every waiting byte (the trace keeps them)
  port->started = false;
  ++port->resets;
  port->recorder.DropWaiting();
  bool front = true;
  for (MIDIHDR* header : port->queue) {
    queued_.erase(header);
    HandBack(*port, header, front ? static_cast<DWORD>(port->recorder.Recorded()) : 0);
    front = false;
  }
  port->queue.clear();
  port->recorder.StartHeader();
  return MMSYSERR_NOERROR;
}

MMRESULT ServiceCore::InClose(HMIDIIN h) {
  if (const auto injected = NoteOn(h, "midiInClose")) return *injected;
  std::unique_ptr<InPort> closed;
  {
    std::lock_guard lock(mutex_);
    const auto it = in_ports_.find(KeyOf(h));
    if (it == in_ports_.end()) return MMSYSERR_INVALHANDLE;
    if (!it->second->queue.empty()) return MIDIERR_STILLPLAYING;
    closed = std::move(it->second);
    in_ports_.erase(it);
    // Headers handed back but not yet delivered belong to the closed handle;
    // delivering them later could meet a header already queued elsewhere.
    std::erase_if(deliveries_, [&](const Delivery& d) { return d.port == closed->key; });
  }
  closed.reset();  // the backend is left outside the lock: it may wait for its own threads
  return MMSYSERR_NOERROR;
}

// Runs on the backend's thread (RtMidi's, the scripted reply thread): only
// queues the bytes; recording into headers is the delivery thread's work.
// JACK's input does not come here: its process thread may not take mutex_,
// so the delivery thread pulls its bytes (TakePulled).
void ServiceCore::OnBytes(std::uintptr_t key, std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  const auto it = in_ports_.find(key);
  if (it == in_ports_.end() || !it->second->started) return;
  if (Receive(*it->second, bytes)) WakeDelivery();
}

bool ServiceCore::Receive(InPort& port, std::span<const std::uint8_t> bytes) {
  const std::size_t traced = received_.size();
  port.recorder.Receive(bytes, observer_ ? &received_ : nullptr);
  return received_.size() != traced || (port.recorder.HasWaiting() && !port.queue.empty());
}

// The bytes a pulled input holds count under the state the port is in now:
// recorded while it is started, dropped otherwise, as OnBytes does with
// bytes handed over. Starting, stopping and resetting take them first, so
// that bytes that came before the change are judged by the state they came
// in, also while the delivery thread is held in a callback and has not taken
// them yet.
bool ServiceCore::TakePulled(InPort& port) {
  std::array<std::uint8_t, 1024> chunk;
  bool work = false;
  for (;;) {
    const std::size_t n = port.connection->Pull(chunk);
    if (n == 0) break;
    if (port.started) work = Receive(port, std::span<const std::uint8_t>(chunk.data(), n)) || work;
    // A short read emptied the input; what comes after it comes with a wake.
    if (n < chunk.size()) break;
  }
  return work;
}

}  // namespace pyrlen::midi::detail
