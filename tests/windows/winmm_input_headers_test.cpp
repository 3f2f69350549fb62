// The Windows input path without a port: MidiInProc handed the input headers
// as the platform's own functions hand them back, filled with whole replies.
// It must give the protocol the messages that the Linux service's 4-byte
// pieces of the same bytes give (the table is shared with the Linux test),
// queue every header again, and never keep the platform's thread waiting.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "midi/midi_device.h"
#include "midi/winmm/input_headers.h"
#include "protocol/reply_handler.h"
#include "tests/unit/midi/whole_header_cases.h"

namespace pyrlen::midi::test {
namespace {

using ::testing::ElementsAreArray;

std::vector<HeaderBytes> g_messages;

void Record(const unsigned char* message, std::int32_t length) { g_messages.emplace_back(message, message + length); }

// The headers MidiInProc queued again: there is no port under Wine.
std::vector<const MIDIHDR*> g_requeued;
MMRESULT WINAPI RecordRequeue(HMIDIIN, LPMIDIHDR pHeader, UINT) {
  g_requeued.push_back(pHeader);
  return MMSYSERR_NOERROR;
}

class WinmmInputHeaders : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(AcquireMidiDevice(), nullptr);
    g_messages.clear();
    g_nAssemblyLen = 0;
    g_bInStopping = 0;
    g_hInPort = nullptr;  // the callback's re-queue fails harmlessly
    g_pfnOnMessage = &Record;
    g_requeued.clear();
    g_pfnWinInAddBuffer = &RecordRequeue;
  }
  void TearDown() override {
    g_pfnWinInAddBuffer = &midiInAddBuffer;
    g_pfnOnMessage = nullptr;
    ReleaseMidiDevice();
  }

  // Fills header i with bytes and hands it to the callback, as the platform
  // does, and waits until the delivery thread has handled what it brought.
  static void HandBack(int i, const HeaderBytes& bytes, UINT wMsg = MIM_LONGDATA) {
    Return(i, bytes, wMsg);
    ASSERT_EQ(WaitForInputDeliveryIdle(10000), 1);
  }
  // The same without waiting for the delivery thread.
  static void Return(int i, const HeaderBytes& bytes, UINT wMsg = MIM_LONGDATA) {
    MIDIHDR* header = InputHeader(i);
    ASSERT_LE(bytes.size(), header->dwBufferLength);
    if (!bytes.empty()) std::memcpy(header->lpData, bytes.data(), bytes.size());
    header->dwBytesRecorded = static_cast<DWORD>(bytes.size());
    MidiInProc(nullptr, wMsg, 0, reinterpret_cast<DWORD_PTR>(header), 0);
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
  ASSERT_EQ(WaitForInputDeliveryIdle(10000), 1);
  EXPECT_TRUE(g_messages.empty());
  EXPECT_TRUE(g_requeued.empty());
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

// A header that comes back with MIM_LONGERROR (an invalid or cut-off message,
// "MIM_LONGERROR message", learn.microsoft.com) is queued again like one with
// MIM_LONGDATA: otherwise eight such messages would leave no header queued,
// and no reply would ever arrive until input started again.
TEST_F(WinmmInputHeaders, HeadersBackWithAnErrorAreQueuedAgainAndLaterRepliesArrive) {
  const HeaderBytes cut_off{0xF0, 0x00, 0x20, 0x2B, 0x4D};
  for (int n = 0; n < WIN_IN_HEADER_COUNT + 1; ++n) HandBack(n % WIN_IN_HEADER_COUNT, cut_off, MIM_LONGERROR);
  HandBack(1, WHOLE_ACK);
  EXPECT_EQ(g_requeued.size(), static_cast<std::size_t>(WIN_IN_HEADER_COUNT + 2));
  EXPECT_THAT(g_messages, ElementsAreArray({WHOLE_ACK}));
}

// The platform's midiInReset (and midiInStop, midiInClose) hands the queued
// headers back through the callback and waits until it has returned
// ("midiInReset function", learn.microsoft.com; reported as a deadlock for
// RtMidi and midir). The reply handler holds a message in DEVICE_READY until
// the user-interface thread writes another state, and that thread is the
// one resetting. Played here: the platform's thread brings a reply while the
// state is DEVICE_READY, and the test, as the resetting thread, waits for the
// callback to return. It must return at once; the hold goes on elsewhere and
// keeps its meaning: the held reply counts for the write request that follows.
TEST_F(WinmmInputHeaders, TheCallbackReturnsWhileTheHandlerHoldsAReply) {
  g_pfnOnMessage = &OnDeviceMessage;
  AllowHeldReplies();
  g_nProtoState = DEVICE_READY;
  auto callback = std::async(std::launch::async, [] { Return(0, WHOLE_ACK); });
  const bool returned = callback.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  EXPECT_TRUE(returned) << "the callback waits for the reply handler's hold: a reset would never return";
  EXPECT_EQ(g_requeued.size(), 1U);
  g_nProtoState = WRITE_REQ_SENT;
  for (int i = 0; i < 100 && g_nProtoState != WRITE_REQ_ACK; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(g_nProtoState.load(), WRITE_REQ_ACK) << "the held reply counts for the write request";
  if (!returned) g_nProtoState = PROBE_SENT;  // lets the callback go
  callback.wait();
  EndHeldReplies();
  ASSERT_EQ(WaitForInputDeliveryIdle(10000), 1);
  AllowHeldReplies();
}

}  // namespace
}  // namespace pyrlen::midi::test
