// CPU time of this process thread by thread, over a stretch of its life (an
// update), from /proc/self/task/*/stat (utime + stime, in clock ticks of
// 10 ms), /proc/self/task/*/schedstat (the scheduler's run time, in
// nanoseconds) and /proc/self/task/*/comm. The ticks are whole: each thread's
// figure loses up to 10 ms, which adds up over a dozen threads; the run time
// has no such loss (utime + stime are that run time, split and rounded).
//
// Threads come and go during an update (a JACK client's threads live while
// its port is open, each bounded call has one), and a thread's times leave
// /proc when it ends. So the times are read every 200 ms as well as at the
// start and the end; what a thread used after its last reading shows only in
// the process's own total (getrusage), as the difference.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pyrlen::bench {

class ThreadCpuRecorder {
 public:
  // on_sampler_thread runs first on the thread that reads the times (the
  // bench's own, named "bench-sampler"), e.g. to keep its allocations apart.
  explicit ThreadCpuRecorder(void (*on_sampler_thread)() = nullptr) : on_sampler_thread_(on_sampler_thread) {}
  ~ThreadCpuRecorder() { Stop(); }
  ThreadCpuRecorder(const ThreadCpuRecorder&) = delete;
  ThreadCpuRecorder& operator=(const ThreadCpuRecorder&) = delete;

  void Start();
  void Stop();

  struct Row {
    std::string name;  // the main thread and the sampler are marked
    int threads = 0;   // threads of that name
    double cpu = 0;    // utime + stime between Start and Stop, seconds
    double run = 0;    // run time between Start and Stop, seconds
  };
  // One row per thread name, most CPU first.
  std::vector<Row> Rows() const;
  // What the sampling itself cost (run time): not the program's.
  double SamplerCpu() const;

 private:
  struct Times {
    double cpu = 0;
    double run = 0;
  };
  struct Thread {
    std::string name;
    Times first;  // at Start, or zero for a thread made since
    Times last;
  };
  void Sample();

  void (*on_sampler_thread_)();
  mutable std::mutex mutex_;
  std::map<pid_t, Thread> threads_;
  std::atomic<pid_t> sampler_tid_{0};
  std::jthread sampler_;
};

}  // namespace pyrlen::bench
