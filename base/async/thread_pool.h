// ThreadPool: a fixed set of worker threads running submitted jobs in FIFO
// order. The destructor lets running jobs finish and drops queued ones.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace qv {

class ThreadPool {
 public:
  explicit ThreadPool(std::size_t threads);
  ~ThreadPool();

  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // The job goes to the first idle thread in the pool's own order, or to
  // the first thread to finish its job: a chain of steps, each submitted
  // after the one before ended, stays on one thread and reuses the memory
  // its allocator arena kept from the step before.
  void submit(std::function<void()> job);

  // How many threads wait for a job.
  std::size_t idleThreads();

  // The pool behind runInBackground: two to four threads.
  static ThreadPool& shared();

 private:
  struct Worker {
    std::condition_variable wake;
    bool idle = false;
    std::thread thread;
  };

  void work(Worker& self);
  void waitForJob(Worker& self, std::unique_lock<std::mutex>& lock);

  std::mutex mutex_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  // Memory freed since the pool last handed it back to the system.
  bool untrimmed_ = false;
  std::vector<std::unique_ptr<Worker>> workers_;
};

}  // namespace qv
