// The output operations: one whole message at a time, handed to the backend.
#include "midi/core/call_text.h"
#include "midi/core/service_core.h"

namespace pyrlen::midi::detail {

MMRESULT ServiceCore::OutLongMsgRaw(HMIDIOUT h, MIDIHDR* header, UINT size) {
  const DWORD length = header != nullptr ? header->dwBufferLength : 0;
  if (const auto injected = NoteOn(h, "midiOutLongMsg", WithArg("midiOutLongMsg", length))) return *injected;
  std::shared_ptr<OutputConnection> connection;
  {
    std::lock_guard lock(mutex_);
    OutPort* port = Find(h);
    if (port == nullptr) return MMSYSERR_INVALHANDLE;
    if (!HeaderArgsValid(header, size)) return MMSYSERR_INVALPARAM;
    if (port->prepared.count(header) == 0) return MIDIERR_UNPREPARED;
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
  const MMRESULT result = connection->Send(message);
  if (result != MMSYSERR_NOERROR) return result;
  std::lock_guard lock(mutex_);
  if (OutPort* port = Find(h)) port->sending = header;
  return MMSYSERR_NOERROR;
}

MMRESULT ServiceCore::OutUnprepareHeaderRaw(HMIDIOUT h, MIDIHDR* header, UINT size) {
  if (const auto injected = NoteOn(h, "midiOutUnprepareHeader")) return *injected;
  std::shared_ptr<OutputConnection> connection;
  {
    std::lock_guard lock(mutex_);
    OutPort* port = Find(h);
    if (port == nullptr) return MMSYSERR_INVALHANDLE;
    if (header == nullptr || size < sizeof(MIDIHDR)) return MMSYSERR_INVALPARAM;
    if (port->sending != header) {
      port->prepared.erase(header);
      return MMSYSERR_NOERROR;
    }
    connection = port->connection;
  }
  const MMRESULT outcome = connection->Poll();
  if (outcome == MIDIERR_STILLPLAYING) return outcome;
  std::lock_guard lock(mutex_);
  if (OutPort* port = Find(h)) {
    port->sending = nullptr;
    port->prepared.erase(header);
  }
  return outcome;
}

// Sending keeps its failure for people (LastFailure).
MMRESULT ServiceCore::OutLongMsg(HMIDIOUT h, MIDIHDR* header, UINT size) {
  return OutcomeOn("midiOutLongMsg", OutLongMsgRaw(h, header, size), h);
}

MMRESULT ServiceCore::OutUnprepareHeader(HMIDIOUT h, MIDIHDR* header, UINT size) {
  const MMRESULT result = OutUnprepareHeaderRaw(h, header, size);
  // "Still playing" is the answer of a send in progress, not a failure.
  return result == MIDIERR_STILLPLAYING ? result : OutcomeOn("midiOutUnprepareHeader", result, h);
}

MMRESULT ServiceCore::OutReset(HMIDIOUT h) {
  if (const auto injected = NoteOn(h, "midiOutReset")) return *injected;
  std::lock_guard lock(mutex_);
  OutPort* port = Find(h);
  if (port == nullptr) return MMSYSERR_INVALHANDLE;
  // What a backend has already taken cannot be called back; the header is
  // released so that the port can be closed.
  port->sending = nullptr;
  return MMSYSERR_NOERROR;
}

MMRESULT ServiceCore::OutClose(HMIDIOUT h) {
  if (const auto injected = NoteOn(h, "midiOutClose")) return *injected;
  std::shared_ptr<OutputConnection> connection;
  {
    std::lock_guard lock(mutex_);
    OutPort* port = Find(h);
    if (port == nullptr) return MMSYSERR_INVALHANDLE;
    if (port->sending != nullptr) connection = port->connection;
  }
  if (connection && connection->Poll() == MIDIERR_STILLPLAYING) return MIDIERR_STILLPLAYING;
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

}  // namespace pyrlen::midi::detail
