#include "tests/windows/winmm_double.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

// The import table's places of the platform's functions: the port layer,
// compiled into this program, calls each through its place.
extern "C" {
extern decltype(&::midiInGetNumDevs) __imp_midiInGetNumDevs;
extern decltype(&::midiOutGetNumDevs) __imp_midiOutGetNumDevs;
extern decltype(&::midiInGetDevCapsA) __imp_midiInGetDevCapsA;
extern decltype(&::midiOutGetDevCapsA) __imp_midiOutGetDevCapsA;
extern decltype(&::midiInOpen) __imp_midiInOpen;
extern decltype(&::midiInClose) __imp_midiInClose;
extern decltype(&::midiInPrepareHeader) __imp_midiInPrepareHeader;
extern decltype(&::midiInUnprepareHeader) __imp_midiInUnprepareHeader;
extern decltype(&::midiInAddBuffer) __imp_midiInAddBuffer;
extern decltype(&::midiInStart) __imp_midiInStart;
extern decltype(&::midiInStop) __imp_midiInStop;
extern decltype(&::midiInReset) __imp_midiInReset;
extern decltype(&::midiOutOpen) __imp_midiOutOpen;
extern decltype(&::midiOutClose) __imp_midiOutClose;
extern decltype(&::midiOutPrepareHeader) __imp_midiOutPrepareHeader;
extern decltype(&::midiOutUnprepareHeader) __imp_midiOutUnprepareHeader;
extern decltype(&::midiOutLongMsg) __imp_midiOutLongMsg;
extern decltype(&::midiOutReset) __imp_midiOutReset;
}

namespace pyrlen::test {

namespace {

WinmmDouble* g_double = nullptr;
// Set while this thread runs an input callback the driver called.
thread_local int t_inCallback = 0;

// Whether p lies on the calling thread's stack.
bool OnThisStack(const void* p) {
  const auto* tib = reinterpret_cast<const NT_TIB*>(NtCurrentTeb());
  const auto* at = static_cast<const char*>(p);
  return at >= static_cast<const char*>(tib->StackLimit) && at < static_cast<const char*>(tib->StackBase);
}

template <class F>
void Exchange(F& slot, std::type_identity_t<F> value, F& saved) {
  DWORD old = 0;
  VirtualProtect(&slot, sizeof slot, PAGE_READWRITE, &old);
  saved = slot;
  slot = value;
  VirtualProtect(&slot, sizeof slot, old, &old);
}

std::uintptr_t Key(HMIDIIN h) { return reinterpret_cast<std::uintptr_t>(h); }
std::uintptr_t Key(HMIDIOUT h) { return reinterpret_cast<std::uintptr_t>(h); }

}  // namespace

struct WinmmDouble::Functions {
  static UINT WINAPI InGetNumDevs() { return g_double->NumDevs(); }
  static UINT WINAPI OutGetNumDevs() { return g_double->NumDevs(); }
  static MMRESULT WINAPI InGetDevCaps(UINT_PTR id, LPMIDIINCAPSA caps, UINT size) {
    if (caps == nullptr || size < sizeof(MIDIINCAPSA)) return MMSYSERR_INVALPARAM;
    *caps = MIDIINCAPSA{};
    return g_double->Caps(id, caps->szPname, true);
  }
  static MMRESULT WINAPI OutGetDevCaps(UINT_PTR id, LPMIDIOUTCAPSA caps, UINT size) {
    if (caps == nullptr || size < sizeof(MIDIOUTCAPSA)) return MMSYSERR_INVALPARAM;
    *caps = MIDIOUTCAPSA{};
    return g_double->Caps(id, caps->szPname, false);
  }
  static MMRESULT WINAPI InOpen(LPHMIDIIN h, UINT id, DWORD_PTR callback, DWORD_PTR instance, DWORD flags) {
    return g_double->InOpen(h, id, callback, instance, flags);
  }
  static MMRESULT WINAPI InClose(HMIDIIN h) { return g_double->InClose(h); }
  static MMRESULT WINAPI InPrepare(HMIDIIN h, LPMIDIHDR header, UINT size) {
    return g_double->InPrepare(h, header, size);
  }
  static MMRESULT WINAPI InUnprepare(HMIDIIN h, LPMIDIHDR header, UINT size) {
    return g_double->InUnprepare(h, header, size);
  }
  static MMRESULT WINAPI InAddBuffer(HMIDIIN h, LPMIDIHDR header, UINT size) {
    return g_double->InAddBuffer(h, header, size);
  }
  static MMRESULT WINAPI InStart(HMIDIIN h) { return g_double->InStart(h); }
  static MMRESULT WINAPI InStop(HMIDIIN h) { return g_double->InStop(h); }
  static MMRESULT WINAPI InReset(HMIDIIN h) { return g_double->InReset(h); }
  static MMRESULT WINAPI OutOpen(LPHMIDIOUT h, UINT id, DWORD_PTR, DWORD_PTR, DWORD) {
    return g_double->OutOpen(h, id);
  }
  static MMRESULT WINAPI OutClose(HMIDIOUT h) { return g_double->OutClose(h); }
  static MMRESULT WINAPI OutPrepare(HMIDIOUT h, LPMIDIHDR header, UINT size) {
    return g_double->OutPrepare(h, header, size);
  }
  static MMRESULT WINAPI OutUnprepare(HMIDIOUT h, LPMIDIHDR header, UINT size) {
    return g_double->OutUnprepare(h, header, size);
  }
  static MMRESULT WINAPI OutLongMsg(HMIDIOUT h, LPMIDIHDR header, UINT size) {
    return g_double->OutLongMsg(h, header, size);
  }
  static MMRESULT WINAPI OutReset(HMIDIOUT h) { return g_double->OutReset(h); }

  // The platform's own, put back when the double goes.
  struct Saved {
    decltype(&::midiInGetNumDevs) in_num;
    decltype(&::midiOutGetNumDevs) out_num;
    decltype(&::midiInGetDevCapsA) in_caps;
    decltype(&::midiOutGetDevCapsA) out_caps;
    decltype(&::midiInOpen) in_open;
    decltype(&::midiInClose) in_close;
    decltype(&::midiInPrepareHeader) in_prepare;
    decltype(&::midiInUnprepareHeader) in_unprepare;
    decltype(&::midiInAddBuffer) in_add;
    decltype(&::midiInStart) in_start;
    decltype(&::midiInStop) in_stop;
    decltype(&::midiInReset) in_reset;
    decltype(&::midiOutOpen) out_open;
    decltype(&::midiOutClose) out_close;
    decltype(&::midiOutPrepareHeader) out_prepare;
    decltype(&::midiOutUnprepareHeader) out_unprepare;
    decltype(&::midiOutLongMsg) out_long;
    decltype(&::midiOutReset) out_reset;
  };
  static Saved& Platform() {
    static Saved saved{};
    return saved;
  }

  // Puts the double's functions in place (install) or the platform's back.
  static void Swap(bool install) {
    Saved& p = Platform();
    const auto put = [install](auto& slot, auto mine, auto& platform) {
      if (install) {
        Exchange(slot, mine, platform);
      } else {
        auto previous = slot;
        Exchange(slot, platform, previous);
      }
    };
    put(__imp_midiInGetNumDevs, &InGetNumDevs, p.in_num);
    put(__imp_midiOutGetNumDevs, &OutGetNumDevs, p.out_num);
    put(__imp_midiInGetDevCapsA, &InGetDevCaps, p.in_caps);
    put(__imp_midiOutGetDevCapsA, &OutGetDevCaps, p.out_caps);
    put(__imp_midiInOpen, &InOpen, p.in_open);
    put(__imp_midiInClose, &InClose, p.in_close);
    put(__imp_midiInPrepareHeader, &InPrepare, p.in_prepare);
    put(__imp_midiInUnprepareHeader, &InUnprepare, p.in_unprepare);
    put(__imp_midiInAddBuffer, &InAddBuffer, p.in_add);
    put(__imp_midiInStart, &InStart, p.in_start);
    put(__imp_midiInStop, &InStop, p.in_stop);
    put(__imp_midiInReset, &InReset, p.in_reset);
    put(__imp_midiOutOpen, &OutOpen, p.out_open);
    put(__imp_midiOutClose, &OutClose, p.out_close);
    put(__imp_midiOutPrepareHeader, &OutPrepare, p.out_prepare);
    put(__imp_midiOutUnprepareHeader, &OutUnprepare, p.out_unprepare);
    put(__imp_midiOutLongMsg, &OutLongMsg, p.out_long);
    put(__imp_midiOutReset, &OutReset, p.out_reset);
  }
};

WinmmDouble::WinmmDouble() : thread_([this] { Run(); }) {
  g_double = this;
  Functions::Swap(true);
}

WinmmDouble::~WinmmDouble() {
  Functions::Swap(false);
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  thread_.join();
  g_double = nullptr;
}

void WinmmDouble::SetPorts(std::vector<std::string> names) {
  std::lock_guard lock(mutex_);
  ports_ = std::move(names);
}

void WinmmDouble::InsertPort(std::size_t at, const std::string& name) {
  std::lock_guard lock(mutex_);
  ports_.insert(ports_.begin() + static_cast<std::ptrdiff_t>(std::min(at, ports_.size())), name);
}

void WinmmDouble::HoldElsewhere(const std::string& name, bool multi_client) {
  std::lock_guard lock(mutex_);
  held_elsewhere_[name] = multi_client;
}

void WinmmDouble::AttachPeer(const std::string& name, Peer peer) {
  std::lock_guard lock(mutex_);
  peers_[name] = std::move(peer);
}

void WinmmDouble::SetPieceSize(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  piece_size_ = bytes;
}

void WinmmDouble::Deliver(const std::string& name, MidiBytes bytes) {
  Post([this, name, bytes = std::move(bytes)] { Receive(name, bytes); });
}

void WinmmDouble::StallSends(bool kept_through_resets) {
  std::lock_guard lock(mutex_);
  stall_sends_ = true;
  kept_through_resets_ = kept_through_resets;
}

void WinmmDouble::FinishHeldSends() {
  std::lock_guard lock(mutex_);
  stall_sends_ = false;
  for (const HeldSend& held : held_) {
    // A frame that has gone may hold anything by now: neither read nor written.
    if (held.header_on_stack || held.bytes_on_stack) {
      faults_.push_back(std::string("the driver finished a send whose ") +
                        (held.header_on_stack ? "header" : "bytes") + " lay on a stack frame that has gone");
      continue;
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(held.header->lpData);
    const auto it = out_ports_.find(Key(held.port));
    sent_[it != out_ports_.end() ? it->second.name : std::string("?")].emplace_back(
        bytes, bytes + held.header->dwBufferLength);
    held.header->dwFlags = (held.header->dwFlags | MHDR_DONE) & ~MHDR_INQUEUE;
  }
  held_.clear();
}

void WinmmDouble::LateRequeueInCallbacks(bool late) {
  std::lock_guard lock(mutex_);
  late_requeue_ = late;
}

std::vector<std::string> WinmmDouble::Faults() const {
  std::lock_guard lock(mutex_);
  return faults_;
}

std::vector<MidiBytes> WinmmDouble::Sent(const std::string& name) const {
  std::lock_guard lock(mutex_);
  const auto it = sent_.find(name);
  return it == sent_.end() ? std::vector<MidiBytes>{} : it->second;
}

int WinmmDouble::AddBuffersSinceStart() const {
  std::lock_guard lock(mutex_);
  return add_buffers_since_start_;
}

std::size_t WinmmDouble::QueuedInputHeaders() const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& [key, port] : in_ports_) n += port.queue.size();
  return n;
}

std::size_t WinmmDouble::BytesDropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

bool WinmmDouble::WaitIdle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [this] { return tasks_.empty() && !running_task_; });
}

void WinmmDouble::Fault(const std::string& text) {
  std::lock_guard lock(mutex_);
  faults_.push_back(text);
}

// Every function of the double notes here what Microsoft's MidiInProc page
// forbids: "Applications should not call any multimedia functions from inside
// the callback function, as doing so can cause a deadlock."
void WinmmDouble::NoteCall(const char* name) {
  if (t_inCallback != 0) Fault(std::string(name) + " called inside the input callback");
}

void WinmmDouble::Post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  changed_.notify_all();
}

void WinmmDouble::Run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stop_ || !tasks_.empty(); });
    if (stop_) return;
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    running_task_ = true;
    lock.unlock();
    task();
    lock.lock();
    running_task_ = false;
    changed_.notify_all();
  }
}

void WinmmDouble::CallBack(HMIDIIN h, UINT message, MIDIHDR* header) {
  DWORD_PTR callback = 0;
  DWORD_PTR instance = 0;
  {
    std::lock_guard lock(mutex_);
    const auto it = in_ports_.find(Key(h));
    if (it == in_ports_.end()) return;
    callback = it->second.callback;
    instance = it->second.instance;
  }
  if (callback == 0) return;
  ++t_inCallback;
  reinterpret_cast<void(CALLBACK*)(HMIDIIN, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR)>(callback)(
      h, message, instance, reinterpret_cast<DWORD_PTR>(header), 0);
  --t_inCallback;
}

// The driver copies what arrives into the first queued header and hands it
// back when it is full, holds the F7 that ends a message, or holds a piece.
// The bytes of one delivery come as a burst: every header they fill goes back
// after the last one is filled, as when bytes arrive faster than anything
// else runs, so the headers queued beforehand must hold them all.
void WinmmDouble::Receive(const std::string& name, const MidiBytes& bytes) {
  std::vector<std::pair<HMIDIIN, MIDIHDR*>> back;
  {
    std::lock_guard lock(mutex_);
    for (const std::uint8_t b : bytes) {
      auto port = std::find_if(in_ports_.begin(), in_ports_.end(),
                               [&](const auto& entry) { return entry.second.name == name && entry.second.started; });
      if (port == in_ports_.end() || port->second.queue.empty()) {
        ++dropped_;
        continue;
      }
      MIDIHDR* header = port->second.queue.front();
      header->lpData[header->dwBytesRecorded++] = static_cast<char>(b);
      if (header->dwBytesRecorded == header->dwBufferLength || b == 0xF7 ||
          (piece_size_ != 0 && header->dwBytesRecorded >= piece_size_)) {
        port->second.queue.pop_front();
        header->dwFlags = (header->dwFlags | MHDR_DONE) & ~MHDR_INQUEUE;
        back.emplace_back(reinterpret_cast<HMIDIIN>(port->first), header);
      }
    }
  }
  for (const auto& [h, header] : back) CallBack(h, MIM_LONGDATA, header);
}

std::string WinmmDouble::NameOf(UINT_PTR id_or_handle, bool input) const {
  if (input) {
    if (const auto it = in_ports_.find(id_or_handle); it != in_ports_.end()) return it->second.name;
  } else {
    if (const auto it = out_ports_.find(id_or_handle); it != out_ports_.end()) return it->second.name;
  }
  return id_or_handle < ports_.size() ? ports_[id_or_handle] : std::string();
}

UINT WinmmDouble::NumDevs() const {
  std::lock_guard lock(mutex_);
  return static_cast<UINT>(ports_.size());
}

MMRESULT WinmmDouble::Caps(UINT_PTR id, char* name, bool input) const {
  std::lock_guard lock(mutex_);
  const std::string found = NameOf(id, input);
  if (found.empty()) return MMSYSERR_BADDEVICEID;
  std::strncpy(name, found.c_str(), MAXPNAMELEN - 1);
  name[MAXPNAMELEN - 1] = '\0';
  return MMSYSERR_NOERROR;
}

MMRESULT WinmmDouble::InOpen(LPHMIDIIN handle, UINT id, DWORD_PTR callback, DWORD_PTR instance, DWORD) {
  NoteCall("midiInOpen");
  HMIDIIN h = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (id >= ports_.size()) return MMSYSERR_BADDEVICEID;
    const std::string& name = ports_[id];
    if (const auto held = held_elsewhere_.find(name); held != held_elsewhere_.end() && !held->second)
      return MMSYSERR_ALLOCATED;
    const std::uintptr_t key = next_handle_++;
    in_ports_[key] = InPort{name, callback, instance, {}, false};
    h = reinterpret_cast<HMIDIIN>(key);
  }
  *handle = h;
  CallBack(h, MIM_OPEN, nullptr);
  return MMSYSERR_NOERROR;
}

MMRESULT WinmmDouble::InClose(HMIDIIN h) {
  NoteCall("midiInClose");
  {
    std::lock_guard lock(mutex_);
    const auto it = in_ports_.find(Key(h));
    if (it == in_ports_.end()) return MMSYSERR_INVALHANDLE;
    if (!it->second.queue.empty()) return MIDIERR_STILLPLAYING;
  }
  CallBack(h, MIM_CLOSE, nullptr);
  std::lock_guard lock(mutex_);
  in_ports_.erase(Key(h));
  return MMSYSERR_NOERROR;
}

MMRESULT WinmmDouble::InPrepare(HMIDIIN h, MIDIHDR* header, UINT size) {
  NoteCall("midiInPrepareHeader");
  std::lock_guard lock(mutex_);
  if (in_ports_.count(Key(h)) == 0) return MMSYSERR_INVALHANDLE;
  if (header == nullptr || size < sizeof(MIDIHDR)) return MMSYSERR_INVALPARAM;
  if ((header->dwFlags & MHDR_INQUEUE) != 0) {
    faults_.push_back("midiInPrepareHeader of a header the driver still holds");
    return MIDIERR_STILLPLAYING;
  }
  header->dwFlags |= MHDR_PREPARED;
  return MMSYSERR_NOERROR;
}

MMRESULT WinmmDouble::InUnprepare(HMIDIIN h, MIDIHDR* header, UINT size) {
  NoteCall("midiInUnprepareHeader");
  std::lock_guard lock(mutex_);
  if (in_ports_.count(Key(h)) == 0) return MMSYSERR_INVALHANDLE;
  if (header == nullptr || size < sizeof(MIDIHDR)) return MMSYSERR_INVALPARAM;
  if ((header->dwFlags & MHDR_INQUEUE) != 0) return MIDIERR_STILLPLAYING;
  header->dwFlags &= ~MHDR_PREPARED;
  return MMSYSERR_NOERROR;
}

MMRESULT WinmmDouble::InAddBuffer(HMIDIIN h, MIDIHDR* header, UINT size) {
  NoteCall("midiInAddBuffer");
  std::unique_lock lock(mutex_);
  ++add_buffers_since_start_;
  if (t_inCallback != 0 && late_requeue_) {
    // Late: a stop on another thread sets its flag, stops and resets, and
    // this header is queued only after the reset has handed the others back.
    const unsigned resets = resets_;
    ++late_waiting_;
    changed_.notify_all();
    changed_.wait_for(lock, std::chrono::seconds(2), [&] { return resets_ != resets; });
    --late_waiting_;
    changed_.notify_all();
  }
  const auto it = in_ports_.find(Key(h));
  if (it == in_ports_.end()) return MMSYSERR_INVALHANDLE;
  if (header == nullptr || size < sizeof(MIDIHDR)) return MMSYSERR_INVALPARAM;
  if ((header->dwFlags & MHDR_PREPARED) == 0) return MIDIERR_UNPREPARED;
  if ((header->dwFlags & MHDR_INQUEUE) != 0) return MIDIERR_STILLPLAYING;
  header->dwFlags = (header->dwFlags | MHDR_INQUEUE) & ~MHDR_DONE;
  header->dwBytesRecorded = 0;
  it->second.queue.push_back(header);
  changed_.notify_all();
  return MMSYSERR_NOERROR;
}

MMRESULT WinmmDouble::InStart(HMIDIIN h) {
  NoteCall("midiInStart");
  std::lock_guard lock(mutex_);
  const auto it = in_ports_.find(Key(h));
  if (it == in_ports_.end()) return MMSYSERR_INVALHANDLE;
  it->second.started = true;
  add_buffers_since_start_ = 0;
  return MMSYSERR_NOERROR;
}

// A partly filled header comes back; empty ones stay queued ("midiInStop function").
MMRESULT WinmmDouble::InStop(HMIDIIN h) {
  NoteCall("midiInStop");
  MIDIHDR* back = nullptr;
  {
    std::lock_guard lock(mutex_);
    const auto it = in_ports_.find(Key(h));
    if (it == in_ports_.end()) return MMSYSERR_INVALHANDLE;
    it->second.started = false;
    if (!it->second.queue.empty() && it->second.queue.front()->dwBytesRecorded != 0) {
      back = it->second.queue.front();
      it->second.queue.pop_front();
      back->dwFlags = (back->dwFlags | MHDR_DONE) & ~MHDR_INQUEUE;
    }
  }
  if (back != nullptr) CallBack(h, MIM_LONGDATA, back);
  return MMSYSERR_NOERROR;
}

// Every queued header comes back through the callback on this thread before
// the call returns ("midiInReset function").
MMRESULT WinmmDouble::InReset(HMIDIIN h) {
  NoteCall("midiInReset");
  std::deque<MIDIHDR*> back;
  {
    std::lock_guard lock(mutex_);
    const auto it = in_ports_.find(Key(h));
    if (it == in_ports_.end()) return MMSYSERR_INVALHANDLE;
    it->second.started = false;
    back.swap(it->second.queue);
    for (MIDIHDR* header : back) header->dwFlags = (header->dwFlags | MHDR_DONE) & ~MHDR_INQUEUE;
  }
  for (MIDIHDR* header : back) CallBack(h, MIM_LONGDATA, header);
  std::unique_lock lock(mutex_);
  const bool late = late_waiting_ != 0;
  ++resets_;
  changed_.notify_all();
  // The late callback queues its header now, before this call has returned.
  if (late) changed_.wait_for(lock, std::chrono::seconds(2), [this] { return late_waiting_ == 0; });
  return MMSYSERR_NOERROR;
}

MMRESULT WinmmDouble::OutOpen(LPHMIDIOUT handle, UINT id) {
  NoteCall("midiOutOpen");
  std::lock_guard lock(mutex_);
  if (id >= ports_.size()) return MMSYSERR_BADDEVICEID;
  const std::string& name = ports_[id];
  if (const auto held = held_elsewhere_.find(name); held != held_elsewhere_.end() && !held->second)
    return MMSYSERR_ALLOCATED;
  const std::uintptr_t key = next_handle_++;
  out_ports_[key] = OutPort{name};
  *handle = reinterpret_cast<HMIDIOUT>(key);
  return MMSYSERR_NOERROR;
}

MMRESULT WinmmDouble::OutClose(HMIDIOUT h) {
  NoteCall("midiOutClose");
  std::lock_guard lock(mutex_);
  if (out_ports_.count(Key(h)) == 0) return MMSYSERR_INVALHANDLE;
  for (const HeldSend& held : held_)
    if (held.port == h) return MIDIERR_STILLPLAYING;
  out_ports_.erase(Key(h));
  return MMSYSERR_NOERROR;
}

MMRESULT WinmmDouble::OutPrepare(HMIDIOUT h, MIDIHDR* header, UINT size) {
  NoteCall("midiOutPrepareHeader");
  std::lock_guard lock(mutex_);
  if (out_ports_.count(Key(h)) == 0) return MMSYSERR_INVALHANDLE;
  if (header == nullptr || size < sizeof(MIDIHDR)) return MMSYSERR_INVALPARAM;
  for (const HeldSend& held : held_) {
    if (held.header == header) {
      faults_.push_back("midiOutPrepareHeader of a header the driver still holds");
      return MIDIERR_STILLPLAYING;
    }
  }
  header->dwFlags = MHDR_PREPARED;
  return MMSYSERR_NOERROR;
}

MMRESULT WinmmDouble::OutUnprepare(HMIDIOUT h, MIDIHDR* header, UINT size) {
  NoteCall("midiOutUnprepareHeader");
  std::lock_guard lock(mutex_);
  if (out_ports_.count(Key(h)) == 0) return MMSYSERR_INVALHANDLE;
  if (header == nullptr || size < sizeof(MIDIHDR)) return MMSYSERR_INVALPARAM;
  if ((header->dwFlags & MHDR_INQUEUE) != 0) return MIDIERR_STILLPLAYING;
  header->dwFlags &= ~MHDR_PREPARED;
  return MMSYSERR_NOERROR;
}

MMRESULT WinmmDouble::OutLongMsg(HMIDIOUT h, MIDIHDR* header, UINT size) {
  NoteCall("midiOutLongMsg");
  MidiBytes message;
  Peer peer;
  std::string name;
  {
    std::lock_guard lock(mutex_);
    const auto it = out_ports_.find(Key(h));
    if (it == out_ports_.end()) return MMSYSERR_INVALHANDLE;
    if (header == nullptr || size < sizeof(MIDIHDR) || header->lpData == nullptr) return MMSYSERR_INVALPARAM;
    if ((header->dwFlags & MHDR_PREPARED) == 0) return MIDIERR_UNPREPARED;
    if ((header->dwFlags & MHDR_INQUEUE) != 0) {
      faults_.push_back("midiOutLongMsg of a header the driver still holds");
      return MIDIERR_STILLPLAYING;
    }
    header->dwFlags = (header->dwFlags | MHDR_INQUEUE) & ~MHDR_DONE;
    if (stall_sends_) {
      held_.push_back(HeldSend{h, header, OnThisStack(header), OnThisStack(header->lpData)});
      return MMSYSERR_NOERROR;
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(header->lpData);
    message.assign(bytes, bytes + header->dwBufferLength);
    name = it->second.name;
    sent_[name].push_back(message);
    header->dwFlags = (header->dwFlags | MHDR_DONE) & ~MHDR_INQUEUE;
    if (const auto p = peers_.find(name); p != peers_.end()) peer = p->second;
  }
  if (peer) {
    Post([this, peer, name, message] {
      for (const MidiBytes& reply : peer(message)) Receive(name, reply);
    });
  }
  return MMSYSERR_NOERROR;
}

// A reset hands back what the driver has not sent, unless the driver is hung.
MMRESULT WinmmDouble::OutReset(HMIDIOUT h) {
  NoteCall("midiOutReset");
  std::lock_guard lock(mutex_);
  if (out_ports_.count(Key(h)) == 0) return MMSYSERR_INVALHANDLE;
  if (kept_through_resets_) return MMSYSERR_NOERROR;
  std::erase_if(held_, [h](const HeldSend& held) {
    if (held.port != h) return false;
    held.header->dwFlags = (held.header->dwFlags | MHDR_DONE) & ~MHDR_INQUEUE;
    return true;
  });
  return MMSYSERR_NOERROR;
}

}  // namespace pyrlen::test
