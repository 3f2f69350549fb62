// The seam between the MIDI service and what actually moves bytes: the ALSA
// sequencer through RtMidi, JACK on libjack, or the scripted backend of the
// tests. The service
// core (handles, headers, the delivery thread) is written once above it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "midi/midi_service.h"
#include "midi/units/unit_identity_value.h"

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

// Where an open input port hands what arrives, in one of two ways:
//  - A backend whose thread may take the service's lock (RtMidi's ALSA
//    thread, the scripted backend's) hands the bytes to `bytes`, which queues
//    them.
//  - A backend whose thread may not (JACK's process thread runs in real time:
//    no lock, no allocation, no blocking) keeps the bytes in lock-free storage
//    of its own and calls `wake`; the service's delivery thread then takes
//    them itself with InputConnection::Pull. No thread of the backend's own
//    stands between the two, so a message costs one wake-up, not two.
struct InputSink {
  ByteSink bytes;
  // Wakes the service's delivery thread. It takes no lock, allocates nothing
  // and never blocks (a semaphore post), so a real-time thread may call it,
  // and what it touches lives as long as the program: a process callback
  // that outlives its port (a close left behind) may still call it.
  std::function<void()> wake;
};

class InputConnection {
 public:
  virtual ~InputConnection() = default;
  // False once the port has gone (its client exited, the device was unplugged).
  virtual bool Alive() = 0;
  // For an input that calls its sink's `wake` instead of handing bytes to it:
  // moves up to out.size() of the bytes that arrived, oldest first, into
  // `out` and returns how many (0: none wait). The service calls it with its
  // own lock held, on the delivery thread and when the port starts, stops or
  // is reset, so never twice at once; it must not wait for anything.
  virtual std::size_t Pull(std::span<std::uint8_t> /*out*/) { return 0; }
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
  virtual std::unique_ptr<InputConnection> OpenInput(const PortInfo& port, InputSink sink, MMRESULT& result) = 0;
  virtual std::unique_ptr<OutputConnection> OpenOutput(const PortInfo& port, MMRESULT& result) = 0;
  // The reason of the last failure, for people (may be empty).
  virtual std::string LastError() const { return {}; }

  // Seen before every service operation. A result returned here is answered
  // instead of doing the operation (the scripted backend injects faults so);
  // real backends answer nothing.
  virtual std::optional<MMRESULT> Intercept(const ServiceCall& /*call*/) { return std::nullopt; }
};

}  // namespace pyrlen::midi
