// A wake-up call from JACK's process thread to a thread of ours that waits
// for what the process callback has put into a ring.
//
// A POSIX semaphore, because sem_post is what a real-time thread may call: it
// takes no lock and never blocks (POSIX makes it async-signal-safe); glibc
// makes it one atomic increment, plus a futex wake only when a thread is
// waiting. An eventfd would cost a system call on every post, and
// std::counting_semaphore does not promise that its release takes no lock.
#pragma once

#include <semaphore.h>

#include <cerrno>
#include <chrono>
#include <ctime>

namespace pyrlen::midi::jack {

class Wakeup {
 public:
  Wakeup() { ::sem_init(&sem_, 0, 0); }
  ~Wakeup() { ::sem_destroy(&sem_); }
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  // Any thread, the real-time one included.
  void Post() { ::sem_post(&sem_); }

  // Waits until Post has been called or `limit` has passed, whichever comes
  // first, and takes every post made so far: what was written before them is
  // read after this returns, so the next wait sleeps until something new.
  void Wait(std::chrono::nanoseconds limit) {
    timespec end{};
    ::clock_gettime(CLOCK_MONOTONIC, &end);
    const auto total = std::chrono::nanoseconds(end.tv_nsec) + limit;
    end.tv_sec += static_cast<std::time_t>(std::chrono::duration_cast<std::chrono::seconds>(total).count());
    end.tv_nsec = static_cast<long>((total % std::chrono::seconds(1)).count());
    while (::sem_clockwait(&sem_, CLOCK_MONOTONIC, &end) != 0 && errno == EINTR) {
    }
    while (::sem_trywait(&sem_) == 0) {
    }
  }

 private:
  sem_t sem_{};
};

}  // namespace pyrlen::midi::jack
