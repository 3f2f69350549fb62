// The makers' line in a real kernel: three USB-MIDI controllers with one
// product string and different serials, each in a socket of its own (three
// virtual USB buses), each with pyrlen-sim --rawmidi as its firmware. They are
// told apart by their socket, updated side by side, and never by two
// programs at once. Runs inside the test VM (scripts/vm-run).
#include <csignal>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "tests/vm/vm_fixture.h"

namespace pyrlen::vm::test {
namespace {

using ::testing::HasSubstr;

const std::string kProduct = "Pyrlen P1";

class UsbUnits : public VmTest {
 protected:
  void SetUp() override {
    for (int i = 0; i < 3; ++i) {
      gadgets_.push_back(std::make_unique<UsbMidiGadget>("unit" + std::to_string(i + 1), kProduct,
                                                         "unit" + std::to_string(i + 1)));
      const auto error = gadgets_.back()->Plug(Udc(i));
      ASSERT_TRUE(error.empty()) << error;
    }
  }
  void TearDown() override { gadgets_.clear(); }

  static std::string Udc(int i) { return "dummy_udc." + std::to_string(i); }

  std::unique_ptr<ChildProcess> StartFirmware(int unit, std::vector<std::string> args) {
    args.insert(args.begin(), {"--rawmidi", gadgets_[static_cast<std::size_t>(unit)]->RawMidiDevice()});
    return StartSim(std::move(args));
  }

  // serial -> usb identity, from pyrlen-flash --list --json.
  std::map<std::string, std::string> Identities() {
    const auto run = Flash({"--list", "--json"});
    EXPECT_EQ(run.status, 0) << run.output;
    std::map<std::string, std::string> ids;
    std::istringstream lines(run.output);
    for (std::string line; std::getline(lines, line);) {
      const auto json = nlohmann::json::parse(line, nullptr, false);
      if (json.is_discarded() || json.value("event", "") != "candidate" || json["identity"].is_null()) continue;
      ids[json["serial"].get<std::string>()] = json["identity"].get<std::string>();
    }
    return ids;
  }

  std::vector<std::unique_ptr<UsbMidiGadget>> gadgets_;
};

// Three pairs of one name but for the sequencer address; each has a socket
// of its own and its serial, and --port usb:... reaches the one named, also
// after it was unplugged and plugged in again.
TEST_F(UsbUnits, EachUnitIsKnownByItsSocketAlsoAfterAReplug) {
  const auto list = Flash({"--list"});
  std::cout << list.output;
  auto ids = Identities();
  ASSERT_EQ(ids.size(), 3u) << list.output;
  std::set<std::string> sockets;
  for (const auto& [serial, id] : ids) sockets.insert(id);
  EXPECT_EQ(sockets.size(), 3u) << "three different sockets:\n" << list.output;
  for (const auto& g : gadgets_) {
    EXPECT_THAT(list.output, HasSubstr(g->PortName() + " [" + ids[g->Serial()] + ", serial " + g->Serial() + "]"));
  }

  const auto image = MakeImage("firmware.bin", 4 * 1024);
  const std::string second = ids["unit2"];
  const auto update_second = [&] {
    auto [firmware, run] = UpdateWithStartRetries([&] { return StartFirmware(1, {"--once", "--expect", image.string()}); },
                                                  {"--port", second, image.string()});
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(firmware->Wait(kStartTimeout), 0) << "unit 2 did not get exactly the image:\n" << firmware->Output();
  };
  update_second();

  ASSERT_TRUE(gadgets_[1]->Unplug());
  ASSERT_TRUE(gadgets_[1]->WaitUntilGone(20s));
  ASSERT_TRUE(gadgets_[1]->Plug(Udc(1)).empty());
  EXPECT_EQ(Identities()["unit2"], second) << "the same socket after a replug";
  update_second();
}

// The parallel station on the three sockets: all three at once, each
// intact; then, plugged in again, one refuses the image and one is unplugged
// mid-update while the third's image arrives intact. A log entry each, with
// socket and serial and the right outcome; the station goes on waiting, and
// Ctrl+C ends it. (The station is limited to the sockets: in the machine the
// gadgets' own sides are sequencer ports too, and a probe of one would hold
// the raw MIDI device that its firmware needs.)
TEST_F(UsbUnits, TheParallelStationUpdatesThreeUnitsAtOnce) {
  const auto image = MakeImage("firmware.bin", 32 * 1024);
  const auto log = dir_ / "units.log";
  const auto ids = Identities();
  std::vector<std::string> args = {"--station", "--parallel", "--log", log.string()};
  for (const auto& [serial, id] : ids) args.insert(args.end(), {"--port", id});
  args.push_back(image.string());
  auto station = StartFlash(args);
  ASSERT_TRUE(WaitFor([&] { return station->Output().find("side by side") != std::string::npos; }, kStartTimeout))
      << station->Output();

  std::vector<std::unique_ptr<ChildProcess>> firmware;
  for (int i = 0; i < 3; ++i) firmware.push_back(StartFirmware(i, {"--once", "--expect", image.string()}));
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitFor([&] { return station->Output().find("unit 3: ") != std::string::npos; }, kRunTimeout))
      << station->Output();
  const auto took = std::chrono::steady_clock::now() - started;
  std::cout << station->Output() << "three units side by side: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
  // An answer that missed its window under emulation makes a worker end in no
  // device; the station starts it again 3 s later, so every unit gets there.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(firmware[static_cast<std::size_t>(i)]->Wait(kRunTimeout), 0)
        << "unit " << i + 1 << " did not get exactly the image:\n"
        << firmware[static_cast<std::size_t>(i)]->Output();
  for (const auto& [serial, id] : ids)
    EXPECT_THAT(station->Output(), HasSubstr("[" + id + ", serial " + serial + "]: updated after")) << station->Output();

  // Unplugged and plugged in again: a new round with faults.
  for (auto& g : gadgets_) ASSERT_TRUE(g->Unplug());
  for (auto& g : gadgets_) ASSERT_TRUE(g->WaitUntilGone(20s));
  ASSERT_TRUE(WaitFor([&] { return station->Output().find("unit 3: unplugged") != std::string::npos; }, kRunTimeout))
      << station->Output();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(gadgets_[static_cast<std::size_t>(i)]->Plug(Udc(i)).empty());
  firmware.clear();
  firmware.push_back(StartFirmware(0, {"--bad-verdict"}));
  firmware.push_back(StartFirmware(1, {}));
  firmware.push_back(StartFirmware(2, {"--once", "--expect", image.string()}));
  // Unit 2's cable is pulled once its firmware has taken packet 10.
  ASSERT_TRUE(WaitFor([&] { return firmware[1]->Output().find("in  packet 10 (") != std::string::npos; }, kRunTimeout))
      << firmware[1]->Output();
  ASSERT_TRUE(gadgets_[1]->Unplug());
  ASSERT_TRUE(WaitFor([&] { return station->Output().find("unit 6: ") != std::string::npos; }, kRunTimeout))
      << station->Output();
  EXPECT_EQ(firmware[2]->Wait(kRunTimeout), 0) << "unit 3 did not get exactly the image:\n" << firmware[2]->Output();
  ASSERT_TRUE(station->Running()) << "the station goes on waiting:\n" << station->Output();
  ASSERT_TRUE(station->Signal(SIGINT));
  const auto status = station->Wait(kStartTimeout);
  ASSERT_TRUE(status.has_value()) << station->Output();
  EXPECT_EQ(*status, 6) << station->Output();
  std::cout << station->Output();

  std::ifstream in(log);
  std::vector<nlohmann::json> entries;
  for (std::string text; std::getline(in, text);) {
    auto entry = nlohmann::json::parse(text, nullptr, false);
    ASSERT_FALSE(entry.is_discarded()) << text;
    entries.push_back(std::move(entry));
    std::cout << "log: " << text << "\n";
  }
  ASSERT_EQ(entries.size(), 6u);
  std::map<std::string, std::vector<std::string>> outcomes;  // serial -> outcomes in order
  for (const auto& e : entries) {
    ASSERT_FALSE(e["identity"].is_null()) << e;
    EXPECT_EQ(e["identity"], ids.at(e["serial"].get<std::string>())) << e;
    outcomes[e["serial"].get<std::string>()].push_back(e["outcome"].get<std::string>() + " " +
                                                      e.value("step", std::string()));
  }
  EXPECT_EQ(outcomes["unit1"], (std::vector<std::string>{"success verdict", "failed verdict"}));
  EXPECT_EQ(outcomes["unit2"], (std::vector<std::string>{"success verdict", "failed packet"}));
  EXPECT_EQ(outcomes["unit3"], (std::vector<std::string>{"success verdict", "success verdict"}));
}

// A second pyrlen-flash aimed at a unit under update is refused with exit 8
// and sends it nothing; the first update ends intact.
TEST_F(UsbUnits, ASecondUpdaterAimedAtAUnitUnderUpdateIsRefused) {
  const auto image = MakeImage("firmware.bin", 64 * 1024);
  const std::string unit = Identities()["unit1"];
  std::unique_ptr<ChildProcess> firmware;
  std::unique_ptr<ChildProcess> first;
  for (int attempt = 1; attempt <= kStartTries; ++attempt) {
    firmware = StartFirmware(0, {"--once", "--expect", image.string()});
    first = StartFlash({"--port", unit, image.string()});
    if (WaitFor([&] { return first->Output().find("progress:  10%") != std::string::npos || !first->Running(); },
                kRunTimeout) &&
        first->Running())
      break;
    first->Wait(kRunTimeout);
    ASSERT_TRUE(attempt < kStartTries && AnswerMissedItsWindow(first->Output(), firmware->Output()))
        << first->Output();
    NoteRetry(first->Output());
    firmware->Stop();
  }
  const auto second = Flash({"--port", unit, image.string()});
  std::cout << second.output;
  EXPECT_EQ(second.status, 8) << second.output;
  EXPECT_THAT(second.output, HasSubstr("being updated by another program"));
  ASSERT_EQ(first->Wait(kRunTimeout), 0) << first->Output();
  EXPECT_THAT(first->Output(), HasSubstr(kSuccess));
  EXPECT_EQ(firmware->Wait(kStartTimeout), 0) << "the controller did not get exactly the image:\n" << firmware->Output();
}

}  // namespace
}  // namespace pyrlen::vm::test
