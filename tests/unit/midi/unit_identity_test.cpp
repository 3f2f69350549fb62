// Which socket a MIDI port's device is plugged into, read from a sysfs tree
// laid out as the kernel lays it out for a USB-MIDI device behind a hub, one
// without a serial, and a sound card on PCI.
#include "midi/units/unit_identity.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/support/child_process.h"

namespace fs = std::filesystem;

namespace {

using pyrlen::midi::SequencerClientOf;
using pyrlen::midi::UnitIdentity;
using pyrlen::midi::UsbUnitOfCard;

void Write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text << "\n";
}

// sys/class/sound/cardN -> the card's folder below `parent`, whose "device"
// link points at `parent`, as snd-usb-audio and PCI drivers register them.
void AddCard(const fs::path& sys, int card, const fs::path& parent) {
  const fs::path dir = parent / "sound" / ("card" + std::to_string(card));
  fs::create_directories(dir);
  fs::create_directory_symlink(fs::relative(parent, dir), dir / "device");
  fs::create_directories(sys / "class" / "sound");
  fs::create_directory_symlink(dir, sys / "class" / "sound" / ("card" + std::to_string(card)));
}

void AddUsbDevice(const fs::path& dir, const std::string& serial) {
  Write(dir / "busnum", "1");
  Write(dir / "devpath", dir.filename().string().substr(2));
  if (!serial.empty()) Write(dir / "serial", serial);
}

TEST(UnitIdentity, UsbSocketAndSerialOfACard) {
  pyrlen::test::TempDir dir;
  const fs::path sys = dir / "sys";
  const fs::path hub = sys / "devices" / "platform" / "dummy_hcd.0" / "usb1" / "1-1";
  AddUsbDevice(hub, "");
  AddUsbDevice(hub / "1-1.3", "PYR-0003");
  AddCard(sys, 2, hub / "1-1.3" / "1-1.3:1.0");
  AddUsbDevice(hub / "1-1.4", "");
  AddCard(sys, 3, hub / "1-1.4" / "1-1.4:1.0");
  const fs::path pci = sys / "devices" / "pci0000:00" / "0000:00:1f.3";
  fs::create_directories(pci);
  AddCard(sys, 0, pci);

  EXPECT_EQ(UsbUnitOfCard(2, sys), (UnitIdentity{"1-1.3", "PYR-0003"}));
  EXPECT_EQ(UsbUnitOfCard(2, sys)->Id(), "usb:1-1.3");
  EXPECT_EQ(UsbUnitOfCard(3, sys), (UnitIdentity{"1-1.4", ""})) << "a device without a serial string";
  EXPECT_EQ(UsbUnitOfCard(0, sys), std::nullopt) << "a card on PCI has no USB socket";
  EXPECT_EQ(UsbUnitOfCard(7, sys), std::nullopt) << "no such card";
  EXPECT_EQ(UsbUnitOfCard(-1, sys), std::nullopt) << "a program's own sequencer client";
}

TEST(UnitIdentity, SequencerClientFromAnAlsaPortName) {
  EXPECT_EQ(SequencerClientOf("Pyrlen P1:Pyrlen P1 MIDI 1 24:0"), 24);
  EXPECT_EQ(SequencerClientOf("Midi Through:Midi Through Port-0 14:0"), 14);
  EXPECT_EQ(SequencerClientOf("Pyrlen Virtual Controller"), -1);
  EXPECT_EQ(SequencerClientOf("odd name 24:"), -1);
  EXPECT_EQ(SequencerClientOf("odd name :0"), -1);
  EXPECT_EQ(SequencerClientOf("odd name 2x:0"), -1);
}

}  // namespace
