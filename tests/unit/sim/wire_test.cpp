// The controller's reading and writing of messages, against bytes written out
// by hand from the message tables.
#include "sim/wire.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/unit/sim/table_messages.h"

namespace pyrlen::sim {
namespace {

using testing::Bytes;

TEST(SimWire, RepliesAreHeadCommandEnd) {
  EXPECT_EQ(wire::MakeReply(0x04), (Bytes{0xF0, 0x00, 0x20, 0x2B, 0x4D, 0x49, 0x44, 0x49, 0x7F, 0x04, 0xF7}));
  EXPECT_EQ(wire::MakeReply(0x05), (Bytes{0xF0, 0x00, 0x20, 0x2B, 0x4D, 0x49, 0x44, 0x49, 0x7F, 0x05, 0xF7}));
  EXPECT_EQ(wire::MakeReply(0x06), (Bytes{0xF0, 0x00, 0x20, 0x2B, 0x4D, 0x49, 0x44, 0x49, 0x7F, 0x06, 0xF7}));
  EXPECT_EQ(wire::MakeReply(0x07), (Bytes{0xF0, 0x00, 0x20, 0x2B, 0x4D, 0x49, 0x44, 0x49, 0x7F, 0x07, 0xF7}));
}

TEST(SimWire, DeviceInfoIsSeventeenBytesWithLengthFourZero) {
  const Bytes info = wire::MakeDeviceInfo();
  ASSERT_EQ(info.size(), 17u);
  EXPECT_EQ(info,
            (Bytes{0xF0, 0x00, 0x20, 0x2B, 0x4D, 0x49, 0x44, 0x49, 0x7F, 0x02, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00, 0xF7}));
  EXPECT_THAT(Bytes(info.begin() + 1, info.end() - 1), ::testing::Each(::testing::Lt(0x80)));
}

// The test-side builders, checked once against hand-written bytes.
TEST(SimWire, TableBuildersMatchHandWrittenBytes) {
  EXPECT_EQ(testing::Probe(), (Bytes{0xF0, 0x00, 0x20, 0x2B, 0x4D, 0x49, 0x44, 0x49, 0x7F, 0x01, 0x09, 0x00, 0x00,
                                     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF7}));
  // length 1000000 travels as 40 04 3D 00; "abc" sums to 294 = 26 02 00 00.
  EXPECT_EQ(testing::WriteRequest(1000000, 294),
            (Bytes{0xF0, 0x00, 0x20, 0x2B, 0x4D, 0x49, 0x44, 0x49, 0x7F, 0x02, 0x0D, 0x00, 0x00,
                   0x00, 0x00, 0x00, 0x00, 0x40, 0x04, 0x3D, 0x00, 0x26, 0x02, 0x00, 0x00, 0xF7}));
  // One image byte 80: split 00 01, checksum 80 = 00 01 00 00, 19 bytes in all.
  EXPECT_EQ(testing::Packet(Bytes{0x80}), (Bytes{0xF0, 0x00, 0x20, 0x2B, 0x4D, 0x49, 0x44, 0x49, 0x7F, 0x03, 0x06,
                                                 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0xF7}));
  const Bytes ff(512, 0xFF);
  const Bytes big = testing::Packet(ff);
  ASSERT_EQ(big.size(), 1041u);
  EXPECT_EQ(big[10], 0x04);
  EXPECT_EQ(big[11], 0x08);
  EXPECT_EQ(Bytes(big.begin() + 1036, big.end()), (Bytes{0x00, 0x7C, 0x07, 0x00, 0xF7}));
}

TEST(SimWire, SevenBitGroupsReadLeastSignificantFirst) {
  struct Case {
    const char* description;
    Bytes groups;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {"abc checksum", {0x26, 0x02, 0x00, 0x00}, 294},
      {"512 x FF", {0x00, 0x7C, 0x07, 0x00}, 130560},
      {"one million", {0x40, 0x04, 0x3D, 0x00}, 1000000},
      {"0x12345678 without its top four bits", {0x78, 0x2C, 0x51, 0x11}, 0x02345678},
      {"largest 28-bit value", {0x7F, 0x7F, 0x7F, 0x7F}, 0x0FFFFFFF},
  };
  for (const auto& c : cases) EXPECT_EQ(wire::Read7BitGroups(c.groups), c.expected) << c.description;
}

TEST(SimWire, OnlyMessagesWithTheHeadAndAFinalF7AreOurs) {
  struct Case {
    const char* description;
    Bytes message;
    std::optional<std::uint8_t> expected;
  };
  const Case cases[] = {
      {"11-byte ACK form", {0xF0, 0x00, 0x20, 0x2B, 0x4D, 0x49, 0x44, 0x49, 0x7F, 0x04, 0xF7}, 0x04},
      {"probe", testing::Probe(), 0x01},
      {"other manufacturer", {0xF0, 0x00, 0x20, 0x2C, 0x4D, 0x49, 0x44, 0x49, 0x7F, 0x01, 0xF7}, std::nullopt},
      {"other letters", {0xF0, 0x00, 0x20, 0x2B, 0x4D, 0x49, 0x44, 0x4A, 0x7F, 0x01, 0xF7}, std::nullopt},
      {"device byte 00", {0xF0, 0x00, 0x20, 0x2B, 0x4D, 0x49, 0x44, 0x49, 0x00, 0x01, 0xF7}, std::nullopt},
      {"no final F7", {0xF0, 0x00, 0x20, 0x2B, 0x4D, 0x49, 0x44, 0x49, 0x7F, 0x01, 0x00}, std::nullopt},
      {"no command byte", {0xF0, 0x00, 0x20, 0x2B, 0x4D, 0x49, 0x44, 0x49, 0x7F, 0xF7}, std::nullopt},
      {"empty", {}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(wire::CommandOf(c.message), c.expected) << c.description;
}

Bytes With(Bytes message, std::size_t position, std::uint8_t value) {
  message.at(position) = value;
  return message;
}

Bytes Without(Bytes message, std::size_t position) {
  message.erase(message.begin() + static_cast<std::ptrdiff_t>(position));
  return message;
}

TEST(SimWire, ProbeLayoutIsCheckedByteForByte) {
  struct Case {
    const char* description;
    Bytes message;
    const char* problem;  // substring of the reason; "" for a sound probe
  };
  const Case cases[] = {
      {"sound probe", testing::Probe(), ""},
      {"21 bytes", Without(testing::Probe(), 20), "probe of 21 bytes, expected 22"},
      {"length field 08", With(testing::Probe(), 10, 0x08), "length field 08 00 says 8 bytes"},
      {"padding byte 01", With(testing::Probe(), 15, 0x01), "position 15 should be 00"},
      {"status byte inside", With(testing::Probe(), 13, 0x90), "byte 90 at position 13"},
  };
  for (const auto& c : cases) {
    const auto why = wire::CheckProbe(c.message);
    if (*c.problem == '\0') {
      EXPECT_EQ(why, "") << c.description;
    } else {
      EXPECT_THAT(why, ::testing::HasSubstr(c.problem)) << c.description;
    }
  }
}

TEST(SimWire, WriteRequestGivesLengthAndChecksum) {
  wire::WriteRequest request;
  ASSERT_EQ(wire::ReadWriteRequest(testing::WriteRequest(1000000, 294), request), "");
  EXPECT_EQ(request.length, 1000000u);
  EXPECT_EQ(request.checksum, 294u);

  // An empty image: length and checksum both 00 00 00 00.
  ASSERT_EQ(wire::ReadWriteRequest(testing::WriteRequest(0, 0), request), "");
  EXPECT_EQ(request.length, 0u);
  EXPECT_EQ(request.checksum, 0u);

  EXPECT_THAT(wire::ReadWriteRequest(Without(testing::WriteRequest(1, 1), 3), request),
              ::testing::HasSubstr("of 25 bytes"));
  EXPECT_THAT(wire::ReadWriteRequest(With(testing::WriteRequest(1, 1), 10, 0x0C), request),
              ::testing::HasSubstr("length field 0C 00"));
  EXPECT_THAT(wire::ReadWriteRequest(With(testing::WriteRequest(1, 1), 12, 0x05), request),
              ::testing::HasSubstr("position 12 should be 00"));
}

TEST(SimWire, SoundPacketsDecodeToTheImageBytes) {
  struct Case {
    const char* description;
    Bytes image;
  };
  const Case cases[] = {
      {"split-byte corners 00 7F 80 FF", {0x00, 0x7F, 0x80, 0xFF}},
      {"one byte", {0x42}},
      {"512 bytes of FF", Bytes(512, 0xFF)},
      {"488 mixed bytes", testing::TestImage(488)},
  };
  for (const auto& c : cases) {
    wire::DataPacket packet;
    EXPECT_EQ(wire::ReadDataPacket(testing::Packet(c.image), packet), "") << c.description;
    EXPECT_EQ(packet.image_bytes, c.image) << c.description;
    EXPECT_EQ(packet.checksum_field, testing::SumOf(c.image)) << c.description;
  }
  // The corners by hand: 00 -> 00 00, 7F -> 7F 00, 80 -> 00 01, FF -> 7F 01.
  const Bytes corners = testing::Packet(Bytes{0x00, 0x7F, 0x80, 0xFF});
  EXPECT_EQ(Bytes(corners.begin() + 12, corners.begin() + 20), (Bytes{0x00, 0x00, 0x7F, 0x00, 0x00, 0x01, 0x7F, 0x01}));
}

TEST(SimWire, EachKindOfBadPacketIsNamed) {
  const Bytes good = testing::Packet(Bytes{0x10, 0x20, 0x30});  // 23 bytes, sum 0x60
  Bytes long_packet = testing::Packet(Bytes(513, 0x01));  // 1043 bytes, one too many image bytes
  Bytes even = good;
  even.insert(even.begin() + 12, 0x00);
  even[10] = 0x0B;  // keep the length field true to the real length
  struct Case {
    const char* description;
    Bytes message;
    const char* problem;
  };
  const Case cases[] = {
      {"length field one short", With(good, 10, 0x09), "length field 09 00 says 9 bytes follow it, but 10 do"},
      {"length field high group", With(good, 11, 0x01), "says 138 bytes"},
      {"top part 02", With(good, 15, 0x02), "split byte 1 (position 15): top part 02"},
      {"low part with the top bit", With(good, 14, 0x81), "byte 81 at position 14"},
      {"checksum one off", With(good, 18, 0x61), "checksum field says 0x00000061, the 3 image bytes sum to 0x00000060"},
      {"too short", Bytes(good.begin(), good.begin() + 18), "the shortest (one image byte) has 19"},
      {"odd split-byte count", even, "odd number of split bytes"},
      {"513 image bytes", long_packet, "513 image bytes, more than 512"},
  };
  for (const auto& c : cases) {
    wire::DataPacket packet;
    EXPECT_THAT(wire::ReadDataPacket(c.message, packet), ::testing::HasSubstr(c.problem)) << c.description;
  }
}

}  // namespace
}  // namespace pyrlen::sim
