// The port layer over the JACK backend and a real JACK server (dummy driver,
// private name), with the device played by a plain libjack client in this
// process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <span>
#include <chrono>
#include <string>
#include <vector>

#include "midi/jack/jack_client.h"
#include "midi/midi_device.h"
#include "midi/testing/service_control.h"
#include "platform/thread_name.h"
#include "tests/integration/midi/jack_device.h"
#include "tests/support/jack_server.h"
#include "tests/unit/midi/port_layer_fixture.h"

namespace pyrlen::midi::test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using namespace std::chrono_literals;

const std::string DEVICE = "Pyrlen Test Device";
// From the message tables: acknowledgement and device-info reply.
const Bytes ACK{0xF0, 0x00, 0x20, 0x2B, 0x4D, 0x49, 0x44, 0x49, 0x7F, 0x04, 0xF7};
const Bytes DEVICE_INFO{0xF0, 0x00, 0x20, 0x2B, 0x4D, 0x49, 0x44, 0x49, 0x7F,
                        0x02, 0x04, 0x00, 0x01, 0x02, 0x03, 0x04, 0xF7};

// A data packet of the largest size: head, command 03, then data bytes, F7.
Bytes LargestPacket() {
  Bytes m(1041);
  const Bytes head{0xF0, 0x00, 0x20, 0x2B, 0x4D, 0x49, 0x44, 0x49, 0x7F, 0x03};
  std::copy(head.begin(), head.end(), m.begin());
  for (std::size_t i = head.size(); i + 1 < m.size(); ++i) m[i] = static_cast<std::uint8_t>((i * 7) & 0x7F);
  m.back() = 0xF7;
  return m;
}

int IndexOf(std::span<const MIDI_PORT_ENTRY> table, const std::string& name) {
  for (std::uint32_t i = 0; i < table.size(); ++i)
    if (table[i].strName == name) return static_cast<int>(i);
  return -1;
}

std::vector<std::string> Names(std::span<const MIDI_PORT_ENTRY> table) {
  std::vector<std::string> names;
  for (std::uint32_t i = 0; i < table.size(); ++i) names.push_back(table[i].strName);
  return names;
}

// Records every message and holds the first on the delivery thread while
// g_holdFirst is set, as the reply handler holds one in DEVICE_READY.
std::atomic<bool> g_holdFirst{false};
void RecordAndHoldTheFirst(const unsigned char* message, std::int32_t length) {
  MessageRecorder::Instance().Record(message, length);
  if (MessageRecorder::Instance().Messages().size() == 1)
    while (g_holdFirst.load()) std::this_thread::sleep_for(10ms);
}

class JackPortLayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Ready()) << server_.Log();
    ResetPortLayerGlobals();
    SelectApi(Api::Jack);
    RestartService();
    device_ = std::make_unique<JackDevice>("pyrlen-test-device", DEVICE);
    ASSERT_TRUE(device_->Ok());
    midi_ = AcquireMidiDevice();
    ASSERT_NE(midi_, nullptr);
  }
  void TearDown() override {
    g_holdFirst = false;  // also after a test that failed while holding
    if (midi_ != nullptr) {
      midi_->CloseInput();
      midi_->CloseOutput();
    }
    WaitForDeliveryIdle(5s);
    g_pfnOnMessage = nullptr;
    RestartService();  // our JACK clients go before the server does
    device_.reset();
    ResetPortLayerGlobals();
  }

  // Enumerates and opens the device's pair as the device search does.
  void OpenDevicePair() {
    midi_->EnumDevices();
    const int in = IndexOf(midi_->InPorts(), DEVICE);
    const int out = IndexOf(midi_->OutPorts(), DEVICE);
    ASSERT_GE(in, 0) << LastServiceError();
    ASSERT_GE(out, 0) << LastServiceError();
    ASSERT_EQ(OpenInputPort(*midi_, static_cast<UINT>(in)), MMSYSERR_NOERROR) << LastServiceError();
    ASSERT_EQ(OpenOutputPort(*midi_, static_cast<UINT>(out)), MMSYSERR_NOERROR) << LastServiceError();
    ASSERT_EQ(midi_->StartInput(), 1) << LastServiceError();
  }

  pyrlen::test::JackServer server_;
  ShownMessages shown_;
  std::unique_ptr<JackDevice> device_;
  CMidiDevice* midi_ = nullptr;
};

TEST_F(JackPortLayerTest, TheServiceSaysItIsJackOnThisServer) {
  EXPECT_EQ(DescribeService(), "JACK (server '" + server_.Name() + "')");
}

TEST_F(JackPortLayerTest, TheDevicesTwoJackPortsShowUnderOneNameInBothTables) {
  midi_->EnumDevices();
  const auto inputs = Names(midi_->InPorts());
  const auto outputs = Names(midi_->OutPorts());
  EXPECT_THAT(inputs, ElementsAre(DEVICE)) << "only the device's capture port sends to us; our own ports are hidden";
  EXPECT_THAT(outputs, ElementsAre(DEVICE));
}

TEST_F(JackPortLayerTest, ALargestPacketGoesOutWholeAndRepliesComeBackThroughThePieces) {
  g_pfnOnMessage = &MessageRecorder::Handler;
  OpenDevicePair();
  const Bytes packet = LargestPacket();

  EXPECT_EQ(midi_->SendSysEx(packet.data(), static_cast<std::int32_t>(packet.size())), 1) << LastServiceError();
  ASSERT_TRUE(pyrlen::test::WaitFor([&] { return !device_->Received().empty(); }, 10s));
  EXPECT_THAT(device_->Received(), ElementsAre(packet));

  ASSERT_TRUE(device_->Send(ACK));
  ASSERT_TRUE(device_->Send(DEVICE_INFO));
  ASSERT_TRUE(MessageRecorder::Instance().WaitForCount(2, 10s));
  EXPECT_THAT(MessageRecorder::Instance().Messages(), ElementsAre(ACK, DEVICE_INFO));
}

TEST_F(JackPortLayerTest, MessagesTooLargeForJackAreErrorResultsNotSilentLosses) {
  OpenDevicePair();
  // JACK takes a message only as one event of one cycle's MIDI buffer: 32720
  // bytes on jackd2. Anything longer would be lost without a word.
  for (const std::size_t size : {32721u, 40000u}) {
    SCOPED_TRACE(std::to_string(size) + " bytes");
    Bytes huge(size, 0x01);
    huge.front() = 0xF0;
    huge.back() = 0xF7;
    EXPECT_EQ(midi_->SendSysEx(huge.data(), static_cast<std::int32_t>(huge.size())), 0);
    EXPECT_THAT(LastServiceError(), ::testing::HasSubstr("does not fit into JACK's MIDI buffer (32720 bytes at most)"));
  }
  // Up to that limit a message goes out whole, in one event, however long.
  std::vector<Bytes> sent;
  for (const std::size_t size : {16380u, 32720u}) {
    Bytes longest(size, static_cast<std::uint8_t>(size & 0x7F));
    longest.front() = 0xF0;
    longest.back() = 0xF7;
    EXPECT_EQ(midi_->SendSysEx(longest.data(), static_cast<std::int32_t>(longest.size())), 1) << LastServiceError();
    sent.push_back(longest);
  }
  ASSERT_TRUE(pyrlen::test::WaitFor([&] { return device_->Received().size() >= 2; }, 10s));
  EXPECT_THAT(device_->Received(), ElementsAre(sent[0], sent[1]));
}

// The names in /proc/self/task/*/comm of this process's threads.
std::vector<std::string> ThreadNames() {
  std::vector<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name)) names.push_back(name);
  }
  return names;
}

TEST_F(JackPortLayerTest, EveryThreadOfTheServiceHasAName) {
  g_pfnOnMessage = &MessageRecorder::Handler;
  OpenDevicePair();
  const Bytes packet = LargestPacket();
  EXPECT_EQ(midi_->SendSysEx(packet.data(), static_cast<std::int32_t>(packet.size())), 1) << LastServiceError();
  ASSERT_TRUE(device_->Send(ACK));
  ASSERT_TRUE(MessageRecorder::Instance().WaitForCount(1, 10s));
  ASSERT_TRUE(pyrlen::test::WaitFor([&] { return !device_->Received().empty(); }, 10s));

  // The threads the service starts itself and the ones libjack starts for
  // its clients: a notification thread each (the monitor, the open input,
  // the open output), named by the call that makes it, and a process thread
  // for each open port, named on its first cycle.
  const std::vector<std::string> expected{"midi-delivery",   "jack-rt-in", "jack-rt-out",
                                          "jack-nt-monitor", "jack-nt-in", "jack-nt-out"};
  std::vector<std::string> names;
  // A process thread is named at its first cycle, which has come and gone
  // once a message went through; the wait is for a machine that is slow to
  // show it.
  pyrlen::test::WaitFor(
      [&] {
        names = ThreadNames();
        return std::all_of(expected.begin(), expected.end(), [&](const std::string& name) {
          return std::find(names.begin(), names.end(), name) != names.end();
        });
      },
      10s);
  for (const std::string& name : expected) EXPECT_THAT(names, Contains(name));
  // The delivery thread takes the input's bytes from its ring itself: no
  // thread of the input's own hands them on.
  EXPECT_THAT(names, Not(Contains("jack-in-drain")));

  // A call that waits for the server runs on a thread of its own, named too.
  std::string bounded;
  ASSERT_TRUE(jack::RunBounded([&bounded] { bounded = platform::ThisThreadName(); }, 10s));
  EXPECT_EQ(bounded, "jack-call");

  // Closing lets the port's threads go: no libjack thread of the input or
  // output client is left behind.
  EXPECT_EQ(midi_->StopInput(), 1);
  EXPECT_EQ(midi_->CloseInput(), 1);
  EXPECT_EQ(midi_->CloseOutput(), 1);
  ASSERT_TRUE(pyrlen::test::WaitFor(
      [&] {
        names = ThreadNames();
        return std::none_of(names.begin(), names.end(), [](const std::string& name) {
          return name == "jack-in-drain" || name.ends_with("-in") || name.ends_with("-out");
        });
      },
      10s))
      << ::testing::PrintToString(names);
  EXPECT_THAT(names, Contains("midi-delivery")) << "the one delivery thread serves the service for good";
}

// While the handler holds the delivery thread, replies wait in the input's
// ring, where JACK's process thread put them; once it lets go they come in
// order. What the ring cannot take is lost, and the service says so.
TEST_F(JackPortLayerTest, RepliesWaitWhileTheHandlerHoldsAndWhatTheInputCannotTakeIsReported) {
  g_holdFirst = true;
  g_pfnOnMessage = &RecordAndHoldTheFirst;
  OpenDevicePair();
  ASSERT_TRUE(device_->Send(ACK));
  ASSERT_TRUE(MessageRecorder::Instance().WaitForCount(1, 10s));

  // Eight messages of 30000 bytes after the reply, one a cycle: two fit into
  // the input's 64 KiB ring behind it, the others do not. (A cycle the
  // server does not finish in time, an xrun, can lose events; so many are
  // sent that the ring fills even then.)
  ASSERT_TRUE(device_->Send(DEVICE_INFO));
  Bytes large(30000, 0x11);
  large.front() = 0xF0;
  large.back() = 0xF7;
  for (int batch = 0; batch < 2; ++batch) {
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(device_->Send(large));  // the device's queue holds four
    ASSERT_TRUE(pyrlen::test::WaitFor([&] { return device_->Unsent() == 0; }, 10s));
  }
  const std::uint64_t sent_by = device_->Cycles();
  ASSERT_TRUE(pyrlen::test::WaitFor([&] { return device_->Cycles() >= sent_by + 2; }, 10s));
  EXPECT_THAT(MessageRecorder::Instance().Messages(), ElementsAre(ACK)) << "still held";

  g_holdFirst = false;
  ASSERT_TRUE(MessageRecorder::Instance().WaitForCount(2, 10s));
  EXPECT_THAT(LastServiceError(),
              ::testing::MatchesRegex("[0-9]+ bytes from MIDI port 'pyrlen-test-device:" + DEVICE +
                                      " \\(capture\\)' were lost: the input queue was full"))
      << device_->Xruns() << " xruns";
  // The layer drops the long messages it cannot assemble; later replies come
  // through as before.
  ASSERT_TRUE(device_->Send(ACK));
  ASSERT_TRUE(MessageRecorder::Instance().WaitForCount(3, 10s));
  EXPECT_THAT(MessageRecorder::Instance().Messages(), ElementsAre(ACK, DEVICE_INFO, ACK));
}

TEST_F(JackPortLayerTest, ADeviceThatExitsMidSessionLeavesTheLayerUsable) {
  g_pfnOnMessage = &MessageRecorder::Handler;
  OpenDevicePair();
  device_->Exit();
  ASSERT_TRUE(pyrlen::test::WaitFor(
      [&] {
        const auto ports = server_.MidiPorts();
        return std::none_of(ports.begin(), ports.end(),
                            [](const std::string& p) { return p.find("pyrlen-test-device:") == 0; });
      },
      10s));

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(midi_->SendSysEx(ACK.data(), static_cast<std::int32_t>(ACK.size())), 0);
  EXPECT_EQ(LastServiceError(), "MIDI port 'pyrlen-test-device:" + DEVICE + " (playback)' is gone");
  EXPECT_EQ(midi_->StopInput(), 1);
  EXPECT_EQ(midi_->CloseOutput(), 1);
  EXPECT_EQ(midi_->CloseInput(), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_THAT(shown_.Texts(), IsEmpty());

  midi_->EnumDevices();
  EXPECT_THAT(Names(midi_->InPorts()), Not(Contains(DEVICE)));
  EXPECT_THAT(Names(midi_->OutPorts()), Not(Contains(DEVICE)));

  // A device that comes back is found and works again.
  device_ = std::make_unique<JackDevice>("pyrlen-test-device", DEVICE);
  ASSERT_TRUE(device_->Ok());
  OpenDevicePair();
  ASSERT_TRUE(device_->Send(ACK));
  ASSERT_TRUE(MessageRecorder::Instance().WaitForCount(1, 10s));
  EXPECT_THAT(MessageRecorder::Instance().Messages(), ElementsAre(ACK));
}

}  // namespace
}  // namespace pyrlen::midi::test

namespace pyrlen::midi::test {
namespace {

TEST(JackServerGone, AServerThatStopsMidSessionGivesErrorResultsAndNoHang) {
  auto server = std::make_unique<pyrlen::test::JackServer>(pyrlen::test::JackServer::Kind::PRIVATE);
  ASSERT_TRUE(server->Ready()) << server->Log();
  ResetPortLayerGlobals();
  SelectApi(Api::Jack);
  RestartService();
  auto device = std::make_unique<JackDevice>("pyrlen-test-device", DEVICE);
  ASSERT_TRUE(device->Ok());
  CMidiDevice* midi = AcquireMidiDevice();
  midi->EnumDevices();
  ASSERT_EQ(midi->InPorts().size(), 1u) << LastServiceError();
  ASSERT_EQ(OpenInputPort(*midi, 0), MMSYSERR_NOERROR) << LastServiceError();
  ASSERT_EQ(OpenOutputPort(*midi, 0), MMSYSERR_NOERROR) << LastServiceError();
  ASSERT_EQ(midi->StartInput(), 1);

  device.reset();
  server.reset();

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(midi->SendSysEx(ACK.data(), static_cast<std::int32_t>(ACK.size())), 0);
  EXPECT_EQ(LastServiceError(), "the JACK server has gone");
  EXPECT_EQ(midi->CloseOutput(), 1);
  EXPECT_EQ(midi->CloseInput(), 1);
  midi->EnumDevices();
  EXPECT_EQ(midi->InPorts().size(), 0u);
  EXPECT_EQ(midi->OutPorts().size(), 0u);
  EXPECT_THAT(DescribeService(), ::testing::StartsWith("no MIDI service: "));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  RestartService();
  ResetPortLayerGlobals();
}

}  // namespace
}  // namespace pyrlen::midi::test

namespace pyrlen::midi::test {
namespace {

// A server that is stopped (SIGSTOP: a debugger, a hung driver) answers no
// call at all. Nothing of the port layer may wait for it for long: sends,
// closes and opens end with error results and the reason is kept.
class JackServerStalled : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Ready()) << server_.Log();
    ResetPortLayerGlobals();
    SelectApi(Api::Jack);
    RestartService();
    device_ = std::make_unique<JackDevice>("pyrlen-test-device", DEVICE);
    ASSERT_TRUE(device_->Ok());
    midi_ = AcquireMidiDevice();
    midi_->EnumDevices();
    ASSERT_EQ(midi_->InPorts().size(), 1u) << LastServiceError();
  }
  void TearDown() override {
    server_.Signal(SIGCONT);
    if (midi_ != nullptr) {
      midi_->CloseInput();
      midi_->CloseOutput();
    }
    WaitForDeliveryIdle(5s);
    RestartService();
    device_.reset();
    ResetPortLayerGlobals();
  }

  pyrlen::test::JackServer server_{pyrlen::test::JackServer::Kind::PRIVATE};
  ShownMessages shown_;
  std::unique_ptr<JackDevice> device_;
  CMidiDevice* midi_ = nullptr;
};

TEST_F(JackServerStalled, MidSessionSendsFailWithTheReasonAndClosingDoesNotWait) {
  ASSERT_EQ(OpenInputPort(*midi_, 0), MMSYSERR_NOERROR) << LastServiceError();
  ASSERT_EQ(OpenOutputPort(*midi_, 0), MMSYSERR_NOERROR) << LastServiceError();
  ASSERT_EQ(midi_->StartInput(), 1);
  const Bytes packet = LargestPacket();
  ASSERT_EQ(midi_->SendSysEx(packet.data(), static_cast<std::int32_t>(packet.size())), 1) << LastServiceError();
  ASSERT_TRUE(pyrlen::test::WaitFor([&] { return !device_->Received().empty(); }, 10s));

  ASSERT_TRUE(server_.Signal(SIGSTOP));
  // A cycle already under way when the signal came still ends.
  std::this_thread::sleep_for(500ms);
  const auto start = std::chrono::steady_clock::now();
  // The packet sent now waits in the queue; 150 ms without a cycle later the
  // server counts as stopped and nothing more is taken.
  EXPECT_EQ(midi_->SendSysEx(packet.data(), static_cast<std::int32_t>(packet.size())), 1) << LastServiceError();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(midi_->SendSysEx(packet.data(), static_cast<std::int32_t>(packet.size())), 0);
  EXPECT_THAT(LastServiceError(),
              ::testing::MatchesRegex("the JACK server '.*' runs no process cycles \\(none for [0-9]+ ms\\)"));

  EXPECT_EQ(midi_->StopInput(), 1);
  EXPECT_EQ(midi_->CloseOutput(), 1);
  EXPECT_EQ(midi_->CloseInput(), 1);
  EXPECT_THAT(shown_.Texts(), IsEmpty());
  const std::string reason = LastServiceError();
  EXPECT_THAT(reason, ::testing::StartsWith("the JACK server '" + server_.Name() + "' runs no process cycles"))
      << "the first reason stays";
  // The next search finds no service, says why, and does not wait for the server either.
  midi_->EnumDevices();
  EXPECT_EQ(midi_->InPorts().size(), 0u);
  EXPECT_EQ(midi_->OutPorts().size(), 0u);
  EXPECT_THAT(DescribeService(), ::testing::StartsWith("no MIDI service: the JACK server '" + server_.Name() + "'"));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_LT(waited, 3s) << "300 ms of that are the test's own wait";
  std::printf("stopped server, in-process: ended after %lld ms; reason: %s; service: %s\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()),
              reason.c_str(), DescribeService().c_str());

  // Once the server runs again, the left-behind closes end and it is found again.
  ASSERT_TRUE(server_.Signal(SIGCONT));
  ASSERT_TRUE(pyrlen::test::WaitFor(
      [&] {
        midi_->EnumDevices();
        return midi_->InPorts().size() == 1;
      },
      20s))
      << DescribeService();
}

TEST_F(JackServerStalled, OpeningAPortOfAStoppedServerFailsSoonWithTheReason) {
  ASSERT_TRUE(server_.Signal(SIGSTOP));
  // A cycle already under way when the signal came still ends; a server
  // stopped just after that would be met by the open's bounded wait instead.
  std::this_thread::sleep_for(500ms);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_NE(OpenInputPort(*midi_, 0), MMSYSERR_NOERROR);
  EXPECT_THAT(LastServiceError(), ::testing::MatchesRegex("the JACK server '.*' does not answer: no process cycle for [0-9]+ ms"));
  EXPECT_NE(OpenOutputPort(*midi_, 0), MMSYSERR_NOERROR);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_LT(waited, 3s);
  std::printf("stopped server before opening: ended after %lld ms; reason: %s\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()),
              LastServiceError().c_str());
}

}  // namespace
}  // namespace pyrlen::midi::test
