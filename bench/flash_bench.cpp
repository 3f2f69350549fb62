// Flashes 1 MiB to pyrlen-sim over a private JACK server and prints, in one
// run: the wall time, the protocol's floor for the same image, their ratio,
// the updater's CPU time as a share of the wall time, and heap allocations
// per packet. Usage: flash_bench [--period FRAMES] [--kib N]
// The default period is 256 frames (5.3 ms), the smallest that loses no MIDI
// event on an idle two-core machine (the tests use 512 to survive load);
// JACK's MIDI round trip of about two periods then sets the pace, not the
// protocol's 5 ms poll.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "protocol/midi_trans.h"
#include "protocol/sysex_messages.h"
#include "protocol/update_procedure.h"
#include "tests/support/child_process.h"
#include "tests/support/jack_server.h"

namespace {

std::atomic<std::uint64_t> g_allocations{0};
// Allocations made on the thread that runs the update (protocol code, port
// layer, sending), apart from those of the MIDI service's and RtMidi's threads.
std::atomic<std::uint64_t> g_updaterAllocations{0};
thread_local bool t_updaterThread = false;

void CountAllocation() {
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
      allocations_at_start = g_allocations.load();
      updater_at_start = g_updaterAllocations.load();
    }
    if (p == range) {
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
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--kib") == 0) kib = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--period") == 0) period = argv[i + 1];
  }
  ::setenv("PYRLEN_JACK_PERIOD", period.c_str(), 1);
  pyrlen::test::JackServer jack;
  if (!jack.Ready()) {
    std::fprintf(stderr, "flash_bench: JACK did not start\n%s", jack.Log().c_str());
    return 1;
  }
  ::setenv("PYRLEN_MIDI_API", "jack", 1);

  pyrlen::test::TempDir dir;
  std::vector<unsigned char> image(static_cast<std::size_t>(kib) * 1024);
  std::mt19937 rng(42);
  for (auto& b : image) b = static_cast<unsigned char>(rng());
  {
    std::ofstream out(dir / "image.bin", std::ios::binary);
    out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  }
  auto env = jack.ClientEnv();
  pyrlen::test::ChildProcess sim({(pyrlen::test::ProgramDir() / "pyrlen-sim").string(), "--once", "--expect",
                                  (dir / "image.bin").string()},
                                 env, dir / "sim.log");
  if (!pyrlen::test::WaitFor([&] { return sim.Output().find("ready") != std::string::npos; },
                             std::chrono::seconds(20))) {
    std::fprintf(stderr, "flash_bench: pyrlen-sim did not start\n%s", sim.Output().c_str());
    return 1;
  }

  AllocPacketBuffer();
  BenchView view;
  double wall = 0;
  double cpu = 0;
  UpdateOutcome outcome{};
  {
    CMidiTrans trans;
    t_updaterThread = true;
    const double cpu0 = CpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    outcome = RunUpdateCommand(trans, view, image.data(), static_cast<std::int32_t>(image.size()));
    wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpu = CpuSeconds() - cpu0;
    t_updaterThread = false;
  }
  const auto sim_status = sim.Wait(std::chrono::seconds(10));

  const std::uint32_t packets = static_cast<std::uint32_t>((image.size() + 511) / 512);
  // One probed pair (100 ms), the write request (50 ms), one 5 ms poll per packet.
  const double floor = 0.100 + 0.050 + packets * 0.005;
  const double per_packet =
      packets ? static_cast<double>(view.allocations_at_end - view.allocations_at_start) / packets : 0.0;
  std::printf("image            %d KiB, %u packets, JACK period %s frames at 48 kHz\n", kib, packets,
              period.c_str());
  std::printf("outcome          %s (pyrlen-sim exit %d)\n",
              view.messages.empty() ? "?" : view.messages.back().c_str(), sim_status.value_or(-1));
  std::printf("wall time        %.3f s\n", wall);
  std::printf("protocol floor   %.3f s\n", floor);
  std::printf("ratio            %.3f (target <= 1.10)\n", wall / floor);
  std::printf("updater CPU      %.3f s = %.2f %% of wall time (target <= 5 %%)\n", cpu, 100.0 * cpu / wall);
  const double updater_per_packet =
      packets ? static_cast<double>(view.updater_at_end - view.updater_at_start) / packets : 0.0;
  std::printf("allocations      %.3f per packet on the updater's thread (target 0)\n", updater_per_packet);
  std::printf("                 %.3f per packet in the whole process (MIDI service and RtMidi threads included)\n",
              per_packet);
  return outcome == UpdateOutcome::Success && sim_status == 0 ? 0 : 1;
}
