// A wake-up call to a thread that sleeps until there is work: the service's
// delivery thread, woken by the service's own operations, by a backend's
// thread that hands bytes in, and by JACK's real-time process thread.
//
// A POSIX semaphore, because sem_post is what a real-time thread may call: it
// takes no lock and never blocks (POSIX makes it async-signal-safe); glibc
// makes it one atomic increment, plus a futex wake only when a thread is
// waiting. An eventfd would cost a system call on every post;
// std::counting_semaphore does not promise that its release takes no lock;
// std::atomic::wait offers no time limit (the delivery thread needs one while
// the recording gate holds bytes back) and libstdc++ spins with sched_yield
// before it sleeps.
//
// No post is ever lost: posts are counted. A waiter that looked for work,
// found none and then waits returns at once if anything was posted since it
// began to look, and every post it takes is followed by another look (see
// Wait), so work queued before a post is always found.
#pragma once

#include <semaphore.h>

#include <cerrno>
#include <chrono>
#include <ctime>

namespace pyrlen::midi {

class Wakeup {
 public:
  Wakeup() { ::sem_init(&sem_, 0, 0); }
  ~Wakeup() { ::sem_destroy(&sem_); }
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  // Any thread, the real-time one included.
  void Post() { ::sem_post(&sem_); }

  // Waits until Post has been called and takes every post made so far: what
  // was queued before them is found by the look that follows this, so the
  // next wait sleeps until something new.
  void Wait() {
    while (::sem_wait(&sem_) != 0 && errno == EINTR) {
    }
    TakeTheRest();
  }

  // The same, but returns after `limit` at the latest.
  void Wait(std::chrono::nanoseconds limit) {
#ifdef __EMSCRIPTEN__
    // The browser's C library has no sem_clockwait; its sem_timedwait reads
    // the wall clock, which a page's short waits (2 ms) can afford.
    constexpr clockid_t clock = CLOCK_REALTIME;
#else
    constexpr clockid_t clock = CLOCK_MONOTONIC;
#endif
    timespec end{};
    ::clock_gettime(clock, &end);
    const auto total = std::chrono::nanoseconds(end.tv_nsec) + limit;
    end.tv_sec += static_cast<std::time_t>(std::chrono::duration_cast<std::chrono::seconds>(total).count());
    end.tv_nsec = static_cast<long>((total % std::chrono::seconds(1)).count());
#ifdef __EMSCRIPTEN__
    while (::sem_timedwait(&sem_, &end) != 0 && errno == EINTR) {
    }
#else
    while (::sem_clockwait(&sem_, clock, &end) != 0 && errno == EINTR) {
    }
#endif
    TakeTheRest();
  }

 private:
  void TakeTheRest() {
    while (::sem_trywait(&sem_) == 0) {
    }
  }

  sem_t sem_{};
};

}  // namespace pyrlen::midi
