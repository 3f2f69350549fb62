#include "cli/worker_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace pyrlen::cli {

WorkerProcess::WorkerProcess(const std::string& program, const std::vector<std::string>& args, std::string& why) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    why = std::string("no pipe for a worker: ") + std::strerror(errno);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A group of its own: a terminal's Ctrl+C is the station's to pass on, once.
  posix_spawnattr_setpgroup(&attributes, 0);
  // The station's own signal handlers and ignored SIGPIPE are not the worker's.
  sigset_t defaults;
  sigemptyset(&defaults);
  for (const int signo : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&defaults, signo);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const int error = ::posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (error != 0) {
    why = "cannot start " + program + ": " + std::strerror(error);
    pid_ = -1;
    ::close(pipe_fds[0]);
    return;
  }
  fd_ = pipe_fds[0];
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
}

WorkerProcess::~WorkerProcess() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (fd_ >= 0) ::close(fd_);
}

void WorkerProcess::ReadLines(const std::function<void(std::string_view line)>& on_line) {
  char buffer[4096];
  while (fd_ >= 0) {
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;  // nothing more now
    if (n == 0) {
      ::close(fd_);
      fd_ = -1;
      break;
    }
    partial_.append(buffer, static_cast<std::size_t>(n));
  }
  for (std::size_t end; (end = partial_.find('\n')) != std::string::npos;) {
    on_line(std::string_view(partial_).substr(0, end));
    partial_.erase(0, end + 1);
  }
}

void WorkerProcess::Signal(int signo) const {
  if (pid_ > 0 && !status_) ::kill(pid_, signo);
}

std::optional<int> WorkerProcess::Reap() {
  if (pid_ <= 0) return std::nullopt;
  if (!status_) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
  }
  return status_;
}

}  // namespace pyrlen::cli
