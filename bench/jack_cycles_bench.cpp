// The long run of the JACK ports' open/send/close cycles (the stress test's
// cycles, thousands of times) against a private JACK server: every cycle opens
// the output, sends three 1041-byte packets, closes at once and checks that
// the device got them whole; with --input the input is opened too and closed
// while replies arrive. Prints the outcome, the time per cycle, and resident
// memory and open descriptors at cycle 0, at a tenth of the run and at the end
// (clients and threads that leak would show there).
// Usage: jack_cycles_bench [--cycles N] [--input] [--period FRAMES]
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "midi/midi_device.h"
#include "midi/testing/service_control.h"
#include "tests/integration/midi/jack_cycles.h"
#include "tests/support/jack_server.h"

namespace {

long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

int OpenDescriptors() {
  int count = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (const dirent* entry = ::readdir(dir))
      if (entry->d_name[0] != '.') ++count;
    ::closedir(dir);
  }
  return count - 1;  // the directory stream itself
}

int Threads() {
  int count = 0;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (const dirent* entry = ::readdir(dir))
      if (entry->d_name[0] != '.') ++count;
    ::closedir(dir);
  }
  return count;
}

void PrintResources(const char* when) {
  std::printf("  %-18s resident %6ld KiB, %3d descriptors, %2d threads\n", when, ResidentKiB(), OpenDescriptors(),
              Threads());
}

}  // namespace

int main(int argc, char** argv) {
  using namespace pyrlen::midi;
  int cycles = 5000;
  bool with_input = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--cycles") == 0 && i + 1 < argc) {
      cycles = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--input") == 0) {
      with_input = true;
    } else if (std::strcmp(argv[i], "--period") == 0 && i + 1 < argc) {
      ::setenv("PYRLEN_JACK_PERIOD", argv[++i], 1);
    } else {
      std::fprintf(stderr, "usage: jack_cycles_bench [--cycles N] [--input] [--period FRAMES]\n");
      return 2;
    }
  }
  pyrlen::test::JackServer server;
  if (!server.Ready()) {
    std::fprintf(stderr, "jack_cycles_bench: no JACK server: %s\n", server.Log().c_str());
    return 1;
  }
  SelectApi(Api::Jack);
  const std::string device_name = "Pyrlen Bench Device";
  auto device = std::make_unique<test::JackDevice>("pyrlen-bench-device", device_name);
  if (!device->Ok()) return 1;
  std::printf("JACK server '%s', %s\n", server.Name().c_str(), DescribeService().c_str());

  // A tenth of the run first, so that the resources are measured once the
  // allocator and libjack have settled.
  const int warm = std::max(1, cycles / 10);
  PrintResources("before:");
  test::CycleReport first = test::RunOpenSendCloseCycles(*device, device_name, {warm, with_input});
  PrintResources("after warm-up:");
  test::CycleReport rest;
  if (first.failure.empty()) rest = test::RunOpenSendCloseCycles(*device, device_name, {cycles - warm, with_input});
  PrintResources("at the end:");

  const int done = first.cycles_done + rest.cycles_done;
  const double seconds = first.elapsed.count() + rest.elapsed.count();
  const double slowest = std::max(first.slowest_cycle.count(), rest.slowest_cycle.count());
  std::printf("cycles: %d of %d%s\n", done, cycles, with_input ? " (output and input)" : " (output)");
  std::printf("packets: %zu sent, %zu received whole and in order, %zu lost in cycles with an xrun (%llu xruns)\n",
              first.packets_sent + rest.packets_sent, first.packets_received + rest.packets_received,
              first.lost_to_xruns + rest.lost_to_xruns, static_cast<unsigned long long>(first.xruns + rest.xruns));
  if (with_input)
    std::printf("replies: %zu sent, %zu received whole\n", first.replies_sent + rest.replies_sent,
                first.replies_received + rest.replies_received);
  std::printf("time: %.1f s, %.1f ms per cycle, slowest %.0f ms\n", seconds, done > 0 ? seconds * 1000 / done : 0.0,
              slowest * 1000);
  const std::string failure = !first.failure.empty() ? first.failure : rest.failure;
  std::printf("outcome: %s\n", failure.empty() ? "no failure" : failure.c_str());
  RestartService();
  device.reset();
  return failure.empty() ? 0 : 1;
}
