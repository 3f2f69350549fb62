// The Windows input path without a port: MidiInProc handed the input headers
// as the platform's own functions hand them back, filled with whole replies.
// It must give the protocol the messages that the Linux service's 4-byte
// pieces of the same bytes give (the table is shared with the Linux test),
// have every header queued again (by the delivery thread, never by the
// callback), and never keep the platform's thread waiting.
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
#include "platform/message_box.h"
#include "protocol/reply_handler.h"
#include "tests/unit/midi/whole_header_cases.h"
#include "tests/windows/winmm_double.h"

namespace pyrlen::midi::test {
namespace {

using pyrlen::test::WinmmDouble;

using ::testing::ElementsAreArray;

std::vector<HeaderBytes> g_messages;

void Record(const unsigned char* message, std::int32_t length) { g_messages.emplace_back(message, message + length); }

// True once cond holds, within 10 s.
template <class Cond>
bool Eventually(Cond cond) {
  for (int i = 0; i < 1000 && !cond(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return cond();
}

}  // namespace
}  // namespace pyrlen::midi::test

// Where this program calls CreateThread through.
extern "C" decltype(&::CreateThread) __imp_CreateThread;

namespace pyrlen::midi::test {
namespace {

HANDLE WINAPI RefuseThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE, LPVOID, DWORD, LPDWORD) {
  SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return nullptr;
}

void PutThreadStart(decltype(&::CreateThread) start) {
  DWORD old = 0;
  VirtualProtect(&__imp_CreateThread, sizeof start, PAGE_READWRITE, &old);
  __imp_CreateThread = start;
  VirtualProtect(&__imp_CreateThread, sizeof start, old, &old);
}

// The delivery thread starts with the first connection of the process, so
// this runs in a process of its own (tests/windows/CMakeLists.txt), first.
// A thread that cannot start leaves no object (every connection operation
// fails, and the user is told why) instead of ports whose replies never
// arrive and a last release that waits for a thread that is not there; the
// next connection tries again.
TEST(DeliveryThreadStart, AThreadThatCannotStartLeavesNoObjectAndIsTriedAgain) {
  std::vector<std::string> shown;
  pyrlen::SetAppMessageHandler([&shown](std::string_view text) { shown.emplace_back(text); });
  const decltype(&::CreateThread) platform = __imp_CreateThread;
  PutThreadStart(&RefuseThread);
  EXPECT_EQ(AcquireMidiDevice(), nullptr);
  PutThreadStart(platform);
  EXPECT_EQ(shown, std::vector<std::string>{"The MIDI input thread could not be started"});
  ReleaseMidiDevice();
  EXPECT_EQ(g_nTransCount, 0);
  EXPECT_NE(AcquireMidiDevice(), nullptr);
  ReleaseMidiDevice();
  pyrlen::SetAppMessageHandler({});
}

class WinmmInputHeaders : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(AcquireMidiDevice(), nullptr);
    g_messages.clear();
    g_nAssemblyLen = 0;
    g_bInStopping = 0;
    g_hInPort = nullptr;  // no port: the double counts each queuing again and refuses it
    g_pfnOnMessage = &Record;
  }
  void TearDown() override {
    ASSERT_EQ(WaitForInputDeliveryIdle(10000), 1);
    g_pfnOnMessage = nullptr;
    ReleaseMidiDevice();
  }
  int Requeued() const { return winmm_.AddBuffersSinceStart(); }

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

  WinmmDouble winmm_;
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

// Nothing is joined or queued again from a header that comes back while
// input stops, that is not one of ours, or that comes from a port that is not
// the current one (a port closed and another opened since).
TEST_F(WinmmInputHeaders, WhileStoppingOrForAHeaderNotOursOrFromAnotherPortNothingIsJoined) {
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
  MIDIHDR* header = InputHeader(1);
  std::memcpy(header->lpData, WHOLE_ACK.data(), WHOLE_ACK.size());
  header->dwBytesRecorded = static_cast<DWORD>(WHOLE_ACK.size());
  MidiInProc(reinterpret_cast<HMIDIIN>(0x1234), MIM_LONGDATA, 0, reinterpret_cast<DWORD_PTR>(header), 0);
  ASSERT_EQ(WaitForInputDeliveryIdle(10000), 1);
  EXPECT_TRUE(g_messages.empty());
  EXPECT_EQ(Requeued(), 0);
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
  EXPECT_EQ(Requeued(), WIN_IN_HEADER_COUNT + 2);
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
  EXPECT_TRUE(Eventually([this] { return Requeued() == 1; })) << "the header is queued again during the hold";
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

// The last connection waits for the delivery thread before it frees the
// input buffers, but not for ever: a delivery that does not come back in time
// (a handler that never returns, a thread that never started) leaves the
// object and both buffers in place, as a port that would not close does, and
// the next connection takes them over.
TEST_F(WinmmInputHeaders, TheLastReleaseWaitsForTheDeliveryThreadWithinABound) {
  static HANDLE s_go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ResetEvent(s_go);
  g_pfnOnMessage = [](const unsigned char*, std::int32_t) { WaitForSingleObject(s_go, 20000); };
  Return(0, WHOLE_ACK);
  ASSERT_TRUE(Eventually([this] { return Requeued() == 1; }));
  CMidiDevice* const device = g_pMidiDevice;
  unsigned char* const assembly = g_pInAssembly;
  auto release = std::async(std::launch::async, [] { ReleaseMidiDevice(); });
  const bool returned = release.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  EXPECT_TRUE(returned) << "the release waits for the delivery thread without a bound";
  EXPECT_EQ(g_pMidiDevice, device);
  EXPECT_EQ(g_pInAssembly, assembly) << "the buffer a delivery still joins into is kept";
  SetEvent(s_go);
  release.wait();
  ASSERT_EQ(WaitForInputDeliveryIdle(10000), 1);
  // The next connection takes the object over; TearDown lets it go.
  EXPECT_EQ(AcquireMidiDevice(), device);
}

}  // namespace
}  // namespace pyrlen::midi::test
