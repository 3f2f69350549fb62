// Opening a port and preparing a header: written once for both directions.
// What differs is in ServiceCore::Side: the operation names, the port table,
// and whether the port calls its callback back.
#include "midi/core/call_text.h"
#include "midi/core/service_core.h"

namespace pyrlen::midi::detail {

template <>
struct ServiceCore::Side<HMIDIIN> {
  using PortType = InPort;
  static constexpr Direction DIRECTION = Direction::In;
  static constexpr std::string_view OPEN = "midiInOpen";
  static constexpr std::string_view PREPARE = "midiInPrepareHeader";
  static auto& Table(ServiceCore& core) { return core.in_ports_; }
};

template <>
struct ServiceCore::Side<HMIDIOUT> {
  using PortType = OutPort;
  static constexpr Direction DIRECTION = Direction::Out;
  static constexpr std::string_view OPEN = "midiOutOpen";
  static constexpr std::string_view PREPARE = "midiOutPrepareHeader";
  static auto& Table(ServiceCore& core) { return core.out_ports_; }
};

template <class Handle>
MMRESULT ServiceCore::OpenPort(Handle* handle, UINT id, DWORD_PTR callback, [[maybe_unused]] DWORD_PTR instance,
                               DWORD flags) {
  using S = Side<Handle>;
  const std::shared_ptr<Backend> backend = CurrentBackend(false);
  if (const auto injected = Note(backend, S::OPEN, WithArg(S::OPEN, id))) return *injected;
  if (handle == nullptr) return MMSYSERR_INVALPARAM;
  *handle = nullptr;
  if (flags != CALLBACK_FUNCTION && flags != CALLBACK_NULL) return MMSYSERR_INVALFLAG;
  // An input port hands every header back through its callback, so a
  // function callback of 0 is refused there. An output port calls nothing
  // back (no MOM_DONE is sent), and the device connection opens it with no
  // callback in callback-function mode: that must open.
  if (S::DIRECTION == Direction::In && flags == CALLBACK_FUNCTION && callback == 0) return MMSYSERR_INVALPARAM;
  if (!backend) return MMSYSERR_NODRIVER;
  const std::optional<PortInfo> info = snapshots_.Entry(S::DIRECTION, id, [this] { return CurrentBackend(false); });
  if (!info) return MMSYSERR_BADDEVICEID;

  std::uintptr_t key = 0;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [k, port] : S::Table(*this))
      if (port->backend == backend && port->port_key == info->key) return MMSYSERR_ALLOCATED;
    key = next_key_;
    next_key_ += 0x10;
  }
  auto port = std::make_unique<typename S::PortType>();
  MMRESULT result = MMSYSERR_NOERROR;
  if constexpr (S::DIRECTION == Direction::In) {
    // The wake posts the semaphore directly rather than through WakeDelivery,
    // which reads the delivery thread's id under mutex_: it may be called on
    // a real-time thread, and the semaphore lives as long as the core, for good.
    InputSink sink{[this, key](std::span<const std::uint8_t> bytes) { OnBytes(key, bytes); }, [this] { work_.Post(); }};
    port->connection = backend->OpenInput(*info, std::move(sink), result);
    port->callback = flags == CALLBACK_FUNCTION ? reinterpret_cast<MIDIINPROC>(callback) : nullptr;
    port->instance = instance;
  } else {
    port->connection = backend->OpenOutput(*info, result);
  }
  if (!port->connection) return result != MMSYSERR_NOERROR ? result : MIDIERR_NODEVICE;
  port->key = key;
  port->backend = backend;
  port->port_key = info->key;
  {
    std::lock_guard lock(mutex_);
    S::Table(*this).emplace(key, std::move(port));
  }
  if constexpr (S::DIRECTION == Direction::In) EnsureDeliveryThread();
  *handle = reinterpret_cast<Handle>(key);
  return MMSYSERR_NOERROR;
}

template <class Handle>
MMRESULT ServiceCore::PrepareHeaderRaw(Handle h, MIDIHDR* header, UINT size) {
  using S = Side<Handle>;
  if (const auto injected = NoteOn(h, S::PREPARE)) return *injected;
  decltype(S::PortType::connection) connection;
  {
    std::lock_guard lock(mutex_);
    auto* port = Find(h);
    if (port == nullptr) return MMSYSERR_INVALHANDLE;
    if (!HeaderArgsValid(header, size)) return MMSYSERR_INVALPARAM;
    connection = port->connection;
  }
  if (!connection->Alive()) return MIDIERR_NODEVICE;
  std::lock_guard lock(mutex_);
  auto* port = Find(h);
  if (port == nullptr) return MMSYSERR_INVALHANDLE;
  port->prepared.insert(header);
  return MMSYSERR_NOERROR;
}

// Opening and preparing keep their failure for people (LastFailure).
MMRESULT ServiceCore::Open(HMIDIIN* handle, UINT id, DWORD_PTR callback, DWORD_PTR instance, DWORD flags) {
  return Outcome(Side<HMIDIIN>::OPEN, OpenPort(handle, id, callback, instance, flags), CurrentBackend(false));
}

MMRESULT ServiceCore::Open(HMIDIOUT* handle, UINT id, DWORD_PTR callback, DWORD_PTR instance, DWORD flags) {
  return Outcome(Side<HMIDIOUT>::OPEN, OpenPort(handle, id, callback, instance, flags), CurrentBackend(false));
}

MMRESULT ServiceCore::PrepareHeader(HMIDIIN h, MIDIHDR* header, UINT size) {
  return OutcomeOn(Side<HMIDIIN>::PREPARE, PrepareHeaderRaw(h, header, size), h);
}

MMRESULT ServiceCore::PrepareHeader(HMIDIOUT h, MIDIHDR* header, UINT size) {
  return OutcomeOn(Side<HMIDIOUT>::PREPARE, PrepareHeaderRaw(h, header, size), h);
}

}  // namespace pyrlen::midi::detail
