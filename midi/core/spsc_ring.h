// A single-producer, single-consumer byte ring between a thread that may
// take no lock (JACK's real-time process callback, the page's main thread
// under Web MIDI) and a thread of ours: no allocation and no lock after
// construction, so the producer only copies bytes. The service's JACK ports,
// the page's Web MIDI backend and the tests' scripted backend use it, and so
// does pyrlen-sim's JACK host (header only: the simulator does not link the
// updater's own code). Its memory order is spelled out in std::atomic, where
// ThreadSanitizer can check it (jack_ringbuffer keeps its barriers inside an
// uninstrumented library).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

namespace pyrlen::midi {

class SpscRing {
 public:
  // capacity is rounded up to a power of two.
  explicit SpscRing(std::size_t capacity) {
    std::size_t size = 1;
    while (size < capacity) size <<= 1;
    mask_ = size - 1;
    data_ = std::make_unique<std::uint8_t[]>(size);
  }
  SpscRing(const SpscRing&) = delete;
  SpscRing& operator=(const SpscRing&) = delete;

  std::size_t Capacity() const { return mask_ + 1; }

  // Producer side: writes all of the pieces or nothing.
  bool Write(std::span<const std::uint8_t> first, std::span<const std::uint8_t> second = {}) {
    const std::size_t head = head_.load(std::memory_order_relaxed);
    const std::size_t tail = tail_.load(std::memory_order_acquire);
    if (Capacity() - (head - tail) < first.size() + second.size()) return false;
    CopyIn(first, head);
    CopyIn(second, head + first.size());
    head_.store(head + first.size() + second.size(), std::memory_order_release);
    return true;
  }
  std::size_t WriteSpace() const {
    return Capacity() - (head_.load(std::memory_order_relaxed) - tail_.load(std::memory_order_acquire));
  }

  // Consumer side.
  std::size_t ReadSpace() const {
    return head_.load(std::memory_order_acquire) - tail_.load(std::memory_order_relaxed);
  }
  // Copies up to out.size() bytes that start `skip` bytes in, without consuming them.
  std::size_t Peek(std::span<std::uint8_t> out, std::size_t skip = 0) const {
    const std::size_t available = ReadSpace();
    if (skip >= available) return 0;
    const std::size_t n = std::min(out.size(), available - skip);
    std::size_t from = tail_.load(std::memory_order_relaxed) + skip;
    for (std::size_t done = 0; done < n;) {
      const std::size_t at = from & mask_;
      const std::size_t chunk = std::min(n - done, Capacity() - at);
      std::memcpy(out.data() + done, data_.get() + at, chunk);
      done += chunk;
      from += chunk;
    }
    return n;
  }
  std::size_t Read(std::span<std::uint8_t> out) {
    const std::size_t n = Peek(out);
    Skip(n);
    return n;
  }
  void Skip(std::size_t count) {
    const std::size_t tail = tail_.load(std::memory_order_relaxed);
    tail_.store(tail + std::min(count, ReadSpace()), std::memory_order_release);
  }

 private:
  void CopyIn(std::span<const std::uint8_t> bytes, std::size_t to) {
    for (std::size_t done = 0; done < bytes.size();) {
      const std::size_t at = to & mask_;
      const std::size_t chunk = std::min(bytes.size() - done, Capacity() - at);
      std::memcpy(data_.get() + at, bytes.data() + done, chunk);
      done += chunk;
      to += chunk;
    }
  }

  std::size_t mask_ = 0;
  std::unique_ptr<std::uint8_t[]> data_;
  // Free-running positions; their difference is the fill.
  std::atomic<std::size_t> head_{0};  // written by the producer
  std::atomic<std::size_t> tail_{0};  // written by the consumer
};

}  // namespace pyrlen::midi
