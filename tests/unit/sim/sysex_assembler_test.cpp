// Joining SysEx messages from pieces as JACK and ALSA deliver them.
#include "sim/sysex_assembler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/unit/sim/table_messages.h"

namespace pyrlen::sim {
namespace {

using testing::Bytes;

struct Collected {
  std::vector<Bytes> messages;
  SysExAssembler::Sink Sink() {
    return [this](std::span<const std::uint8_t> m) { messages.emplace_back(m.begin(), m.end()); };
  }
};

std::vector<Bytes> FeedInPieces(const Bytes& stream, std::size_t piece, std::size_t max_length = 4096) {
  SysExAssembler assembler(max_length);
  Collected got;
  for (std::size_t off = 0; off < stream.size(); off += piece) {
    const std::size_t n = std::min(piece, stream.size() - off);
    assembler.Feed(std::span(stream).subspan(off, n), got.Sink());
  }
  return got.messages;
}

TEST(SimSysExAssembler, MessagesComeOutWholeWhateverThePieceSize) {
  const Bytes packet = testing::Packet(testing::TestImage(512));
  const Bytes probe = testing::Probe();
  const Bytes stream = testing::Concat({probe, packet, probe});
  for (std::size_t piece : {1u, 4u, 256u, 1041u, 5000u}) {
    EXPECT_THAT(FeedInPieces(stream, piece), ::testing::ElementsAre(probe, packet, probe)) << "pieces of " << piece;
  }
}

TEST(SimSysExAssembler, StreamDisturbances) {
  const Bytes probe = testing::Probe();
  Bytes with_clock = probe;
  with_clock.insert(with_clock.begin() + 5, 0xF8);  // timing clock inside SysEx
  Bytes cut = Bytes(probe.begin(), probe.begin() + 10);
  struct Case {
    const char* description;
    Bytes stream;
    std::vector<Bytes> expected;
  };
  const Case cases[] = {
      {"real-time byte inside is skipped", with_clock, {probe}},
      {"bytes outside SysEx are ignored", testing::Concat({{0x90, 0x40, 0x7F}, probe, {0x80, 0x40}}), {probe}},
      {"new F0 drops the unfinished message", testing::Concat({cut, probe}), {probe}},
      {"status byte ends SysEx without a message", testing::Concat({cut, {0x90, 0x40, 0x7F}, probe}), {probe}},
      {"stray F7 is ignored", testing::Concat({{0xF7}, probe}), {probe}},
  };
  for (const auto& c : cases) EXPECT_EQ(FeedInPieces(c.stream, 3), c.expected) << c.description;
}

TEST(SimSysExAssembler, OversizedMessageIsDroppedAndTheNextOneSurvives) {
  const Bytes probe = testing::Probe();
  Bytes huge = {0xF0};
  huge.insert(huge.end(), 100, 0x01);
  huge.push_back(0xF7);
  SysExAssembler assembler(64);
  Collected got;
  assembler.Feed(testing::Concat({huge, probe}), got.Sink());
  EXPECT_THAT(got.messages, ::testing::ElementsAre(probe));
  EXPECT_EQ(assembler.Dropped(), 1u);

  // Exactly max_length bytes, F0 and F7 included, still fits.
  Bytes fits = {0xF0};
  fits.insert(fits.end(), 62, 0x01);
  fits.push_back(0xF7);
  got.messages.clear();
  assembler.Feed(fits, got.Sink());
  EXPECT_THAT(got.messages, ::testing::ElementsAre(fits));
}

}  // namespace
}  // namespace pyrlen::sim
