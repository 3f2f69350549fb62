// pyrlen-sim as a separate process, and the image files the tests and
// benchmarks send to it.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace pyrlen::test {

// size bytes of pseudo-random data; the same size and seed give the same bytes.
std::vector<unsigned char> RandomBytes(std::size_t size, unsigned seed);
// Writes bytes to path (replacing it) and returns path.
std::filesystem::path WriteImage(const std::filesystem::path& path, std::span<const unsigned char> bytes);
// Writes RandomBytes(size, seed) to path and returns path; the seed defaults to the size.
std::filesystem::path WriteRandomImage(const std::filesystem::path& path, std::size_t size);
std::filesystem::path WriteRandomImage(const std::filesystem::path& path, std::size_t size, unsigned seed);

// Starts pyrlen-sim with args (its command line without the program) and env
// added to the environment, its output going to log, and waits until it says
// it is ready or ends. Not hearing either within timeout fails the running
// test. The process is returned either way: a caller that expects the
// simulator to refuse its arguments reads why from its output.
std::unique_ptr<ChildProcess> StartSim(std::vector<std::string> args, std::vector<std::string> env,
                                       std::filesystem::path log,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(20));

// True once pyrlen-sim has printed its ready line.
bool SimReady(const ChildProcess& sim);

}  // namespace pyrlen::test
