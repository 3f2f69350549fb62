// pyrlen-sim as a program over a real JACK server: its ports, its answers to
// a plain JACK client, several controllers, a whole update, and a clean end.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "tests/integration/sim/jack_test_client.h"
#include "tests/support/child_process.h"
#include "tests/support/jack_server.h"
#include "tests/support/sim_process.h"
#include "tests/unit/sim/table_messages.h"

namespace pyrlen::sim {
namespace {

using namespace std::chrono_literals;
using pyrlen::test::ChildProcess;
using pyrlen::test::JackServer;
using pyrlen::test::TempDir;
using pyrlen::test::WaitFor;
using testing::Bytes;
using testing::JackTestClient;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// Generous: other builds share the two cores.
constexpr auto kStartTimeout = 20s;
constexpr auto kReplyTimeout = 10s;

// Full JACK port names of a lone controller. The device's replies come out of the capture port,
// and messages to it go into the playback port.
const std::string kCapture = "pyrlen-sim:Pyrlen Virtual Controller (capture)";
const std::string kPlayback = "pyrlen-sim:Pyrlen Virtual Controller (playback)";

// Gives each test its own server object and log directory. A simulator held in a test's local
// variable is destroyed before these members, so it is stopped while both still exist.
class SimProgram : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.Ready()) << server_.Log(); }

  // Puts "--api jack" ahead of the test's own options. The counter gives each run its own log,
  // sim0.log and then sim1.log, because ChildProcess truncates the log it opens and a second start
  // would otherwise erase the first one's output.
  std::unique_ptr<ChildProcess> Start(std::vector<std::string> args) {
    args.insert(args.begin(), {"--api", "jack"});
    return pyrlen::test::StartSim(std::move(args), server_.ClientEnv(), dir_ / ("sim" + std::to_string(runs_++) + ".log"),
                                  kStartTimeout);
  }

  bool PortsShown(const std::vector<std::string>& names) const {
    const auto ports = server_.MidiPorts();
    return std::all_of(names.begin(), names.end(),
                       [&](const std::string& n) { return std::find(ports.begin(), ports.end(), n) != ports.end(); });
  }
  // Not the opposite of PortsShown: with one of two ports left, both functions return false. A
  // test that waits for this therefore waits until the last of the names has gone.
  bool PortsGone(const std::vector<std::string>& names) const {
    const auto ports = server_.MidiPorts();
    return std::none_of(names.begin(), names.end(),
                        [&](const std::string& n) { return std::find(ports.begin(), ports.end(), n) != ports.end(); });
  }

  JackServer server_;
  TempDir dir_;
  int runs_ = 0;
};

TEST_F(SimProgram, ShowsItsPortsUnderTheDocumentedNames) {
  auto sim = Start({});
  // The output is read without polling, so this relies on Start returning only after the ready
  // line has reached the log.
  EXPECT_THAT(sim->Output(),
              HasSubstr("pyrlen-sim: ready: 'Pyrlen Virtual Controller' on JACK (server " + server_.Name() + ")"));
  EXPECT_TRUE(WaitFor([&] { return PortsShown({kCapture, kPlayback}); }, kStartTimeout));
}

TEST_F(SimProgram, AnswersAProbeFromAPlainJackClient) {
  auto sim = Start({"-v"});
  JackTestClient updater;
  ASSERT_TRUE(updater.Ok());
  ASSERT_TRUE(updater.ConnectTo("Pyrlen Virtual Controller"));
  ASSERT_TRUE(updater.Send(testing::Probe()));
  // 28 bytes are the 11 of the acknowledgement plus the 17 of the device info.
  ASSERT_TRUE(updater.WaitForBytes(28, kReplyTimeout)) << sim->Output();
  // Received() joins events into one stream, so both replies are compared as a single sequence,
  // which also fixes their order.
  EXPECT_EQ(updater.Received(),
            (Bytes{0xF0, 0x00, 0x20, 0x2B, 0x4D, 0x49, 0x44, 0x49, 0x7F, 0x04, 0xF7,  // CMD_ACK
                   0xF0, 0x00, 0x20, 0x2B, 0x4D, 0x49, 0x44, 0x49, 0x7F, 0x02, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00,
                   0xF7}));  // device info
  // The reply can reach this client before the simulator's log line about it can be read, so the
  // log is polled rather than checked once.
  EXPECT_TRUE(WaitFor([&] { return sim->Output().find("out device info (17 bytes)") != std::string::npos; },
                      kReplyTimeout))
      << sim->Output();
  EXPECT_THAT(sim->Output(), HasSubstr("in  probe (22 bytes)"));
}

TEST_F(SimProgram, CountTwoShowsTwoNumberedControllers) {
  auto sim = Start({"--count", "2"});
  EXPECT_THAT(sim->Output(), HasSubstr("ready: 'Pyrlen Virtual Controller 1', 'Pyrlen Virtual Controller 2'"));
  EXPECT_TRUE(WaitFor(
      [&] {
        return PortsShown({"pyrlen-sim:Pyrlen Virtual Controller 1 (capture)",
                           "pyrlen-sim:Pyrlen Virtual Controller 1 (playback)",
                           "pyrlen-sim:Pyrlen Virtual Controller 2 (capture)",
                           "pyrlen-sim:Pyrlen Virtual Controller 2 (playback)"});
      },
      kStartTimeout));
  // The second controller answers on its own ports.
  JackTestClient updater;
  ASSERT_TRUE(updater.Ok());
  ASSERT_TRUE(updater.ConnectTo("Pyrlen Virtual Controller 2"));
  ASSERT_TRUE(updater.Send(testing::Probe()));
  EXPECT_TRUE(updater.WaitForBytes(28, kReplyTimeout)) << sim->Output();
}

TEST_F(SimProgram, EndsCleanlyOnSignalsWithItsPortsGone) {
  // Each signal gets a fresh simulator. Exit status 0 shows that the program handled the signal
  // and ended by itself: had SIGINT killed it, Wait would return 128 + 2 = 130, and for SIGTERM
  // 128 + 15 = 143.
  for (const auto& [signo, name] : {std::pair{SIGINT, "SIGINT"}, std::pair{SIGTERM, "SIGTERM"}}) {
    auto sim = Start({});
    ASSERT_TRUE(WaitFor([&] { return PortsShown({kCapture, kPlayback}); }, kStartTimeout)) << name;
    ASSERT_TRUE(sim->Signal(signo));
    EXPECT_EQ(sim->Wait(kStartTimeout), 0) << name << "\n" << sim->Output();
    EXPECT_THAT(sim->Output(), HasSubstr(std::string("stopped: ") + name));
    EXPECT_TRUE(PortsGone({kCapture, kPlayback})) << name;
  }
}

// A whole update as an updater carries it out, packet by packet, each sent
// after the previous answer; --once ends the program after the verdict.
TEST_F(SimProgram, TakesAWholeImageAndChecksItAgainstExpect) {
  // 1100 bytes make three packets of 512, 512 and 76 image bytes, so the last one is short. The 76
  // and the packet count appear again in the log lines checked below.
  const Bytes image = testing::TestImage(1100);
  const auto expect_path = dir_ / "expected.bin";
  const auto out_path = dir_ / "received.bin";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the simulator is started with its path.
  std::ofstream(expect_path, std::ios::binary).write(reinterpret_cast<const char*>(image.data()), 1100);
  auto sim = Start({"--once", "-v", "--expect", expect_path.string(), "--out", out_path.string()});
  JackTestClient updater;
  ASSERT_TRUE(updater.Ok());
  ASSERT_TRUE(updater.ConnectTo("Pyrlen Virtual Controller"));

  // Running total of reply bytes, at 11 for each acknowledgement. It is 11 after the write request
  // and 44 after the three packets, and the closing verdict brings it to 55.
  std::size_t expected_bytes = 11;
  ASSERT_TRUE(updater.Send(testing::WriteRequest(1100, testing::SumOf(image))));
  ASSERT_TRUE(updater.WaitForBytes(expected_bytes, kReplyTimeout)) << sim->Output();
  for (std::size_t off = 0; off < image.size(); off += 512) {
    const std::size_t n = std::min<std::size_t>(512, image.size() - off);
    ASSERT_TRUE(updater.Send(testing::Packet(image, off, n)));
    expected_bytes += 11;
    // Waiting for the total to grow keeps the exchange in step: the next packet is not sent until
    // this one has been answered.
    ASSERT_TRUE(updater.WaitForBytes(expected_bytes, kReplyTimeout)) << sim->Output();
  }
  ASSERT_TRUE(updater.WaitForBytes(expected_bytes + 11, kReplyTimeout)) << sim->Output();
  // One acknowledgement answers the write request and three answer the packets; the verdict on the
  // image follows the last of them as a message of its own.
  const Bytes expected_replies = testing::Concat(
      {testing::Ack(), testing::Ack(), testing::Ack(), testing::Ack(), testing::ImageOk()});
  EXPECT_EQ(updater.Received(), expected_replies);

  // No signal is sent here, so the program has to end by itself. The output file is read after
  // this point, since it gets its final content when the program ends.
  EXPECT_EQ(sim->Wait(kStartTimeout), 0) << sim->Output();
  std::ifstream received(out_path, std::ios::binary);
  EXPECT_EQ(Bytes(std::istreambuf_iterator<char>(received), std::istreambuf_iterator<char>()), image);
  const std::string output = sim->Output();
  EXPECT_THAT(output, HasSubstr("in  packet 3 (169 bytes): 76 image bytes"));
  EXPECT_THAT(output, HasSubstr("out IMAGE_OK (11 bytes)"));
  EXPECT_THAT(output, HasSubstr("summary: 1100 image bytes taken, 3 packets (3 taken), 0 NAKs"));
  EXPECT_THAT(output, HasSubstr("--expect: the image matches and was accepted"));
  EXPECT_THAT(output, HasSubstr("stopped: the update is over (--once)"));
}

TEST_F(SimProgram, ExpectFailsWhenTheImageDiffers) {
  // The request and its sum describe the 20 bytes that are really sent, so the transfer itself is
  // consistent. It is the 14-byte file given to --expect that differs, and this shows up as exit
  // status 1.
  const Bytes image = testing::TestImage(20);
  const auto expect_path = dir_ / "expected.bin";
  std::ofstream(expect_path, std::ios::binary).write("something else", 14);
  auto sim = Start({"--once", "--expect", expect_path.string()});
  JackTestClient updater;
  ASSERT_TRUE(updater.Ok());
  ASSERT_TRUE(updater.ConnectTo("Pyrlen Virtual Controller"));
  ASSERT_TRUE(updater.Send(testing::WriteRequest(20, testing::SumOf(image))));
  ASSERT_TRUE(updater.WaitForBytes(11, kReplyTimeout));
  ASSERT_TRUE(updater.Send(testing::Packet(image)));
  EXPECT_EQ(sim->Wait(kStartTimeout), 1) << sim->Output();
  EXPECT_THAT(sim->Output(), HasSubstr("--expect failed: received 20 bytes, expected 14"));
}

TEST_F(SimProgram, VanishingControllerTakesItsPortsAway) {
  // The limit of one packet is reached in mid-update: the image has 1000 bytes and the packet
  // below carries 512 of them.
  auto sim = Start({"--vanish-after", "1"});
  JackTestClient updater;
  ASSERT_TRUE(updater.Ok());
  ASSERT_TRUE(updater.ConnectTo("Pyrlen Virtual Controller"));
  const Bytes image = testing::TestImage(1000);
  ASSERT_TRUE(updater.Send(testing::WriteRequest(1000, testing::SumOf(image))));
  ASSERT_TRUE(updater.WaitForBytes(11, kReplyTimeout));
  ASSERT_TRUE(updater.Send(testing::Packet(image, 0, 512)));
  // 22 bytes are two acknowledgements, one for the write request and one for the packet.
  ASSERT_TRUE(updater.WaitForBytes(22, kReplyTimeout)) << sim->Output();  // the first packet is still answered
  EXPECT_TRUE(WaitFor([&] { return PortsGone({kCapture, kPlayback}); }, kReplyTimeout));
  // Only the ports disappear; the process itself has to keep running, unlike in the tests that end
  // it.
  EXPECT_TRUE(sim->Running());
  // Its last answer is read once: the port's buffer does not carry it into
  // the cycles before the port goes.
  EXPECT_EQ(updater.Received().size(), 22u);
}

TEST_F(SimProgram, NoServerMeansExitStatusThree) {
  // Built directly instead of through Start, since this program is expected to exit without ever
  // becoming ready. The variable given here replaces any inherited value, so a server running on
  // the machine under another name is not picked.
  ChildProcess sim({(pyrlen::test::ProgramDir() / "pyrlen-sim").string(), "--api", "jack"},
                   {"JACK_DEFAULT_SERVER=pyrlen-no-such-server"}, dir_ / "noserver.log");
  EXPECT_EQ(sim.Wait(kStartTimeout), 3) << sim.Output();
  EXPECT_THAT(sim.Output(), HasSubstr("no JACK server is running (server 'pyrlen-no-such-server')"));
}

TEST_F(SimProgram, UnwritableOutputMeansExitStatusFour) {
  // The directory does not exist, so creating the file fails whatever rights the user running the
  // tests has.
  ChildProcess sim({(pyrlen::test::ProgramDir() / "pyrlen-sim").string(), "--out", "/nonexistent-dir/image.bin"},
                   server_.ClientEnv(), dir_ / "badout.log");
  EXPECT_EQ(sim.Wait(kStartTimeout), 4) << sim.Output();
  EXPECT_THAT(sim.Output(), HasSubstr("cannot write '/nonexistent-dir/image.bin'"));
  EXPECT_THAT(server_.MidiPorts(), Not(Contains(kCapture)));
}

// --out replaces FILE only when the program ends normally: a simulator that
// is killed leaves an earlier image in place.
TEST_F(SimProgram, KilledSimulatorLeavesTheOutputFileAsItWas) {
  const auto out_path = dir_ / "received.bin";
  const Bytes earlier = testing::TestImage(700);
  std::ofstream(out_path, std::ios::binary).write(reinterpret_cast<const char*>(earlier.data()), 700);
  auto sim = Start({"--out", out_path.string()});
  // Waiting for the ports makes sure that the kill hits a simulator that is fully up, not one
  // still starting.
  ASSERT_TRUE(WaitFor([&] { return PortsShown({kCapture, kPlayback}); }, kStartTimeout)) << sim->Output();
  ASSERT_TRUE(sim->Signal(SIGKILL));
  // SIGKILL cannot be caught, so no cleanup code of the program runs. Waiting ensures that the
  // process has ended before the file is read; the status, 137 for this signal, is not checked.
  sim->Wait(kStartTimeout);
  std::ifstream in(out_path, std::ios::binary);
  const Bytes kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept, earlier);

  // A normal end replaces it, and leaves no partial file behind.
  auto again = Start({"--out", out_path.string()});
  ASSERT_TRUE(again->Signal(SIGTERM));
  EXPECT_EQ(again->Wait(kStartTimeout), 0) << again->Output();
  // No image was sent in this run, so a normal end replaces the earlier 700 bytes with an empty
  // file.
  EXPECT_EQ(std::filesystem::file_size(out_path), 0u);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "received.bin.part"));
}

TEST_F(SimProgram, BadOptionMeansExitStatusTwo) {
  // "zero" is not a number, so the option's value is refused. Status 2 is distinct from 1 for a
  // failed --expect, 3 for a missing server and 4 for an unwritable output file.
  ChildProcess sim({(pyrlen::test::ProgramDir() / "pyrlen-sim").string(), "--nak-packet", "zero"},
                   server_.ClientEnv(), dir_ / "badopt.log");
  EXPECT_EQ(sim.Wait(kStartTimeout), 2) << sim.Output();
}

}  // namespace
}  // namespace pyrlen::sim
