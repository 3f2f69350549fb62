// The port layer over the platform's own multimedia MIDI functions (run under
// Wine here): how it copes with their answers when there is no port, or when a
// handle is no longer valid (a device unplugged under an open port looks the
// same to the layer). With ports present (e.g. the kernel VM), their names are
// checked against the platform's 31-character limit.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "midi/midi_device.h"
#include "midi/midi_service.h"
#include "platform/message_box.h"
#include "protocol/midi_trans.h"

namespace {

// The platform's records have the sizes the port layer passes.
static_assert(sizeof(MIDIINCAPSA) == 44);
static_assert(sizeof(MIDIOUTCAPSA) == 52);
static_assert(MAXPNAMELEN == 32);

class WinmmPortLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    pyrlen::SetAppMessageHandler([this](std::string_view text) { messages_.emplace_back(text); });
  }
  void TearDown() override { pyrlen::SetAppMessageHandler({}); }

  std::vector<std::string> messages_;
};

TEST_F(WinmmPortLayer, TablesHoldWhatThePlatformLists) {
  CMidiTrans trans;
  ASSERT_NE(trans.m_pDevice, nullptr);
  CMidiDevice& device = *trans.m_pDevice;

  device.EnumDevices();

  const UINT nIn = midiInGetNumDevs();
  const UINT nOut = midiOutGetNumDevs();
  EXPECT_EQ(device.InPorts().size(), nIn < MIDI_PORT_TABLE_SIZE ? nIn : MIDI_PORT_TABLE_SIZE);
  EXPECT_EQ(device.OutPorts().size(), nOut < MIDI_PORT_TABLE_SIZE ? nOut : MIDI_PORT_TABLE_SIZE);
  for (const MIDI_PORT_ENTRY& port : device.InPorts()) {
    EXPECT_LE(port.strName.size(), MAXPNAMELEN - 1);
    EXPECT_FALSE(port.strName.empty()) << "input " << port.nId;
  }
  for (const MIDI_PORT_ENTRY& port : device.OutPorts()) {
    EXPECT_LE(port.strName.size(), MAXPNAMELEN - 1);
    EXPECT_FALSE(port.strName.empty()) << "output " << port.nId;
  }
  EXPECT_TRUE(messages_.empty());
}

TEST_F(WinmmPortLayer, PortIdBeyondTheListIsRefusedAndNothingStaysOpen) {
  CMidiTrans trans;
  ASSERT_NE(trans.m_pDevice, nullptr);
  trans.m_pDevice->EnumDevices();
  trans.m_nInDevice = static_cast<std::int32_t>(midiInGetNumDevs());
  trans.m_nOutDevice = static_cast<std::int32_t>(midiOutGetNumDevs());

  EXPECT_EQ(trans.OpenDevice(), 0);
  EXPECT_EQ(trans.m_pDevice->m_nInState, IN_CLOSED);
  EXPECT_EQ(trans.m_pDevice->m_nOutState, OUT_CLOSED);
  EXPECT_EQ(trans.CloseDevice(), 1);
  EXPECT_TRUE(messages_.empty());
}

TEST_F(WinmmPortLayer, WithoutAControllerTheSearchEndsEmptyHanded) {
  if (midiInGetNumDevs() != 0 || midiOutGetNumDevs() != 0)
    GTEST_SKIP() << "ports are present; the search would probe them";
  CMidiTrans trans;
  EXPECT_EQ(trans.FindDevice(), 0);
  EXPECT_EQ(trans.m_pDevice->m_nInState, IN_CLOSED);
  EXPECT_EQ(trans.m_pDevice->m_nOutState, OUT_CLOSED);
}

// A handle the platform no longer knows: starting fails at the first call,
// and closing reports the one failure the layer reports (the unprepare) and
// then counts the port as closed, since the platform answers no
// MIDIERR_STILLPLAYING for a handle it does not know.
TEST_F(WinmmPortLayer, StaleInputHandleFailsToStartAndStillCloses) {
  CMidiTrans trans;
  ASSERT_NE(trans.m_pDevice, nullptr);
  CMidiDevice& device = *trans.m_pDevice;
  HMIDIIN hStale = nullptr;
  g_hInPort.store(hStale);
  device.m_nInState = IN_OPEN;

  EXPECT_EQ(device.StartInput(), 0);
  EXPECT_EQ(device.m_nInState, IN_OPEN);

  EXPECT_EQ(device.CloseInput(), 1);
  EXPECT_EQ(device.m_nInState, IN_CLOSED);
  EXPECT_EQ(messages_, std::vector<std::string>{"midiInUnprepareHeader failed"});
}

TEST_F(WinmmPortLayer, SendingThroughAStaleOutputHandleFailsAtOnce) {
  CMidiTrans trans;
  ASSERT_NE(trans.m_pDevice, nullptr);
  CMidiDevice& device = *trans.m_pDevice;
  g_hOutPort = nullptr;
  device.m_nOutState = OUT_OPEN;
  const unsigned char probe[] = {0xF0, 0x00, 0x20, 0x2B, 0xF7};

  EXPECT_EQ(device.SendSysEx(probe, sizeof(probe)), 0);
  EXPECT_EQ(device.CloseOutput(), 0) << "every close of an unknown handle fails, twelve times";
  device.m_nOutState = OUT_CLOSED;
}

}  // namespace
