// The ring between JACK's real-time thread and the worker: whole writes or
// none, wrap-around, and one producer with one consumer on two threads.
#include "sim/byte_ring.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace pyrlen::sim {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(SimByteRing, WritesAreWholeOrNotAtAll) {
  ByteRing ring(8);
  EXPECT_EQ(ring.WriteSpace(), 8u);
  EXPECT_TRUE(ring.Write(Bytes{1, 2, 3, 4, 5}));
  EXPECT_FALSE(ring.Write(Bytes{6, 7, 8, 9}));  // 4 bytes, 3 free: nothing written
  EXPECT_EQ(ring.ReadSpace(), 5u);
  EXPECT_TRUE(ring.Write(Bytes{6, 7, 8}));
  EXPECT_EQ(ring.WriteSpace(), 0u);
}

TEST(SimByteRing, BytesComeBackInOrderAcrossTheWrap) {
  ByteRing ring(5);  // rounded up to 8
  Bytes out(8);
  for (std::uint8_t round = 0; round < 20; ++round) {
    const Bytes in = {round, static_cast<std::uint8_t>(round + 1), static_cast<std::uint8_t>(round + 2)};
    ASSERT_TRUE(ring.Write(in));
    Bytes peek(2);
    EXPECT_EQ(ring.Peek(peek), 2u);
    EXPECT_EQ(peek, Bytes(in.begin(), in.begin() + 2));
    ASSERT_EQ(ring.Read(out), 3u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 3), in) << "round " << int(round);
  }
}

TEST(SimByteRing, ProducerAndConsumerThreadsAgreeOnEveryByte) {
  ByteRing ring(256);
  constexpr std::uint32_t kTotal = 200000;
  std::thread producer([&] {
    std::uint32_t next = 0;
    while (next < kTotal) {
      // Pieces of varying size, like MIDI events of varying length.
      const std::uint32_t n = std::min<std::uint32_t>(1 + next % 37, kTotal - next);
      Bytes piece(n);
      for (std::uint32_t i = 0; i < n; ++i) piece[i] = static_cast<std::uint8_t>((next + i) * 7);
      if (ring.Write(piece)) {
        next += n;
      } else {
        std::this_thread::yield();
      }
    }
  });
  std::uint32_t seen = 0;
  bool in_order = true;
  Bytes buf(64);
  while (seen < kTotal) {
    const std::size_t n = ring.Read(buf);
    for (std::size_t i = 0; i < n; ++i, ++seen) in_order = in_order && buf[i] == static_cast<std::uint8_t>(seen * 7);
    if (n == 0) std::this_thread::yield();
  }
  producer.join();
  EXPECT_TRUE(in_order);
  EXPECT_EQ(ring.ReadSpace(), 0u);
}

}  // namespace
}  // namespace pyrlen::sim
