// The lock-free ring between a thread that may take no lock (JACK's process
// thread, the page's main thread) and ours: all-or-nothing writes, reads across the wrap, peeking
// past a frame header, and one producer and one consumer thread at once, with
// frames and with a plain byte stream (run under ThreadSanitizer too).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <thread>
#include <vector>

#include "midi/core/spsc_ring.h"

namespace pyrlen::midi {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Sequence(std::size_t n, std::uint8_t first) {
  Bytes b(n);
  std::iota(b.begin(), b.end(), first);
  return b;
}

TEST(SpscRing, CapacityIsRoundedUpToAPowerOfTwo) {
  EXPECT_EQ(SpscRing(1000).Capacity(), 1024u);
  EXPECT_EQ(SpscRing(1024).Capacity(), 1024u);
}

TEST(SpscRing, AWriteThatDoesNotFitWritesNothing) {
  SpscRing ring(16);
  EXPECT_TRUE(ring.Write(Sequence(10, 0)));
  EXPECT_FALSE(ring.Write(Sequence(4, 50), Sequence(3, 60))) << "7 bytes into 6 free";
  EXPECT_EQ(ring.ReadSpace(), 10u);
  EXPECT_TRUE(ring.Write(Sequence(4, 50), Sequence(2, 60)));
  EXPECT_EQ(ring.WriteSpace(), 0u);
}

TEST(SpscRing, BytesComeOutInOrderAcrossTheWrap) {
  SpscRing ring(16);
  Bytes out(16);
  for (std::uint8_t round = 0; round < 10; ++round) {
    const Bytes in = Sequence(11, static_cast<std::uint8_t>(round * 11));
    ASSERT_TRUE(ring.Write(in));
    ASSERT_EQ(ring.Read(out), in.size());
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 11), in) << "round " << int(round);
  }
}

TEST(SpscRing, PeekPastAHeaderLeavesTheBytesInPlace) {
  SpscRing ring(16);
  ASSERT_TRUE(ring.Write(Sequence(12, 0)));
  Bytes skip(12);
  ring.Read(skip);
  // A 4-byte header and 8 bytes of body, wrapping around the end.
  ASSERT_TRUE(ring.Write(Bytes{8, 0, 0, 0}, Sequence(8, 100)));
  Bytes body(8);
  EXPECT_EQ(ring.Peek(body, 4), 8u);
  EXPECT_EQ(body, Sequence(8, 100));
  EXPECT_EQ(ring.ReadSpace(), 12u);
  EXPECT_EQ(ring.Peek(body, 12), 0u) << "nothing past the end";
  ring.Skip(12);
  EXPECT_EQ(ring.ReadSpace(), 0u);
}

// One thread writes framed messages of every length up to 300 bytes while
// another reads them back, as the JACK output does.
TEST(SpscRing, AProducerAndAConsumerThreadPassFramesIntact) {
  SpscRing ring(1024);
  constexpr int MESSAGES = 20000;
  std::thread producer([&] {
    for (int i = 0; i < MESSAGES;) {
      const Bytes body = Sequence(static_cast<std::size_t>(i % 300) + 1, static_cast<std::uint8_t>(i));
      const Bytes header{static_cast<std::uint8_t>(body.size() & 0xFF), static_cast<std::uint8_t>(body.size() >> 8)};
      if (ring.Write(header, body))
        ++i;
      else
        std::this_thread::yield();
    }
  });
  int received = 0;
  int damaged = 0;
  Bytes header(2);
  Bytes body(512);
  while (received < MESSAGES) {
    if (ring.Peek(header) < 2) {
      std::this_thread::yield();
      continue;
    }
    const std::size_t length = header[0] | (static_cast<std::size_t>(header[1]) << 8);
    if (ring.ReadSpace() < 2 + length) continue;
    ring.Peek({body.data(), length}, 2);
    ring.Skip(2 + length);
    if (Bytes(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(length)) !=
        Sequence(static_cast<std::size_t>(received % 300) + 1, static_cast<std::uint8_t>(received)))
      ++damaged;
    ++received;
  }
  producer.join();
  EXPECT_EQ(damaged, 0);
}

// One thread writes a byte stream in pieces of 1 to 37 bytes while another
// reads it in chunks of 64, as pyrlen-sim's JACK host passes received events
// to its worker.
TEST(SpscRing, AByteStreamWrittenInPiecesIsReadBackInOrder) {
  SpscRing ring(256);
  constexpr std::uint32_t TOTAL = 200000;
  std::thread producer([&] {
    std::uint32_t next = 0;
    while (next < TOTAL) {
      const std::uint32_t n = std::min<std::uint32_t>(1 + next % 37, TOTAL - next);
      Bytes piece(n);
      for (std::uint32_t i = 0; i < n; ++i) piece[i] = static_cast<std::uint8_t>((next + i) * 7);
      if (ring.Write(piece))
        next += n;
      else
        std::this_thread::yield();
    }
  });
  std::uint32_t seen = 0;
  bool in_order = true;
  Bytes buffer(64);
  while (seen < TOTAL) {
    const std::size_t n = ring.Read(buffer);
    for (std::size_t i = 0; i < n; ++i, ++seen) in_order = in_order && buffer[i] == static_cast<std::uint8_t>(seen * 7);
    if (n == 0) std::this_thread::yield();
  }
  producer.join();
  EXPECT_TRUE(in_order);
  EXPECT_EQ(ring.ReadSpace(), 0u);
}

}  // namespace
}  // namespace pyrlen::midi
