// The ALSA sequencer in a real kernel: a whole update with pyrlen-sim's own
// sequencer port, and the port layer over RtMidi's ALSA side (names of
// kernel and user clients, duplex pairing, a port that disappears). Runs
// inside the test VM (scripts/vm-run).
#include <algorithm>
#include <csignal>
#include <regex>
#include <span>

#include "midi/midi_device.h"
#include "midi/testing/service_control.h"
#include "protocol/sysex_messages.h"
#include "tests/unit/midi/port_layer_fixture.h"
#include "tests/vm/vm_fixture.h"

namespace pyrlen::vm::test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using midi::test::Bytes;
using midi::test::MessageRecorder;

const std::string kDevice = "Pyrlen Virtual Controller";

std::vector<std::string> Names(std::span<const MIDI_PORT_ENTRY> table) {
  std::vector<std::string> names;
  for (std::uint32_t i = 0; i < table.size(); ++i) names.push_back(table[i].strName);
  return names;
}

int IndexOf(const std::vector<std::string>& names, const std::string& name) {
  const auto it = std::find(names.begin(), names.end(), name);
  return it == names.end() ? -1 : static_cast<int>(it - names.begin());
}

// The sequencer client that pyrlen-sim's ready line names.
int SimClient(const ChildProcess& sim) {
  std::smatch m;
  const std::string output = sim.Output();
  return std::regex_search(output, m, std::regex(R"(ALSA sequencer \(client (\d+)\))")) ? std::stoi(m[1]) : -1;
}

bool ClientExists(int number) {
  const auto clients = SequencerClients();
  return std::any_of(clients.begin(), clients.end(), [&](const SeqClient& c) { return c.number == number; });
}

class AlsaSequencer : public VmTest {};

TEST_F(AlsaSequencer, AWholeUpdateArrivesIntact) {
  const auto image = MakeImage("firmware.bin", 64 * 1024);
  auto [sim, run] =
      UpdateWithStartRetries([&] { return StartSim({"--api", "alsa", "--once", "--expect", image.string()}); },
                             {image.string()});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_THAT(run.output, HasSubstr("MIDI service: ALSA sequencer"));
  EXPECT_THAT(run.output, HasSubstr(kSuccess));
  EXPECT_EQ(sim->Wait(kStartTimeout), 0) << "the controller did not get exactly the image:\n" << sim->Output();
  std::cout << "64 KiB over the ALSA sequencer: " << run.took.count() << " ms\n";
}

class AlsaPortLayer : public VmTest {
 protected:
  void SetUp() override {
    midi::test::ResetPortLayerGlobals();
    midi::SelectApi(midi::Api::Alsa);
    midi::RestartService();
    sim_ = StartSim({"--api", "alsa"});
    client_ = SimClient(*sim_);
    ASSERT_GT(client_, 0) << sim_->Output();
    midi_ = AcquireMidiDevice();
    ASSERT_NE(midi_, nullptr);
  }
  void TearDown() override {
    if (midi_ != nullptr) {
      midi_->CloseInput();
      midi_->CloseOutput();
    }
    midi::WaitForDeliveryIdle(5s);
    g_pfnOnMessage = nullptr;
    midi::RestartService();
    midi::test::ResetPortLayerGlobals();
  }

  std::string SimPort() const { return kDevice + " " + std::to_string(client_) + ":0"; }

  void OpenPair(const std::string& name) {
    midi_->EnumDevices();
    const int in = IndexOf(Names(midi_->InPorts()), name);
    const int out = IndexOf(Names(midi_->OutPorts()), name);
    ASSERT_GE(in, 0) << midi::LastServiceError();
    ASSERT_GE(out, 0) << midi::LastServiceError();
    ASSERT_EQ(midi::test::OpenInputPort(*midi_, static_cast<UINT>(in)), MMSYSERR_NOERROR) << midi::LastServiceError();
    ASSERT_EQ(midi::test::OpenOutputPort(*midi_, static_cast<UINT>(out)), MMSYSERR_NOERROR)
        << midi::LastServiceError();
    ASSERT_EQ(midi_->StartInput(), 1) << midi::LastServiceError();
  }

  // Sends a probe; success when the acknowledgement and the device-info
  // reply come back.
  ::testing::AssertionResult ProbeAnswered() {
    unsigned char probe[PROBE_LEN];
    BuildProbe(probe);
    MessageRecorder::Instance().Clear();
    if (midi_->SendSysEx(probe, PROBE_LEN) != 1) {
      return ::testing::AssertionFailure() << "the probe was not sent: " << midi::LastServiceError();
    }
    MessageRecorder::Instance().WaitForCount(2, 10s);
    const auto replies = MessageRecorder::Instance().Messages();
    if (replies.size() == 2 && replies[0].size() == 11 && replies[0][9] == CMD_ACK &&
        replies[1].size() == DEVICE_INFO_LEN && replies[1][9] == CMD_DEVICE_INFO) {
      return ::testing::AssertionSuccess();
    }
    auto failure = ::testing::AssertionFailure() << replies.size() << " replies:";
    for (const auto& r : replies) failure << " [" << r.size() << " bytes, command " << (r.size() > 9 ? r[9] : -1) << "]";
    return failure << "\n" << sim_->Output();
  }

  midi::test::ShownMessages shown_;
  std::unique_ptr<ChildProcess> sim_;
  int client_ = -1;
  CMidiDevice* midi_ = nullptr;
};

TEST_F(AlsaPortLayer, KernelAndUserClientsShowUnderTheirPortNamesAndAddresses) {
  EXPECT_EQ(midi::DescribeService(), "ALSA sequencer");
  // A user client with a port that only receives: it can take our messages
  // but never answer, so it is listed as an output only and pairs with nothing.
  ChildProcess dump({"/usr/bin/aseqdump"}, {}, dir_ / "aseqdump.log");
  int dump_client = -1;
  ASSERT_TRUE(WaitFor(
      [&] {
        for (const auto& c : SequencerClients())
          if (c.name == "aseqdump") dump_client = c.number;
        return dump_client >= 0;
      },
      kStartTimeout));

  midi_->EnumDevices();
  const auto inputs = Names(midi_->InPorts());
  const auto outputs = Names(midi_->OutPorts());
  const std::string through = "Midi Through Port-0 14:0";  // the kernel's own client
  EXPECT_THAT(inputs, Contains(through));
  EXPECT_THAT(outputs, Contains(through));
  EXPECT_THAT(inputs, Contains(SimPort())) << "a duplex user port shows under one name in both tables";
  EXPECT_THAT(outputs, Contains(SimPort()));
  const std::string dump_port = "aseqdump " + std::to_string(dump_client) + ":0";
  EXPECT_THAT(outputs, Contains(dump_port));
  EXPECT_THAT(inputs, Not(Contains(dump_port)));
  for (const auto& name : inputs) EXPECT_THAT(name, Not(HasSubstr("pyrlen-"))) << "our own ports are hidden";
  for (const auto& name : outputs) EXPECT_THAT(name, Not(HasSubstr("pyrlen-")));

  // While our ports are open, the service still lists the same ports: our
  // own stay hidden.
  g_pfnOnMessage = &MessageRecorder::Handler;
  OpenPair(SimPort());
  EXPECT_TRUE(ProbeAnswered());
  std::vector<std::string> inputs_now;
  for (UINT i = 0; i < midiInGetNumDevs(); ++i) {
    MIDIINCAPSA caps;
    ASSERT_EQ(midiInGetDevCapsA(i, &caps, sizeof caps), MMSYSERR_NOERROR);
    inputs_now.emplace_back(caps.szPname);
  }
  EXPECT_EQ(inputs_now, inputs);
}

TEST_F(AlsaPortLayer, APortThatDisappearsLeavesTheLayerUsable) {
  g_pfnOnMessage = &MessageRecorder::Handler;
  OpenPair(SimPort());
  ASSERT_TRUE(ProbeAnswered());

  EXPECT_EQ(sim_->Stop(), 0) << sim_->Output();
  ASSERT_TRUE(WaitFor([&] { return !ClientExists(client_); }, 10s));

  const auto start = std::chrono::steady_clock::now();
  unsigned char probe[PROBE_LEN];
  BuildProbe(probe);
  EXPECT_EQ(midi_->SendSysEx(probe, PROBE_LEN), 0);
  EXPECT_EQ(midi_->StopInput(), 1);
  EXPECT_EQ(midi_->CloseOutput(), 1);
  EXPECT_EQ(midi_->CloseInput(), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_THAT(shown_.Texts(), IsEmpty());

  midi_->EnumDevices();
  EXPECT_THAT(Names(midi_->InPorts()), Not(Contains(SimPort())));
  EXPECT_THAT(Names(midi_->OutPorts()), Not(Contains(SimPort())));

  // A controller that comes back is found and answers again.
  sim_ = StartSim({"--api", "alsa"});
  client_ = SimClient(*sim_);
  OpenPair(SimPort());
  EXPECT_TRUE(ProbeAnswered());
}

}  // namespace
}  // namespace pyrlen::vm::test
