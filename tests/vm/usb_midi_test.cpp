// A virtual USB-MIDI controller in a real kernel: the USB gadget stack makes
// the device, snd-usb-audio and the ALSA sequencer show it to the updater as
// any USB-MIDI controller, and pyrlen-sim --rawmidi is its firmware on the
// gadget's own raw MIDI device. Runs inside the test VM (scripts/vm-run).
#include <csignal>
#include <iostream>
#include <thread>

#include "tests/vm/vm_fixture.h"

namespace pyrlen::vm::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::string kProduct = "Pyrlen P1";

// An updater that gets no answer to a packet sends it six times, each with a
// 200 ms window and, when that window stays silent, up to 1 s more for a late
// answer, and stops 100 ms after the last: that, and 2 s more, is how long a
// failure may take to show once the cable is pulled.
constexpr auto kProtocolGiveUp = 6 * (200ms + 1000ms) + 100ms;
constexpr auto kUnplugBound = kProtocolGiveUp + 2s;

class UsbMidi : public VmTest {
 protected:
  void SetUp() override {
    gadget_ = std::make_unique<UsbMidiGadget>("pyrlen1", kProduct, "gadget1");
    const auto error = gadget_->Plug("dummy_udc.0");
    ASSERT_TRUE(error.empty()) << error;
  }
  void TearDown() override { gadget_.reset(); }

  std::unique_ptr<ChildProcess> StartFirmware(std::vector<std::string> args, UsbMidiGadget* gadget = nullptr) {
    args.insert(args.begin(), {"--rawmidi", (gadget != nullptr ? gadget : gadget_.get())->RawMidiDevice()});
    return StartSim(std::move(args));
  }

  std::unique_ptr<UsbMidiGadget> gadget_;
};

TEST_F(UsbMidi, TheControllerIsListedUnderItsUsbNameWithItsSequencerAddress) {
  const auto list = Flash({"--list"});
  EXPECT_EQ(list.status, 0) << list.output;
  EXPECT_THAT(list.output, HasSubstr(gadget_->PortName() + " [usb:"));
  EXPECT_THAT(list.output, HasSubstr(", serial " + gadget_->Serial() + "]\n"));
}

TEST_F(UsbMidi, AWholeUpdateArrivesIntact) {
  const auto image = MakeImage("firmware.bin", 64 * 1024);
  auto [firmware, run] =
      UpdateWithStartRetries([&] { return StartFirmware({"--once", "--expect", image.string()}); }, {image.string()});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_THAT(run.output, HasSubstr(kSuccess));
  EXPECT_THAT(run.output, HasSubstr("progress: 100%"));
  EXPECT_EQ(firmware->Wait(kStartTimeout), 0) << "the controller did not get exactly the image:\n"
                                              << firmware->Output();
  std::cout << "64 KiB over USB-MIDI: " << run.took.count() << " ms\n";
}

TEST_F(UsbMidi, FaultsOfTheControllerEndAsOverJack) {
  const auto image = MakeImage("firmware.bin", 5000);  // 10 packets
  struct Case {
    std::string description;
    std::vector<std::string> faults;
    int status;
    std::string says;
    int firmware_status;
  };
  const std::vector<Case> cases = {
      {"a refused packet is sent again", {"--nak-packet", "3"}, 0, "packet 3/10: offset 1024, 512 bytes, attempt 2", 0},
      // Sent again after a silent window, the packet may now be in the
      // controller twice, so even its acceptance cannot confirm the image.
      {"a dropped packet is sent again", {"--drop-packet", "2"}, 7, "packet 2/10: offset 512, 512 bytes, attempt 2", 0},
      {"a wrong verdict", {"--bad-verdict"}, 6, "Checksum error!", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    auto args = c.faults;
    args.insert(args.end(), {"--once", "--expect", image.string()});
    auto [firmware, run] = UpdateWithStartRetries([&] { return StartFirmware(args); }, {"-v", image.string()});
    EXPECT_EQ(run.status, c.status) << run.output;
    EXPECT_THAT(run.output, HasSubstr(c.says)) << run.output;
    if (c.status == 0) {
      EXPECT_THAT(run.output, HasSubstr(kSuccess));
    } else {
      EXPECT_THAT(run.output, Not(HasSubstr(kSuccess)));
    }
    EXPECT_EQ(firmware->Wait(kStartTimeout), c.firmware_status) << firmware->Output();
  }
}

TEST_F(UsbMidi, UnpluggedMidUpdateFailsCleanlyAndTheNextUpdateSucceeds) {
  const auto image = MakeImage("firmware.bin", 64 * 1024);  // 128 packets
  for (const int k : {1, 10, 100}) {
    SCOPED_TRACE("unplugged after packet " + std::to_string(k));
    const std::string arrived = "in  packet " + std::to_string(k) + " (";
    std::unique_ptr<ChildProcess> firmware;
    std::unique_ptr<ChildProcess> flash;
    for (int attempt = 1; attempt <= kStartTries; ++attempt) {
      // Answers 50 ms late (a quarter of their window), so that the unplug
      // lands mid-update even after packet 100: answered at once, the last 28
      // packets can end before the unplug's own write has.
      firmware = StartFirmware({"--delay", "packet=50"});
      flash = StartFlash({image.string()});
      ASSERT_TRUE(WaitFor([&] { return firmware->Output().find(arrived) != std::string::npos || !flash->Running(); },
                          kRunTimeout))
          << firmware->Output();
      if (flash->Running() || !AnswerMissedItsWindow(flash->Output(), firmware->Output())) break;
      NoteRetry(flash->Output());
      firmware->Stop();
    }
    ASSERT_TRUE(flash->Running()) << flash->Output() << firmware->Output();
    ASSERT_TRUE(gadget_->Unplug());
    const auto pulled = std::chrono::steady_clock::now();
    const auto status = flash->Wait(kRunTimeout);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - pulled);
    ASSERT_TRUE(status.has_value()) << "pyrlen-flash hangs after the unplug:\n" << flash->Output();
    EXPECT_EQ(*status, 6) << flash->Output();
    EXPECT_THAT(flash->Output(), HasSubstr("Update failed!"));
    EXPECT_THAT(flash->Output(), Not(HasSubstr("Update successful!")));
    EXPECT_LT(took, kUnplugBound) << flash->Output();
    // The firmware loses its device with the cable.
    EXPECT_EQ(firmware->Wait(kStartTimeout), 6) << firmware->Output();
    std::cout << "unplugged after packet " << k << ": pyrlen-flash ended " << took.count()
              << " ms later, exit " << *status << ", saying:\n"
              << flash->Output() << std::flush;

    ASSERT_TRUE(gadget_->WaitUntilGone(10s));
    const auto error = gadget_->Plug("dummy_udc.0");
    ASSERT_TRUE(error.empty()) << error;
  }
  // Plugged back in: the next update succeeds.
  auto [firmware, run] =
      UpdateWithStartRetries([&] { return StartFirmware({"--once", "--expect", image.string()}); }, {image.string()});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_THAT(run.output, HasSubstr(kSuccess));
  EXPECT_EQ(firmware->Wait(kStartTimeout), 0) << firmware->Output();
}

// A production line: three units plugged in turn into a station, the second
// of which rejects the image.
TEST_F(UsbMidi, StationUpdatesThreeUnitsPluggedInTurn) {
  const auto image = MakeImage("firmware.bin", 5000);  // 10 packets
  const auto log = dir_ / "station.log";
  auto station = StartFlash({"--station", "--log", log.string(), image.string()});
  const std::vector<std::vector<std::string>> faults = {{"--expect", image.string()}, {"--bad-verdict"},
                                                        {"--expect", image.string()}};
  for (std::size_t i = 0; i < faults.size(); ++i) {
    SCOPED_TRACE("unit " + std::to_string(i + 1));
    if (i > 0) {
      const auto error = gadget_->Plug("dummy_udc.0");
      ASSERT_TRUE(error.empty()) << error;
    }
    auto args = faults[i];
    args.insert(args.begin(), "--once");
    // The gadget's own raw MIDI device is a sequencer port on this machine
    // too, and the station probes it like any new pair: while it does, the
    // device is busy for the firmware, which then starts again.
    args.insert(args.begin(), {"-v", "--rawmidi", gadget_->RawMidiDevice()});
    const auto start = [&](int attempt) {
      return pyrlen::test::StartSim(args, {}, dir_ / ("unit" + std::to_string(i + 1) + "-" + std::to_string(attempt) + ".log"),
                                    kStartTimeout);
    };
    auto firmware = start(1);
    for (int attempt = 2; attempt <= 10 && !firmware->Running() &&
                          firmware->Output().find("Device or resource busy") != std::string::npos;
         ++attempt) {
      std::this_thread::sleep_for(300ms);
      firmware = start(attempt);
    }
    ASSERT_TRUE(firmware->Running()) << firmware->Output();
    const std::string unit = "unit " + std::to_string(i + 1) + ": ";
    ASSERT_TRUE(WaitFor([&] { return station->Output().find(unit + "unplug it") != std::string::npos; }, kRunTimeout))
        << station->Output() << firmware->Output();
    EXPECT_EQ(firmware->Wait(kStartTimeout), 0) << firmware->Output();
    ASSERT_TRUE(gadget_->Unplug());
    ASSERT_TRUE(gadget_->WaitUntilGone(10s));
    ASSERT_TRUE(WaitFor([&] { return station->Output().find(unit + "unplugged") != std::string::npos; },
                        kStartTimeout))
        << station->Output();
  }
  station->Signal(SIGINT);
  const auto status = station->Wait(kStartTimeout);
  ASSERT_TRUE(status.has_value()) << station->Output();
  EXPECT_EQ(*status, 6) << station->Output();
  EXPECT_THAT(station->Output(), HasSubstr("unit 1: " + kProduct));
  EXPECT_THAT(station->Output(), HasSubstr("Station stopped (SIGINT): 3 units, 2 updated, 1 not."));
  std::ifstream in(log);
  std::vector<std::string> entries;
  for (std::string line; std::getline(in, line);) entries.push_back(line);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_THAT(entries[0], HasSubstr("\"outcome\":\"success\""));
  EXPECT_THAT(entries[1], HasSubstr("\"outcome\":\"failed\""));
  EXPECT_THAT(entries[1], HasSubstr("Checksum error!"));
  EXPECT_THAT(entries[2], HasSubstr("\"outcome\":\"success\""));
  for (const auto& e : entries) EXPECT_THAT(e, HasSubstr("\"device_info\":[1,0,0,0]"));
  std::cout << "station log:\n";
  for (const auto& e : entries) std::cout << e << "\n";
}

TEST_F(UsbMidi, TwoIdenticalControllersAreTwoPortsAndEitherCanBeChosen) {
  auto second = std::make_unique<UsbMidiGadget>("pyrlen2", kProduct, "gadget2");
  const auto error = second->Plug("dummy_udc.1");
  ASSERT_TRUE(error.empty()) << error;
  ASSERT_LT(*gadget_->Client(), *second->Client());
  const auto image = MakeImage("firmware.bin", 3000);

  const auto list = Flash({"--list"});
  const auto first_at = list.output.find(gadget_->PortName() + " [usb:");
  const auto second_at = list.output.find(second->PortName() + " [usb:");
  EXPECT_NE(first_at, std::string::npos) << list.output;
  EXPECT_NE(second_at, std::string::npos) << list.output;
  EXPECT_LT(first_at, second_at) << list.output;

  struct Case {
    std::string description;
    std::vector<std::string> port;
    bool first_updated;
  };
  const std::vector<Case> cases = {
      {"without --port the lower index is taken", {}, true},
      {"--port names the second", {"--port", second->PortName()}, false},
      {"--port names the first", {"--port", gadget_->PortName()}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    auto args = c.port;
    args.push_back(image.string());
    // The one meant to be updated starts within the retries; the other one
    // is started first, so it is there for the whole search.
    std::unique_ptr<ChildProcess> idle;
    auto [updated, run] = UpdateWithStartRetries(
        [&] {
          if (idle) idle->Stop();
          idle = StartFirmware({"--once", "--expect", image.string()}, c.first_updated ? second.get() : gadget_.get());
          return StartFirmware({"--once", "--expect", image.string()}, c.first_updated ? gadget_.get() : second.get());
        },
        args);
    EXPECT_EQ(run.status, 0) << run.output << updated->Output() << idle->Output();
    EXPECT_EQ(updated->Wait(kStartTimeout), 0) << updated->Output();
    EXPECT_THAT(idle->Output(), Not(HasSubstr("in  write request"))) << idle->Output();
    idle->Stop();
  }
}

}  // namespace
}  // namespace pyrlen::vm::test
