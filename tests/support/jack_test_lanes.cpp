// The keeper of the test lanes' JACK servers (jack_lanes.h), run by CTest as
// the fixture around the tests that use them:
//   jack_test_lanes start FOLDER COUNT   starts COUNT servers and returns once
//                                        they answer; a process of its own
//                                        keeps them
//   jack_test_lanes stop FOLDER          stops them and waits until they have
// The keeper also stops them by itself when the CTest run that started it has
// gone (interrupted, or killed before its cleanup ran), so that no server
// outlives its run.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/jack_lanes.h"
#include "tests/support/jack_server.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pyrlen::test::JackServer;

namespace {

fs::path PidFile(const fs::path& folder) { return folder / "keeper.pid"; }
fs::path KeeperLog(const fs::path& folder) { return folder / "keeper.log"; }
fs::path ReadyFile(const fs::path& folder) { return folder / "ready"; }

bool Alive(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  // A keeper that has ended but is not reaped yet counts as gone.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  const auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() || text[close + 2] != 'Z';
}

// The keeper itself: the servers, the lane files, then waiting for the stop
// or for the run that started it to go.
int Keep(const fs::path& folder, int count, pid_t run) {
  sigset_t stops;
  sigemptyset(&stops);
  for (int signo : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stops, signo);
  sigprocmask(SIG_BLOCK, &stops, nullptr);

  std::vector<std::unique_ptr<JackServer>> servers;
  for (int i = 0; i < count; ++i) {
    auto server = std::make_unique<JackServer>(JackServer::Kind::PRIVATE);
    if (!server->Ready()) {
      std::cout << "jack_test_lanes: the server of lane " << i << " did not start:\n" << server->Log() << std::endl;
      return 1;
    }
    std::ofstream(pyrlen::test::LaneFile(folder, std::to_string(i)))
        << server->Name() << '\n' << server->LogPath().string() << '\n';
    std::cout << "lane " << i << ": JACK server '" << server->Name() << "'" << std::endl;
    servers.push_back(std::move(server));
  }
  std::ofstream(ReadyFile(folder)) << "ready\n";

  const timespec tick{0, 500'000'000};
  for (;;) {
    const int signo = sigtimedwait(&stops, nullptr, &tick);
    if (signo > 0) break;
    if (!Alive(run)) {
      std::cout << "jack_test_lanes: the test run " << run << " has gone; stopping the servers" << std::endl;
      break;
    }
  }
  for (int i = 0; i < count; ++i) fs::remove(pyrlen::test::LaneFile(folder, std::to_string(i)));
  servers.clear();
  fs::remove(ReadyFile(folder));
  std::cout << "jack_test_lanes: stopped" << std::endl;
  return 0;
}

int Start(const fs::path& folder, int count) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  for (const auto& entry : fs::directory_iterator(folder, ec)) fs::remove(entry.path(), ec);
  const pid_t run = ::getppid();
  const pid_t keeper = ::fork();
  if (keeper < 0) {
    std::perror("jack_test_lanes: fork");
    return 1;
  }
  if (keeper == 0) {
    // Out of the run's session and away from its pipes: CTest waits for
    // the output of a test to end, and the keeper outlives this test.
    ::setsid();
    const int log = ::open(KeeperLog(folder).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (log < 0 || null < 0) std::_Exit(1);
    ::dup2(null, STDIN_FILENO);
    ::dup2(log, STDOUT_FILENO);
    ::dup2(log, STDERR_FILENO);
    std::_Exit(Keep(folder, count, run));
  }
  std::ofstream(PidFile(folder)) << keeper << '\n';
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (!fs::exists(ReadyFile(folder)) && Alive(keeper) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(50ms);
  }
  std::ifstream log(KeeperLog(folder));
  std::cout << log.rdbuf();
  if (fs::exists(ReadyFile(folder))) return 0;
  std::cout << "jack_test_lanes: the lanes' servers did not start" << std::endl;
  if (Alive(keeper)) ::kill(keeper, SIGTERM);
  return 1;
}

int Stop(const fs::path& folder) {
  std::ifstream in(PidFile(folder));
  pid_t keeper = 0;
  if (!(in >> keeper) || keeper <= 0) {
    std::cout << "jack_test_lanes: no keeper in " << folder << std::endl;
    return 0;
  }
  if (Alive(keeper)) ::kill(keeper, SIGTERM);
  // Each server may take up to 15 s to let its last clients go.
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (Alive(keeper) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(50ms);
  std::ifstream log(KeeperLog(folder));
  std::cout << log.rdbuf();
  fs::remove(PidFile(folder));
  if (!Alive(keeper)) return 0;
  std::cout << "jack_test_lanes: the keeper " << keeper << " did not stop" << std::endl;
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "start") return Start(args[1], std::atoi(args[2].c_str()));
  if (args.size() == 2 && args[0] == "stop") return Stop(args[1]);
  std::cerr << "usage: jack_test_lanes start FOLDER COUNT | stop FOLDER\n";
  return 2;
}
