// What the tests inside the test VM (scripts/vm-run) need of the kernel: the
// sound and USB gadget modules, and virtual USB-MIDI controllers made by the
// kernel's gadget stack. A gadget's own raw MIDI device (f_midi) is the
// controller's side of the cable; the computer's side is the USB-MIDI device
// that snd-usb-audio makes of it, a sequencer port "PRODUCT MIDI 1".
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace pyrlen::vm {

// Runs a shell command; its exit status (-1 when it could not run).
int Shell(const std::string& command);

// Loads the sequencer, the through port, USB audio and the gadget stack with
// three virtual USB device controllers (dummy_udc.0 to .2), and mounts
// configfs. Empty on success, else what failed.
std::string LoadModules();

// Reads these programs and the libraries they load into the page cache. The
// machine reads every file over 9p, and under emulation the first run of a
// code path that faults its pages in can take longer than the protocol's
// 50 ms and 100 ms answer windows; real hardware has its programs on a disk.
void WarmUp(const std::vector<std::string>& programs);

// Sequencer clients now, from /proc/asound/seq/clients: number and name.
struct SeqClient {
  int number;
  std::string name;
};
std::vector<SeqClient> SequencerClients();

// A USB-MIDI gadget: configured at construction, plugged into a virtual UDC
// on demand, unplugged and removed at destruction.
class UsbMidiGadget {
 public:
  // dir: the configfs folder name; product: the USB product string, which
  // becomes the sequencer port "PRODUCT MIDI 1"; card_id: the ALSA card id of
  // the gadget's own side (the raw MIDI device "hw:CARD_ID,0").
  UsbMidiGadget(std::string dir, std::string product, std::string card_id);
  ~UsbMidiGadget();
  UsbMidiGadget(const UsbMidiGadget&) = delete;
  UsbMidiGadget& operator=(const UsbMidiGadget&) = delete;

  bool Configured() const { return configured_; }
  // Binds the gadget to udc ("dummy_udc.0") and waits until the computer's
  // side shows its sequencer client and the gadget's raw MIDI device exists.
  // Empty on success, else what went wrong.
  std::string Plug(const std::string& udc);
  // Writes an empty line to UDC: the cable is pulled. Returns at once.
  bool Unplug();
  // Waits until the computer's side has let go of the device.
  bool WaitUntilGone(std::chrono::milliseconds timeout);

  std::string RawMidiDevice() const { return "hw:" + card_id_ + ",0"; }
  // The sequencer client of the computer's side while plugged in.
  std::optional<int> Client() const { return client_; }
  // The port as the updater's tables show it: "PRODUCT MIDI 1 CLIENT:0".
  std::string PortName() const;
  // Its serial string, as the computer's side reads it: the card id.
  const std::string& Serial() const { return card_id_; }

 private:
  std::string path_;
  std::string product_;
  std::string card_id_;
  bool configured_ = false;
  std::optional<int> client_;
};

}  // namespace pyrlen::vm
