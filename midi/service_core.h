// The inner working of the MIDI service, written once for every backend:
// handles, port snapshots, input headers and their queue, the bytes that wait
// for a header, and the one delivery thread that calls the input callbacks.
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
#include "midi/midi_service.h"

namespace pyrlen::midi::detail {

class ServiceCore {
 public:
  // The one service of the process. It is never destroyed: its delivery thread
  // may be inside a callback when the program ends, and nothing waits for it.
  static ServiceCore& Instance();

  ServiceCore(const ServiceCore&) = delete;
  ServiceCore& operator=(const ServiceCore&) = delete;

  UINT InGetNumDevs();
  MMRESULT InGetDevCaps(UINT_PTR id, MIDIINCAPSA* caps, UINT size);
  MMRESULT InOpen(HMIDIIN* handle, UINT id, DWORD_PTR callback, DWORD_PTR instance, DWORD flags);
  MMRESULT InPrepareHeader(HMIDIIN h, MIDIHDR* header, UINT size);
  MMRESULT InUnprepareHeader(HMIDIIN h, MIDIHDR* header, UINT size);
  MMRESULT InAddBuffer(HMIDIIN h, MIDIHDR* header, UINT size);
  MMRESULT InStart(HMIDIIN h);
  MMRESULT InStop(HMIDIIN h);
  MMRESULT InReset(HMIDIIN h);
  MMRESULT InClose(HMIDIIN h);

  UINT OutGetNumDevs();
  MMRESULT OutGetDevCaps(UINT_PTR id, MIDIOUTCAPSA* caps, UINT size);
  MMRESULT OutOpen(HMIDIOUT* handle, UINT id, DWORD_PTR callback, DWORD_PTR instance, DWORD flags);
  MMRESULT OutPrepareHeader(HMIDIOUT h, MIDIHDR* header, UINT size);
  MMRESULT OutUnprepareHeader(HMIDIOUT h, MIDIHDR* header, UINT size);
  MMRESULT OutLongMsg(HMIDIOUT h, MIDIHDR* header, UINT size);
  MMRESULT OutReset(HMIDIOUT h);
  MMRESULT OutClose(HMIDIOUT h);

  // Closes every port without asking the backend's permission and forgets
  // the port snapshots and undelivered headers. Used when the backend changes.
  void DropAllPorts();
  // True once no callback runs and nothing waits to be delivered (for the
  // tests' service control, midi/testing/service_control.h).
  bool WaitForDeliveryIdle(std::chrono::milliseconds timeout);
  bool OnDeliveryThread() const;
  // Reports a Sleep of the port layer to the backend (for the scripted log).
  void NoteSleep(DWORD ms);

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

  struct InPort {
    std::uintptr_t key = 0;
    std::shared_ptr<Backend> backend;
    std::shared_ptr<InputConnection> connection;
    std::string port_key;
    MIDIINPROC callback = nullptr;
    DWORD_PTR instance = 0;
    HeaderSet prepared;
    std::deque<MIDIHDR*> queue;  // front is being recorded into
    DWORD recorded = 0;          // bytes already in the front header
    std::deque<std::uint8_t> waiting;  // SysEx bytes received, no header ready for them yet
    bool started = false;
    bool in_sysex = false;
    std::vector<std::uint8_t> traced;  // the message being received, while a trace is wanted
  };
  struct OutPort {
    std::uintptr_t key = 0;
    std::shared_ptr<Backend> backend;
    std::shared_ptr<OutputConnection> connection;
    std::string port_key;
    HeaderSet prepared;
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
  struct Snapshot {
    bool taken = false;
    std::vector<PortInfo> ports;
  };

  std::shared_ptr<Backend> CurrentBackend(bool look_again);
  std::optional<MMRESULT> Note(const std::shared_ptr<Backend>& backend, std::string_view operation,
                               std::string_view text);
  // Keeps result as the last failure of operation (unless it is success) and returns it.
  MMRESULT Outcome(std::string_view operation, MMRESULT result, const std::shared_ptr<Backend>& backend);
  MMRESULT OutcomeIn(std::string_view operation, MMRESULT result, HMIDIIN h);
  MMRESULT OutcomeOut(std::string_view operation, MMRESULT result, HMIDIOUT h);
  std::optional<MMRESULT> NoteIn(HMIDIIN h, std::string_view operation, std::string_view text = {});
  std::optional<MMRESULT> NoteOut(HMIDIOUT h, std::string_view operation, std::string_view text = {});
  std::vector<PortInfo> List(Backend& backend, bool inputs);
  MMRESULT InOpenRaw(HMIDIIN* handle, UINT id, DWORD_PTR callback, DWORD_PTR instance, DWORD flags);
  MMRESULT InPrepareHeaderRaw(HMIDIIN h, MIDIHDR* header, UINT size);
  MMRESULT InStartRaw(HMIDIIN h);
  MMRESULT OutOpenRaw(HMIDIOUT* handle, UINT id, DWORD_PTR callback, DWORD_PTR instance, DWORD flags);
  MMRESULT OutPrepareHeaderRaw(HMIDIOUT h, MIDIHDR* header, UINT size);
  MMRESULT OutLongMsgRaw(HMIDIOUT h, MIDIHDR* header, UINT size);
  MMRESULT OutUnprepareHeaderRaw(HMIDIOUT h, MIDIHDR* header, UINT size);
  std::optional<PortInfo> SnapshotEntry(bool inputs, UINT id);
  InPort* FindIn(HMIDIIN h);
  OutPort* FindOut(HMIDIOUT h);

  void OnBytes(std::uintptr_t port, std::span<const std::uint8_t> bytes);
  void Trace(InPort& port, std::span<const std::uint8_t> bytes);
  void HandBack(InPort& port, MIDIHDR* header, DWORD recorded);
  bool RecordWaiting();
  bool RecordablePending() const;
  void DeliveryLoop();
  void EnsureDeliveryThread();

  mutable std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable idle_;
  Snapshot in_snapshot_;
  Snapshot out_snapshot_;
  std::map<std::uintptr_t, std::unique_ptr<InPort>> in_ports_;
  std::map<std::uintptr_t, std::unique_ptr<OutPort>> out_ports_;
  std::set<MIDIHDR*> queued_;  // input headers queued with any port
  std::deque<Delivery> deliveries_;
  std::uintptr_t next_key_ = 0x100;
  bool delivering_ = false;
  bool (*recording_gate_)() = nullptr;
  bool RecordingAllowed() const { return recording_gate_ == nullptr || recording_gate_(); }
  Failure last_failure_;
  MessageObserver observer_;
  void CallObserver(const MessageObserver& observer, bool outgoing, std::span<const std::uint8_t> message);
  int observer_calls_ = 0;  // observer calls running now, on any thread
  std::condition_variable observer_idle_;
  std::deque<std::vector<std::uint8_t>> received_;  // whole messages for the observer
  std::thread thread_;
  std::thread::id thread_id_;
};

}  // namespace pyrlen::midi::detail
