// For tests of what wakes an idle program: watches the default GLib main
// context's sleeps while it is alive. Every poll that may block is one
// sleep, bounded by the nearest timer (or unbounded with none pending), and
// the loop leaves it only by a wake-up, so the sleeps are the loop's
// wake-ups. One at a time, loop thread only.
#pragma once

#include <glib.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace qv::test {

class LoopWakeups {
 public:
  LoopWakeups() {
    previous_ = g_main_context_get_poll_func(nullptr);
    count_ = 0;
    g_main_context_set_poll_func(nullptr, &LoopWakeups::poll);
  }
  ~LoopWakeups() { g_main_context_set_poll_func(nullptr, previous_); }
  LoopWakeups(const LoopWakeups&) = delete;
  LoopWakeups& operator=(const LoopWakeups&) = delete;

  // The number of the wake-up the loop is in, counting from 0.
  static int current() { return count_; }

  // Runs the loop for `span` of real time, ended from another thread so that
  // no timer of the watch's own shows; the bound of each sleep in it, in
  // milliseconds, -1 for a sleep with no timer pending.
  static std::vector<int> sleepsDuring(std::chrono::milliseconds span) {
    sleeps_.clear();
    watching_ = true;
    std::atomic<bool> over{false};
    std::thread waker([&over, span] {
      std::this_thread::sleep_for(span);
      over = true;
      g_main_context_wakeup(nullptr);
    });
    while (!over) g_main_context_iteration(nullptr, TRUE);
    waker.join();
    watching_ = false;
    return sleeps_;
  }

 private:
  static gint poll(GPollFD* fds, guint count, gint timeout) {
    if (timeout != 0) {
      ++count_;
      if (watching_) sleeps_.push_back(timeout);
    }
    return previous_(fds, count, timeout);
  }

  static inline GPollFunc previous_ = nullptr;
  static inline int count_ = 0;
  static inline bool watching_ = false;
  static inline std::vector<int> sleeps_;
};

}  // namespace qv::test
