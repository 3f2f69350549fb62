#include "bench/thread_cpu.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>

#include "platform/thread_name.h"

namespace pyrlen::bench {

namespace {

struct TaskTimes {
  std::string name;
  double cpu = 0;
  double run = 0;
};

std::string ReadSmallFile(const std::string& path) {
  std::ifstream in(path);
  std::string text;
  std::getline(in, text, '\0');
  return text;
}

std::map<pid_t, TaskTimes> ReadTasks() {
  std::map<pid_t, TaskTimes> tasks;
  static const double tick = 1.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return tasks;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const std::string base = std::string("/proc/self/task/") + entry->d_name;
    const std::string stat = ReadSmallFile(base + "/stat");
    std::string name = ReadSmallFile(base + "/comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    // The name in stat is in parentheses and may hold spaces: fields are
    // counted from the last ')'. State is field 3, utime 14, stime 15.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::vector<std::string> fields;
    std::size_t at = close + 1;
    while (fields.size() < 13) {
      at = stat.find_first_not_of(' ', at);
      if (at == std::string::npos) break;
      const std::size_t end = stat.find(' ', at);
      fields.push_back(stat.substr(at, end - at));
      at = end;
    }
    if (fields.size() < 13) continue;  // the thread ended while it was read
    const double ticks = std::strtod(fields[11].c_str(), nullptr) + std::strtod(fields[12].c_str(), nullptr);
    // schedstat: run time, wait time (ns), time slices.
    const double run_ns = std::strtod(ReadSmallFile(base + "/schedstat").c_str(), nullptr);
    tasks[static_cast<pid_t>(std::atoi(entry->d_name))] = {name, ticks * tick, run_ns / 1e9};
  }
  ::closedir(dir);
  return tasks;
}

}  // namespace

void ThreadCpuRecorder::Start() {
  {
    std::lock_guard lock(mutex_);
    for (const auto& [tid, task] : ReadTasks())
      threads_[tid] = {task.name, {task.cpu, task.run}, {task.cpu, task.run}};
  }
  sampler_ = std::jthread([this](std::stop_token stop) {
    if (on_sampler_thread_ != nullptr) on_sampler_thread_();
    platform::NameThisThread("bench-sampler");
    sampler_tid_ = ::gettid();
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    while (!stop.stop_requested()) {
      Sample();
      wake.wait_for(lock, stop, std::chrono::milliseconds(200), [] { return false; });
    }
    Sample();  // its own last reading
  });
}

void ThreadCpuRecorder::Stop() {
  if (!sampler_.joinable()) return;
  sampler_.request_stop();
  sampler_.join();
  Sample();
}

void ThreadCpuRecorder::Sample() {
  const auto tasks = ReadTasks();
  std::lock_guard lock(mutex_);
  for (const auto& [tid, task] : tasks) {
    auto [it, added] = threads_.try_emplace(tid, Thread{task.name, {}, {task.cpu, task.run}});
    if (!added) {
      it->second.name = task.name;
      it->second.last = {task.cpu, task.run};
    }
  }
}

std::vector<ThreadCpuRecorder::Row> ThreadCpuRecorder::Rows() const {
  std::lock_guard lock(mutex_);
  std::map<std::string, Row> by_name;
  for (const auto& [tid, thread] : threads_) {
    std::string name = thread.name;
    if (tid == ::getpid()) name += " (main: updater)";
    if (tid == sampler_tid_) name += " (bench's own)";
    Row& row = by_name[name];
    row.name = name;
    row.threads += 1;
    row.cpu += thread.last.cpu - thread.first.cpu;
    row.run += thread.last.run - thread.first.run;
  }
  std::vector<Row> rows;
  for (auto& [name, row] : by_name) rows.push_back(row);
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.run > b.run; });
  return rows;
}

double ThreadCpuRecorder::SamplerCpu() const {
  std::lock_guard lock(mutex_);
  const auto it = threads_.find(sampler_tid_);
  return it == threads_.end() ? 0.0 : it->second.last.run - it->second.first.run;
}

}  // namespace pyrlen::bench
