/*
 * Carries out the Windows multimedia MIDI calls on top of a Backend, with handles that are map
 * keys. Ports, header queues and pending deliveries share one mutex_, which is let go around calls
 * to connections, the observer and input callbacks. Incoming SysEx goes from OnBytes into a port's
 * waiting bytes, through RecordWaiting into queued headers, and from DeliveryLoop, on a thread of
 * its own, to the callback. Output is sent on the caller's thread and its end is found by polling.
 * An input header is prepared before it is queued, and a port closes only with an empty queue.
 */
#include "midi/service_core.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <utility>

#include "midi/port_filter.h"
#include "midi/port_names.h"
#include "midi/service_registry.h"
#include "platform/sleep_observer.h"

namespace pyrlen::midi::detail {

namespace {

constexpr std::uint8_t SYSEX_START = 0xF0;
constexpr std::uint8_t SYSEX_END = 0xF7;
constexpr std::uint8_t FIRST_REALTIME = 0xF8;
// F0, F7 and the real-time bytes have this bit too, so the loops below test for those first and
// take what is left with the bit set as another status byte. Data bytes run from 00 to 7F.
constexpr std::uint8_t STATUS_BIT = 0x80;

// "operation(arg)" in storage of its own: the send path and Sleep note a call
// for every packet, and that must not allocate.
class WithArg {
 public:
  WithArg(std::string_view operation, std::uint64_t arg) {
    const int n = std::snprintf(text_.data(), text_.size(), "%.*s(%llu)", static_cast<int>(operation.size()),
                                operation.data(), static_cast<unsigned long long>(arg));
    // snprintf returns the length the whole text would have had, so a longer one is capped at the
    // 63 characters that fit beside the terminator. WithArg("Sleep", 5) holds "Sleep(5)" with a
    // length of 8.
    length_ = n < 0 ? 0 : std::min(static_cast<std::size_t>(n), text_.size() - 1);
  }
  operator std::string_view() const { return {text_.data(), length_}; }

 private:
  std::array<char, 64> text_{};
  std::size_t length_ = 0;
};

// A handle is the port's map key cast to a pointer type. It is never dereferenced here, so a stale
// handle only fails the lookup.
std::uintptr_t KeyOf(HMIDIIN h) { return reinterpret_cast<std::uintptr_t>(h); }
std::uintptr_t KeyOf(HMIDIOUT h) { return reinterpret_cast<std::uintptr_t>(h); }

void CopyName(const std::string& name, char (&to)[MAXPNAMELEN]) {
  const std::size_t n = std::min(name.size(), MAXPNAMELEN - 1);
  std::memcpy(to, name.data(), n);
  to[n] = '\0';
}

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

// The length must not be zero because RecordWaiting writes a byte before it compares the count
// with dwBufferLength. The unprepare calls check only the pointer and the size, as they do not
// touch the buffer.
bool HeaderArgsValid(const MIDIHDR* header, UINT size) {
  return header != nullptr && size >= sizeof(MIDIHDR) && header->lpData != nullptr && header->dwBufferLength != 0;
}

}  // namespace

ServiceCore& ServiceCore::Instance() {
  // Never deleted: DeliveryLoop has no exit and goes on using the mutex and the queues while the
  // program ends, and destroying a std::thread that is still joinable would terminate the process.
  static ServiceCore* core = new ServiceCore;
  return *core;
}

ServiceCore::ServiceCore() {
  pyrlen::SetSleepObserver([this](DWORD ms) { NoteSleep(ms); });
}

std::shared_ptr<Backend> ServiceCore::CurrentBackend(bool look_again) {
  return ServiceBackend(look_again ? Lookup::Again : Lookup::FirstUse);
}

bool ServiceCore::OnDeliveryThread() const {
  // Takes mutex_ itself, and Note calls it, so Note has to be called with the lock released.
  std::lock_guard lock(mutex_);
  return thread_.joinable() && std::this_thread::get_id() == thread_id_;
}

void ServiceCore::SetRecordingGate(bool (*gate)()) {
  std::lock_guard lock(mutex_);
  recording_gate_ = gate;
  // The delivery thread may be asleep with bytes that the previous gate held back and the new one
  // lets through.
  work_.notify_all();
}

// Shows a call to the backend before it is carried out. A value that comes back replaces the call:
// the operations return it at once, before they check arguments or change state, while nullopt
// lets them go on. Sleep and MIM_LONGDATA are only reported, and the answer is ignored.
std::optional<MMRESULT> ServiceCore::Note(const std::shared_ptr<Backend>& backend, std::string_view operation,
                                          std::string_view text) {
  if (!backend) return std::nullopt;
  return backend->Intercept(ServiceCall{operation, text.empty() ? operation : text, OnDeliveryThread()});
}

std::optional<MMRESULT> ServiceCore::NoteIn(HMIDIIN h, std::string_view operation, std::string_view text) {
  std::shared_ptr<Backend> backend;
  {
    // The port's own backend is asked, since the service in use may have changed after the port
    // was opened. The shared_ptr is copied out so that the lock is free again before Note runs.
    std::lock_guard lock(mutex_);
    if (InPort* port = FindIn(h)) backend = port->backend;
  }
  if (!backend) backend = ServiceBackend(Lookup::InPlace);
  return Note(backend, operation, text);
}

std::optional<MMRESULT> ServiceCore::NoteOut(HMIDIOUT h, std::string_view operation, std::string_view text) {
  std::shared_ptr<Backend> backend;
  {
    std::lock_guard lock(mutex_);
    if (OutPort* port = FindOut(h)) backend = port->backend;
  }
  if (!backend) backend = ServiceBackend(Lookup::InPlace);
  return Note(backend, operation, text);
}

void ServiceCore::NoteSleep(DWORD ms) { Note(ServiceBackend(Lookup::InPlace), "Sleep", WithArg("Sleep", ms)); }

// Needs mutex_ held, and the pointer is good only until it is released, because a close on another
// thread destroys the port. Methods that let the lock go therefore look the handle up a second
// time.
ServiceCore::InPort* ServiceCore::FindIn(HMIDIIN h) {
  const auto it = in_ports_.find(KeyOf(h));
  return it == in_ports_.end() ? nullptr : it->second.get();
}

ServiceCore::OutPort* ServiceCore::FindOut(HMIDIOUT h) {
  const auto it = out_ports_.find(KeyOf(h));
  return it == out_ports_.end() ? nullptr : it->second.get();
}

std::vector<PortInfo> ServiceCore::List(Backend& backend, bool inputs) {
  std::vector<PortInfo> listed = inputs ? backend.ListInputs() : backend.ListOutputs();
  std::vector<PortInfo> shown;
  for (PortInfo& port : listed) {
    port.name = names::CutToPortName(port.name);
    if (PortNamePassesFilter(port.name)) shown.push_back(std::move(port));
  }
  return shown;
}

// Port ids name entries of the last enumeration; without one, the list is taken now.
std::optional<PortInfo> ServiceCore::SnapshotEntry(bool inputs, UINT id) {
  {
    std::lock_guard lock(mutex_);
    const Snapshot& snapshot = inputs ? in_snapshot_ : out_snapshot_;
    // A list that came out empty counts as taken too, so every id is then out of range until the
    // next enumeration or DropAllPorts. With three ports listed, ids 0 to 2 are valid and 3 gives
    // nothing.
    if (snapshot.taken) {
      if (id >= snapshot.ports.size()) return std::nullopt;
      return snapshot.ports[id];
    }
  }
  const std::shared_ptr<Backend> backend = CurrentBackend(false);
  std::vector<PortInfo> ports = backend ? List(*backend, inputs) : std::vector<PortInfo>{};
  std::lock_guard lock(mutex_);
  Snapshot& snapshot = inputs ? in_snapshot_ : out_snapshot_;
  snapshot = Snapshot{true, std::move(ports)};
  if (id >= snapshot.ports.size()) return std::nullopt;
  return snapshot.ports[id];
}

// ---- enumeration ----

UINT ServiceCore::InGetNumDevs() {
  const std::shared_ptr<Backend> backend = CurrentBackend(true);
  if (const auto injected = Note(backend, "midiInGetNumDevs", {})) return *injected;
  std::vector<PortInfo> ports = backend ? List(*backend, true) : std::vector<PortInfo>{};
  std::lock_guard lock(mutex_);
  // From here on ids are positions in this new list, so an id kept from an earlier count may name
  // another port. Open ports are not affected, as they are held by key.
  in_snapshot_ = Snapshot{true, std::move(ports)};
  return static_cast<UINT>(in_snapshot_.ports.size());
}

UINT ServiceCore::OutGetNumDevs() {
  const std::shared_ptr<Backend> backend = CurrentBackend(true);
  if (const auto injected = Note(backend, "midiOutGetNumDevs", {})) return *injected;
  std::vector<PortInfo> ports = backend ? List(*backend, false) : std::vector<PortInfo>{};
  std::lock_guard lock(mutex_);
  out_snapshot_ = Snapshot{true, std::move(ports)};
  return static_cast<UINT>(out_snapshot_.ports.size());
}

MMRESULT ServiceCore::InGetDevCaps(UINT_PTR id, MIDIINCAPSA* caps, UINT size) {
  if (const auto injected = Note(CurrentBackend(false), "midiInGetDevCapsA", WithArg("midiInGetDevCapsA", id)))
    return *injected;
  if (caps == nullptr || size < sizeof(MIDIINCAPSA)) return MMSYSERR_INVALPARAM;
  // UINT_PTR can be wider than UINT. Without this test an id of 0x100000000 would be cut to 0 by
  // the cast below and describe the first port.
  if (id > UINT(-1)) return MMSYSERR_BADDEVICEID;
  const std::optional<PortInfo> port = SnapshotEntry(true, static_cast<UINT>(id));
  if (!port) return MMSYSERR_BADDEVICEID;
  *caps = MIDIINCAPSA{};
  CopyName(port->name, caps->szPname);
  return MMSYSERR_NOERROR;
}

MMRESULT ServiceCore::OutGetDevCaps(UINT_PTR id, MIDIOUTCAPSA* caps, UINT size) {
  if (const auto injected = Note(CurrentBackend(false), "midiOutGetDevCapsA", WithArg("midiOutGetDevCapsA", id)))
    return *injected;
  if (caps == nullptr || size < sizeof(MIDIOUTCAPSA)) return MMSYSERR_INVALPARAM;
  if (id > UINT(-1)) return MMSYSERR_BADDEVICEID;
  const std::optional<PortInfo> port = SnapshotEntry(false, static_cast<UINT>(id));
  if (!port) return MMSYSERR_BADDEVICEID;
  *caps = MIDIOUTCAPSA{};
  CopyName(port->name, caps->szPname);
  return MMSYSERR_NOERROR;
}

// ---- input ----

MMRESULT ServiceCore::InOpenRaw(HMIDIIN* handle, UINT id, DWORD_PTR callback, DWORD_PTR instance, DWORD flags) {
  const std::shared_ptr<Backend> backend = CurrentBackend(false);
  if (const auto injected = Note(backend, "midiInOpen", WithArg("midiInOpen", id))) return *injected;
  if (handle == nullptr) return MMSYSERR_INVALPARAM;
  *handle = nullptr;
  if (flags != CALLBACK_FUNCTION && flags != CALLBACK_NULL) return MMSYSERR_INVALFLAG;
  if (flags == CALLBACK_FUNCTION && callback == 0) return MMSYSERR_INVALPARAM;
  if (!backend) return MMSYSERR_NODRIVER;
  const std::optional<PortInfo> info = SnapshotEntry(true, id);
  if (!info) return MMSYSERR_BADDEVICEID;

  std::uintptr_t key = 0;
  {
    std::lock_guard lock(mutex_);
    // A port counts as open by backend and port key together, so the same key on another backend
    // is a different port. The index is not compared, because it may have moved in a later
    // enumeration.
    for (const auto& [k, port] : in_ports_)
      if (port->backend == backend && port->port_key == info->key) return MMSYSERR_ALLOCATED;
    // The key is reserved before the connection exists because the callback below needs it. Inputs
    // and outputs draw on the same counter, which only goes up, so a closed handle does not come
    // to stand for a later port: after key k the next open gets k + 0x10.
    key = next_key_;
    next_key_ += 0x10;
  }
  MMRESULT result = MMSYSERR_NOERROR;
  // The callback holds the key and not a pointer to the port. Bytes that come before the port is
  // in the map, or after it was closed, find nothing in OnBytes and are dropped.
  std::unique_ptr<InputConnection> connection =
      backend->OpenInput(*info, [this, key](std::span<const std::uint8_t> bytes) { OnBytes(key, bytes); }, result);
  if (!connection) return result != MMSYSERR_NOERROR ? result : MIDIERR_NODEVICE;

  auto port = std::make_unique<InPort>();
  port->key = key;
  port->backend = backend;
  port->connection = std::move(connection);
  port->port_key = info->key;
  port->callback = flags == CALLBACK_FUNCTION ? reinterpret_cast<MIDIINPROC>(callback) : nullptr;
  port->instance = instance;
  {
    std::lock_guard lock(mutex_);
    in_ports_.emplace(key, std::move(port));
  }
  EnsureDeliveryThread();
  *handle = reinterpret_cast<HMIDIIN>(key);
  return MMSYSERR_NOERROR;
}

MMRESULT ServiceCore::InPrepareHeaderRaw(HMIDIIN h, MIDIHDR* header, UINT size) {
  if (const auto injected = NoteIn(h, "midiInPrepareHeader")) return *injected;
  std::shared_ptr<InputConnection> connection;
  {
    std::lock_guard lock(mutex_);
    InPort* port = FindIn(h);
    if (port == nullptr) return MMSYSERR_INVALHANDLE;
    if (!HeaderArgsValid(header, size)) return MMSYSERR_INVALPARAM;
    connection = port->connection;
  }
  // Asked without the lock, on a connection that the shared_ptr keeps even if another thread
  // closes the port. That is also why the handle is looked up again below.
  if (!connection->Alive()) return MIDIERR_NODEVICE;
  std::lock_guard lock(mutex_);
  InPort* port = FindIn(h);
  if (port == nullptr) return MMSYSERR_INVALHANDLE;
  port->prepared.insert(header);
  return MMSYSERR_NOERROR;
}

MMRESULT ServiceCore::InUnprepareHeader(HMIDIIN h, MIDIHDR* header, UINT size) {
  if (const auto injected = NoteIn(h, "midiInUnprepareHeader")) return *injected;
  std::lock_guard lock(mutex_);
  InPort* port = FindIn(h);
  if (port == nullptr) return MMSYSERR_INVALHANDLE;
  if (header == nullptr || size < sizeof(MIDIHDR)) return MMSYSERR_INVALPARAM;
  // RecordWaiting may still write into a queued header, so it stays prepared until it has left the
  // queue. Unpreparing one that was never prepared succeeds and changes nothing.
  if (std::find(port->queue.begin(), port->queue.end(), header) != port->queue.end()) return MIDIERR_STILLPLAYING;
  port->prepared.erase(header);
  return MMSYSERR_NOERROR;
}

MMRESULT ServiceCore::InAddBuffer(HMIDIIN h, MIDIHDR* header, UINT size) {
  if (const auto injected = NoteIn(h, "midiInAddBuffer")) return *injected;
  std::lock_guard lock(mutex_);
  InPort* port = FindIn(h);
  if (port == nullptr) return MMSYSERR_INVALHANDLE;
  if (!HeaderArgsValid(header, size)) return MMSYSERR_INVALPARAM;
  if (port->prepared.count(header) == 0) return MIDIERR_UNPREPARED;
  // A header can wait in one queue once only: a callback that re-queues the
  // header after the port was closed, reopened and restarted changes nothing.
  if (queued_.count(header) != 0) return MIDIERR_STILLPLAYING;
  // recorded counts the bytes in the front header only, so it starts again from 0 when this header
  // is about to become the front.
  if (port->queue.empty()) port->recorded = 0;
  port->queue.push_back(header);
  queued_.insert(header);
  work_.notify_all();
  return MMSYSERR_NOERROR;
}

MMRESULT ServiceCore::InStartRaw(HMIDIIN h) {
  if (const auto injected = NoteIn(h, "midiInStart")) return *injected;
  std::shared_ptr<InputConnection> connection;
  {
    std::lock_guard lock(mutex_);
    InPort* port = FindIn(h);
    if (port == nullptr) return MMSYSERR_INVALHANDLE;
    connection = port->connection;
  }
  if (!connection->Alive()) return MIDIERR_NODEVICE;
  std::lock_guard lock(mutex_);
  InPort* port = FindIn(h);
  if (port == nullptr) return MMSYSERR_INVALHANDLE;
  // OnBytes drops whatever arrives before this is set.
  port->started = true;
  work_.notify_all();
  return MMSYSERR_NOERROR;
}

MMRESULT ServiceCore::InStop(HMIDIIN h) {
  if (const auto injected = NoteIn(h, "midiInStop")) return *injected;
  std::lock_guard lock(mutex_);
  InPort* port = FindIn(h);
  if (port == nullptr) return MMSYSERR_INVALHANDLE;
  port->started = false;
  // A header that holds part of a message goes back now; empty ones stay queued.
  if (!port->queue.empty() && port->recorded > 0) {
    MIDIHDR* header = port->queue.front();
    port->queue.pop_front();
    // Taken out of queued_ before it goes back, so that the callback can queue it again; left in,
    // InAddBuffer would answer MIDIERR_STILLPLAYING.
    queued_.erase(header);
    HandBack(*port, header, port->recorded);
    port->recorded = 0;
  }
  return MMSYSERR_NOERROR;
}

MMRESULT ServiceCore::InReset(HMIDIIN h) {
  if (const auto injected = NoteIn(h, "midiInReset")) return *injected;
  std::lock_guard lock(mutex_);
  InPort* port = FindIn(h);
  if (port == nullptr) return MMSYSERR_INVALHANDLE;
  port->started = false;
  // Unlike InStop, a reset also drops the bytes not yet recorded and forgets an open SysEx, so
  // data bytes that follow are skipped until the next F0.
  port->waiting.clear();
  port->in_sysex = false;
  bool front = true;
  for (MIDIHDR* header : port->queue) {
    queued_.erase(header);
    // Only the front header can hold bytes. With three queued and 12 bytes in the first, they go
    // back with 12, 0 and 0. The callbacks run later on the delivery thread, not inside this loop.
    HandBack(*port, header, front ? port->recorded : 0);
    front = false;
  }
  port->queue.clear();
  port->recorded = 0;
  return MMSYSERR_NOERROR;
}

MMRESULT ServiceCore::InClose(HMIDIIN h) {
  if (const auto injected = NoteIn(h, "midiInClose")) return *injected;
  std::unique_ptr<InPort> closed;
  {
    std::lock_guard lock(mutex_);
    const auto it = in_ports_.find(KeyOf(h));
    if (it == in_ports_.end()) return MMSYSERR_INVALHANDLE;
    // Queued headers block the close; InReset empties the queue.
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

// Called with mutex_ held. The length travels in the Delivery and is written to the header only
// just before the callback, so a header whose port closes meanwhile is left untouched. A port
// opened with CALLBACK_NULL gets no delivery.
void ServiceCore::HandBack(InPort& port, MIDIHDR* header, DWORD recorded) {
  if (port.callback == nullptr) return;
  deliveries_.push_back(Delivery{port.key, port.callback, port.instance, header, recorded});
  work_.notify_all();
}

// Runs on the backend's thread (RtMidi's, the scripted reply thread): only
// queues the bytes; recording into headers is the delivery thread's work.
void ServiceCore::OnBytes(std::uintptr_t key, std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  const auto it = in_ports_.find(key);
  if (it == in_ports_.end() || !it->second->started) return;
  InPort& port = *it->second;
  if (observer_) Trace(port, bytes);
  for (const std::uint8_t b : bytes) {
    if (b >= FIRST_REALTIME) continue;  // real-time bytes may come even inside SysEx
    if (b == SYSEX_START) {
      // An F0 inside an open SysEx starts the next message without an F7; RecordWaiting parts the
      // two at this byte.
      port.in_sysex = true;
      port.waiting.push_back(b);
    } else if (!port.in_sysex) {
      continue;  // short messages: only SysEx is recorded into headers
    } else if (b == SYSEX_END) {
      port.waiting.push_back(b);
      port.in_sysex = false;
    } else if ((b & STATUS_BIT) != 0) {
      // What was collected stays in waiting without an F7. From F0 01 02 90 40 F0 03 F7 the port
      // keeps F0 01 02 F0 03 F7: 90 ends the first message, 40 is then outside SysEx, and two
      // large enough headers get 3 bytes each.
      port.in_sysex = false;  // any other status byte ends an unterminated SysEx
    } else {
      port.waiting.push_back(b);
    }
  }
  if (!port.waiting.empty() && !port.queue.empty()) work_.notify_all();
}

// Joins the SysEx messages of a started port for the trace, with the same
// rules as recording: real-time bytes skipped, another status byte ends it.
void ServiceCore::Trace(InPort& port, std::span<const std::uint8_t> bytes) {
  for (const std::uint8_t b : bytes) {
    if (b >= FIRST_REALTIME) continue;
    if (b == SYSEX_START) {
      // This also throws away an unfinished message, so the trace shows complete ones only, where
      // recording passes on the pieces. An empty traced means that no SysEx is open.
      port.traced.assign(1, b);
    } else if (port.traced.empty()) {
      continue;
    } else if (b == SYSEX_END) {
      port.traced.push_back(b);
      received_.push_back(std::move(port.traced));
      port.traced.clear();
      work_.notify_all();
    } else if ((b & STATUS_BIT) != 0) {
      port.traced.clear();
    } else {
      port.traced.push_back(b);
    }
  }
}

// Moves waiting bytes into the front header of each started port; a header
// goes back when full, at the F7 that ends a message, or just before the F0
// of a new message so that every message starts at the front of a header.
bool ServiceCore::RecordWaiting() {
  bool handed_back = false;
  if (!RecordingAllowed()) return false;
  for (auto& [key, port_ptr] : in_ports_) {
    InPort& port = *port_ptr;
    if (!port.started || port.queue.empty() || port.waiting.empty()) continue;
    MIDIHDR* header = port.queue.front();
    auto* data = reinterpret_cast<std::uint8_t*>(header->lpData);
    bool done = false;
    while (!port.waiting.empty()) {
      const std::uint8_t b = port.waiting.front();
      // An F0 in an untouched header is simply its first byte. With bytes already recorded, it
      // stays in waiting and opens the next header.
      if (b == SYSEX_START && port.recorded > 0) {
        done = true;
        break;
      }
      data[port.recorded++] = b;
      port.waiting.pop_front();
      // A message longer than the buffer is spread over several headers. F0 01 02 03 04 F7 with
      // buffers of 4 goes back as 4 bytes and then 2, the second header ended by the F7.
      if (b == SYSEX_END || port.recorded >= header->dwBufferLength) {
        done = true;
        break;
      }
    }
    if (done) {
      port.queue.pop_front();
      queued_.erase(header);
      HandBack(port, header, port.recorded);
      port.recorded = 0;
      handed_back = true;
    }
  }
  return handed_back;
}

void ServiceCore::EnsureDeliveryThread() {
  std::lock_guard lock(mutex_);
  if (thread_.joinable()) return;
  // The lock is held until both members are set. The new thread first waits for that same lock, so
  // it cannot run a callback before OnDeliveryThread is able to recognise it.
  thread_ = std::thread([this] { DeliveryLoop(); });
  thread_id_ = thread_.get_id();
}

// The one thread that calls input callbacks: one callback at a time, for all
// ports, and no lock held while it runs, so that the callback may queue its
// header again and a port may be stopped, closed and reopened meanwhile.
void ServiceCore::DeliveryLoop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    // Traced messages first: each is shown before the header that ends it
    // is handed back, so the trace has it before the reply handler acts on it.
    if (!received_.empty()) {
      std::vector<std::uint8_t> message = std::move(received_.front());
      received_.pop_front();
      // Copied because the lock is let go for the call, and SetMessageObserver may replace
      // observer_ in that time.
      MessageObserver observer = observer_;
      delivering_ = true;  // WaitForDeliveryIdle also waits for the observer
      lock.unlock();
      if (observer) CallObserver(observer, false, message);
      lock.lock();
      delivering_ = false;
      continue;
    }
    if (deliveries_.empty()) RecordWaiting();
    if (deliveries_.empty()) {
      idle_.notify_all();
      // Bytes held back by the gate: nothing signals its opening, so look again soon.
      if (!RecordingAllowed() && RecordablePending())
        work_.wait_for(lock, std::chrono::milliseconds(2));
      else
        work_.wait(lock);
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
    const bool open = in_ports_.count(delivery.port) != 0;
    // Written under the lock and only while the port is open: after a close the header's owner may
    // have reused or freed it.
    if (open) delivery.header->dwBytesRecorded = delivery.recorded;
    lock.unlock();
    if (open)
      delivery.callback(reinterpret_cast<HMIDIIN>(delivery.port), MIM_LONGDATA, delivery.instance,
                      reinterpret_cast<DWORD_PTR>(delivery.header), 0);

    lock.lock();
    // Cleared only after the callback has returned, so WaitForDeliveryIdle covers the callback and
    // not just the queue. The next pass signals idle_ if nothing is left.
    delivering_ = false;
  }
}

bool ServiceCore::RecordablePending() const {
  for (const auto& [key, port] : in_ports_)
    if (port->started && !port->queue.empty() && !port->waiting.empty()) return true;
  return false;
}

// Returns false when the timeout ends first. Called from an input callback it can only time out,
// because delivering_ stays set until that callback returns.
bool ServiceCore::WaitForDeliveryIdle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Bytes held back by a closed gate wait for their owner, not for this thread.
  const auto idle = [this] {
    if (delivering_ || !deliveries_.empty() || !received_.empty()) return false;
    return !RecordingAllowed() || !RecordablePending();
  };
  return idle_.wait_for(lock, timeout, idle);
}

// ---- output ----

MMRESULT ServiceCore::OutOpenRaw(HMIDIOUT* handle, UINT id, DWORD_PTR /*callback*/, DWORD_PTR /*instance*/,
                              DWORD flags) {
  const std::shared_ptr<Backend> backend = CurrentBackend(false);
  if (const auto injected = Note(backend, "midiOutOpen", WithArg("midiOutOpen", id))) return *injected;
  if (handle == nullptr) return MMSYSERR_INVALPARAM;
  *handle = nullptr;
  // Both flags are accepted, but the callback is not kept: the end of a send is learned by
  // polling, through OutUnprepareHeader or OutClose. A null callback is therefore no error here,
  // as it is in InOpenRaw.
  if (flags != CALLBACK_FUNCTION && flags != CALLBACK_NULL) return MMSYSERR_INVALFLAG;
  if (!backend) return MMSYSERR_NODRIVER;
  const std::optional<PortInfo> info = SnapshotEntry(false, id);
  if (!info) return MMSYSERR_BADDEVICEID;

  std::uintptr_t key = 0;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [k, port] : out_ports_)
      if (port->backend == backend && port->port_key == info->key) return MMSYSERR_ALLOCATED;
    key = next_key_;
    next_key_ += 0x10;
  }
  MMRESULT result = MMSYSERR_NOERROR;
  std::unique_ptr<OutputConnection> connection = backend->OpenOutput(*info, result);
  if (!connection) return result != MMSYSERR_NOERROR ? result : MIDIERR_NODEVICE;

  auto port = std::make_unique<OutPort>();
  port->key = key;
  port->backend = backend;
  port->connection = std::move(connection);
  port->port_key = info->key;
  {
    std::lock_guard lock(mutex_);
    out_ports_.emplace(key, std::move(port));
  }
  *handle = reinterpret_cast<HMIDIOUT>(key);
  return MMSYSERR_NOERROR;
}

MMRESULT ServiceCore::OutPrepareHeaderRaw(HMIDIOUT h, MIDIHDR* header, UINT size) {
  if (const auto injected = NoteOut(h, "midiOutPrepareHeader")) return *injected;
  std::shared_ptr<OutputConnection> connection;
  {
    std::lock_guard lock(mutex_);
    OutPort* port = FindOut(h);
    if (port == nullptr) return MMSYSERR_INVALHANDLE;
    if (!HeaderArgsValid(header, size)) return MMSYSERR_INVALPARAM;
    connection = port->connection;
  }
  if (!connection->Alive()) return MIDIERR_NODEVICE;
  std::lock_guard lock(mutex_);
  OutPort* port = FindOut(h);
  if (port == nullptr) return MMSYSERR_INVALHANDLE;
  port->prepared.insert(header);
  return MMSYSERR_NOERROR;
}

MMRESULT ServiceCore::OutLongMsgRaw(HMIDIOUT h, MIDIHDR* header, UINT size) {
  const DWORD length = header != nullptr ? header->dwBufferLength : 0;
  if (const auto injected = NoteOut(h, "midiOutLongMsg", WithArg("midiOutLongMsg", length))) return *injected;
  std::shared_ptr<OutputConnection> connection;
  {
    std::lock_guard lock(mutex_);
    OutPort* port = FindOut(h);
    if (port == nullptr) return MMSYSERR_INVALHANDLE;
    if (!HeaderArgsValid(header, size)) return MMSYSERR_INVALPARAM;
    if (port->prepared.count(header) == 0) return MIDIERR_UNPREPARED;
    // One send at a time on a port: the earlier header has to be released by OutUnprepareHeader or
    // OutReset first.
    if (port->sending != nullptr) return MIDIERR_NOTREADY;
    connection = port->connection;
  }
  if (!connection->Alive()) return MIDIERR_NODEVICE;
  const std::span message(reinterpret_cast<const std::uint8_t*>(header->lpData), header->dwBufferLength);
  // Traced before it goes: a reply may come back before Send returns.
  MessageObserver observer;
  {
    std::lock_guard lock(mutex_);
    if (observer_) observer = observer_;
  }
  if (observer) CallObserver(observer, true, message);
  // Sent without the lock, so other ports and incoming replies go on while the backend is busy.
  // After a failed send the header is not marked as in use and can be unprepared at once.
  const MMRESULT result = connection->Send(message);
  if (result != MMSYSERR_NOERROR) return result;
  std::lock_guard lock(mutex_);
  // Looked up again because the port may have been closed during Send. From here the header counts
  // as in use until a poll shows that the send has ended.
  if (OutPort* port = FindOut(h)) port->sending = header;
  return MMSYSERR_NOERROR;
}

MMRESULT ServiceCore::OutUnprepareHeaderRaw(HMIDIOUT h, MIDIHDR* header, UINT size) {
  if (const auto injected = NoteOut(h, "midiOutUnprepareHeader")) return *injected;
  std::shared_ptr<OutputConnection> connection;
  {
    std::lock_guard lock(mutex_);
    OutPort* port = FindOut(h);
    if (port == nullptr) return MMSYSERR_INVALHANDLE;
    if (header == nullptr || size < sizeof(MIDIHDR)) return MMSYSERR_INVALPARAM;
    // This is not the header of a running send, so it is released without asking the backend.
    if (port->sending != header) {
      port->prepared.erase(header);
      return MMSYSERR_NOERROR;
    }
    connection = port->connection;
  }
  const MMRESULT outcome = connection->Poll();
  // Nothing changes, and the caller has to ask again. Another outcome, a failure too, releases the
  // header below and is returned as the result of the send.
  if (outcome == MIDIERR_STILLPLAYING) return outcome;
  std::lock_guard lock(mutex_);
  if (OutPort* port = FindOut(h)) {
    port->sending = nullptr;
    port->prepared.erase(header);
  }
  return outcome;
}

MMRESULT ServiceCore::OutReset(HMIDIOUT h) {
  if (const auto injected = NoteOut(h, "midiOutReset")) return *injected;
  std::lock_guard lock(mutex_);
  OutPort* port = FindOut(h);
  if (port == nullptr) return MMSYSERR_INVALHANDLE;
  // What a backend has already taken cannot be called back; the header is
  // released so that the port can be closed.
  port->sending = nullptr;
  return MMSYSERR_NOERROR;
}

MMRESULT ServiceCore::OutClose(HMIDIOUT h) {
  if (const auto injected = NoteOut(h, "midiOutClose")) return *injected;
  std::shared_ptr<OutputConnection> connection;
  {
    std::lock_guard lock(mutex_);
    OutPort* port = FindOut(h);
    if (port == nullptr) return MMSYSERR_INVALHANDLE;
    // The connection is polled only when a send may still be running. If it has ended, even with a
    // failure, the port can close without the header being unprepared first.
    if (port->sending != nullptr) connection = port->connection;
  }
  if (connection && connection->Poll() == MIDIERR_STILLPLAYING) return MIDIERR_STILLPLAYING;
  // Declared outside the block so that the port is destroyed after the lock is released, as in
  // InClose.
  std::unique_ptr<OutPort> closed;
  {
    std::lock_guard lock(mutex_);
    const auto it = out_ports_.find(KeyOf(h));
    if (it == out_ports_.end()) return MMSYSERR_INVALHANDLE;
    closed = std::move(it->second);
    out_ports_.erase(it);
  }
  return MMSYSERR_NOERROR;
}

void ServiceCore::DropAllPorts() {
  // The maps are swapped into locals that outlive the lock, so ports are not destroyed under it.
  // Old handles no longer find a port, and the cleared snapshots make the next id lookup list the
  // ports afresh.
  std::map<std::uintptr_t, std::unique_ptr<InPort>> inputs;
  std::map<std::uintptr_t, std::unique_ptr<OutPort>> outputs;
  {
    std::lock_guard lock(mutex_);
    inputs.swap(in_ports_);
    outputs.swap(out_ports_);
    // Headers of the dropped ports can be queued again elsewhere. They are not handed back, so no
    // callback tells their owner.
    queued_.clear();
    deliveries_.clear();
    in_snapshot_ = Snapshot{};
    out_snapshot_ = Snapshot{};
  }
}

// ---- failures and the message trace ----

// The operations whose failure the user may need to hear about: opening,
// starting and sending. Each keeps its failure, with the backend's own reason
// where it has one.
MMRESULT ServiceCore::InOpen(HMIDIIN* handle, UINT id, DWORD_PTR callback, DWORD_PTR instance, DWORD flags) {
  return Outcome("midiInOpen", InOpenRaw(handle, id, callback, instance, flags), CurrentBackend(false));
}

MMRESULT ServiceCore::InPrepareHeader(HMIDIIN h, MIDIHDR* header, UINT size) {
  return OutcomeIn("midiInPrepareHeader", InPrepareHeaderRaw(h, header, size), h);
}

MMRESULT ServiceCore::InStart(HMIDIIN h) {
  return OutcomeIn("midiInStart", InStartRaw(h), h);
}

MMRESULT ServiceCore::OutOpen(HMIDIOUT* handle, UINT id, DWORD_PTR callback, DWORD_PTR instance, DWORD flags) {
  return Outcome("midiOutOpen", OutOpenRaw(handle, id, callback, instance, flags), CurrentBackend(false));
}

MMRESULT ServiceCore::OutPrepareHeader(HMIDIOUT h, MIDIHDR* header, UINT size) {
  return OutcomeOut("midiOutPrepareHeader", OutPrepareHeaderRaw(h, header, size), h);
}

MMRESULT ServiceCore::OutLongMsg(HMIDIOUT h, MIDIHDR* header, UINT size) {
  return OutcomeOut("midiOutLongMsg", OutLongMsgRaw(h, header, size), h);
}

MMRESULT ServiceCore::OutUnprepareHeader(HMIDIOUT h, MIDIHDR* header, UINT size) {
  const MMRESULT result = OutUnprepareHeaderRaw(h, header, size);
  // "Still playing" is the answer of a send in progress, not a failure.
  return result == MIDIERR_STILLPLAYING ? result : OutcomeOut("midiOutUnprepareHeader", result, h);
}

// Keeps a failure and passes the result through unchanged; success leaves the last failure and its
// count in place. When the backend gives no reason, a lost port at start reads "midiInStart: the
// port is gone (MIDIERR_NODEVICE)".
MMRESULT ServiceCore::Outcome(std::string_view operation, MMRESULT result, const std::shared_ptr<Backend>& backend) {
  if (result == MMSYSERR_NOERROR) return result;
  std::string why = backend ? backend->LastError() : std::string();
  if (why.empty()) why = ResultText(result);
  std::lock_guard lock(mutex_);
  ++last_failure_.count;
  last_failure_.text = std::string(operation) + ": " + why;
  return result;
}

MMRESULT ServiceCore::OutcomeIn(std::string_view operation, MMRESULT result, HMIDIIN h) {
  if (result == MMSYSERR_NOERROR) return result;
  std::shared_ptr<Backend> backend;
  {
    std::lock_guard lock(mutex_);
    if (InPort* port = FindIn(h)) backend = port->backend;
  }
  return Outcome(operation, result, backend ? backend : ServiceBackend(Lookup::InPlace));
}

MMRESULT ServiceCore::OutcomeOut(std::string_view operation, MMRESULT result, HMIDIOUT h) {
  if (result == MMSYSERR_NOERROR) return result;
  std::shared_ptr<Backend> backend;
  {
    std::lock_guard lock(mutex_);
    if (OutPort* port = FindOut(h)) backend = port->backend;
  }
  return Outcome(operation, result, backend ? backend : ServiceBackend(Lookup::InPlace));
}

ServiceCore::Failure ServiceCore::LastFailure() const {
  std::lock_guard lock(mutex_);
  return last_failure_;
}

namespace {
// Set while this thread runs the message observer: an observer that changes
// the observer does not wait for itself.
thread_local bool t_inObserver = false;
}  // namespace

// Called with mutex_ released, since it takes the lock itself and the observer may call
// SetMessageObserver. Calls are counted, not flagged, because a sending thread and the delivery
// thread can be in the observer at the same time.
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
  std::unique_lock lock(mutex_);
  observer_ = std::move(observer);
  for (auto& [key, port] : in_ports_) port->traced.clear();
  received_.clear();
  // A call of the previous observer may still run on another thread; once
  // this returns, the caller may let go of what that observer uses.
  const int own = t_inObserver ? 1 : 0;
  // An observer that calls this is itself counted once, so waiting for 0 on its own thread would
  // never end; 1 is allowed there and 0 elsewhere. The wait releases mutex_, which CallObserver
  // needs to lower the count.
  observer_idle_.wait(lock, [this, own] { return observer_calls_ <= own; });
}

}  // namespace pyrlen::midi::detail
