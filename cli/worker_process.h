// A pyrlen-flash worker of the parallel station: a child process of its own
// process group (a Ctrl+C at the terminal reaches the station alone, which
// passes it on once), whose standard output comes back through a pipe, line
// by line.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pyrlen::cli {

class WorkerProcess {
 public:
  // Starts program with args; its standard error goes where ours goes.
  // Running() is false when it could not be started (why says why).
  WorkerProcess(const std::string& program, const std::vector<std::string>& args, std::string& why);
  // A worker still running is killed and waited for.
  ~WorkerProcess();
  WorkerProcess(const WorkerProcess&) = delete;
  WorkerProcess& operator=(const WorkerProcess&) = delete;

  bool Running() const { return pid_ > 0 && !status_; }
  // The pipe to read from (for poll), -1 once it has ended.
  int OutputFd() const { return fd_; }
  // Hands every whole line that has arrived to on_line, without waiting.
  void ReadLines(const std::function<void(std::string_view line)>& on_line);
  void Signal(int signo) const;
  // Reaps the worker if it has ended; its wait status then, else nothing.
  std::optional<int> Reap();

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string partial_;
  std::optional<int> status_;
};

}  // namespace pyrlen::cli
