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

  // The station's outcome lines for unit i, in order ("updated after ..." or
  // "failed after ...: reason").
  std::vector<std::string> OutcomesOf(const std::string& out, std::size_t i) const {
    const std::string tag = "serial " + gadgets_[i]->Serial() + "]: ";
    std::vector<std::string> outcomes;
    for (auto at = out.find(tag); at != std::string::npos; at = out.find(tag, at + 1))
      outcomes.push_back(out.substr(at + tag.size(), out.find('\n', at) - at - tag.size()));
    return outcomes;
  }

  // Waits until the station has said how each unit ended `count` times in
  // all. Under emulation a unit's answer can miss its window although its
  // firmware sent it (AnswerMissedItsWindow); such a unit is unplugged and
  // plugged in again with its firmware started anew, and the station takes it
  // again, kStartTries in all; retried_[i] counts those outcomes.
  bool OutcomesFor(ChildProcess& station, std::vector<std::unique_ptr<ChildProcess>>& firmware,
                   const std::vector<std::vector<std::string>>& firmware_args, std::size_t count) {
    return WaitFor(
        [&] {
          const std::string out = station.Output();
          bool all = true;
          for (std::size_t i = 0; i < firmware.size(); ++i) {
            const bool missed = RetryMissedWindow(i, out, firmware, firmware_args[i]);
            all = all && !missed && OutcomesOf(out, i).size() >= count + retried_[i];
          }
          return all;
        },
        kRunTimeout);
  }

  // When unit i's last outcome came of a missed answer window, plugs it in
  // again with its firmware started anew (kStartTries in all); true then.
  bool RetryMissedWindow(std::size_t i, const std::string& out, std::vector<std::unique_ptr<ChildProcess>>& firmware,
                         const std::vector<std::string>& args) {
    const auto outcomes = OutcomesOf(out, i);
    // The station's line says the write request got no answer in time, and
    // the firmware's log says it answered.
    if (outcomes.empty() || outcomes.back().rfind("failed", 0) != 0 ||
        outcomes.back().find(": Write request error! ") == std::string::npos || handled_[i] >= outcomes.size() ||
        retried_[i] + 1 >= kStartTries || !AnswerMissedItsWindow("Write request error!", firmware[i]->Output()))
      return false;
    std::cout << "note: unit " << i + 1 << "'s answer missed its window under emulation; plugging it in again\n";
    handled_[i] = outcomes.size();
    ++retried_[i];
    gadgets_[i]->Unplug();
    gadgets_[i]->WaitUntilGone(20s);
    gadgets_[i]->Plug(Udc(static_cast<int>(i)));
    firmware[i] = StartFirmware(static_cast<int>(i), args);
    return true;
  }

  std::vector<std::size_t> retried_ = std::vector<std::size_t>(3, 0);
  std::vector<std::size_t> handled_ = std::vector<std::size_t>(3, 0);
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

  const std::vector<std::string> intact = {"--once", "--expect", image.string()};
  std::vector<std::vector<std::string>> round1(3, intact);
  std::vector<std::unique_ptr<ChildProcess>> firmware;
  for (int i = 0; i < 3; ++i) firmware.push_back(StartFirmware(i, intact));
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(OutcomesFor(*station, firmware, round1, 1)) << station->Output();
  const auto took = std::chrono::steady_clock::now() - started;
  std::cout << station->Output() << "three units side by side: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_THAT(OutcomesOf(station->Output(), i).back(), ::testing::StartsWith("updated after")) << station->Output();
    EXPECT_EQ(firmware[i]->Wait(kRunTimeout), 0) << "unit " << i + 1 << " did not get exactly the image:\n"
                                                 << firmware[i]->Output();
  }

  // Unplugged and plugged in again: a new round with faults.
  for (auto& g : gadgets_) ASSERT_TRUE(g->Unplug());
  for (auto& g : gadgets_) ASSERT_TRUE(g->WaitUntilGone(20s));
  for (const auto& [serial, id] : ids)
    ASSERT_TRUE(WaitFor([&] { return station->Output().rfind("waiting for the next controller in " + id + ".") != std::string::npos; },
                        kRunTimeout))
        << station->Output();
  const std::size_t before = station->Output().size();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(gadgets_[static_cast<std::size_t>(i)]->Plug(Udc(i)).empty());
  // Unit 2 answers 50 ms late (a quarter of the window), so that its unplug
  // after packet 10 lands mid-update.
  const std::vector<std::vector<std::string>> round2 = {{"--bad-verdict"}, {"--delay", "packet=50"}, intact};
  firmware.clear();
  for (int i = 0; i < 3; ++i) firmware.push_back(StartFirmware(i, round2[static_cast<std::size_t>(i)]));
  // Unit 2's cable is pulled once its firmware has taken packet 10.
  ASSERT_TRUE(WaitFor(
      [&] {
        RetryMissedWindow(1, station->Output(), firmware, round2[1]);
        return firmware[1]->Output().find("in  packet 10 (") != std::string::npos;
      },
      kRunTimeout))
      << firmware[1]->Output() << station->Output().substr(before);
  ASSERT_TRUE(gadgets_[1]->Unplug());
  ASSERT_TRUE(OutcomesFor(*station, firmware, round2, 2)) << station->Output();
  EXPECT_EQ(firmware[2]->Wait(kRunTimeout), 0) << "unit 3 did not get exactly the image:\n" << firmware[2]->Output();
  ASSERT_TRUE(station->Running()) << "the station goes on waiting:\n" << station->Output();
  ASSERT_TRUE(station->Signal(SIGINT));
  const auto status = station->Wait(kStartTimeout);
  ASSERT_TRUE(status.has_value()) << station->Output();
  EXPECT_EQ(*status, 6) << station->Output();
  std::cout << station->Output();

  std::ifstream in(log);
  std::map<std::string, std::vector<std::string>> outcomes;  // serial -> outcome and step, in order
  std::size_t entries = 0;
  for (std::string text; std::getline(in, text);) {
    const auto e = nlohmann::json::parse(text, nullptr, false);
    ASSERT_FALSE(e.is_discarded()) << text;
    std::cout << "log: " << text << "\n";
    ++entries;
    ASSERT_FALSE(e["identity"].is_null()) << e;
    EXPECT_EQ(e["identity"], ids.at(e["serial"].get<std::string>())) << e;
    // What a missed answer window under emulation made of a unit is left out.
    if (e["step"] == "write-request" || e["step"] == "search") continue;
    outcomes[e["serial"].get<std::string>()].push_back(e["outcome"].get<std::string>() + " " +
                                                      e.value("step", std::string()));
  }
  EXPECT_EQ(entries, 6u + retried_[0] + retried_[1] + retried_[2]);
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
