// Flashes an image (1 MiB by default) to pyrlen-sim and prints, in one run:
// the wall time, the time per packet (over JACK also in JACK periods: a
// packet can leave no earlier than the cycle after the one that brought its
// predecessor's acknowledgement, so one period is the floor), the updater's
// CPU time as a share of the wall time and per packet, thread by thread and
// for the whole process, and heap allocations per packet.
//
// Usage: flash_bench [--period FRAMES] [--kib N] [--api jack|alsa]
//                    [--rawmidi DEVICE --port NAME] [--row LABEL]
//   jack (default): a private JACK server with this period (default 256).
//   alsa: pyrlen-sim's own sequencer port.
//   --rawmidi: pyrlen-sim as the firmware behind that raw MIDI device (a USB
//     gadget's f_midi device); the updater takes the port pair NAME.
//   --row LABEL: print one table row (see bench/all-paths) instead.
// The default period is 256 frames (5.3 ms), the smallest that loses no MIDI
// event on an idle two-core machine. pyrlen-sim answers in the cycle that
// brought the message, so JACK's round trip is one period.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "bench/thread_cpu.h"
#include "midi/service.h"
#include "platform/clock.h"
#include "protocol/midi_trans.h"
#include "protocol/sysex_messages.h"
#include "protocol/update_procedure.h"
#include "tests/support/child_process.h"
#include "tests/support/jack_server.h"
#include "tests/support/sim_process.h"

namespace {

std::atomic<std::uint64_t> g_allocations{0};
// Allocations made on the thread that runs the update (protocol code, port
// layer, sending), apart from those of the MIDI service's and RtMidi's threads.
std::atomic<std::uint64_t> g_updaterAllocations{0};
thread_local bool t_updaterThread = false;
// The bench's own thread that reads the threads' times: not part of the updater.
thread_local bool t_samplerThread = false;

void CountAllocation() {
  if (t_samplerThread) return;
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (t_updaterThread) g_updaterAllocations.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

// Counts every allocation of the process (all threads): the figure per packet
// includes the MIDI service and RtMidi, not only the protocol code.
void* operator new(std::size_t size) {
  CountAllocation();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  CountAllocation();
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

// Counts allocations between the first and the last progress step, the
// stretch where only packets are sent.
class BenchView final : public CUpdateView {
 public:
  void SetProgressRange(std::uint32_t count) override { range = count; }
  void SetProgressPos(std::uint32_t p) override {
    pos = p;
    if (p == 0) {
      packets_start = std::chrono::steady_clock::now();
      allocations_at_start = g_allocations.load();
      updater_at_start = g_updaterAllocations.load();
    }
    if (p == range) {
      packets_end = std::chrono::steady_clock::now();
      allocations_at_end = g_allocations.load();
      updater_at_end = g_updaterAllocations.load();
    }
  }
  std::uint32_t GetProgressPos() override { return pos; }
  void ShowMessage(const char* text) override { messages.emplace_back(text); }

  std::uint32_t range = 0;
  std::uint32_t pos = 0;
  std::uint64_t allocations_at_start = 0;
  std::uint64_t allocations_at_end = 0;
  std::uint64_t updater_at_start = 0;
  std::uint64_t updater_at_end = 0;
  std::vector<std::string> messages;
  std::chrono::steady_clock::time_point packets_start;
  std::chrono::steady_clock::time_point packets_end;
};

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
  int kib = 1024;
  std::string period = "256";
  std::string api = "jack";
  std::string rawmidi;
  std::string port;
  std::string row;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--kib") == 0) kib = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--period") == 0) period = argv[i + 1];
    if (std::strcmp(argv[i], "--api") == 0) api = argv[i + 1];
    if (std::strcmp(argv[i], "--rawmidi") == 0) rawmidi = argv[i + 1];
    if (std::strcmp(argv[i], "--port") == 0) port = argv[i + 1];
    if (std::strcmp(argv[i], "--row") == 0) row = argv[i + 1];
  }
  if (!rawmidi.empty()) api = "alsa";
  std::optional<pyrlen::test::JackServer> jack;
  std::vector<std::string> env;
  if (api == "jack") {
    ::setenv("PYRLEN_JACK_PERIOD", period.c_str(), 1);
    jack.emplace();
    if (!jack->Ready()) {
      std::fprintf(stderr, "flash_bench: JACK did not start\n%s", jack->Log().c_str());
      return 1;
    }
    env = jack->ClientEnv();
  }
  ::setenv("PYRLEN_MIDI_API", api.c_str(), 1);
  std::optional<pyrlen::midi::PortNameFilter> only_port;
  if (!port.empty()) only_port.emplace(port);

  pyrlen::test::TempDir dir;
  const auto image = pyrlen::test::RandomBytes(static_cast<std::size_t>(kib) * 1024, 42);
  pyrlen::test::WriteImage(dir / "image.bin", image);
  std::vector<std::string> sim_args{"--once", "--expect", (dir / "image.bin").string()};
  if (!rawmidi.empty()) {
    sim_args.insert(sim_args.end(), {"--rawmidi", rawmidi});
  } else {
    sim_args.insert(sim_args.end(), {"--api", api});
  }
  const auto sim = pyrlen::test::StartSim(sim_args, env, dir / "sim.log");
  if (!pyrlen::test::SimReady(*sim)) {
    std::fprintf(stderr, "flash_bench: pyrlen-sim did not start\n%s", sim->Output().c_str());
    return 1;
  }

  AllocPacketBuffer();
  BenchView view;
  double wall = 0;
  double cpu = 0;
  UpdateOutcome outcome{};
  pyrlen::bench::ThreadCpuRecorder threads([] { t_samplerThread = true; });
  {
    CMidiTrans trans;
    t_updaterThread = true;
    threads.Start();
    const double cpu0 = CpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    outcome = RunUpdateCommand(trans, view, image.data(), static_cast<std::int32_t>(image.size())).m_eOutcome;
    wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpu = CpuSeconds() - cpu0;
    threads.Stop();
    t_updaterThread = false;
  }
  // The sampler is the bench's, not the updater's: left out of the figure
  // that is compared with the target.
  const double sampler_cpu = threads.SamplerCpu();
  const double updater_cpu = cpu - sampler_cpu;
  const auto sim_status = sim->Wait(std::chrono::seconds(10));
  const bool ok = outcome == UpdateOutcome::Success && sim_status == 0;

  const std::uint32_t packets = PacketCount(static_cast<std::uint32_t>(image.size()));
  const double jack_period = api == "jack" ? std::atof(period.c_str()) / 48000.0 : 0.0;
  // Only a transfer that reached its last packet has a time per packet.
  const double packet_time = packets && view.pos == view.range
                                 ? std::chrono::duration<double>(view.packets_end - view.packets_start).count() / packets
                                 : 0.0;
  const double per_packet =
      packets ? static_cast<double>(view.allocations_at_end - view.allocations_at_start) / packets : 0.0;
  const double updater_per_packet =
      packets ? static_cast<double>(view.updater_at_end - view.updater_at_start) / packets : 0.0;
  const double cpu_per_packet_us = packets ? 1e6 * updater_cpu / packets : 0.0;
  if (!row.empty()) {
    // label | packets | ms per packet | JACK periods per packet | CPU % | CPU per packet | outcome
    const std::string periods = jack_period > 0 ? std::to_string(packet_time / jack_period).substr(0, 4) : "";
    std::printf("| %s | %u | %.2f | %s | %.1f %% | %.0f us | %s |\n", row.c_str(), packets, packet_time * 1e3,
                periods.c_str(), 100.0 * updater_cpu / wall, cpu_per_packet_us, ok ? "intact" : "FAILED");
    return ok ? 0 : 1;
  }
  std::printf("image            %d KiB, %u packets, ", kib, packets);
  if (api == "jack") {
    std::printf("JACK period %s frames at 48 kHz\n", period.c_str());
  } else {
    std::printf("ALSA sequencer%s\n", rawmidi.empty() ? "" : (", USB-MIDI port " + port).c_str());
  }
  std::printf("outcome          %s (pyrlen-sim exit %d)\n",
              view.messages.empty() ? "?" : view.messages.back().c_str(), sim_status.value_or(-1));
  std::printf("wall time        %.3f s\n", wall);
  std::printf("per packet       %.2f ms", packet_time * 1e3);
  if (jack_period > 0) std::printf(" = %.2f JACK periods (target <= 1.10)", packet_time / jack_period);
  std::printf("\n");
  std::printf("updater CPU      %.3f s = %.2f %% of wall time, %.0f us per packet, whole process but the bench's sampler\n",
              updater_cpu, 100.0 * updater_cpu / wall, cpu_per_packet_us);
  std::printf("per thread       %-36s %7s  %10s  %11s  %s\n", "name", "threads", "run time s", "share of wall",
              "utime+stime s");
  double listed = 0;
  for (const auto& thread : threads.Rows()) {
    std::printf("                 %-36s %7d  %10.4f  %11.2f %%  %13.2f\n", thread.name.c_str(), thread.threads,
                thread.run, 100.0 * thread.run / wall, thread.cpu);
    listed += thread.run;
  }
  // What a thread ran after its last reading shows only in the process's total.
  std::printf("                 %-36s %7s  %10.4f  %11.2f %%\n", "(threads after their last reading)", "",
              cpu - listed, 100.0 * (cpu - listed) / wall);
  std::printf("                 %-36s %7s  %10.4f  %11.2f %%\n", "whole process (getrusage)", "", cpu,
              100.0 * cpu / wall);
  std::printf("allocations      %.3f per packet on the updater's thread (target 0)\n", updater_per_packet);
  std::printf("                 %.3f per packet in the whole process (MIDI service and RtMidi threads included)\n",
              per_packet);
  return ok ? 0 : 1;
}
