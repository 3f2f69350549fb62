// Expected bytes are written out from the message tables, never produced by
// the encoder under test.
#include "protocol/sysex_messages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;
using ::testing::Each;
using ::testing::ElementsAreArray;
using ::testing::Lt;

const Bytes kHead = {0xF0, 0x00, 0x20, 0x2B, 0x4D, 0x49, 0x44, 0x49, 0x7F};

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(Checksum, SumsBytesAsUnsignedAndWraps) {
  struct Case {
    std::string description;
    Bytes data;
    std::int32_t count;
    std::uint32_t expected;
  };
  const std::vector<Case> cases = {
      {"empty range", {}, 0, 0},
      {"negative count reads nothing", {0x01}, -5, 0},
      {"abc", {0x61, 0x62, 0x63}, 3, 294},
      {"512 x FF", Bytes(512, 0xFF), 512, 130560},
      {"bytes taken unsigned", {0x80, 0xFF}, 2, 0x17F},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CalcChecksum(c.data.data(), c.count), c.expected) << c.description;
  }
  // 2^32 / 255 bytes of FF and a few more wrap around modulo 2^32.
  const Bytes big(16843010, 0xFF);  // 16843010 * 255 = 2^32 + 254
  EXPECT_EQ(CalcChecksum(big.data(), static_cast<std::int32_t>(big.size())), 254u);
}

TEST(SevenBitGroups, LeastSignificantGroupFirstAndTopBitsLost) {
  struct Case {
    std::string description;
    std::uint32_t value;
    Bytes expected;
  };
  const std::vector<Case> cases = {
      {"abc checksum", 294, {0x26, 0x02, 0x00, 0x00}},
      {"512 x FF checksum", 130560, {0x00, 0x7C, 0x07, 0x00}},
      {"image length 1000000", 1000000, {0x40, 0x04, 0x3D, 0x00}},
      {"2^28 loses its top bits", 0x10000000, {0x00, 0x00, 0x00, 0x00}},
      {"0x12345678", 0x12345678, {0x78, 0x2C, 0x51, 0x11}},
      {"largest 28-bit value", 0x0FFFFFFF, {0x7F, 0x7F, 0x7F, 0x7F}},
      {"all bits set", 0xFFFFFFFF, {0x7F, 0x7F, 0x7F, 0x7F}},
  };
  for (const auto& c : cases) {
    Bytes out(4, 0xAA);
    Put7BitGroups(out.data(), c.value);
    EXPECT_THAT(out, ElementsAreArray(c.expected)) << c.description;
  }
}

TEST(Probe, IsTheFixed22ByteMessage) {
  unsigned char probe[PROBE_LEN];
  BuildProbe(probe);
  const Bytes expected = Cat({kHead, {0x01, 0x09, 0x00}, Bytes(9, 0x00), {0xF7}});
  EXPECT_THAT(Bytes(probe, probe + PROBE_LEN), ElementsAreArray(expected));
}

TEST(WriteRequest, CarriesLengthAndChecksumAsSevenBitGroups) {
  struct Case {
    std::string description;
    std::uint32_t length;
    std::uint32_t checksum;
    Bytes fields;  // positions 17..24
  };
  const std::vector<Case> cases = {
      {"empty image", 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}},
      {"abc", 3, 294, {0x03, 0x00, 0x00, 0x00, 0x26, 0x02, 0x00, 0x00}},
      {"1000000 bytes", 1000000, 0x12345678, {0x40, 0x04, 0x3D, 0x00, 0x78, 0x2C, 0x51, 0x11}},
  };
  for (const auto& c : cases) {
    unsigned char msg[WRITE_REQUEST_LEN];
    BuildWriteRequest(msg, c.length, c.checksum);
    const Bytes expected = Cat({kHead, {0x02, 0x0D, 0x00}, Bytes(5, 0x00), c.fields, {0xF7}});
    EXPECT_THAT(Bytes(msg, msg + WRITE_REQUEST_LEN), ElementsAreArray(expected)) << c.description;
  }
}

TEST(DataPacket, SplitsBytesAndAppendsPacketChecksum) {
  struct Case {
    std::string description;
    Bytes image;
    Bytes expected;
  };
  const std::vector<Case> cases = {
      {"one byte", {0x00}, Cat({kHead, {0x03, 0x06, 0x00, 0x00, 0x00}, {0x00, 0x00, 0x00, 0x00}, {0xF7}})},
      {"split values 00 7F 80 FF",
       {0x00, 0x7F, 0x80, 0xFF},
       // checksum 0x1FE = 510: groups 7E 03 00 00
       Cat({kHead, {0x03, 0x0C, 0x00}, {0x00, 0x00, 0x7F, 0x00, 0x00, 0x01, 0x7F, 0x01}, {0x7E, 0x03, 0x00, 0x00},
            {0xF7}})},
      {"abc", {0x61, 0x62, 0x63},
       Cat({kHead, {0x03, 0x0A, 0x00}, {0x61, 0x00, 0x62, 0x00, 0x63, 0x00}, {0x26, 0x02, 0x00, 0x00}, {0xF7}})},
  };
  for (const auto& c : cases) {
    Bytes buf(PACKET_BUF_SIZE, 0xEE);
    const auto len = BuildDataPacket(buf.data(), c.image.data(), static_cast<std::int32_t>(c.image.size()));
    ASSERT_EQ(len, static_cast<std::int32_t>(c.expected.size())) << c.description;
    EXPECT_THAT(Bytes(buf.begin(), buf.begin() + len), ElementsAreArray(c.expected)) << c.description;
  }
}

TEST(DataPacket, LargestPacketFillsTheBufferExactly) {
  const Bytes image(MAX_PACKET_DATA, 0xFF);
  Bytes buf(PACKET_BUF_SIZE + 8, 0xEE);  // guard bytes after the buffer
  const auto len = BuildDataPacket(buf.data(), image.data(), MAX_PACKET_DATA);
  EXPECT_EQ(len, 1041);
  EXPECT_EQ(PACKET_BUF_SIZE, 1041);
  EXPECT_THAT(Bytes(buf.begin(), buf.begin() + 12), ElementsAreArray(Cat({kHead, {0x03, 0x04, 0x08}})));
  EXPECT_THAT(Bytes(buf.begin() + 1036, buf.begin() + 1041), ElementsAreArray(Bytes{0x00, 0x7C, 0x07, 0x00, 0xF7}));
  EXPECT_THAT(Bytes(buf.begin() + 1041, buf.end()), Each(0xEE)) << "nothing written past the packet";
}

TEST(DataPacket, EveryByteBetweenStartAndEndIsBelow80) {
  Bytes image(MAX_PACKET_DATA);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<unsigned char>(i * 37 + 11);
  for (std::int32_t n : {1, 2, 255, 511, 512}) {
    Bytes buf(PACKET_BUF_SIZE);
    const auto len = BuildDataPacket(buf.data(), image.data(), n);
    ASSERT_EQ(len, 2 * n + 17);
    EXPECT_EQ(buf[0], 0xF0);
    EXPECT_EQ(buf[len - 1], 0xF7);
    EXPECT_THAT(Bytes(buf.begin() + 1, buf.begin() + len - 1), Each(Lt(0x80))) << "n = " << n;
  }
}

TEST(PacketBuffer, AllocatedOnceAndReleasedToNull) {
  FreePacketBuffer();
  ASSERT_EQ(AllocPacketBuffer(), 1);
  unsigned char* first = g_pPacketBuf;
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(AllocPacketBuffer(), 1);
  EXPECT_EQ(g_pPacketBuf, first) << "a second start-up call keeps the one buffer";
  FreePacketBuffer();
  EXPECT_EQ(g_pPacketBuf, nullptr);
}

}  // namespace
