// The seam between the MIDI service and what actually moves bytes: the ALSA
// sequencer through RtMidi, JACK on libjack, or the scripted backend of the
// tests. The service
// core (handles, headers, the delivery thread) is written once above it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "midi/midi_service.h"
#include "midi/units/unit_identity.h"

namespace pyrlen::midi {

// One port as a backend lists it. `name` is what callers see (at most 31
// characters, the size of szPname); `key` is the backend's own exact name,
// used to open the port again later even when the list has changed order.
struct PortInfo {
  std::string name;
  std::string key;
  // The USB socket and serial of the device behind the port; nothing for a
  // port with no device behind it (a JACK port, a program's own client).
  std::optional<UnitIdentity> unit;
  bool operator==(const PortInfo&) const = default;
};

// Receives bytes that arrived at an open input port, on whatever thread the
// backend delivers on. It must only be handed bytes; it never blocks for long.
using ByteSink = std::function<void(std::span<const std::uint8_t> bytes)>;

class InputConnection {
 public:
  virtual ~InputConnection() = default;
  // False once the port has gone (its client exited, the device was unplugged).
  virtual bool Alive() = 0;
};

class OutputConnection {
 public:
  virtual ~OutputConnection() = default;
  // Takes one whole message for sending. Any result but MMSYSERR_NOERROR means
  // that nothing of it will be sent.
  virtual MMRESULT Send(std::span<const std::uint8_t> message) = 0;
  // MIDIERR_STILLPLAYING while the last message is still on its way; otherwise
  // the outcome of that send.
  virtual MMRESULT Poll() = 0;
  virtual bool Alive() = 0;
};

// One service operation as the core reports it to the backend before doing it.
struct ServiceCall {
  std::string_view operation;  // "midiInClose", "Sleep", "MIM_LONGDATA", ...
  std::string_view text;       // the same with its argument, e.g. "Sleep(10)"
  bool on_delivery_thread = false;
};

class Backend {
 public:
  virtual ~Backend() = default;

  // Human-readable: which service this is, e.g. "JACK (server 'default')".
  virtual std::string Describe() const = 0;
  // False when the service behind the backend has gone away (a JACK server
  // that stopped); the service then looks for a new one at the next enumeration.
  virtual bool Usable() const { return true; }
  virtual std::vector<PortInfo> ListInputs() = 0;
  virtual std::vector<PortInfo> ListOutputs() = 0;
  virtual std::unique_ptr<InputConnection> OpenInput(const PortInfo& port, ByteSink sink, MMRESULT& result) = 0;
  virtual std::unique_ptr<OutputConnection> OpenOutput(const PortInfo& port, MMRESULT& result) = 0;
  // The reason of the last failure, for people (may be empty).
  virtual std::string LastError() const { return {}; }

  // Seen before every service operation. A result returned here is answered
  // instead of doing the operation (the scripted backend injects faults so);
  // real backends answer nothing.
  virtual std::optional<MMRESULT> Intercept(const ServiceCall& /*call*/) { return std::nullopt; }
};

}  // namespace pyrlen::midi
