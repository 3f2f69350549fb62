/*
 * Moves bytes between two threads by copying first and publishing the position afterwards. The
 * release store of the head makes written bytes visible to the reader's acquire load, and the
 * release store of the tail hands room back the same way. Peeking leaves the tail alone, so a read
 * is a copy followed by a skip.
 */
#include "sim/byte_ring.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace pyrlen::sim {

// Positions become indexes by masking, which needs a power of two: 1000 gives 1024, mask 1023.
ByteRing::ByteRing(std::size_t capacity)
    : mask_(std::bit_ceil(std::max<std::size_t>(capacity, 2)) - 1),
      data_(std::make_unique<std::uint8_t[]>(mask_ + 1)) {}

std::size_t ByteRing::WriteSpace() const {
  return mask_ + 1 - (head_.load(std::memory_order_relaxed) - tail_.load(std::memory_order_acquire));
}

std::size_t ByteRing::ReadSpace() const {
  return head_.load(std::memory_order_acquire) - tail_.load(std::memory_order_relaxed);
}

bool ByteRing::Write(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return true;
  if (bytes.size() > WriteSpace()) return false;
  const std::size_t head = head_.load(std::memory_order_relaxed);
  const std::size_t start = head & mask_;
  // Split at the buffer's end: of 10 bytes from index 1020 of 1024, 4 go there and 6 to index 0.
  const std::size_t first = std::min(bytes.size(), mask_ + 1 - start);
  std::memcpy(data_.get() + start, bytes.data(), first);
  std::memcpy(data_.get(), bytes.data() + first, bytes.size() - first);
  head_.store(head + bytes.size(), std::memory_order_release);
  return true;
}

std::size_t ByteRing::CopyOut(std::span<std::uint8_t> out, std::size_t from) const {
  const std::size_t count = std::min(out.size(), ReadSpace());
  if (count == 0) return 0;
  const std::size_t start = from & mask_;
  const std::size_t first = std::min(count, mask_ + 1 - start);
  std::memcpy(out.data(), data_.get() + start, first);
  std::memcpy(out.data() + first, data_.get(), count - first);
  return count;
}

std::size_t ByteRing::Peek(std::span<std::uint8_t> out) const {
  return CopyOut(out, tail_.load(std::memory_order_relaxed));
}

std::size_t ByteRing::Read(std::span<std::uint8_t> out) {
  const std::size_t count = Peek(out);
  Skip(count);
  return count;
}

void ByteRing::Skip(std::size_t count) {
  // Clamped so the tail can't pass the head, which would make the unsigned fill huge.
  count = std::min(count, ReadSpace());
  tail_.store(tail_.load(std::memory_order_relaxed) + count, std::memory_order_release);
}

}  // namespace pyrlen::sim
