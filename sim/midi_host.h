// A MIDI service that carries the virtual controllers' ports: it feeds the
// Engine what arrives and sends what the Engine has due, on a thread of its
// own. The Engine belongs to that thread until Stop() returns.
#pragma once

#include <memory>
#include <string>

#include "sim/engine.h"

namespace pyrlen::sim {

class MidiHost {
 public:
  virtual ~MidiHost() = default;
  // "JACK (server NAME)", "ALSA sequencer (client 128)": for the ready line.
  virtual std::string Description() const = 0;
  // The run should end by itself: the update is over (with --once), or the
  // MIDI service went away.
  virtual bool Finished() const = 0;
  virtual bool ServiceLost() const = 0;
  // Removes every port and joins the thread; idempotent.
  virtual void Stop() = 0;
};

struct HostStart {
  std::unique_ptr<MidiHost> host;  // null: failed, see exit_status and error
  int exit_status = 0;
  std::string error;
};

// once: set Finished() when Engine::UpdateOver() holds.
HostStart StartJackHost(Engine& engine, bool once);
HostStart StartAlsaHost(Engine& engine, bool once);
// One controller (the Engine holds exactly one) on the far side of an ALSA raw
// MIDI device such as "hw:1,0". The device cannot take its port away, so a
// controller that vanishes falls silent and closes the device; when the
// device itself goes (the USB gadget is unplugged), ServiceLost() holds.
HostStart StartRawMidiHost(Engine& engine, const std::string& device, bool once);

// The ALSA sequencer is there when its device node is; without sound kernel
// modules it is not.
bool AlsaSequencerPresent();

}  // namespace pyrlen::sim
