#include "tests/vm/vm_machine.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace pyrlen::vm {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kGadgets = "/sys/kernel/config/usb_gadget";

bool WriteText(const fs::path& path, const std::string& text) {
  std::ofstream file(path);
  file << text << '\n';
  file.close();
  return static_cast<bool>(file);
}

template <typename Pred>
bool Await(Pred pred, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::vector<int> ClientsNamed(const std::string& name) {
  std::vector<int> numbers;
  for (const auto& c : SequencerClients())
    if (c.name == name) numbers.push_back(c.number);
  return numbers;
}

}  // namespace

int Shell(const std::string& command) {
  const int status = std::system(command.c_str());
  if (status == -1 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

std::string LoadModules() {
  // snd-seq-dummy: the kernel's own "Midi Through" client. snd-seq-midi: a
  // sequencer client for every raw MIDI device (USB ones too).
  for (const char* module : {"snd-seq", "snd-seq-dummy", "snd-seq-midi", "snd-usb-audio", "libcomposite",
                             "usb_f_midi"}) {
    if (Shell(std::string("modprobe ") + module) != 0) return std::string("modprobe ") + module + " failed";
  }
  // Three virtual USB device controllers, each a bus of its own with one
  // socket: room for three controllers at once.
  if (Shell("modprobe dummy_hcd num=3") != 0) return "modprobe dummy_hcd num=3 failed";
  if (!fs::exists(kGadgets) && Shell("mount -t configfs none /sys/kernel/config") != 0) {
    return "configfs cannot be mounted";
  }
  if (!Await([] { return fs::exists("/dev/snd/seq"); }, 5s)) return "no /dev/snd/seq after loading snd-seq";
  return {};
}

void WarmUp(const std::vector<std::string>& programs) {
  for (const auto& program : programs) {
    Shell("cat '" + program + "' $(ldd '" + program + "' | awk '/=> \\//{print $3}') > /dev/null");
  }
}

std::vector<SeqClient> SequencerClients() {
  // Lines such as: Client  20 : "Pyrlen P1" [Kernel]
  std::vector<SeqClient> clients;
  std::ifstream file("/proc/asound/seq/clients");
  std::string line;
  while (std::getline(file, line)) {
    if (line.rfind("Client ", 0) != 0) continue;
    const auto open = line.find('"');
    const auto close = line.rfind('"');
    if (open == std::string::npos || close <= open) continue;
    clients.push_back({std::atoi(line.c_str() + 7), line.substr(open + 1, close - open - 1)});
  }
  return clients;
}

UsbMidiGadget::UsbMidiGadget(std::string dir, std::string product, std::string card_id)
    : path_((kGadgets / dir).string()), product_(std::move(product)), card_id_(std::move(card_id)) {
  const fs::path g = path_;
  std::error_code ec;
  fs::create_directory(g, ec);
  // A vendor id for tests and prototypes; snd-usb-audio binds any device
  // with a USB-MIDI interface.
  configured_ = WriteText(g / "idVendor", "0x1209") && WriteText(g / "idProduct", "0x0001") &&
                fs::create_directory(g / "strings/0x409", ec) &&
                WriteText(g / "strings/0x409/manufacturer", "Pyrlen") &&
                WriteText(g / "strings/0x409/product", product_) &&
                WriteText(g / "strings/0x409/serialnumber", card_id_) && fs::create_directory(g / "configs/c.1", ec) &&
                fs::create_directory(g / "functions/midi.usb0", ec) &&
                WriteText(g / "functions/midi.usb0/id", card_id_);
  if (configured_) {
    fs::create_directory_symlink(g / "functions/midi.usb0", g / "configs/c.1/midi.usb0", ec);
    configured_ = !ec;
  }
}

UsbMidiGadget::~UsbMidiGadget() {
  const fs::path g = path_;
  if (client_) {
    Unplug();
    WaitUntilGone(10s);
  }
  std::error_code ec;
  fs::remove(g / "configs/c.1/midi.usb0", ec);
  for (const char* dir : {"configs/c.1", "functions/midi.usb0", "strings/0x409", ""}) {
    ::rmdir((g / dir).c_str());
  }
}

std::string UsbMidiGadget::Plug(const std::string& udc) {
  if (!configured_) return "the gadget " + path_ + " could not be configured";
  const auto before = ClientsNamed(product_);
  if (!WriteText(fs::path(path_) / "UDC", udc)) return "cannot bind " + path_ + " to " + udc;
  std::optional<int> found;
  const bool seen = Await(
      [&] {
        for (const int n : ClientsNamed(product_))
          if (std::find(before.begin(), before.end(), n) == before.end()) found = n;
        return found.has_value() && fs::exists("/proc/asound/" + card_id_);
      },
      20s);
  if (!seen) return "the USB-MIDI device of " + path_ + " did not appear within 20 s";
  client_ = found;
  return {};
}

bool UsbMidiGadget::Unplug() { return WriteText(fs::path(path_) / "UDC", ""); }

bool UsbMidiGadget::WaitUntilGone(std::chrono::milliseconds timeout) {
  if (!client_) return true;
  const int client = *client_;
  const bool gone = Await(
      [&] {
        const auto now = ClientsNamed(product_);
        return std::find(now.begin(), now.end(), client) == now.end() && !fs::exists("/proc/asound/" + card_id_);
      },
      timeout);
  if (gone) client_.reset();
  return gone;
}

std::string UsbMidiGadget::PortName() const {
  return product_ + " MIDI 1 " + (client_ ? std::to_string(*client_) : std::string("?")) + ":0";
}

}  // namespace pyrlen::vm
