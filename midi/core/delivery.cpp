// The one delivery thread: it records waiting bytes into the ports' headers,
// shows whole messages to the observer, and calls the input callbacks with
// the headers handed back, one at a time, for every port.
#include "midi/core/call_text.h"
#include "midi/core/service_core.h"
#include "platform/thread_name.h"

namespace pyrlen::midi::detail {

bool ServiceCore::OnDeliveryThread() const {
  std::lock_guard lock(mutex_);
  return thread_.joinable() && std::this_thread::get_id() == thread_id_;
}

void ServiceCore::SetRecordingGate(bool (*gate)()) {
  std::lock_guard lock(mutex_);
  recording_gate_ = gate;
  WakeDelivery();
}

void ServiceCore::HandBack(InPort& port, MIDIHDR* header, DWORD recorded) {
  if (port.callback == nullptr) return;
  deliveries_.push_back(Delivery{port.key, port.callback, port.instance, header, recorded});
  WakeDelivery();
}

void ServiceCore::WakeDelivery() {
  if (std::this_thread::get_id() != thread_id_) work_.Post();
}

// Moves waiting bytes into the front header of each started port; a header
// goes back when full, at the F7 that ends a message, or just before the F0
// of a new message so that every message starts at the front of a header.
bool ServiceCore::RecordWaiting() {
  bool handed_back = false;
  if (!RecordingAllowed()) return false;
  for (auto& [key, port_ptr] : in_ports_) {
    InPort& port = *port_ptr;
    if (!port.started || port.queue.empty() || !port.recorder.HasWaiting()) continue;
    MIDIHDR* header = port.queue.front();
    const std::span buffer(reinterpret_cast<std::uint8_t*>(header->lpData), header->dwBufferLength);
    if (port.recorder.Fill(buffer)) {
      port.queue.pop_front();
      queued_.erase(header);
      HandBack(port, header, static_cast<DWORD>(port.recorder.Recorded()));
      port.recorder.StartHeader();
      handed_back = true;
    }
  }
  return handed_back;
}

void ServiceCore::PullInputs() {
  for (auto& [key, port] : in_ports_) TakePulled(*port);
}

bool ServiceCore::RecordablePending() const {
  for (const auto& [key, port] : in_ports_)
    if (port->started && !port->queue.empty() && port->recorder.HasWaiting()) return true;
  return false;
}

void ServiceCore::EnsureDeliveryThread() {
  std::lock_guard lock(mutex_);
  if (thread_.joinable()) return;
  thread_ = std::thread([this] {
    platform::NameThisThread("midi-delivery");
    DeliveryLoop();
  });
  thread_id_ = thread_.get_id();
}

// No lock is held while a callback or the observer runs, so that the
// callback may queue its header again and a port may be stopped, closed and
// reopened meanwhile.
void ServiceCore::DeliveryLoop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    // Traced messages first: each is shown before the header that ends it
    // is handed back, so the trace has it before the reply handler acts on it.
    if (!received_.empty()) {
      SysExRecorder::Message message = std::move(received_.front());
      received_.pop_front();
      MessageObserver observer = observer_;
      delivering_ = true;  // WaitForDeliveryIdle also waits for the observer
      lock.unlock();
      if (observer) CallObserver(observer, false, message);
      lock.lock();
      delivering_ = false;
      continue;
    }
    if (deliveries_.empty()) {
      // A pulled input (JACK's) woke this thread itself: its bytes are taken
      // here, not handed over by a thread of the backend's.
      PullInputs();
      if (!received_.empty()) continue;  // the trace first
      RecordWaiting();
    }
    if (deliveries_.empty()) {
      idle_.notify_all();
      // Bytes held back by the gate: nothing signals its opening, so look again soon.
      const bool gated = !RecordingAllowed() && RecordablePending();
      // No wake-up is lost while the lock is let go: whatever is queued from
      // now on comes with a post (WakeDelivery, or a pulled input's wake),
      // which the semaphore counts, so the wait below returns at once.
      lock.unlock();
      if (gated)
        work_.Wait(std::chrono::milliseconds(2));
      else
        work_.Wait();
      lock.lock();
      continue;
    }
    const Delivery delivery = deliveries_.front();
    deliveries_.pop_front();
    std::shared_ptr<Backend> backend;
    if (const auto it = in_ports_.find(delivery.port); it != in_ports_.end()) backend = it->second->backend;
    delivering_ = true;
    lock.unlock();

    Note(backend, "MIM_LONGDATA", WithArg("MIM_LONGDATA", delivery.recorded));
    // The port may have been closed (and another opened and started) while
    // the lock was let go: a delivery for a closed handle is dropped, as the
    // ones still queued were by the close. Checked last, right before the call.
    lock.lock();
    const auto port = in_ports_.find(delivery.port);
    const bool open = port != in_ports_.end();
    if (open) {
      delivery.header->dwBytesRecorded = delivery.recorded;
      callback_port_ = delivery.port;
      callback_resets_ = port->second->resets;
    }
    lock.unlock();
    if (open)
      delivery.callback(reinterpret_cast<HMIDIIN>(delivery.port), MIM_LONGDATA, delivery.instance,
                        reinterpret_cast<DWORD_PTR>(delivery.header), 0);

    lock.lock();
    callback_port_ = 0;
    delivering_ = false;
  }
}

}  // namespace pyrlen::midi::detail
