// The command-line updater against the virtual controller, each a program of
// its own, over a real JACK server: what a user or a script sees.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include <nlohmann/json.hpp>

#include "tests/support/child_process.h"
#include "tests/support/jack_server.h"
#include "tests/support/sim_process.h"

namespace {

// The two fixed texts of a failed packet, one after the other, with at most
// the indented line that says where and why between them.
bool PacketErrorThenFailed(const std::string& output) {
  const std::string first = "Send packet error!\n";
  const std::string last = "Update failed!\n";
  const auto at = output.find(first);
  if (at == std::string::npos) return false;
  auto next = at + first.size();
  if (output.compare(next, 2, "  ") == 0) {
    next = output.find('\n', next);
    if (next == std::string::npos) return false;
    ++next;
  }
  return output.compare(next, last.size(), last) == 0;
}

using namespace std::chrono_literals;
using pyrlen::test::ChildProcess;
using pyrlen::test::JackServer;
using pyrlen::test::TempDir;
using pyrlen::test::WaitFor;
using ::testing::HasSubstr;
using ::testing::Not;

// Generous: other builds may share the two cores.
constexpr auto kStartTimeout = 20s;
constexpr auto kRunTimeout = 120s;

const char* const kSuccess = "Update successful! Please power cycle your Pyrlen to complete the update process.";
const char* const kUnconfirmed = "Update could not be confirmed!";

class FlashProgram : public ::testing::Test {
 protected:
  explicit FlashProgram(JackServer::Kind server = JackServer::Kind::LANE_OR_PRIVATE) : server_(server) {}
  void SetUp() override { ASSERT_TRUE(server_.Ready()) << server_.Log(); }

  std::filesystem::path MakeImage(const std::string& name, std::size_t size) {
    return pyrlen::test::WriteRandomImage(dir_ / name, size);
  }

  std::unique_ptr<ChildProcess> StartSim(std::vector<std::string> args) {
    args.insert(args.begin(), {"--api", "jack", "-v"});
    return pyrlen::test::StartSim(std::move(args), server_.ClientEnv(), dir_ / ("sim" + std::to_string(sims_++) + ".log"),
                                  kStartTimeout);
  }

  // Runs pyrlen-flash to its end; returns the exit status and its output.
  std::pair<int, std::string> Flash(std::vector<std::string> args) {
    args.insert(args.begin(), (pyrlen::test::ProgramDir() / "pyrlen-flash").string());
    ChildProcess flash(args, server_.ClientEnv(), dir_ / ("flash" + std::to_string(runs_++) + ".log"));
    const auto status = flash.Wait(kRunTimeout);
    EXPECT_TRUE(status.has_value()) << "pyrlen-flash did not end: " << flash.Output();
    return {status.value_or(-1), flash.Output()};
  }

  // A 1024-byte image whose second half is the first reversed: both packets
  // have the same byte sum, so a controller holding packet 1 twice would
  // still report a matching image.
  std::filesystem::path MakeMirroredImage(const std::string& name) {
    std::vector<char> bytes(512);
    std::mt19937 rng(5);
    for (auto& b : bytes) b = static_cast<char>(rng());
    bytes.insert(bytes.end(), bytes.rbegin(), bytes.rend());
    std::ofstream(dir_ / name, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return dir_ / name;
  }

  // Starts pyrlen-flash and leaves it running.
  std::unique_ptr<ChildProcess> StartFlash(std::vector<std::string> args) {
    args.insert(args.begin(), (pyrlen::test::ProgramDir() / "pyrlen-flash").string());
    return std::make_unique<ChildProcess>(args, server_.ClientEnv(), dir_ / ("flash" + std::to_string(runs_++) + ".log"));
  }

  // MIDI ports of our own JACK clients other than the simulator's.
  std::vector<std::string> FlashPorts() const {
    std::vector<std::string> ports;
    for (const auto& p : server_.MidiPorts())
      if (p.rfind("pyrlen-", 0) == 0 && p.rfind("pyrlen-sim:", 0) != 0) ports.push_back(p);
    return ports;
  }

  JackServer server_;
  TempDir dir_;
  int runs_ = 0;
  int sims_ = 0;
};

TEST_F(FlashProgram, ImageOf256KiBArrivesIntact) {
  const auto image = MakeImage("firmware.bin", 256 * 1024);
  auto sim = StartSim({"--once", "--expect", image.string()});
  const auto [status, output] = Flash({image.string()});
  EXPECT_EQ(status, 0) << output;
  EXPECT_THAT(output, HasSubstr(kSuccess));
  EXPECT_THAT(output, HasSubstr("progress: 100%"));
  EXPECT_THAT(output, Not(HasSubstr("\r"))) << "no control characters off a terminal";
  EXPECT_EQ(sim->Wait(kStartTimeout), 0) << "the controller did not get exactly the image:\n" << sim->Output();
}

TEST_F(FlashProgram, RefusedPacketIsSentAgainAndGetsThrough) {
  const auto image = MakeImage("firmware.bin", 5000);
  auto sim = StartSim({"--once", "--expect", image.string(), "--nak-packet", "3"});
  const auto [status, output] = Flash({"-v", image.string()});
  EXPECT_EQ(status, 0) << output;
  EXPECT_THAT(output, HasSubstr("packet 3/10: offset 1024, 512 bytes, attempt 2"));
  // -v shows every message, both ways: here the refusal of packet 3.
  EXPECT_THAT(output, HasSubstr("] sent     F0 00 20 2B 4D 49 44 49 7F 01 09 00 00 00 00 00 00 00 00 00 00 F7 (22 bytes)"));
  EXPECT_THAT(output, HasSubstr("] received F0 00 20 2B 4D 49 44 49 7F 05 F7 (11 bytes)"));
  EXPECT_EQ(sim->Wait(kStartTimeout), 0) << sim->Output();
}

TEST_F(FlashProgram, VanishingControllerEndsInFailureWithoutAHang) {
  const auto image = MakeImage("firmware.bin", 20 * 512);
  auto sim = StartSim({"--vanish-after", "4"});
  const auto [status, output] = Flash({image.string()});
  EXPECT_EQ(status, 6) << output;
  const auto packet_error = output.find("Send packet error!");
  ASSERT_NE(packet_error, std::string::npos) << output;
  // Where it stopped, and the service's own reason: the port went away.
  EXPECT_THAT(output, ::testing::ContainsRegex("Send packet error!\n  packet [0-9]+ of 20 \\(byte offset [0-9]+\\): "));
  EXPECT_THAT(output.substr(packet_error), HasSubstr("; MIDI: midiOut"));
  EXPECT_NE(output.find("Update failed!", packet_error), std::string::npos) << output;
}

TEST_F(FlashProgram, RefusedPacketSixTimesIsASendPacketError) {
  const auto image = MakeImage("firmware.bin", 3000);
  auto sim = StartSim({"--nak-packet", "2", "--always"});
  const auto [status, output] = Flash({image.string()});
  EXPECT_EQ(status, 6) << output;
  // On a loaded machine a send may also have failed on the way (a MIDI reason then follows).
  EXPECT_THAT(output, ::testing::ContainsRegex("Send packet error!\n"
                                               "  packet 2 of 6 \\(byte offset 512\\): the controller refused it, "
                                               "the last of 6 attempts[^\n]*\n"
                                               "Update failed!\n"));
}

TEST_F(FlashProgram, AnswersJustPastTheWindowDoNotMakeAWrongImageASuccess) {
  // Every packet is answered 210 ms after it arrived, just past its 200 ms
  // window. Credited to the resend, the late acknowledgement of packet 1 made
  // the controller store packet 1 twice and accept the mirrored image.
  const auto image = MakeMirroredImage("mirrored.bin");
  auto sim = StartSim({"--once", "--resends", "append", "--delay", "packet=210", "--expect", image.string()});
  const auto [status, output] = Flash({"-v", image.string()});
  EXPECT_EQ(status, 0) << output;
  EXPECT_THAT(output, HasSubstr(kSuccess));
  EXPECT_THAT(output, Not(HasSubstr("attempt 2"))) << "no packet is sent twice";
  EXPECT_EQ(sim->Wait(kStartTimeout), 0) << "the controller did not get exactly the image:\n" << sim->Output();
}

TEST_F(FlashProgram, OneAnswerUpToASecondLateNeverCausesADuplicate) {
  const auto image = MakeImage("firmware.bin", 3 * 512);
  for (const char* late : {"2=500", "2=1000"}) {
    SCOPED_TRACE(std::string("--late-ack ") + late);
    auto sim = StartSim({"--once", "--late-ack", late, "--expect", image.string()});
    const auto [status, output] = Flash({"-v", image.string()});
    EXPECT_EQ(status, 0) << output;
    EXPECT_THAT(output, HasSubstr(kSuccess));
    EXPECT_THAT(output, Not(HasSubstr("attempt 2")));
    EXPECT_EQ(sim->Wait(kStartTimeout), 0) << sim->Output();
  }
}

TEST_F(FlashProgram, AnAnswerLaterThanThatIsNeverAPlainSuccess) {
  // The mirrored image: a duplicate keeps the byte sum. Either the update
  // fails, or the controller accepts an image that cannot be confirmed.
  const auto image = MakeMirroredImage("mirrored.bin");
  for (const char* late : {"1=1500", "1=3000"}) {
    SCOPED_TRACE(std::string("--late-ack ") + late);
    auto sim = StartSim({"--once", "--late-ack", late});
    const auto [status, output] = Flash({image.string()});
    EXPECT_THAT(status, ::testing::AnyOf(6, 7)) << output;
    EXPECT_THAT(output, Not(HasSubstr(kSuccess)));
    if (status == 7) {
      EXPECT_THAT(output, HasSubstr(kUnconfirmed));
      EXPECT_THAT(output, HasSubstr("packet 1 of 2 got no answer in time"));
      EXPECT_THAT(output, HasSubstr("Please run the update again"));
    }
    sim->Wait(kStartTimeout);
  }
}

TEST_F(FlashProgram, LostPacketEndsUnconfirmedWithItsOwnExitCode) {
  // Packet 2 never reaches the controller the first time; to the updater that
  // silence looks like a lost answer, so the accepted image is unconfirmed.
  const auto image = MakeImage("firmware.bin", 3 * 512);
  auto sim = StartSim({"--once", "--drop-packet", "2", "--expect", image.string()});
  const auto [status, output] = Flash({image.string()});
  EXPECT_EQ(status, 7) << output;
  EXPECT_THAT(output, HasSubstr(std::string(kUnconfirmed) + " The controller accepted the image, but packet 2 of 3"));
  EXPECT_THAT(output, Not(HasSubstr(kSuccess)));
  EXPECT_EQ(sim->Wait(kStartTimeout), 0) << "the image itself arrived whole:\n" << sim->Output();

  const auto [help_status, help] = Flash({"--help"});
  EXPECT_EQ(help_status, 0);
  EXPECT_THAT(help, HasSubstr("  7  the update could not be confirmed"));
}

// A sample of the cut table over JACK: the controller vanishes (its ports go)
// or stops answering (its ports stay) after packet k of a 64-packet image.
// The cut table (tests/unit/protocol/cut_table_test.cpp) runs both faults
// after every k on a stepped clock; here each fault runs once in real time
// over the real backend, at an end of the image: the ports gone before the
// first packet, the answers gone after the last.
TEST_F(FlashProgram, CutAfterPacketKEndsInASendPacketErrorWithinTheTimeouts) {
  const auto image = MakeImage("firmware.bin", 64 * 512);
  // One run; true when it went as the row says. Sets `lost` when a message
  // before the cut went unanswered (lost in an xrun, or later than its window
  // on a busy machine), which makes the row something else than what it
  // tests; such a row is run once more.
  auto run = [&](const std::string& fault, int k, bool& lost) {
    auto sim = StartSim({"--once", fault, std::to_string(k)});
    const auto path = (pyrlen::test::ProgramDir() / "pyrlen-flash").string();
    ChildProcess flash({path, "-v", image.string()}, server_.ClientEnv(),
                       dir_ / ("cut" + std::to_string(runs_++) + ".log"));
    // Timed from the write request: JACK client start-up and the port
    // connections, which wait for the server's graph, are no part of the
    // protocol's timeouts.
    EXPECT_TRUE(WaitFor([&] { return flash.Output().find("write request:") != std::string::npos || !flash.Running(); },
                        kStartTimeout));
    const auto t0 = std::chrono::steady_clock::now();
    const auto status = flash.Wait(kRunTimeout);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    sim->Wait(kStartTimeout);
    const std::string output = flash.Output();
    // The probe (100 ms) and the write request (50 ms) can miss their
    // windows on a busy machine too, before anything is cut.
    lost = status == 4 || status == 5 || output.find("Write request error!") != std::string::npos;
    for (int p = 1; p <= k && !lost; ++p) {
      lost = output.find("packet " + std::to_string(p) + "/64: no answer") != std::string::npos;
    }
    // The write request, k answered packets within their windows, six silent
    // attempts of 200 ms plus 1 s of grace, and 2 s to spare.
    const auto bound = std::chrono::milliseconds(50 + k * 200 + 6 * 1200 + 2000);
    std::printf("  %s %d: pyrlen-flash ended %lld ms after its write request (bound %lld ms)%s\n", fault.c_str(), k,
                static_cast<long long>(ms.count()), static_cast<long long>(bound.count()),
                lost ? ", a message before the cut was lost or late" : "");
    const bool as_row = status == 6 && PacketErrorThenFailed(output) &&
                        ms <= bound;
    if (!as_row && !lost) {
      ADD_FAILURE() << fault << " " << k << ": status " << status.value_or(-1) << " after " << ms.count()
                    << " ms (bound " << bound.count() << " ms)\n" << output;
    }
    return as_row;
  };
  for (const auto& [fault, k] : {std::pair<std::string, int>{"--vanish-after", 0}, {"--silent-after", 63}}) {
    bool lost = false;
    if (!run(fault, k, lost) && lost) {
      bool lost_again = false;
      EXPECT_TRUE(run(fault, k, lost_again)) << fault << " " << k << ": messages lost twice in a row";
    }
  }
}

TEST_F(FlashProgram, ListAndPortSelectTheControllerByName) {
  auto sim = StartSim({"--count", "2"});
  const auto [list_status, list] = Flash({"--list"});
  EXPECT_EQ(list_status, 0) << list;
  // JACK says nothing of the device behind a port.
  EXPECT_THAT(list, HasSubstr("Pyrlen Virtual Controller 1 [no USB device]\nPyrlen Virtual Controller 2 [no USB device]\n"));

  const auto image = MakeImage("firmware.bin", 700);
  const auto [status, output] = Flash({"--port", "Pyrlen Virtual Controller 2", "-v", image.string()});
  EXPECT_EQ(status, 0) << output;
  EXPECT_THAT(sim->Output(), HasSubstr("Pyrlen Virtual Controller 2"));

  const auto [missing_status, missing] = Flash({"--port", "Pyrlen Virtual Controller", image.string()});
  EXPECT_EQ(missing_status, 4) << missing;
  EXPECT_THAT(missing, HasSubstr("--list shows the candidates"));
}

// Every line of --json output is one JSON object with an "event"; the run
// ends in one "outcome" line that carries the exit code.
std::vector<nlohmann::json> JsonLines(const std::string& output) {
  std::vector<nlohmann::json> lines;
  std::istringstream in(output);
  std::string line;
  while (std::getline(in, line)) {
    const auto parsed = nlohmann::json::parse(line, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << "not JSON: " << line;
    EXPECT_TRUE(parsed.is_object() && parsed.contains("event")) << line;
    if (!parsed.is_discarded()) lines.push_back(parsed);
  }
  return lines;
}

std::vector<std::string> Events(const std::vector<nlohmann::json>& lines) {
  std::vector<std::string> events;
  for (const auto& l : lines) {
    if (l.contains("event") && l["event"].is_string()) events.push_back(l["event"].get<std::string>());
  }
  return events;
}

TEST_F(FlashProgram, JsonEventsParseLineByLineAndEndInTheOutcome) {
  const auto image = MakeImage("firmware.bin", 3000);  // 6 packets
  struct Case {
    std::string description;
    std::vector<std::string> faults;
    int status;
    std::string outcome;
    std::string reason;
    std::string step;
    nlohmann::json attempts;
  };
  const std::vector<Case> cases = {
      {"accepted", {"--once", "--expect", image.string()}, 0, "success", "", "verdict", nlohmann::json::object()},
      {"a packet refused six times", {"--once", "--nak-packet", "2", "--always"}, 6, "failed",
       "packet 2 of 6 (byte offset 512): the controller refused it, the last of 6 attempts", "packet", {{"2", 6}}},
      {"the image rejected", {"--once", "--bad-verdict"}, 6, "failed", "rejected the image", "verdict",
       nlohmann::json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    auto sim = StartSim(c.faults);
    const auto [status, output] = Flash({"--json", image.string()});
    // pyrlen-flash has ended, so nothing more comes to the controller: after
    // a failed update it would wait 8 s for another try before ending.
    sim->Stop();
    EXPECT_EQ(status, c.status) << output;
    const auto lines = JsonLines(output);
    ASSERT_GE(lines.size(), 4u) << output;
    const auto events = Events(lines);
    EXPECT_EQ(events[0], "service");
    EXPECT_EQ(events[1], "image");
    EXPECT_EQ(lines[1]["bytes"], 3000);
    EXPECT_EQ(lines[1]["packets"], 6);
    EXPECT_EQ(events[2], "found");
    EXPECT_EQ(lines[2]["port"], "Pyrlen Virtual Controller");
    EXPECT_EQ(std::count(events.begin(), events.end(), "outcome"), 1);
    const auto& last = lines.back();
    EXPECT_EQ(last["event"], "outcome");
    EXPECT_EQ(last["outcome"], c.outcome);
    EXPECT_EQ(last["exit"], status);
    EXPECT_THAT(last["reason"].get<std::string>(), HasSubstr(c.reason));
    EXPECT_EQ(last["step"], c.step);
    EXPECT_EQ(last["attempts"], c.attempts);
    EXPECT_EQ(last["device_info"], nlohmann::json::array({1, 0, 0, 0}));
    // Progress only rises, and a success reports every packet.
    std::uint32_t previous = 0;
    for (const auto& l : lines) {
      if (l["event"] != "progress") continue;
      EXPECT_GE(l["packet"].get<std::uint32_t>(), previous);
      previous = l["packet"].get<std::uint32_t>();
      EXPECT_EQ(l["packets"], 6);
    }
    if (c.status == 0) {
      EXPECT_EQ(previous, 6u);
    }
  }

  // Failures before the update end in the outcome line too.
  const auto [missing_status, missing] = Flash({"--json", (dir_ / "missing.bin").string()});
  EXPECT_EQ(missing_status, 3);
  const auto missing_lines = JsonLines(missing);
  ASSERT_EQ(missing_lines.size(), 1u) << missing;
  EXPECT_EQ(missing_lines[0]["outcome"], "bad-file");
  EXPECT_THAT(missing_lines[0]["reason"].get<std::string>(), HasSubstr("No such file or directory"));
}

TEST_F(FlashProgram, ListProbeShowsWhichPairsAnswerAndTheirDeviceInfo) {
  auto sim = StartSim({"--count", "2"});
  // A JACK client whose two ports share a name but which never answers.
  auto mute = StartSim({"--name", "Mute", "--ignore-probe"});
  const auto [status, output] = Flash({"--list", "--probe", "--json"});
  EXPECT_EQ(status, 0) << output;
  const auto lines = JsonLines(output);
  std::map<std::string, nlohmann::json> candidates;
  for (const auto& l : lines) {
    if (l["event"] == "candidate") candidates[l["port"].get<std::string>()] = l;
  }
  for (const std::string name : {"Pyrlen Virtual Controller 1", "Pyrlen Virtual Controller 2"}) {
    ASSERT_TRUE(candidates.contains(name)) << output;
    EXPECT_EQ(candidates[name]["answered"], true);
    EXPECT_EQ(candidates[name]["device_info"], nlohmann::json::array({1, 0, 0, 0}));
  }
  ASSERT_TRUE(candidates.contains("Mute")) << output;
  EXPECT_EQ(candidates["Mute"]["answered"], false);
  EXPECT_FALSE(candidates["Mute"].contains("device_info"));
  EXPECT_TRUE(candidates["Mute"]["identity"].is_null()) << "JACK says nothing of the device behind a port";
  const auto [plain_status, plain] = Flash({"--list", "--probe"});
  EXPECT_EQ(plain_status, 0) << plain;
  EXPECT_THAT(plain, HasSubstr("Pyrlen Virtual Controller 1 [no USB device]: answered, device info 01 00 00 00\n"));
}

// Three controllers in a row, as on a production line: each appears (a
// pyrlen-sim started), is updated and goes (the simulator ends after its
// update); the second rejects the image, the third refuses one packet once.
TEST_F(FlashProgram, StationUpdatesUnitsInARowWithALineAndALogEntryEach) {
  const auto image = MakeImage("firmware.bin", 3000);  // 6 packets
  const auto log = dir_ / "station.log";
  const auto path = (pyrlen::test::ProgramDir() / "pyrlen-flash").string();
  ChildProcess station({path, "--station", "--log", log.string(), image.string()}, server_.ClientEnv(),
                       dir_ / "station.out");
  ASSERT_TRUE(WaitFor([&] { return station.Output().find("waiting for a controller") != std::string::npos; },
                      kStartTimeout))
      << station.Output();
  const std::vector<std::vector<std::string>> units = {
      {"--expect", image.string()}, {"--bad-verdict"}, {"--nak-packet", "2", "--expect", image.string()}};
  for (std::size_t i = 0; i < units.size(); ++i) {
    SCOPED_TRACE("unit " + std::to_string(i + 1));
    auto args = units[i];
    args.insert(args.begin(), "--once");
    auto sim = StartSim(args);
    const std::string line = "unit " + std::to_string(i + 1) + ": Pyrlen Virtual Controller [no USB device]: ";
    ASSERT_TRUE(WaitFor([&] { return station.Output().find(line) != std::string::npos; }, kRunTimeout))
        << station.Output();
    // Gone before the next appears: the station sees each unit leave.
    sim->Wait(kStartTimeout);
    const std::string gone = "unit " + std::to_string(i + 1) + ": unplugged; waiting for the next controller.";
    ASSERT_TRUE(WaitFor([&] { return station.Output().find(gone) != std::string::npos; }, kStartTimeout))
        << station.Output();
  }
  ASSERT_TRUE(station.Running()) << station.Output();
  station.Signal(SIGINT);
  const auto status = station.Wait(kStartTimeout);
  ASSERT_TRUE(status.has_value()) << station.Output();
  EXPECT_EQ(*status, 6) << "one unit was not updated:\n" << station.Output();
  EXPECT_THAT(station.Output(), HasSubstr("unit 1: Pyrlen Virtual Controller [no USB device]: updated after"));
  EXPECT_THAT(station.Output(), HasSubstr("unit 2: Pyrlen Virtual Controller [no USB device]: failed after"));
  EXPECT_THAT(station.Output(), HasSubstr("Checksum error!"));
  EXPECT_THAT(station.Output(), HasSubstr("unit 3: Pyrlen Virtual Controller [no USB device]: updated after"));
  EXPECT_THAT(station.Output(), HasSubstr("Station stopped (SIGINT): 3 units, 2 updated, 1 not."));

  std::ifstream in(log);
  std::vector<nlohmann::json> entries;
  for (std::string text; std::getline(in, text);) {
    auto entry = nlohmann::json::parse(text, nullptr, false);
    ASSERT_FALSE(entry.is_discarded()) << text;
    entries.push_back(std::move(entry));
  }
  ASSERT_EQ(entries.size(), 3u);
  const std::vector<std::string> outcomes = {"success", "failed", "success"};
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    EXPECT_EQ(e["unit"], i + 1);
    EXPECT_EQ(e["port"], "Pyrlen Virtual Controller");
    EXPECT_EQ(e["device_info"], nlohmann::json::array({1, 0, 0, 0}));
    EXPECT_EQ(e["image_bytes"], 3000);
    EXPECT_EQ(e["image_sha256"], entries[0]["image_sha256"]);
    EXPECT_EQ(e["image_sha256"].get<std::string>().size(), 64u);
    EXPECT_EQ(e["outcome"], outcomes[i]);
    EXPECT_EQ(e["exit"], outcomes[i] == "success" ? 0 : 6);
    EXPECT_GT(e["duration_ms"].get<int>(), 0);
    EXPECT_TRUE(e["time"].is_string());
  }
  EXPECT_THAT(entries[1]["reason"].get<std::string>(), HasSubstr("Checksum error!"));
  EXPECT_EQ(entries[0]["attempts"], nlohmann::json::object());
  EXPECT_EQ(entries[2]["attempts"], nlohmann::json({{"2", 2}}));
  EXPECT_EQ(entries[1]["step"], "verdict");
}

// The parallel station: two controllers at once, each by a worker of its own
// with a line and a log entry; a third that appears later gets a worker too;
// Ctrl+C during updates stops every worker after its packet in flight and
// each unit is reported as interrupted.
TEST_F(FlashProgram, ParallelStationUpdatesUnitsSideBySide) {
  const auto image = MakeImage("firmware.bin", 60 * 512);
  const auto log = dir_ / "parallel.log";
  const auto path = (pyrlen::test::ProgramDir() / "pyrlen-flash").string();
  ChildProcess station({path, "--station", "--parallel", "--log", log.string(), image.string()}, server_.ClientEnv(),
                       dir_ / "parallel.out");
  ASSERT_TRUE(WaitFor([&] { return station.Output().find("side by side") != std::string::npos; }, kStartTimeout))
      << station.Output();
  // Two controllers, each a simulator of its own that checks its image.
  auto twin1 = StartSim({"--name", "Twin 1", "--once", "--expect", image.string()});
  auto twin2 = StartSim({"--name", "Twin 2", "--once", "--expect", image.string()});
  for (const char* unit : {"Twin 1 [no USB device]: updated after", "Twin 2 [no USB device]: updated after"})
    ASSERT_TRUE(WaitFor([&] { return station.Output().find(unit) != std::string::npos; }, kRunTimeout))
        << station.Output();
  EXPECT_EQ(twin1->Wait(kStartTimeout), 0) << "Twin 1 did not get exactly the image:\n" << twin1->Output();
  EXPECT_EQ(twin2->Wait(kStartTimeout), 0) << "Twin 2 did not get exactly the image:\n" << twin2->Output();
  // Both were under way at once: each said it was updating before either ended.
  const std::string out = station.Output();
  EXPECT_LT(std::max(out.find("Twin 1: updating"), out.find("Twin 2: updating")),
            std::min(out.find("Twin 1 [no USB device]: updated"), out.find("Twin 2 [no USB device]: updated")))
      << out;

  // Two more, slow enough to be stopped midway.
  auto slow = StartSim({"--count", "2", "--name", "Slow", "--delay", "packet=40"});
  for (const char* name : {"Slow 1: 25%", "Slow 2: 25%"})
    ASSERT_TRUE(WaitFor([&] { return station.Output().find(name) != std::string::npos; }, kRunTimeout))
        << station.Output();
  ASSERT_TRUE(station.Signal(SIGINT));
  const auto status = station.Wait(kRunTimeout);
  ASSERT_TRUE(status.has_value()) << station.Output();
  EXPECT_EQ(*status, 128 + SIGINT) << station.Output();
  EXPECT_THAT(station.Output(), HasSubstr("Station stopped (SIGINT): 4 units, 2 updated, 2 not."));

  std::ifstream in(log);
  std::map<std::string, nlohmann::json> entries;
  for (std::string text; std::getline(in, text);) {
    auto entry = nlohmann::json::parse(text, nullptr, false);
    ASSERT_FALSE(entry.is_discarded()) << text;
    entries[entry["port"].get<std::string>()] = entry;
  }
  ASSERT_EQ(entries.size(), 4u);
  for (const char* twin : {"Twin 1", "Twin 2"}) {
    EXPECT_EQ(entries[twin]["outcome"], "success");
    EXPECT_EQ(entries[twin]["exit"], 0);
    EXPECT_TRUE(entries[twin]["identity"].is_null()) << "a JACK port has no USB device behind it";
    EXPECT_EQ(entries[twin]["device_info"], nlohmann::json::array({1, 0, 0, 0}));
  }
  for (const char* unit : {"Slow 1", "Slow 2"}) {
    EXPECT_EQ(entries[unit]["outcome"], "interrupted");
    EXPECT_EQ(entries[unit]["exit"], 128 + SIGINT);
    EXPECT_THAT(entries[unit]["reason"].get<std::string>(), HasSubstr("SIGINT at packet "));
  }
  EXPECT_TRUE(WaitFor([&] { return FlashPorts().empty(); }, 5s)) << "ports left behind";
}

// The same units through the station and the parallel station: their log
// entries agree member by member and in order, times and durations aside.
// The first unit refuses one packet once and then takes the image; the
// second takes every packet and rejects the image.
TEST_F(FlashProgram, BothStationsLogTheSameUnitAlike) {
  const auto image = MakeImage("firmware.bin", 3000);  // 6 packets
  const std::vector<std::vector<std::string>> units = {
      {"--once", "--nak-packet", "2", "--expect", image.string()}, {"--once", "--bad-verdict"}};
  const auto run = [&](const std::string& kind, std::vector<std::string> mode) {
    SCOPED_TRACE(kind);
    const auto log = dir_ / (kind + ".log");
    std::vector<std::string> args = {(pyrlen::test::ProgramDir() / "pyrlen-flash").string(), "--station"};
    args.insert(args.end(), mode.begin(), mode.end());
    args.insert(args.end(), {"--log", log.string(), image.string()});
    ChildProcess station(args, server_.ClientEnv(), dir_ / (kind + ".out"));
    EXPECT_TRUE(WaitFor([&] { return station.Output().find("Ctrl+C ends.") != std::string::npos; }, kStartTimeout))
        << station.Output();
    for (std::size_t i = 0; i < units.size(); ++i) {
      auto sim = StartSim(units[i]);
      const std::string line = "unit " + std::to_string(i + 1) + ": Pyrlen Virtual Controller [no USB device]: ";
      EXPECT_TRUE(WaitFor([&] { return station.Output().find(line) != std::string::npos; }, kRunTimeout))
          << station.Output();
      sim->Wait(kStartTimeout);
      const std::string gone = "unit " + std::to_string(i + 1) + ": unplugged; waiting for the next controller";
      EXPECT_TRUE(WaitFor([&] { return station.Output().find(gone) != std::string::npos; }, kStartTimeout))
          << station.Output();
    }
    station.Signal(SIGINT);
    EXPECT_EQ(station.Wait(kStartTimeout), 6) << station.Output();
    std::vector<nlohmann::ordered_json> entries;
    std::ifstream in(log);
    for (std::string text; std::getline(in, text);) {
      auto entry = nlohmann::ordered_json::parse(text, nullptr, false);
      EXPECT_FALSE(entry.is_discarded()) << text;
      entry.erase("time");
      entry.erase("duration_ms");
      entries.push_back(std::move(entry));
    }
    return entries;
  };
  const auto serial = run("serial", {});
  const auto parallel = run("parallel", {"--parallel"});
  ASSERT_EQ(serial.size(), units.size());
  ASSERT_EQ(parallel.size(), units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    SCOPED_TRACE("unit " + std::to_string(i + 1));
    std::vector<std::string> serial_members, parallel_members;
    for (const auto& [member, value] : serial[i].items()) {
      serial_members.push_back(member);
      EXPECT_EQ(parallel[i].value(member, nlohmann::ordered_json()), value) << member;
    }
    for (const auto& [member, value] : parallel[i].items()) parallel_members.push_back(member);
    EXPECT_EQ(parallel_members, serial_members);
  }
  // What the parallel station's entries once lacked: the failed step's
  // message before the reason, and the detail to the end.
  EXPECT_THAT(parallel[1]["reason"].get<std::string>(), ::testing::StartsWith("Checksum error! "));
  EXPECT_EQ(parallel[0]["attempts"], nlohmann::ordered_json({{"2", 2}}));
  EXPECT_TRUE(parallel[0].contains("kept_awake")) << parallel[0].dump();
}

TEST_F(FlashProgram, ExitCodesTellTheFailuresApart) {
  const auto good = MakeImage("firmware.bin", 100);
  const auto empty = MakeImage("empty.bin", 0);
  const auto fifo = dir_ / "fw.bin";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string description;
    std::vector<std::string> args;
    int status;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"no file given", {}, 2, "FILE"},
      {"unknown option", {"--frobnicate", good.string()}, 2, "frobnicate"},
      {"bad --api", {"--api", "coreaudio", good.string()}, 2, "coreaudio"},
      {"missing file", {(dir_ / "missing.bin").string()}, 3, "No such file or directory"},
      {"empty file", {empty.string()}, 3, "is empty"},
      // Refused by their type at once: reading a named pipe with no writer would block for ever.
      {"named pipe", {fifo.string()}, 3, "it is a named pipe (FIFO), not a regular file."},
      {"character device", {"/dev/null"}, 3, "it is a character device, not a regular file."},
      {"folder", {dir_.Path().string()}, 3, "it is a folder, not a file."},
      {"no controller on the server", {good.string()}, 4, "No device found!"},
  };
  for (const auto& c : cases) {
    const auto [status, output] = Flash(c.args);
    EXPECT_EQ(status, c.status) << c.description << ":\n" << output;
    EXPECT_THAT(output, HasSubstr(c.says)) << c.description;
  }
}

// The JACK server stops (SIGSTOP) or dies (SIGKILL) at about 30 % of an
// update. Either way pyrlen-flash ends as a failed update within the
// protocol's timeouts (six 200 ms waits for the packet, 100 ms for the
// verdict) and a few seconds, instead of waiting for the server.
class FlashWithFailingServer : public FlashProgram, public ::testing::WithParamInterface<int> {
 protected:
  // Stopped or killed: a server of the test's own.
  FlashWithFailingServer() : FlashProgram(JackServer::Kind::PRIVATE) {}
};

TEST_P(FlashWithFailingServer, EndsAsAFailedUpdateWithinTheTimeouts) {
  const int signo = GetParam();
  const auto image = MakeImage("firmware.bin", 128 * 1024);
  auto sim = StartSim({});
  ChildProcess flash({(pyrlen::test::ProgramDir() / "pyrlen-flash").string(), image.string()}, server_.ClientEnv(),
                     dir_ / "flash.log");
  ASSERT_TRUE(WaitFor([&] { return flash.Output().find("progress:  30%") != std::string::npos || !flash.Running(); },
                      kRunTimeout))
      << flash.Output();
  ASSERT_TRUE(server_.Signal(signo));
  const auto signalled = std::chrono::steady_clock::now();
  const auto status = flash.Wait(60s);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - signalled);
  server_.Signal(SIGCONT);
  ASSERT_TRUE(status.has_value()) << "pyrlen-flash did not end: " << flash.Output();
  const std::string output = flash.Output();
  EXPECT_EQ(*status, 6) << output;
  EXPECT_TRUE(PacketErrorThenFailed(output)) << output;
  EXPECT_THAT(output, Not(HasSubstr("Update successful!")));
  // 1.3 s of protocol waits; the rest is margin for a loaded machine.
  EXPECT_LT(took, 6s) << output;
  std::printf("jackd %s at 30%%: pyrlen-flash ended after %lld ms with exit %d; its last lines:\n%s\n",
              signo == SIGSTOP ? "stopped" : "killed", static_cast<long long>(took.count()), *status,
              output.substr(output.rfind("progress:")).c_str());
}

INSTANTIATE_TEST_SUITE_P(StoppedOrDead, FlashWithFailingServer, ::testing::Values(SIGSTOP, SIGKILL),
                         [](const ::testing::TestParamInfo<int>& param) {
                           return param.param == SIGSTOP ? std::string("Stopped") : std::string("Killed");
                         });

}  // namespace

// A signal mid-transfer: the packet in flight is finished, the ports close,
// the user reads where it stopped and what to do, and the exit code says which
// signal. The controller stays usable: the next update succeeds.
TEST_F(FlashProgram, SignalMidTransferStopsAfterThePacketInFlightAndClosesThePorts) {
  const auto image = MakeImage("firmware.bin", 400 * 512);
  auto sim = StartSim({});
  struct Case {
    int signo;
    const char* name;
  };
  for (const Case c : {Case{SIGINT, "SIGINT"}, Case{SIGTERM, "SIGTERM"}, Case{SIGHUP, "SIGHUP"}}) {
    SCOPED_TRACE(c.name);
    auto flash = StartFlash({image.string()});
    ASSERT_TRUE(WaitFor([&] { return flash->Output().find("progress:  20%") != std::string::npos; }, kRunTimeout))
        << flash->Output();
    ASSERT_TRUE(flash->Signal(c.signo));
    const auto status = flash->Wait(10s);
    ASSERT_TRUE(status.has_value()) << "pyrlen-flash did not end after " << c.name << ":\n" << flash->Output();
    const std::string output = flash->Output();
    EXPECT_EQ(*status, 128 + c.signo) << output;
    EXPECT_THAT(output, HasSubstr(std::string("\nUpdate interrupted (") + c.name + ") at packet "));
    EXPECT_THAT(output, HasSubstr(" of 400 (byte offset "));
    EXPECT_THAT(output, HasSubstr("The controller holds a partial image: update it again before you power-cycle it.\n"));
    EXPECT_THAT(output, Not(HasSubstr("Update failed!")));
    EXPECT_THAT(output, Not(HasSubstr("Send packet error!")));
    EXPECT_TRUE(WaitFor([&] { return FlashPorts().empty(); }, 5s)) << "ports left behind";
  }
  const auto [status, output] = Flash({image.string()});
  EXPECT_EQ(status, 0) << output;
  EXPECT_THAT(output, HasSubstr(kSuccess));
}

// Two updaters aimed at one controller: the second, started while the first
// sends, leaves the unit alone (not even a probe) and ends at once with its
// own exit code; the first is not disturbed and its image arrives intact.
TEST_F(FlashProgram, SecondUpdaterAimedAtAUnitUnderUpdateIsRefused) {
  const auto image = MakeImage("firmware.bin", 128 * 512);
  auto sim = StartSim({"--once", "--expect", image.string()});
  auto first = StartFlash({image.string()});
  ASSERT_TRUE(WaitFor([&] { return first->Output().find("progress:  10%") != std::string::npos; }, kRunTimeout))
      << first->Output();
  const auto [status, output] = Flash({"--json", image.string()});
  EXPECT_EQ(status, 8) << output;
  const auto lines = JsonLines(output);
  ASSERT_FALSE(lines.empty()) << output;
  EXPECT_EQ(lines.back()["outcome"], "busy");
  EXPECT_THAT(lines.back()["reason"].get<std::string>(), HasSubstr("another program is updating"));
  ASSERT_EQ(first->Wait(kRunTimeout), 0) << first->Output();
  EXPECT_THAT(first->Output(), HasSubstr(kSuccess));
  EXPECT_EQ(sim->Wait(kStartTimeout), 0) << "the controller did not get exactly the image:\n" << sim->Output();
  EXPECT_THAT(sim->Output(), Not(HasSubstr("transfer abandoned"))) << "the second updater probed it";
}

// A reader of standard output that goes away must not end the update.
TEST_F(FlashProgram, ClosedPipeOnStandardOutputDoesNotEndTheTransfer) {
  const auto image = MakeImage("firmware.bin", 40 * 512);
  auto sim = StartSim({"--once", "--expect", image.string()});
  const std::string flash = (pyrlen::test::ProgramDir() / "pyrlen-flash").string();
  ChildProcess shell({"/bin/bash", "-c", "\"$0\" \"$1\" | true; echo \"flash exit ${PIPESTATUS[0]}\"", flash,
                      image.string()},
                     server_.ClientEnv(), dir_ / "pipe.log");
  ASSERT_EQ(shell.Wait(kRunTimeout), 0) << shell.Output();
  EXPECT_THAT(shell.Output(), HasSubstr("flash exit 0"));
  EXPECT_EQ(sim->Wait(kStartTimeout), 0) << "the controller did not get exactly the image:\n" << sim->Output();
}

// An image that fits the protocol but not the memory the program may use is
// reported like the window reports it, with the file's exit code, instead of
// ending the program by an uncaught exception.
TEST_F(FlashProgram, ImageLargerThanTheMemoryAvailableIsReported) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer needs far more address space than the limit leaves";
#else
  const auto big = dir_ / "big.bin";
  { std::ofstream create(big, std::ios::binary); }
  std::filesystem::resize_file(big, (std::uintmax_t{1} << 28) - 1);  // sparse: no disk space taken
  const std::string flash = (pyrlen::test::ProgramDir() / "pyrlen-flash").string();
  // 200 MiB of address space: enough to start, too little for the image.
  ChildProcess shell({"/bin/bash", "-c", "ulimit -v 204800; exec \"$0\" \"$1\"", flash, big.string()},
                     server_.ClientEnv(), dir_ / "memory.log");
  const auto status = shell.Wait(kRunTimeout);
  ASSERT_TRUE(status.has_value()) << shell.Output();
  EXPECT_EQ(*status, 3) << shell.Output();
  EXPECT_THAT(shell.Output(), HasSubstr("Memory error! " + big.string() + " has 268435455 bytes, more than the memory "
                                        "available to hold it."));
#endif
}
