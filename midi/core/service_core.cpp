// The parts of the service core that every operation shares: the one
// instance, the call log (rule 1 of service_core.h), the failures kept for
// people, the message trace, port lookup, and dropping every port.
#include "midi/core/service_core.h"

#include <utility>

#include "midi/core/call_text.h"
#include "midi/service_registry.h"

namespace pyrlen::midi::detail {

namespace {

std::string ResultText(MMRESULT result) {
  switch (result) {
    case MMSYSERR_ERROR: return "unspecified error (MMSYSERR_ERROR)";
    case MMSYSERR_BADDEVICEID: return "no such port (MMSYSERR_BADDEVICEID)";
    case MMSYSERR_ALLOCATED: return "the port is already open (MMSYSERR_ALLOCATED)";
    case MMSYSERR_INVALHANDLE: return "the port is not open (MMSYSERR_INVALHANDLE)";
    case MMSYSERR_NODRIVER: return "no MIDI service (MMSYSERR_NODRIVER)";
    case MMSYSERR_INVALFLAG: return "invalid flag (MMSYSERR_INVALFLAG)";
    case MMSYSERR_INVALPARAM: return "invalid parameter (MMSYSERR_INVALPARAM)";
    case MIDIERR_UNPREPARED: return "header not prepared (MIDIERR_UNPREPARED)";
    case MIDIERR_NOTREADY: return "the port is busy (MIDIERR_NOTREADY)";
    case MIDIERR_NODEVICE: return "the port is gone (MIDIERR_NODEVICE)";
    default: return "error " + std::to_string(result);
  }
}

// Set while this thread runs the message observer: an observer that changes
// the observer does not wait for itself.
thread_local bool t_inObserver = false;

}  // namespace

ServiceCore& ServiceCore::Instance() {
  static ServiceCore* core = new ServiceCore;
  return *core;
}

ServiceCore::ServiceCore() = default;

std::shared_ptr<Backend> ServiceCore::CurrentBackend(bool look_again) {
  return ServiceBackend(look_again ? Lookup::Again : Lookup::FirstUse);
}

ServiceCore::InPort* ServiceCore::Find(HMIDIIN h) {
  const auto it = in_ports_.find(KeyOf(h));
  return it == in_ports_.end() ? nullptr : it->second.get();
}

ServiceCore::OutPort* ServiceCore::Find(HMIDIOUT h) {
  const auto it = out_ports_.find(KeyOf(h));
  return it == out_ports_.end() ? nullptr : it->second.get();
}

template <class Handle>
std::shared_ptr<Backend> ServiceCore::BackendOf(Handle h) {
  {
    std::lock_guard lock(mutex_);
    if (const auto* port = Find(h)) return port->backend;
  }
  return ServiceBackend(Lookup::InPlace);
}

// ---- the call log ----

std::optional<MMRESULT> ServiceCore::Note(const std::shared_ptr<Backend>& backend, std::string_view operation,
                                          std::string_view text) {
  if (!backend) return std::nullopt;
  return backend->Intercept(ServiceCall{operation, text.empty() ? operation : text, OnDeliveryThread()});
}

template <class Handle>
std::optional<MMRESULT> ServiceCore::NoteOn(Handle h, std::string_view operation, std::string_view text) {
  return Note(BackendOf(h), operation, text);
}
template std::optional<MMRESULT> ServiceCore::NoteOn(HMIDIIN, std::string_view, std::string_view);
template std::optional<MMRESULT> ServiceCore::NoteOn(HMIDIOUT, std::string_view, std::string_view);

// ---- failures ----

MMRESULT ServiceCore::Outcome(std::string_view operation, MMRESULT result, const std::shared_ptr<Backend>& backend) {
  if (result == MMSYSERR_NOERROR) return result;
  std::string why = backend ? backend->LastError() : std::string();
  if (why.empty()) why = ResultText(result);
  std::lock_guard lock(mutex_);
  ++last_failure_.count;
  last_failure_.text = std::string(operation) + ": " + why;
  return result;
}

template <class Handle>
MMRESULT ServiceCore::OutcomeOn(std::string_view operation, MMRESULT result, Handle h) {
  if (result == MMSYSERR_NOERROR) return result;
  return Outcome(operation, result, BackendOf(h));
}
template MMRESULT ServiceCore::OutcomeOn(std::string_view, MMRESULT, HMIDIIN);
template MMRESULT ServiceCore::OutcomeOn(std::string_view, MMRESULT, HMIDIOUT);

ServiceCore::Failure ServiceCore::LastFailure() const {
  std::lock_guard lock(mutex_);
  return last_failure_;
}

// ---- the message trace ----

void ServiceCore::CallObserver(const MessageObserver& observer, bool outgoing, std::span<const std::uint8_t> message) {
  {
    std::lock_guard lock(mutex_);
    ++observer_calls_;
  }
  t_inObserver = true;
  observer(outgoing, message);
  t_inObserver = false;
  std::lock_guard lock(mutex_);
  --observer_calls_;
  observer_idle_.notify_all();
}

void ServiceCore::SetMessageObserver(MessageObserver observer) {
  MessageObserver previous;  // let go after the lock: what it holds may take locks of its own
  std::unique_lock lock(mutex_);
  previous = std::exchange(observer_, std::move(observer));
  for (auto& [key, port] : in_ports_) port->recorder.DropTrace();
  received_.clear();
  // A call of the previous observer may still run on another thread; once
  // this returns, the caller may let go of what that observer uses.
  const int own = t_inObserver ? 1 : 0;
  observer_idle_.wait(lock, [this, own] { return observer_calls_ <= own; });
}

// ---- a change of backend ----

void ServiceCore::DropAllPorts() {
  std::map<std::uintptr_t, std::unique_ptr<InPort>> inputs;
  std::map<std::uintptr_t, std::unique_ptr<OutPort>> outputs;
  {
    std::lock_guard lock(mutex_);
    inputs.swap(in_ports_);
    outputs.swap(out_ports_);
    queued_.clear();
    deliveries_.clear();
    snapshots_.Forget();
  }
}

}  // namespace pyrlen::midi::detail
