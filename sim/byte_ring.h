// A single-producer, single-consumer byte ring for the JACK process callback:
// no allocation and no lock after construction, so the real-time thread can
// write into it and a worker read from it. Its memory order is spelled out in
// std::atomic, which ThreadSanitizer can check (jack_ringbuffer keeps its
// barriers inside an uninstrumented library, where it cannot).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace pyrlen::sim {

class ByteRing {
 public:
  // capacity is rounded up to a power of two.
  explicit ByteRing(std::size_t capacity);
  ByteRing(const ByteRing&) = delete;
  ByteRing& operator=(const ByteRing&) = delete;

  // Producer side. Writes all of bytes or nothing.
  bool Write(std::span<const std::uint8_t> bytes);
  std::size_t WriteSpace() const;

  // Consumer side.
  std::size_t ReadSpace() const;
  // Copies up to out.size() bytes without consuming them; returns the count.
  std::size_t Peek(std::span<std::uint8_t> out) const;
  // Copies and consumes up to out.size() bytes; returns the count.
  std::size_t Read(std::span<std::uint8_t> out);
  void Skip(std::size_t count);

 private:
  std::size_t CopyOut(std::span<std::uint8_t> out, std::size_t from) const;

  std::size_t mask_;
  std::unique_ptr<std::uint8_t[]> data_;
  // Free-running positions; their difference is the fill.
  std::atomic<std::size_t> head_{0};  // written by the producer
  std::atomic<std::size_t> tail_{0};  // written by the consumer
};

}  // namespace pyrlen::sim
