// The Pyrlen controller's side of the update protocol as a state machine:
// fed whole SysEx messages, it answers with whole messages, each with the
// delay after which it leaves the controller. No I/O and no threads, so the
// scripted MIDI backend and the pyrlen-sim program can both drive it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sim/faults.h"
#include "sim/wire.h"

namespace pyrlen::sim {

struct Reply {
  std::vector<std::uint8_t> bytes;
  std::chrono::milliseconds delay{0};  // from the arrival of the message answered
};

struct Statistics {
  std::uint64_t messages_in = 0;   // every whole message fed in
  std::uint64_t image_bytes = 0;   // image bytes taken, over all transfers
  std::uint32_t probes = 0;
  std::uint32_t write_requests = 0;
  std::uint32_t packets = 0;        // data packets that arrived
  std::uint32_t packets_taken = 0;  // ... and were appended to the image
  std::uint32_t naks = 0;           // CMD_NAK replies issued
  std::uint32_t ignored = 0;        // messages for another device or of unknown command
};

using TraceSink = std::function<void(std::string_view line)>;

class Controller {
 public:
  explicit Controller(Faults faults = {});

  // Replies in the order they leave, each with its delay from now.
  std::vector<Reply> OnMessage(std::span<const std::uint8_t> message);

  // True once "vanish after N packets" has struck: the port should disappear
  // and every later message goes unanswered.
  bool Vanished() const { return vanished_; }
  // True once "answer nothing after N packets" has struck: the ports stay, but
  // every later message goes unanswered.
  bool Hung() const { return hung_; }

  // The bytes taken since the last accepted write request. A probe in the
  // middle of a transfer abandons it but leaves these bytes in place, so what
  // arrived can still be inspected.
  const std::vector<std::uint8_t>& ReceivedImage() const { return image_; }
  // CMD_IMAGE_OK was issued for the current image.
  bool ImageAccepted() const { return accepted_; }
  // The last accepted write request, if any.
  const std::optional<wire::WriteRequest>& Announced() const { return announced_; }
  // The image reached its announced length (whether or not a verdict left).
  bool ImageComplete() const { return phase_ == Phase::kComplete; }
  // A write request has been accepted and the image is not complete yet.
  bool TransferOpen() const { return phase_ == Phase::kReceiving; }

  const Statistics& Stats() const { return stats_; }
  const Faults& GetFaults() const { return faults_; }

  // Trace lines go to the sink when one is set, else into TraceLines().
  void SetTrace(TraceSink sink) { trace_sink_ = std::move(sink); }
  const std::vector<std::string>& TraceLines() const { return trace_lines_; }

 private:
  enum class Phase { kIdle, kReceiving, kComplete };

  std::vector<Reply> OnProbe(std::span<const std::uint8_t> message);
  std::vector<Reply> OnWriteRequest(std::span<const std::uint8_t> message);
  std::vector<Reply> OnDataPacket(std::span<const std::uint8_t> message);
  void AbandonTransfer(const char* why);
  Reply Nak(std::chrono::milliseconds delay, const std::string& why);
  bool Strikes(const std::set<std::uint32_t>& packets, std::uint32_t number) const;
  void StopAfterPackets(std::uint32_t answered);
  void Trace(const std::string& line);

  Faults faults_;
  Phase phase_ = Phase::kIdle;
  bool vanished_ = false;
  bool hung_ = false;
  // The image bytes of the last packet taken, and the verdict sent for the
  // image, for a controller that acknowledges an exact repeat again.
  std::vector<std::uint8_t> last_taken_;
  std::optional<std::uint8_t> verdict_sent_;
  bool accepted_ = false;
  std::optional<wire::WriteRequest> announced_;
  std::vector<std::uint8_t> image_;
  std::uint32_t image_sum_ = 0;
  // Arrivals of each packet number in the current transfer, for faults that
  // strike only the first one.
  std::map<std::uint32_t, std::uint32_t> arrivals_;
  Statistics stats_;
  TraceSink trace_sink_;
  std::vector<std::string> trace_lines_;
};

}  // namespace pyrlen::sim
