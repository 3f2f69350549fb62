// The input byte filter and header filling, without threads: which bytes of
// what a port receives end up in which header, and which whole messages a
// trace sees.
#include "midi/sysex_recorder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <vector>

namespace pyrlen::midi {
namespace {

using Bytes = std::vector<std::uint8_t>;
using ::testing::ElementsAreArray;

struct Recording {
  std::vector<Bytes> headers;  // handed back, in order
  Bytes left;                  // what the header in line holds at the end
  std::vector<Bytes> traced;
};

// Receives each piece, then fills headers of `size` bytes as the delivery
// thread does: a header goes back when Fill says so, and the next starts empty.
Recording Record(const std::vector<Bytes>& pieces, std::size_t size) {
  SysExRecorder recorder;
  std::deque<SysExRecorder::Message> traced;
  Recording run;
  Bytes buffer(size);
  for (const Bytes& piece : pieces) {
    recorder.Receive(piece, &traced);
    while (recorder.HasWaiting()) {
      if (!recorder.Fill(buffer)) break;
      run.headers.emplace_back(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(recorder.Recorded()));
      recorder.StartHeader();
    }
  }
  run.left.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(recorder.Recorded()));
  run.traced.assign(traced.begin(), traced.end());
  return run;
}

TEST(SysExRecorder, WhatGoesIntoWhichHeader) {
  struct Case {
    const char* description;
    std::vector<Bytes> pieces;
    std::size_t size;
    std::vector<Bytes> headers;
    Bytes left;
    std::vector<Bytes> traced;
  };
  const Case cases[] = {
      {"a message fills headers and the last goes back at F7",
       {{0xF0, 0x00, 0x20, 0x2B, 0x4D, 0x49, 0x44, 0x49, 0x7F, 0x04, 0xF7}},
       4,
       {{0xF0, 0x00, 0x20, 0x2B}, {0x4D, 0x49, 0x44, 0x49}, {0x7F, 0x04, 0xF7}},
       {},
       {{0xF0, 0x00, 0x20, 0x2B, 0x4D, 0x49, 0x44, 0x49, 0x7F, 0x04, 0xF7}}},
      {"pieces join into one header", {{0xF0, 0x01}, {0x02}, {0x03, 0xF7}}, 16, {{0xF0, 0x01, 0x02, 0x03, 0xF7}}, {},
       {{0xF0, 0x01, 0x02, 0x03, 0xF7}}},
      {"a short message before the SysEx is not recorded", {{0x90, 0x40, 0x7F, 0xF0, 0x01, 0xF7}}, 16,
       {{0xF0, 0x01, 0xF7}}, {}, {{0xF0, 0x01, 0xF7}}},
      {"real-time bytes inside a message are skipped", {{0xF0, 0x01, 0xF8, 0x02, 0xFE, 0xF7}}, 16,
       {{0xF0, 0x01, 0x02, 0xF7}}, {}, {{0xF0, 0x01, 0x02, 0xF7}}},
      {"another status byte ends an unterminated message; the next one starts a header of its own",
       {{0xF0, 0x01, 0x02, 0x90, 0x40, 0xF0, 0x03, 0xF7}}, 16, {{0xF0, 0x01, 0x02}, {0xF0, 0x03, 0xF7}}, {},
       {{0xF0, 0x03, 0xF7}}},
      {"an F0 inside a message starts a new one at the front of a header", {{0xF0, 0x01, 0xF0, 0x02, 0xF7}}, 16,
       {{0xF0, 0x01}, {0xF0, 0x02, 0xF7}}, {}, {{0xF0, 0x02, 0xF7}}},
      {"data and F7 outside SysEx are dropped", {{0x01, 0x02, 0xF7}}, 16, {}, {}, {}},
      {"a message not yet ended stays in the header in line", {{0xF0, 0x01, 0x02}}, 16, {}, {0xF0, 0x01, 0x02}, {}},
      {"a header of one byte", {{0xF0, 0x01, 0xF7}}, 1, {{0xF0}, {0x01}, {0xF7}}, {}, {{0xF0, 0x01, 0xF7}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    const Recording run = Record(c.pieces, c.size);
    EXPECT_THAT(run.headers, ElementsAreArray(c.headers));
    EXPECT_EQ(run.left, c.left);
    EXPECT_THAT(run.traced, ElementsAreArray(c.traced));
  }
}

// After a reset, the rest of a message cut off by it is not recorded.
TEST(SysExRecorder, DroppingTheWaitingBytesForgetsTheMessage) {
  SysExRecorder recorder;
  recorder.Receive(Bytes{0xF0, 0x01, 0x02});
  recorder.DropWaiting();
  EXPECT_FALSE(recorder.HasWaiting());
  recorder.Receive(Bytes{0x03, 0xF7});
  EXPECT_FALSE(recorder.HasWaiting());
  recorder.Receive(Bytes{0xF0, 0x04, 0xF7});
  Bytes buffer(16);
  ASSERT_TRUE(recorder.Fill(buffer));
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 3), (Bytes{0xF0, 0x04, 0xF7}));
}

// Without a trace nothing is joined; a trace that starts mid-message or is
// dropped mid-message shows only messages seen whole.
TEST(SysExRecorder, TheTraceShowsOnlyMessagesSeenWhole) {
  SysExRecorder recorder;
  std::deque<SysExRecorder::Message> traced;
  recorder.Receive(Bytes{0xF0, 0x01});
  recorder.Receive(Bytes{0x02, 0xF7, 0xF0, 0x03}, &traced);
  EXPECT_TRUE(traced.empty());
  recorder.DropTrace();
  recorder.Receive(Bytes{0xF7, 0xF0, 0x05, 0xF7}, &traced);
  ASSERT_EQ(traced.size(), 1u);
  EXPECT_EQ(traced.front(), (Bytes{0xF0, 0x05, 0xF7}));
}

}  // namespace
}  // namespace pyrlen::midi
