// Input from whole-size headers (the platform's own functions on Windows fill
// them): their bytes, cut into the Linux service's 4-byte pieces, assemble
// into exactly the messages that the service's own pieces of the same bytes
// give. Both paths run here; tests/windows runs the Windows callback itself.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "midi/input_piece_cutter.h"
#include "tests/unit/midi/port_layer_fixture.h"
#include "tests/unit/midi/whole_header_cases.h"

namespace pyrlen::midi::test {
namespace {

using ::testing::ElementsAreArray;

class WholeHeaderAssemblyTest : public PortLayerTest, public ::testing::WithParamInterface<WholeHeaderCase> {};

TEST_P(WholeHeaderAssemblyTest, CutIntoPiecesGivesTheExpectedMessages) {
  const WholeHeaderCase& c = GetParam();
  Device();
  g_pfnOnMessage = &MessageRecorder::Handler;
  CInputPieceCutter cutter;
  for (const HeaderBytes& header : c.headers) {
    cutter.Cut(header.data(), static_cast<DWORD>(header.size()), [](const unsigned char* piece, DWORD n) {
      ASSERT_LE(n, MIDI_IN_CHUNK_LEN);
      std::memcpy(g_pInChunk, piece, n);
      g_inHeader.dwBytesRecorded = n;
      MidiInProc(g_hInPort, MIM_LONGDATA, 0, reinterpret_cast<DWORD_PTR>(&g_inHeader), 0);
    });
  }
  EXPECT_THAT(MessageRecorder::Instance().Messages(), ElementsAreArray(c.expected));
  EXPECT_EQ(g_nAssemblyLen, c.assembly_after);
}

TEST_P(WholeHeaderAssemblyTest, TheServiceGivesTheSameFromTheSameBytes) {
  const WholeHeaderCase& c = GetParam();
  backend_->AddPort("A");
  CMidiDevice& device = Device();
  device.EnumDevices();
  ASSERT_EQ(OpenInputPort(device, 0), MMSYSERR_NOERROR);
  g_pfnOnMessage = &MessageRecorder::Handler;
  ASSERT_EQ(device.StartInput(), 1);
  HeaderBytes all;
  for (const HeaderBytes& header : c.headers) all.insert(all.end(), header.begin(), header.end());
  backend_->DeliverInput("A", all);
  ASSERT_TRUE(backend_->WaitUntilDelivered(std::chrono::seconds(10)));
  ASSERT_TRUE(pyrlen::midi::WaitForDeliveryIdle(std::chrono::seconds(10)));
  EXPECT_THAT(MessageRecorder::Instance().Messages(), ElementsAreArray(c.expected));
  EXPECT_EQ(g_nAssemblyLen, c.assembly_after);
}

INSTANTIATE_TEST_SUITE_P(Cases, WholeHeaderAssemblyTest, ::testing::ValuesIn(WholeHeaderCases()),
                         [](const auto& param) { return "Case" + std::to_string(param.index); });

// A piece begun in one header is finished by the next, as the service keeps
// it in its header; after Reset (a new start of input) it is forgotten.
TEST(InputPieceCutter, KeepsAnUnfinishedPieceUntilResetOrTheNextHeader) {
  std::vector<HeaderBytes> pieces;
  const auto record = [&pieces](const unsigned char* piece, DWORD n) { pieces.emplace_back(piece, piece + n); };
  CInputPieceCutter cutter;
  const HeaderBytes first{0xF0, 0x01, 0x02, 0x03, 0x04, 0x05};
  cutter.Cut(first.data(), static_cast<DWORD>(first.size()), record);
  EXPECT_THAT(pieces, ElementsAreArray({HeaderBytes{0xF0, 0x01, 0x02, 0x03}}));
  const HeaderBytes rest{0x06, 0xF7};
  cutter.Cut(rest.data(), static_cast<DWORD>(rest.size()), record);
  EXPECT_THAT(pieces, ElementsAreArray({HeaderBytes{0xF0, 0x01, 0x02, 0x03}, HeaderBytes{0x04, 0x05, 0x06, 0xF7}}));

  pieces.clear();
  cutter.Cut(first.data(), static_cast<DWORD>(first.size()), record);
  cutter.Reset();
  cutter.Cut(rest.data(), static_cast<DWORD>(rest.size()), record);
  EXPECT_THAT(pieces, ElementsAreArray({HeaderBytes{0xF0, 0x01, 0x02, 0x03}}))
      << "after a reset, bytes outside a message are skipped";
}

}  // namespace
}  // namespace pyrlen::midi::test
