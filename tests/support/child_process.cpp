/*
 * Runs programs as child processes with their output captured in a log file, and provides
 * temporary directories that remove themselves. The constructor spawns the child, and Wait is the
 * one place that reaps it and stores its decoded status. Signal, Running, Stop and the destructor
 * rely on that stored status, so a process that has been reaped is not signalled again, when its
 * pid might already belong to another.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

extern char** environ;

namespace pyrlen::test {

namespace {

// Later entries win, so a variable in extra replaces the inherited one instead of appearing twice.
// Entries without '=' are skipped.
std::vector<std::string> MergedEnvironment(const std::vector<std::string>& extra) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    vars[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
  }
  for (const auto& entry : extra) {
    const auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

// Follows the shell's convention: an exit code is kept as it is, and death by signal 9 becomes
// 137.
int DecodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

void PollSleep() { std::this_thread::sleep_for(std::chrono::milliseconds(10)); }

ChildProcess::ChildProcess(std::vector<std::string> argv, std::vector<std::string> env,
                           std::filesystem::path log_path)
    : log_path_(std::move(log_path)) {
  const auto merged = MergedEnvironment(env);
  std::vector<char*> argv_ptrs;
  for (auto& a : argv) argv_ptrs.push_back(a.data());
  argv_ptrs.push_back(nullptr);
  std::vector<char*> env_ptrs;
  // The pointers refer into merged, which must stay unchanged until posix_spawn returns.
  for (const auto& e : merged) env_ptrs.push_back(const_cast<char*>(e.c_str()));
  env_ptrs.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  // The actions run in order, so stderr joins the log just opened and shares its file offset;
  // neither stream overwrites the other.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so argv[0] has to be a path. On failure pid_ keeps its
  // initial value.
  if (posix_spawn(&pid, argv_ptrs[0], &actions, nullptr, argv_ptrs.data(), env_ptrs.data()) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&actions);
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !status_) Stop(std::chrono::seconds(3));
}

bool ChildProcess::Signal(int signo) { return pid_ > 0 && !status_ && ::kill(pid_, signo) == 0; }

// Returns nullopt while the child still runs at the deadline, and -1 if it never started or
// waitpid fails. The child is checked before the clock, so a zero timeout still polls once, as
// Running needs.
std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  if (status_) return status_;
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = DecodeStatus(status);
      return status_;
    }
    if (r < 0) {
      status_ = -1;
      return status_;
    }
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    PollSleep();
  }
}

bool ChildProcess::Running() { return pid_ > 0 && !Wait(std::chrono::milliseconds(0)); }

// Asks with SIGTERM first and sends SIGKILL only if the child outlives the grace period.
int ChildProcess::Stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return -1;
  if (status_) return *status_;
  Signal(SIGTERM);
  if (auto s = Wait(grace)) return *s;
  Signal(SIGKILL);
  return Wait(std::chrono::seconds(10)).value_or(-1);
}

std::string ChildProcess::Output() const {
  std::ifstream in(log_path_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TempDir::TempDir() {
  std::string templ = (std::filesystem::temp_directory_path() / "pyrlen-test-XXXXXX").string();
  // mkdtemp fills in the X's in place. On failure path_ stays empty and the destructor removes
  // nothing.
  if (::mkdtemp(templ.data()) != nullptr) path_ = templ;
}

TempDir::~TempDir() {
  if (path_.empty() || std::getenv("PYRLEN_KEEP_TEST_FILES") != nullptr) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path ProgramDir() { return PYRLEN_PROGRAM_DIR; }

}  // namespace pyrlen::test
