// A program started by a test: spawned with extra environment, its standard
// output and error captured to a file, stopped and reaped when the object goes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pyrlen::test {

class ChildProcess {
 public:
  // argv[0] is the program path. env entries are "NAME=value" added to (or
  // replacing in) the test's own environment. Output goes to log_path.
  ChildProcess(std::vector<std::string> argv, std::vector<std::string> env, std::filesystem::path log_path);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }
  // Sends a signal; false when the process is gone.
  bool Signal(int signo);
  // Waits for the exit; the exit status (128 + signal when killed), or nothing on time-out.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  // True while the process has not exited.
  bool Running();
  // SIGTERM, then SIGKILL after the grace period; returns the exit status.
  int Stop(std::chrono::milliseconds grace = std::chrono::seconds(5));
  // Everything the process printed so far.
  std::string Output() const;
  const std::filesystem::path& LogPath() const { return log_path_; }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path log_path_;
};

void PollSleep();

// Waits until pred() holds or the timeout passes; polls every 10 ms.
template <typename Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    PollSleep();
  }
  return true;
}

// A folder for a test's files (logs, images), removed when the object goes
// unless PYRLEN_KEEP_TEST_FILES is set.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& Path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// The directory that holds the built programs (pyrlen-sim, pyrlen-flash, ...).
std::filesystem::path ProgramDir();

}  // namespace pyrlen::test
