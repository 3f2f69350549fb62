#include "tests/integration/midi/jack_cycles.h"

#include <algorithm>
#include <mutex>
#include <thread>
#include <span>
#include <vector>

#include "midi/midi_device.h"
#include "midi/testing/service_control.h"
#include "tests/support/child_process.h"

namespace pyrlen::midi::test {

namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

constexpr std::size_t PACKET_BYTES = 1041;
constexpr int PACKETS_PER_CYCLE = 3;
constexpr auto ARRIVAL_TIMEOUT = 10s;

// A data packet of the largest size, marked with its cycle and number.
Bytes Packet(int cycle, int k) {
  Bytes m(PACKET_BYTES);
  const Bytes head{0xF0, 0x00, 0x20, 0x2B, 0x4D, 0x49, 0x44, 0x49, 0x7F, 0x03};
  std::copy(head.begin(), head.end(), m.begin());
  for (std::size_t i = head.size(); i + 1 < m.size(); ++i)
    m[i] = static_cast<std::uint8_t>((i * 7 + static_cast<std::size_t>(cycle) * 3 + static_cast<std::size_t>(k)) & 0x7F);
  m[10] = static_cast<std::uint8_t>(cycle & 0x7F);
  m[11] = static_cast<std::uint8_t>((cycle >> 7) & 0x7F);
  m[12] = static_cast<std::uint8_t>(k);
  m.back() = 0xF7;
  return m;
}

// An acknowledgement with the cycle and number in two extra bytes.
Bytes Reply(int cycle, int k) {
  return {0xF0, 0x00, 0x20, 0x2B, 0x4D, 0x49, 0x44, 0x49, 0x7F, 0x04,
          static_cast<std::uint8_t>(cycle & 0x7F), static_cast<std::uint8_t>(k), 0xF7};
}

// Complete messages the port layer handed to g_pfnOnMessage.
struct Replies {
  std::mutex mutex;
  std::vector<Bytes> messages;
};
Replies& Got() {
  static Replies replies;
  return replies;
}
void OnReply(const unsigned char* data, std::int32_t length) {
  std::lock_guard lock(Got().mutex);
  Got().messages.emplace_back(data, data + length);
}
std::size_t ReplyCount() {
  std::lock_guard lock(Got().mutex);
  return Got().messages.size();
}

int IndexOf(std::span<const MIDI_PORT_ENTRY> table, const std::string& name) {
  for (std::uint32_t i = 0; i < table.size(); ++i)
    if (table[i].strName == name) return static_cast<int>(i);
  return -1;
}

std::string Failure(int cycle, const std::string& what) {
  return "cycle " + std::to_string(cycle) + ": " + what + " (" + LastServiceError() + ")";
}

}  // namespace

CycleReport RunOpenSendCloseCycles(JackDevice& device, const std::string& device_name, const CycleRun& run) {
  using Clock = std::chrono::steady_clock;
  CycleReport report;
  CMidiDevice* midi = AcquireMidiDevice();
  if (midi == nullptr) {
    report.failure = "no port layer";
    return report;
  }
  {
    std::lock_guard lock(Got().mutex);
    Got().messages.clear();
  }
  g_pfnOnMessage = &OnReply;
  midi->EnumDevices();
  const int in = IndexOf(midi->InPorts(), device_name);
  const int out = IndexOf(midi->OutPorts(), device_name);
  if (in < 0 || out < 0) report.failure = "the device is not listed (" + LastServiceError() + ")";

  const auto start = Clock::now();
  const std::uint64_t xruns_at_start = device.Xruns();
  for (int cycle = 0; cycle < run.cycles && report.failure.empty(); ++cycle) {
    const auto cycle_start = Clock::now();
    const std::uint64_t xruns_before = device.Xruns();
    if (!midi->OpenOutput(static_cast<std::uint32_t>(out))) {
      report.failure = Failure(cycle, "midiOutOpen failed");
      break;
    }
    if (run.with_input) {
      if (!midi->OpenInput(static_cast<std::uint32_t>(in))) {
        report.failure = Failure(cycle, "midiInOpen failed");
        break;
      }
      if (!midi->StartInput()) {
        report.failure = Failure(cycle, "StartInput failed");
        break;
      }
    }

    std::vector<Bytes> packets;
    for (int k = 0; k < PACKETS_PER_CYCLE; ++k) {
      packets.push_back(Packet(cycle, k));
      if (!midi->SendSysEx(packets.back().data(), static_cast<std::int32_t>(packets.back().size()))) {
        report.failure = Failure(cycle, "packet " + std::to_string(k) + " was refused");
        break;
      }
      ++report.packets_sent;
    }
    // Closed at once: the last packets may still wait in the queue that the
    // process callback reads.
    if (!midi->CloseOutput()) report.failure = Failure(cycle, "CloseOutput failed");
    if (!report.failure.empty()) break;

    std::vector<Bytes> arrived;
    const auto all_arrived = [&] {
      for (Bytes& m : device.TakeReceived()) arrived.push_back(std::move(m));
      return arrived.size() >= packets.size();
    };
    if (!pyrlen::test::WaitFor(all_arrived, ARRIVAL_TIMEOUT)) {
      // A cycle that the server did not finish in time can lose MIDI events
      // (JACK's doing, no fault of ours); what did arrive must still be whole
      // and in order. Without an xrun nothing may go missing.
      const std::uint64_t xruns = device.Xruns() - xruns_before;
      bool in_order = true;
      int last = -1;
      for (const Bytes& m : arrived) {
        const int k = m.size() > 12 ? m[12] : PACKETS_PER_CYCLE;
        in_order = in_order && k > last && k < PACKETS_PER_CYCLE && m == packets[static_cast<std::size_t>(k)];
        last = k;
      }
      if (xruns == 0 || !in_order) {
        report.failure = Failure(cycle, std::to_string(packets.size() - arrived.size()) + " packets never arrived; " +
                                            std::to_string(xruns) + " xruns in the cycle");
        break;
      }
      report.lost_to_xruns += packets.size() - arrived.size();
      report.packets_received += arrived.size();
      if (!midi->CloseInput()) report.failure = Failure(cycle, "CloseInput failed");
      report.cycles_done = cycle + 1;
      continue;
    }
    if (arrived != packets) {
      report.failure = Failure(cycle, "the device got packets that were not sent, or not whole, or out of order");
      break;
    }
    report.packets_received += arrived.size();

    if (run.with_input) {
      const std::size_t before = ReplyCount();
      for (int k = 0; k < PACKETS_PER_CYCLE; ++k) {
        if (device.Send(Reply(cycle, k))) ++report.replies_sent;
      }
      if (!pyrlen::test::WaitFor([&] { return ReplyCount() > before; }, ARRIVAL_TIMEOUT)) {
        // The three replies go out in one cycle; an xrun there can lose them all.
        const std::uint64_t xruns = device.Xruns() - xruns_before;
        if (xruns == 0) {
          report.failure = Failure(cycle, "no reply arrived");
          break;
        }
        ++report.replies_lost_to_xruns;
      }
      // Closed while the other replies may be on their way through the
      // process callback.
      if (!midi->CloseInput()) {
        report.failure = Failure(cycle, "CloseInput failed");
        break;
      }
    }
    report.slowest_cycle = std::max<std::chrono::duration<double>>(report.slowest_cycle, Clock::now() - cycle_start);
    report.cycles_done = cycle + 1;
  }
  report.elapsed = Clock::now() - start;
  report.xruns = device.Xruns() - xruns_at_start;
  midi->CloseInput();
  midi->CloseOutput();
  WaitForDeliveryIdle(5s);
  g_pfnOnMessage = nullptr;

  {
    std::lock_guard lock(Got().mutex);
    report.replies_received = Got().messages.size();
    for (const Bytes& m : Got().messages) {
      // Every reply that came through is one of those sent, whole.
      const bool whole = m.size() == 13 && m[11] < PACKETS_PER_CYCLE && m == Reply(m[10], m[11]);
      if (!whole && report.failure.empty()) report.failure = "a reply came through damaged";
    }
  }
  ReleaseMidiDevice();
  return report;
}

}  // namespace pyrlen::midi::test
