// MidiInProc joining the 4-byte pieces of the one input header into whole
// messages. The pieces are handed to it directly, as the service would.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tests/unit/midi/port_layer_fixture.h"

namespace pyrlen::midi::test {
namespace {

using ::testing::ElementsAreArray;

// From the message tables: the 11-byte acknowledgement and the 17-byte
// device-info reply (payload bytes 12..15 arbitrary).
const Bytes ACK{0xF0, 0x00, 0x20, 0x2B, 0x4D, 0x49, 0x44, 0x49, 0x7F, 0x04, 0xF7};
const Bytes DEVICE_INFO{0xF0, 0x00, 0x20, 0x2B, 0x4D, 0x49, 0x44, 0x49, 0x7F,
                        0x02, 0x04, 0x00, 0x11, 0x22, 0x33, 0x44, 0xF7};

// A SysEx message of n bytes: F0, data bytes counting up, F7.
Bytes SysEx(std::size_t n) {
  Bytes m(n);
  m.front() = 0xF0;
  for (std::size_t i = 1; i + 1 < n; ++i) m[i] = static_cast<std::uint8_t>(i & 0x7F);
  m.back() = 0xF7;
  return m;
}

// Cuts a byte stream into pieces of the given sizes; the rest in 4-byte pieces.
std::vector<Bytes> Pieces(const Bytes& bytes, std::vector<std::size_t> sizes = {}) {
  std::vector<Bytes> pieces;
  std::size_t at = 0;
  for (const std::size_t n : sizes) {
    pieces.emplace_back(bytes.begin() + at, bytes.begin() + at + n);
    at += n;
  }
  while (at < bytes.size()) {
    const std::size_t n = std::min<std::size_t>(4, bytes.size() - at);
    pieces.emplace_back(bytes.begin() + at, bytes.begin() + at + n);
    at += n;
  }
  return pieces;
}

std::vector<Bytes> Join(std::initializer_list<std::vector<Bytes>> parts) {
  std::vector<Bytes> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

struct AssemblyCase {
  const char* description;
  std::vector<Bytes> pieces;  // each handed over as one MIM_LONGDATA
  bool handler = true;
  bool stopping = false;
  std::vector<Bytes> expected;  // messages handed to the handler
  std::int32_t assembly_after = 0;
  int requeued = 0;  // header queued again this often
};

void PrintTo(const AssemblyCase& c, std::ostream* os) { *os << c.description; }

class InputAssemblyTest : public PortLayerTest, public ::testing::WithParamInterface<AssemblyCase> {
 protected:
  void SetUp() override {
    // An open input port, so that the callback's re-queue reaches the service log.
    backend_->AddPort("A");
    Device().EnumDevices();
    ASSERT_EQ(OpenInputPort(Device(), 0), MMSYSERR_NOERROR);
    backend_->ClearLog();
  }

  static void Deliver(const Bytes& piece, UINT message = MIM_LONGDATA) {
    if (!piece.empty()) std::memcpy(g_pInChunk, piece.data(), piece.size());
    g_inHeader.dwBytesRecorded = static_cast<DWORD>(piece.size());
    MidiInProc(g_hInPort, message, 0, reinterpret_cast<DWORD_PTR>(&g_inHeader), 0);
  }

  int Requeues() const {
    const auto log = backend_->Log();
    return static_cast<int>(std::count(log.begin(), log.end(), "midiInAddBuffer"));
  }
};

TEST_P(InputAssemblyTest, Pieces) {
  const AssemblyCase& c = GetParam();
  SCOPED_TRACE(c.description);
  g_pfnOnMessage = c.handler ? &MessageRecorder::Handler : nullptr;
  g_bInStopping = c.stopping ? 1 : 0;

  for (const Bytes& piece : c.pieces) Deliver(piece);

  EXPECT_THAT(MessageRecorder::Instance().Messages(), ElementsAreArray(c.expected));
  EXPECT_TRUE(MessageRecorder::Instance().AllFromAssemblyStart()) << "handed over from g_pInAssembly itself";
  EXPECT_EQ(g_nAssemblyLen, c.assembly_after);
  EXPECT_EQ(Requeues(), c.requeued);
}

const Bytes M1200 = SysEx(1200);

INSTANTIATE_TEST_SUITE_P(
    Cases, InputAssemblyTest,
    ::testing::Values(
        AssemblyCase{"16 bytes in four 4-byte pieces: handed over once, after the fourth", Pieces(SysEx(16)), true,
                     false, {SysEx(16)}, 0, 4},
        AssemblyCase{"10 bytes as 4, 4 and 2", Pieces(SysEx(10)), true, false, {SysEx(10)}, 0, 3},
        AssemblyCase{"two messages in a row, each from the start of the buffer",
                     Join({Pieces(ACK), Pieces(DEVICE_INFO)}), true, false, {ACK, DEVICE_INFO}, 0, 3 + 5},
        AssemblyCase{"1099 bytes, the most that fits, handed over whole", Pieces(SysEx(1099)), true, false,
                     {SysEx(1099)}, 0, 275},
        AssemblyCase{"1200 bytes: 1096 assembled, every later piece dropped, nothing handed over", Pieces(M1200),
                     true, false, {}, 1096, 300},
        AssemblyCase{"no handler: the message is discarded and the assembly is empty again", Pieces(ACK), false,
                     false, {}, 0, 3},
        AssemblyCase{"while stopping, deliveries change nothing and the header stays unqueued", Pieces(ACK), true,
                     true, {}, 0, 0},
        AssemblyCase{"deliveries without bytes change nothing; the header is queued again", {{}, {}, {}}, true,
                     false, {}, 0, 3},
        // A message cut off (here after 8 bytes) must not stick to the front of the next one.
        AssemblyCase{"a cut-off message is dropped when the next one starts with F0",
                     Join({Pieces(Bytes(ACK.begin(), ACK.begin() + 8)), Pieces(DEVICE_INFO)}), true, false,
                     {DEVICE_INFO}, 0, 2 + 5},
        // An oversized message must not leave the assembly stuck for good.
        AssemblyCase{"after a message too long to assemble, the next one is handed over",
                     Join({Pieces(M1200), Pieces(ACK)}), true, false, {ACK}, 0, 300 + 3}),
    [](const auto& param) { return "Case" + std::to_string(param.index); });

TEST_F(InputAssemblyTest, OtherCallbackMessagesAreIgnoredAndDoNotQueueTheHeader) {
  g_pfnOnMessage = &MessageRecorder::Handler;
  std::memcpy(g_pInChunk, ACK.data(), 4);
  g_inHeader.dwBytesRecorded = 4;
  for (const UINT message : {MIM_OPEN, MIM_CLOSE, MIM_DATA}) MidiInProc(g_hInPort, message, 0, 0, 0);
  EXPECT_EQ(g_nAssemblyLen, 0);
  EXPECT_EQ(Requeues(), 0);
}

TEST_F(InputAssemblyTest, WithoutAHandlerTheNextMessageStartsAtTheFront) {
  for (const Bytes& piece : Pieces(ACK)) Deliver(piece);
  g_pfnOnMessage = &MessageRecorder::Handler;
  for (const Bytes& piece : Pieces(DEVICE_INFO)) Deliver(piece);
  EXPECT_THAT(MessageRecorder::Instance().Messages(), ElementsAreArray({DEVICE_INFO}));
}

TEST_F(InputAssemblyTest, TheFirst1096BytesOfAnOversizedMessageStayInTheAssembly) {
  g_pfnOnMessage = &MessageRecorder::Handler;
  for (const Bytes& piece : Pieces(M1200)) Deliver(piece);
  ASSERT_EQ(g_nAssemblyLen, 1096);
  EXPECT_TRUE(std::equal(M1200.begin(), M1200.begin() + 1096, g_pInAssembly));
}

}  // namespace
}  // namespace pyrlen::midi::test
