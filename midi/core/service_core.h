// The inner working of the MIDI service, written once for every backend:
// handles, port snapshots, input headers and their queue, the bytes that wait
// for a header, and the one delivery thread that calls the input callbacks.
//
// Its definitions are split by job:
//   service_core.cpp  the one instance, the call log, failures, the message trace, dropping every port
//   enumeration.cpp   midiIn/OutGetNumDevs, midiIn/OutGetDevCapsA
//   opening.cpp       opening a port and preparing a header, either direction
//   input.cpp         the input operations and the bytes the backend hands in
//   delivery.cpp      the delivery thread: recording into headers, callbacks
//   output.cpp        the output operations
//   ../testing/core_hooks.cpp  what only tests use (no program links it)
//
// Two rules every operation keeps:
//   1. The call is reported to the backend (Note) before any argument is
//      checked. The scripted backend's log then holds every call the caller
//      made, also those with bad arguments, and a result it injects stands in
//      for the whole operation.
//   2. Nothing that may wait or call out runs while mutex_ is held: no Note
//      (the backend's Intercept; Note itself takes mutex_), no Sleep (it is
//      noted), no backend call (open, send, Alive, Poll: a backend may wait for
//      its own thread, which hands bytes to OnBytes under mutex_), no input
//      callback and no message observer (either may call the operations
//      again). Two calls are made under it: the recording gate, which only
//      reads a flag, and a pulled input's Pull (backend.h), which only copies
//      bytes out of lock-free storage. Pull runs under mutex_ so that an input
//      is never pulled twice at once and is not closed while it is pulled.
#pragma once

#include <algorithm>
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
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "midi/backend.h"
#include "midi/core/port_snapshots.h"
#include "midi/core/wakeup.h"
#include "midi/midi_service.h"
#include "midi/sysex_recorder.h"

namespace pyrlen::midi::detail {

class ServiceCore {
 public:
  // The one service of the process. It is never destroyed: its delivery thread
  // may be inside a callback when the program ends, and nothing waits for it.
  static ServiceCore& Instance();

  ServiceCore(const ServiceCore&) = delete;
  ServiceCore& operator=(const ServiceCore&) = delete;

  // The operations that are the same in both directions.
  UINT GetNumDevs(Direction direction);
  MMRESULT GetDevCaps(UINT_PTR id, MIDIINCAPSA* caps, UINT size);
  MMRESULT GetDevCaps(UINT_PTR id, MIDIOUTCAPSA* caps, UINT size);
  MMRESULT Open(HMIDIIN* handle, UINT id, DWORD_PTR callback, DWORD_PTR instance, DWORD flags);
  MMRESULT Open(HMIDIOUT* handle, UINT id, DWORD_PTR callback, DWORD_PTR instance, DWORD flags);
  MMRESULT PrepareHeader(HMIDIIN h, MIDIHDR* header, UINT size);
  MMRESULT PrepareHeader(HMIDIOUT h, MIDIHDR* header, UINT size);

  MMRESULT InUnprepareHeader(HMIDIIN h, MIDIHDR* header, UINT size);
  MMRESULT InAddBuffer(HMIDIIN h, MIDIHDR* header, UINT size);
  MMRESULT InStart(HMIDIIN h);
  MMRESULT InStop(HMIDIIN h);
  MMRESULT InReset(HMIDIIN h);
  MMRESULT InClose(HMIDIIN h);

  MMRESULT OutUnprepareHeader(HMIDIOUT h, MIDIHDR* header, UINT size);
  MMRESULT OutLongMsg(HMIDIOUT h, MIDIHDR* header, UINT size);
  MMRESULT OutReset(HMIDIOUT h);
  MMRESULT OutClose(HMIDIOUT h);

  // Closes every port without asking the backend's permission and forgets
  // the port snapshots and undelivered headers. Used when the backend changes.
  void DropAllPorts();
  bool OnDeliveryThread() const;

  // For tests only, defined in midi/testing/core_hooks.cpp, which no program
  // links. True once no callback runs and nothing waits to be delivered:
  bool WaitForDeliveryIdle(std::chrono::milliseconds timeout);
  // Reports a wait of the port layer or the protocol ("Sleep", "AwaitChange")
  // to the backend, for the scripted backend's log (the tests' ScopedBackend
  // installs it as the sleep observer):
  void NoteWait(std::string_view what, DWORD ms);
  // The input port listed as `id` at the last enumeration.
  std::optional<PortInfo> InputPort(UINT id) {
    return snapshots_.Entry(Direction::In, id, [this] { return CurrentBackend(false); });
  }
  // From the next enumeration on, lists only the ports named exactly `name`
  // (none: every port); returns the filter before. See midi/service.h's PortNameFilter.
  std::optional<std::string> ExchangeNameFilter(std::optional<std::string> name) {
    return snapshots_.ExchangeNameFilter(std::move(name));
  }

  // Installed by the owner of the input callbacks: headers are filled and
  // handed back only while gate() is true; meanwhile received bytes wait
  // (they are not dropped) and the delivery thread looks again every few
  // milliseconds. The port layer's callback ignores, without queuing its
  // header again, what comes while its stopping flag is set, and it clears
  // that flag only after midiInStart: a header handed back in between would
  // stop input for good. Stop and reset hand headers back regardless.
  void SetRecordingGate(bool (*gate)());

  // The last operation that failed and why, for people:
  // "midiOutLongMsg: the JACK server has gone". count grows with every
  // failure, so a caller can tell a new one from one it has seen.
  struct Failure {
    std::uint64_t count = 0;
    std::string text;
  };
  Failure LastFailure() const;

  // Called with every whole SysEx message sent (outgoing true, on the
  // sender's thread) and received (on the delivery thread, before the header
  // that ends it is handed back), for a trace. Empty: no trace, no cost.
  // Returns once no call of the previous observer runs any more (other than
  // the caller's own, when an observer changes it), so that what the previous
  // observer refers to may go right after.
  using MessageObserver = std::function<void(bool outgoing, std::span<const std::uint8_t> message)>;
  void SetMessageObserver(MessageObserver observer);

 private:
  ServiceCore();
  ~ServiceCore() = default;

  // The headers prepared on one port: a handful at most, kept in storage that
  // is reserved once, so preparing a header for every packet sent allocates
  // nothing.
  class HeaderSet {
   public:
    HeaderSet() { headers_.reserve(8); }
    void insert(MIDIHDR* h) {
      if (count(h) == 0) headers_.push_back(h);
    }
    void erase(MIDIHDR* h) { std::erase(headers_, h); }
    std::size_t count(MIDIHDR* h) const { return std::find(headers_.begin(), headers_.end(), h) != headers_.end(); }

   private:
    std::vector<MIDIHDR*> headers_;
  };

  // What both directions keep of an open port.
  struct Port {
    std::uintptr_t key = 0;
    std::shared_ptr<Backend> backend;
    std::string port_key;
    HeaderSet prepared;
  };
  struct InPort : Port {
    std::shared_ptr<InputConnection> connection;
    MIDIINPROC callback = nullptr;
    DWORD_PTR instance = 0;
    std::deque<MIDIHDR*> queue;  // front is being recorded into
    SysExRecorder recorder;
    bool started = false;
    std::uint64_t resets = 0;  // midiInReset calls so far
  };
  struct OutPort : Port {
    std::shared_ptr<OutputConnection> connection;
    MIDIHDR* sending = nullptr;
  };
  // A header handed back to its owner through the callback.
  struct Delivery {
    std::uintptr_t port = 0;
    MIDIINPROC callback = nullptr;
    DWORD_PTR instance = 0;
    MIDIHDR* header = nullptr;
    DWORD recorded = 0;
  };
  // What differs between the directions, for the operations written once
  // for both (opening.cpp, enumeration.cpp, the call log and failures).
  template <class Handle>
  struct Side;

  static std::uintptr_t KeyOf(HMIDIIN h) { return reinterpret_cast<std::uintptr_t>(h); }
  static std::uintptr_t KeyOf(HMIDIOUT h) { return reinterpret_cast<std::uintptr_t>(h); }
  static bool HeaderArgsValid(const MIDIHDR* header, UINT size) {
    return header != nullptr && size >= sizeof(MIDIHDR) && header->lpData != nullptr && header->dwBufferLength != 0;
  }

  // ---- service_core.cpp ----
  std::shared_ptr<Backend> CurrentBackend(bool look_again);
  // Rule 1: reports the call to the backend; a result it returns is the answer.
  std::optional<MMRESULT> Note(const std::shared_ptr<Backend>& backend, std::string_view operation,
                               std::string_view text);
  template <class Handle>
  std::optional<MMRESULT> NoteOn(Handle h, std::string_view operation, std::string_view text = {});
  // Keeps result as the last failure of operation (unless it is success) and returns it.
  MMRESULT Outcome(std::string_view operation, MMRESULT result, const std::shared_ptr<Backend>& backend);
  template <class Handle>
  MMRESULT OutcomeOn(std::string_view operation, MMRESULT result, Handle h);
  // The backend of an open port, or the one in place; null for neither.
  template <class Handle>
  std::shared_ptr<Backend> BackendOf(Handle h);
  InPort* Find(HMIDIIN h);
  OutPort* Find(HMIDIOUT h);
  void CallObserver(const MessageObserver& observer, bool outgoing, std::span<const std::uint8_t> message);

  // ---- enumeration.cpp ----
  // The name of port `id` for midiIn/OutGetDevCapsA, or why there is none.
  MMRESULT PortName(Direction direction, UINT_PTR id, bool caps_valid, std::string& name);

  // ---- opening.cpp ----
  template <class Handle>
  MMRESULT OpenPort(Handle* handle, UINT id, DWORD_PTR callback, DWORD_PTR instance, DWORD flags);
  template <class Handle>
  MMRESULT PrepareHeaderRaw(Handle h, MIDIHDR* header, UINT size);

  // ---- input.cpp ----
  MMRESULT InStartRaw(HMIDIIN h);
  // Runs on the backend's thread: queues the bytes for the delivery thread.
  void OnBytes(std::uintptr_t port, std::span<const std::uint8_t> bytes);
  // Under mutex_: takes bytes that arrived while the port is started; true
  // when the delivery thread has work from them.
  bool Receive(InPort& port, std::span<const std::uint8_t> bytes);
  // Under mutex_: takes what a pulled input holds (InputConnection::Pull);
  // true when the delivery thread has work from it.
  bool TakePulled(InPort& port);

  // ---- delivery.cpp ----
  // Queues a header for its callback; under mutex_.
  void HandBack(InPort& port, MIDIHDR* header, DWORD recorded);
  // Tells the delivery thread that there is work; under mutex_. Called on the
  // delivery thread itself it does nothing: that thread looks for work again
  // before it next sleeps.
  void WakeDelivery();
  bool RecordWaiting();
  // Takes what every pulled input holds; on the delivery thread.
  void PullInputs();
  bool RecordablePending() const;
  void DeliveryLoop();
  void EnsureDeliveryThread();
  bool RecordingAllowed() const { return recording_gate_ == nullptr || recording_gate_(); }

  // ---- output.cpp ----
  MMRESULT OutLongMsgRaw(HMIDIOUT h, MIDIHDR* header, UINT size);
  MMRESULT OutUnprepareHeaderRaw(HMIDIOUT h, MIDIHDR* header, UINT size);

  mutable std::mutex mutex_;
  // The delivery thread sleeps on it, not on a condition variable: JACK's
  // real-time process thread wakes it too, and may not take mutex_.
  Wakeup work_;
  std::condition_variable idle_;
  PortSnapshots snapshots_;  // has its own lock, taken after mutex_ if at all
  std::map<std::uintptr_t, std::unique_ptr<InPort>> in_ports_;
  std::map<std::uintptr_t, std::unique_ptr<OutPort>> out_ports_;
  std::set<MIDIHDR*> queued_;  // input headers queued with any port
  std::deque<Delivery> deliveries_;
  std::uintptr_t next_key_ = 0x100;
  bool delivering_ = false;
  // The port whose callback runs now, and its resets when the call began.
  std::uintptr_t callback_port_ = 0;
  std::uint64_t callback_resets_ = 0;
  bool (*recording_gate_)() = nullptr;
  Failure last_failure_;
  MessageObserver observer_;
  int observer_calls_ = 0;  // observer calls running now, on any thread
  std::condition_variable observer_idle_;
  std::deque<SysExRecorder::Message> received_;  // whole messages for the observer
  std::thread thread_;
  std::thread::id thread_id_;
};

}  // namespace pyrlen::midi::detail
