// The Windows input path without a port: MidiInProc handed the input headers
// as the platform's own functions hand them back, filled with whole replies.
// It must give the protocol the messages that the Linux service's 4-byte
// pieces of the same bytes give (the table is shared with the Linux test).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "midi/midi_device.h"
#include "midi/winmm/input_headers.h"
#include "tests/unit/midi/whole_header_cases.h"

namespace pyrlen::midi::test {
namespace {

using ::testing::ElementsAreArray;

std::vector<HeaderBytes> g_messages;

void Record(const unsigned char* message, std::int32_t length) { g_messages.emplace_back(message, message + length); }

class WinmmInputHeaders : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(AcquireMidiDevice(), nullptr);
    g_messages.clear();
    g_nAssemblyLen = 0;
    g_bInStopping = 0;
    g_hInPort = nullptr;  // the callback's re-queue fails harmlessly
    g_pfnOnMessage = &Record;
  }
  void TearDown() override {
    g_pfnOnMessage = nullptr;
    ReleaseMidiDevice();
  }

  // Fills header i with bytes and hands it to the callback, as the platform does.
  static void HandBack(int i, const HeaderBytes& bytes) {
    MIDIHDR* header = InputHeader(i);
    ASSERT_LE(bytes.size(), header->dwBufferLength);
    if (!bytes.empty()) std::memcpy(header->lpData, bytes.data(), bytes.size());
    header->dwBytesRecorded = static_cast<DWORD>(bytes.size());
    MidiInProc(nullptr, MIM_LONGDATA, 0, reinterpret_cast<DWORD_PTR>(header), 0);
  }
};

class WinmmInputHeaderCases : public WinmmInputHeaders, public ::testing::WithParamInterface<WholeHeaderCase> {};

// The headers come back in the order they were queued, round and round.
TEST_P(WinmmInputHeaderCases, GiveTheMessagesOfTheLinuxService) {
  const WholeHeaderCase& c = GetParam();
  int next = 0;
  for (const HeaderBytes& bytes : c.headers) {
    HandBack(next, bytes);
    next = (next + 1) % WIN_IN_HEADER_COUNT;
  }
  EXPECT_THAT(g_messages, ElementsAreArray(c.expected));
  EXPECT_EQ(g_nAssemblyLen, c.assembly_after);
}

INSTANTIATE_TEST_SUITE_P(Cases, WinmmInputHeaderCases, ::testing::ValuesIn(WholeHeaderCases()),
                         [](const auto& param) { return "Case" + std::to_string(param.index); });

TEST_F(WinmmInputHeaders, EachHeaderHasABufferOfItsOwnOfTheInputBuffersSize) {
  for (int i = 0; i < WIN_IN_HEADER_COUNT; ++i) {
    EXPECT_EQ(InputHeader(i)->dwBufferLength, static_cast<DWORD>(MIDI_IN_BUFFER_SIZE));
    for (int j = 0; j < i; ++j) EXPECT_NE(InputHeader(i)->lpData, InputHeader(j)->lpData);
  }
}

TEST_F(WinmmInputHeaders, WhileStoppingOrForAHeaderNotOursNothingIsJoined) {
  g_bInStopping = 1;
  HandBack(0, WHOLE_ACK);
  g_bInStopping = 0;
  MIDIHDR foreign{};
  char bytes[16];
  std::memcpy(bytes, WHOLE_ACK.data(), WHOLE_ACK.size());
  foreign.lpData = bytes;
  foreign.dwBufferLength = sizeof bytes;
  foreign.dwBytesRecorded = static_cast<DWORD>(WHOLE_ACK.size());
  MidiInProc(nullptr, MIM_LONGDATA, 0, reinterpret_cast<DWORD_PTR>(&foreign), 0);
  EXPECT_TRUE(g_messages.empty());
  EXPECT_EQ(g_nAssemblyLen, 0);
}

// A new start of input forgets a piece begun before it, as the Linux service
// starts again with an empty header.
TEST_F(WinmmInputHeaders, ANewStartForgetsAnUnfinishedPiece) {
  HandBack(0, {0xF0, 0x00, 0x20, 0x2B, 0x4D, 0x49});
  EXPECT_EQ(QueueInputHeaders(nullptr), 0) << "no port: the first prepare fails";
  HandBack(1, HeaderBytes(WHOLE_ACK.begin() + 6, WHOLE_ACK.end()));
  HandBack(2, WHOLE_DEVICE_INFO);
  EXPECT_THAT(g_messages, ElementsAreArray({WHOLE_DEVICE_INFO}));
}

}  // namespace
}  // namespace pyrlen::midi::test
