#include "tests/support/sim_process.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

namespace pyrlen::test {

std::filesystem::path WriteRandomImage(const std::filesystem::path& path, std::size_t size) {
  return WriteRandomImage(path, size, static_cast<unsigned>(size));
}

std::filesystem::path WriteRandomImage(const std::filesystem::path& path, std::size_t size, unsigned seed) {
  return WriteImage(path, RandomBytes(size, seed));
}

std::vector<unsigned char> RandomBytes(std::size_t size, unsigned seed) {
  std::vector<unsigned char> bytes(size);
  std::mt19937 rng(seed);
  for (auto& b : bytes) b = static_cast<unsigned char>(rng());
  return bytes;
}

std::filesystem::path WriteImage(const std::filesystem::path& path, std::span<const unsigned char> bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return path;
}

bool SimReady(const ChildProcess& sim) { return sim.Output().find("ready:") != std::string::npos; }

std::unique_ptr<ChildProcess> StartSim(std::vector<std::string> args, std::vector<std::string> env,
                                       std::filesystem::path log, std::chrono::milliseconds timeout) {
  args.insert(args.begin(), (ProgramDir() / "pyrlen-sim").string());
  auto sim = std::make_unique<ChildProcess>(std::move(args), std::move(env), std::move(log));
  EXPECT_TRUE(sim->Started());
  EXPECT_TRUE(WaitFor([&] { return SimReady(*sim) || !sim->Running(); }, timeout))
      << "pyrlen-sim said neither that it is ready nor why not:\n"
      << sim->Output();
  return sim;
}

}  // namespace pyrlen::test
