// Enumeration: midiInGetNumDevs / midiOutGetNumDevs take a snapshot of the
// ports (port_snapshots.h); midiInGetDevCapsA / midiOutGetDevCapsA name its entries.
#include <cstring>

#include "midi/core/call_text.h"
#include "midi/core/service_core.h"

namespace pyrlen::midi::detail {

namespace {

template <std::size_t N>
void CopyName(const std::string& name, char (&to)[N]) {
  const std::size_t n = std::min(name.size(), N - 1);
  std::memcpy(to, name.data(), n);
  to[n] = '\0';
}

template <class Caps>
MMRESULT FillCaps(MMRESULT result, const std::string& name, Caps* caps) {
  if (result != MMSYSERR_NOERROR) return result;
  *caps = Caps{};
  CopyName(name, caps->szPname);
  return MMSYSERR_NOERROR;
}

}  // namespace

UINT ServiceCore::GetNumDevs(Direction direction) {
  const std::shared_ptr<Backend> backend = CurrentBackend(true);
  const std::string_view operation = direction == Direction::In ? "midiInGetNumDevs" : "midiOutGetNumDevs";
  if (const auto injected = Note(backend, operation, {})) return *injected;
  return static_cast<UINT>(snapshots_.Take(direction, backend.get()));
}

MMRESULT ServiceCore::PortName(Direction direction, UINT_PTR id, bool caps_valid, std::string& name) {
  const std::string_view operation = direction == Direction::In ? "midiInGetDevCapsA" : "midiOutGetDevCapsA";
  if (const auto injected = Note(CurrentBackend(false), operation, WithArg(operation, id))) return *injected;
  if (!caps_valid) return MMSYSERR_INVALPARAM;
  if (id > UINT(-1)) return MMSYSERR_BADDEVICEID;
  const std::optional<PortInfo> port =
      snapshots_.Entry(direction, static_cast<UINT>(id), [this] { return CurrentBackend(false); });
  if (!port) return MMSYSERR_BADDEVICEID;
  name = port->name;
  return MMSYSERR_NOERROR;
}

MMRESULT ServiceCore::GetDevCaps(UINT_PTR id, MIDIINCAPSA* caps, UINT size) {
  std::string name;
  return FillCaps(PortName(Direction::In, id, caps != nullptr && size >= sizeof(MIDIINCAPSA), name), name, caps);
}

MMRESULT ServiceCore::GetDevCaps(UINT_PTR id, MIDIOUTCAPSA* caps, UINT size) {
  std::string name;
  return FillCaps(PortName(Direction::Out, id, caps != nullptr && size >= sizeof(MIDIOUTCAPSA), name), name, caps);
}

}  // namespace pyrlen::midi::detail
