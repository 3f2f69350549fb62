// Hundreds of open/send/close cycles of the JACK ports against a private
// server: closing a port while its process callback may still be moving bytes
// must never touch freed memory (run under AddressSanitizer too) and never
// damage a message that was accepted, nor lose one unless the server itself
// did not finish a cycle in time (an xrun, which loses MIDI events in JACK). bench/jack_cycles_bench runs the
// same cycles thousands of times.
#include <gtest/gtest.h>

#include <cstdio>

#include "midi/midi_device.h"
#include "midi/testing/service_control.h"
#include "tests/integration/midi/jack_cycles.h"
#include "tests/support/jack_server.h"
#include "tests/unit/midi/port_layer_fixture.h"

namespace pyrlen::midi::test {
namespace {

const std::string DEVICE = "Pyrlen Stress Device";

class JackStress : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Ready()) << server_.Log();
    ResetPortLayerGlobals();
    SelectApi(Api::Jack);
    RestartService();
    device_ = std::make_unique<JackDevice>("pyrlen-stress-device", DEVICE);
    ASSERT_TRUE(device_->Ok());
  }
  void TearDown() override {
    RestartService();  // our JACK clients go before the server does
    device_.reset();
    ResetPortLayerGlobals();
  }

  void Expect(const CycleReport& report, const CycleRun& run) {
    EXPECT_EQ(report.failure, "");
    EXPECT_EQ(report.cycles_done, run.cycles);
    EXPECT_EQ(report.packets_received + report.lost_to_xruns, report.packets_sent);
    // Only a machine too busy for JACK loses packets, and then in few cycles.
    EXPECT_LE(report.lost_to_xruns, report.packets_sent / 20);
    std::printf("%d cycles in %.1f s (slowest %.0f ms): %zu packets sent, %zu received, %zu lost in %llu xruns; "
                "%zu replies sent, %zu received\n",
                report.cycles_done, report.elapsed.count(), report.slowest_cycle.count() * 1000, report.packets_sent,
                report.packets_received, report.lost_to_xruns, static_cast<unsigned long long>(report.xruns),
                report.replies_sent, report.replies_received);
  }

  // A server of its own at a quarter of the tests' period: the process
  // callback runs four times as often through each open and close, which is
  // where these cycles look for trouble, and a cycle (about nine periods of
  // port and client changes) takes a quarter of the time. Packets lost in an
  // xrun are counted and allowed (Expect).
  pyrlen::test::JackServer server_{pyrlen::test::JackServer::Kind::PRIVATE, 128};
  ShownMessages shown_;
  std::unique_ptr<JackDevice> device_;
};

TEST_F(JackStress, OutputOpenedSentToAndClosedHundredsOfTimes) {
  const CycleRun run{300, false};
  Expect(RunOpenSendCloseCycles(*device_, DEVICE, run), run);
}

TEST_F(JackStress, InputClosedWhileRepliesArriveHundredsOfTimes) {
  const CycleRun run{100, true};
  const CycleReport report = RunOpenSendCloseCycles(*device_, DEVICE, run);
  Expect(report, run);
  EXPECT_GE(report.replies_received + report.replies_lost_to_xruns, static_cast<std::size_t>(run.cycles));
  EXPECT_LE(report.replies_lost_to_xruns, static_cast<std::size_t>(run.cycles / 20));
}

}  // namespace
}  // namespace pyrlen::midi::test
