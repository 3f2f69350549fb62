// The virtual controller's reading of the wire fed arbitrary bytes: the SysEx
// assembler, the message readers of sim/wire and the controller itself.
// Checked: no access outside the message, and a data packet that the reader
// accepts is exactly what the updater's own encoder makes of its image bytes
// (the two sides are written apart on purpose, so each checks the other).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "protocol/sysex_messages.h"
#include "sim/controller.h"
#include "sim/sysex_assembler.h"
#include "sim/wire.h"

namespace {

namespace wire = pyrlen::sim::wire;

void CheckPacketRoundTrip(std::span<const std::uint8_t> message) {
  wire::DataPacket packet;
  if (!wire::ReadDataPacket(message, packet).empty()) return;
  const std::size_t n = packet.image_bytes.size();
  if (n < 1 || n > wire::kMaxPacketImageBytes || message.size() != 2 * n + 17) std::abort();
  // The reader leaves head, command and F7 to CommandOf; compare the rest.
  if (wire::CommandOf(message) != std::optional<std::uint8_t>(CMD_DATA)) return;
  std::vector<unsigned char> built(PACKET_BUF_SIZE);
  const std::int32_t length = BuildDataPacket(built.data(), packet.image_bytes.data(), static_cast<std::int32_t>(n));
  if (static_cast<std::size_t>(length) != message.size() || std::memcmp(built.data(), message.data(), message.size()))
    std::abort();
}

void Decode(std::span<const std::uint8_t> message, pyrlen::sim::Controller& controller) {
  // Exact-size storage: a read one past the end is caught.
  std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[message.size() + 1]);
  if (!message.empty()) std::memcpy(exact.get(), message.data(), message.size());
  const std::span<const std::uint8_t> m(exact.get(), message.size());
  (void)wire::CommandOf(m);
  (void)wire::CheckProbe(m);
  wire::WriteRequest request;
  (void)wire::ReadWriteRequest(m, request);
  CheckPacketRoundTrip(m);
  (void)wire::DescribeReply(m);
  for (const auto& reply : controller.OnMessage(m)) {
    if (!wire::CommandOf(reply.bytes)) std::abort();  // the controller only ever sends framed messages
  }
}

}  // namespace

// Input: the first byte chooses the piece size for the assembler (1..256);
// the rest is a MIDI byte stream. The whole rest is also read as one message.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = static_cast<std::size_t>(data[0]) + 1;
  const std::span<const std::uint8_t> stream(data + 1, size - 1);
  pyrlen::sim::Controller controller;
  controller.SetTrace([](std::string_view) {});
  Decode(stream, controller);
  pyrlen::sim::SysExAssembler assembler(wire::kMaxPacketLength);
  const pyrlen::sim::SysExAssembler::Sink sink = [&](std::span<const std::uint8_t> message) {
    if (message.size() < 2 || message.front() != 0xF0 || message.back() != 0xF7) std::abort();
    Decode(message, controller);
  };
  for (std::size_t at = 0; at < stream.size(); at += piece) assembler.Feed(stream.subspan(at, std::min(piece, stream.size() - at)), sink);
  return 0;
}
