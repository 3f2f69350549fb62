/*
 * Plays the device side of an update: each incoming message yields a list of replies carrying
 * their delays, bent as the configured faults ask. An accepted write request clears the collected
 * image and opens the receiving phase; packets are then appended until the announced length is
 * reached, and the verdict compares length and byte sum. A valid probe or a new accepted write
 * request ends a transfer that is still receiving. The fault checks rely on per-packet arrival
 * counts, which start afresh with each accepted write request.
 */
#include "sim/controller.h"

#include <algorithm>
#include <utility>

#include "protocol/sysex_messages.h"

namespace pyrlen::sim {

namespace {

std::string Count(std::uint64_t n) { return std::to_string(n); }

}  // namespace

Controller::Controller(Faults faults) : faults_(std::move(faults)) {}

void Controller::Trace(const std::string& line) {
  if (trace_sink_) {
    trace_sink_(line);
  } else {
    trace_lines_.push_back(line);
  }
}

// Counts and traces the refusal but leaves the phase and image alone, so a refused packet can
// simply be sent again.
Reply Controller::Nak(std::chrono::milliseconds delay, const std::string& why) {
  ++stats_.naks;
  Trace("NAK: " + why);
  return Reply{wire::MakeReply(CMD_NAK), delay};
}

// Expects the current arrival to be counted already. Without the always setting, a fault listed
// for packet 3 strikes while its count is 1 and lets the resend, count 2, through.
bool Controller::Strikes(const std::set<std::uint32_t>& packets, std::uint32_t number) const {
  if (!packets.contains(number)) return false;
  if (faults_.always) return true;
  const auto it = arrivals_.find(number);
  return it != arrivals_.end() && it->second == 1;
}

// Acts only on a transfer still receiving; a completed image keeps its phase. The bytes collected
// so far stay until the next accepted write request clears them, but packets are refused from here
// on.
void Controller::AbandonTransfer(const char* why) {
  if (phase_ != Phase::kReceiving || !announced_) return;
  Trace(std::string("transfer abandoned by ") + why + " after " + Count(image_.size()) + " of " +
        Count(announced_->length) + " bytes");
  phase_ = Phase::kIdle;
}

// Both states last for the controller's lifetime once set. They silence later messages, not the
// replies already built for the current one.
void Controller::StopAfterPackets(std::uint32_t answered) {
  if (!vanished_ && faults_.vanish_after_packets && answered >= *faults_.vanish_after_packets) {
    vanished_ = true;
    Trace("fault: vanishing after " + Count(answered) + " packets");
  }
  if (!hung_ && faults_.silent_after_packets && answered >= *faults_.silent_after_packets) {
    hung_ = true;
    Trace("fault: answering nothing more after " + Count(answered) + " packets");
  }
}

std::vector<Reply> Controller::OnMessage(std::span<const std::uint8_t> message) {
  // Messages dropped in either state are left out of messages_in; the hung state still traces
  // them, the vanished one doesn't.
  if (vanished_) return {};
  if (hung_) {
    Trace("not answered (" + Count(message.size()) + " bytes): the controller has stopped answering");
    return {};
  }
  ++stats_.messages_in;
  const auto command = wire::CommandOf(message);
  if (!command) {
    ++stats_.ignored;
    Trace("ignored: " + Count(message.size()) + " bytes not addressed to this device");
    return {};
  }
  switch (*command) {
    case CMD_PROBE: return OnProbe(message);
    case CMD_WRITE_REQUEST: return OnWriteRequest(message);
    case CMD_DATA: return OnDataPacket(message);
    default: break;
  }
  ++stats_.ignored;
  Trace("ignored: " + wire::CommandName(*command, true) + " (" + Count(message.size()) + " bytes)");
  return {};
}

std::vector<Reply> Controller::OnProbe(std::span<const std::uint8_t> message) {
  ++stats_.probes;
  Trace("in  probe (" + Count(message.size()) + " bytes)");
  const auto delay = faults_.probe_delay;
  if (faults_.probe == ProbeAnswer::kIgnore) {
    Trace("fault: probe ignored");
    return {};
  }
  // Both refusals return before the transfer is abandoned, so a malformed or refused probe doesn't
  // disturb one in progress.
  if (auto why = wire::CheckProbe(message); !why.empty()) return {Nak(delay, why)};
  if (faults_.probe == ProbeAnswer::kRefuse) return {Nak(delay, "probe refused (fault)")};
  AbandonTransfer("a probe");
  std::vector<Reply> replies{{wire::MakeReply(CMD_ACK), delay}};
  if (faults_.no_device_info) {
    Trace("fault: device-info reply left out");
  } else {
    replies.push_back({wire::MakeDeviceInfo(), delay});
  }
  return replies;
}

std::vector<Reply> Controller::OnWriteRequest(std::span<const std::uint8_t> message) {
  ++stats_.write_requests;
  wire::WriteRequest request;
  const auto why = wire::ReadWriteRequest(message, request);
  if (why.empty()) {
    Trace("in  write request (" + Count(message.size()) + " bytes): length " + Count(request.length) +
          ", checksum " + wire::Hex(request.checksum, 8));
  } else {
    Trace("in  write request (" + Count(message.size()) + " bytes)");
  }
  const auto delay = faults_.write_delay;
  // A refused request changes nothing: an earlier transfer goes on with its own announced length
  // and sum.
  if (!why.empty()) return {Nak(delay, why)};
  if (faults_.refuse_write) return {Nak(delay, "write request refused (fault)")};
  AbandonTransfer("a new write request");
  announced_ = request;
  image_.clear();
  image_sum_ = 0;
  accepted_ = false;
  // Clearing the counts lets one-time packet faults strike again in the new transfer.
  arrivals_.clear();
  last_taken_.clear();
  verdict_sent_.reset();
  phase_ = Phase::kReceiving;
  // "After 0 packets": the write request is the last message answered.
  if (stats_.packets == 0) StopAfterPackets(0);
  return {{wire::MakeReply(CMD_ACK), delay}};
}

std::vector<Reply> Controller::OnDataPacket(std::span<const std::uint8_t> message) {
  ++stats_.packets;
  // The lambda gives the many early returns one common exit, so the stop check at the end runs
  // however the packet was answered.
  std::vector<Reply> replies = [&]() -> std::vector<Reply> {
    auto delay = faults_.packet_delay;
    wire::DataPacket packet;
    const auto why = wire::ReadDataPacket(message, packet);
    // The number this packet would have in the image: one past those taken.
    const auto number =
        static_cast<std::uint32_t>((image_.size() + wire::kMaxPacketImageBytes - 1) / wire::kMaxPacketImageBytes) + 1;
    // A refused or dropped packet doesn't lengthen the image, so its resend gets the same number.
    std::string line = "in  packet " + Count(number) + " (" + Count(message.size()) + " bytes)";
    if (why.empty()) {
      line += ": " + Count(packet.image_bytes.size()) + " image bytes, checksum " +
              wire::Hex(packet.checksum_field, 8);
    }
    Trace(line);
    if (!why.empty()) return {Nak(delay, "packet " + Count(number) + ": " + why)};
    if (phase_ == Phase::kIdle) return {Nak(delay, "packet " + Count(number) + " without an accepted write request")};
    // A repeat is recognised by its bytes alone. This must come before the check for a complete
    // image: a resent last packet then gets its ACK, and the verdict again if one was sent,
    // instead of a refusal. Repeats don't raise the arrival count.
    if (faults_.resends == ResendHandling::kSkipRepeat && !last_taken_.empty() &&
        std::equal(packet.image_bytes.begin(), packet.image_bytes.end(), last_taken_.begin(), last_taken_.end())) {
      Trace("packet " + Count(number - 1) + " again: acknowledged, not appended (it repeats the last packet taken)");
      std::vector<Reply> again{{wire::MakeReply(CMD_ACK), delay}};
      if (verdict_sent_) again.push_back({wire::MakeReply(*verdict_sent_), delay + faults_.verdict_delay});
      return again;
    }
    if (phase_ == Phase::kComplete) {
      return {Nak(delay, "packet " + Count(number) + " after the image was complete (" + Count(image_.size()) +
                             " bytes)")};
    }
    // Counted before any packet fault is looked up, because those lookups take a count of 1 as the
    // first arrival.
    const auto arrival = ++arrivals_[number];
    if (const auto late = faults_.late_answers.find(number);
        late != faults_.late_answers.end() && (faults_.always || arrival == 1)) {
      // Replaces the usual packet delay rather than adding to it.
      delay = late->second;
      Trace("fault: the answer to packet " + Count(number) + " leaves " + Count(static_cast<std::uint64_t>(delay.count())) +
            " ms late");
    }
    // This fault and the silent one return before the image is touched, so the resend doesn't
    // duplicate any bytes.
    if (Strikes(faults_.nak_packets, number)) return {Nak(delay, "packet " + Count(number) + " refused (fault)")};
    if (Strikes(faults_.silent_packets, number)) {
      Trace("fault: packet " + Count(number) + " neither taken nor answered");
      return {};
    }
    const std::uint64_t after = image_.size() + packet.image_bytes.size();
    // With 1000 bytes announced and 900 taken, a packet of 200 would make 1100 and is refused
    // whole; the 900 stay and the transfer remains open.
    if (after > announced_->length) {
      return {Nak(delay, "packet " + Count(number) + " would bring the image to " + Count(after) + " bytes, " +
                             Count(announced_->length) + " were announced")};
    }
    image_.insert(image_.end(), packet.image_bytes.begin(), packet.image_bytes.end());
    last_taken_.assign(packet.image_bytes.begin(), packet.image_bytes.end());
    image_sum_ += wire::Sum(packet.image_bytes);
    ++stats_.packets_taken;
    stats_.image_bytes += packet.image_bytes.size();

    std::vector<Reply> out;
    if (Strikes(faults_.lost_ack_packets, number)) {
      // The packet is in; only its acknowledgement goes missing on the way, so
      // the updater will send it again and it is appended a second time.
      Trace("fault: packet " + Count(number) + " taken, its ACK is lost");
    } else {
      out.push_back({wire::MakeReply(CMD_ACK), delay});
    }
    // Past this point the image has exactly the announced length. If the last packet's ACK was
    // lost, the verdict still follows, on its own.
    if (image_.size() < announced_->length) return out;

    phase_ = Phase::kComplete;
    const bool length_ok = (image_.size() & wire::kMask28) == announced_->length;
    const bool sum_ok = (image_sum_ & wire::kMask28) == announced_->checksum;
    const std::string facts = Count(image_.size()) + " bytes, sum " + wire::Hex(image_sum_, 8) + ", announced " +
                              Count(announced_->length) + " bytes, sum " + wire::Hex(announced_->checksum, 8);
    // Counted on top of the packet's own delay, so the verdict isn't due before the ACK: an answer
    // 300 ms late and a verdict delay of 50 ms give 350 ms.
    const auto verdict_delay = delay + faults_.verdict_delay;
    switch (faults_.verdict) {
      // verdict_sent_ stays empty here, so a repeat of the last packet brings only an ACK.
      case VerdictFault::kNoVerdict:
        Trace("image complete: " + facts + "; fault: no verdict");
        break;
      case VerdictFault::kAlwaysBad:
        Trace("image complete: " + facts + "; fault: IMAGE_BAD regardless");
        out.push_back({wire::MakeReply(CMD_IMAGE_BAD), verdict_delay});
        verdict_sent_ = CMD_IMAGE_BAD;
        break;
      case VerdictFault::kNone:
        accepted_ = length_ok && sum_ok;
        Trace(std::string("image complete: ") + facts + (accepted_ ? "; IMAGE_OK" : "; IMAGE_BAD"));
        out.push_back({wire::MakeReply(accepted_ ? CMD_IMAGE_OK : CMD_IMAGE_BAD), verdict_delay});
        verdict_sent_ = accepted_ ? CMD_IMAGE_OK : CMD_IMAGE_BAD;
        break;
    }
    return out;
  }();
  // Runs after the replies are built: with silent_after_packets at 5, the fifth packet is still
  // answered and the sixth message of any kind isn't. The count includes refused and repeated
  // packets, and a new write request doesn't reset it.
  StopAfterPackets(stats_.packets);
  return replies;
}

}  // namespace pyrlen::sim
