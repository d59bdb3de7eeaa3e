#include "base/async/thread_pool.h"

#include <malloc.h>

#include <algorithm>
#include <chrono>

#include "base/async/callback_guard.h"

namespace qv {

namespace {

// How long the pool stays idle before it hands freed memory back.
constexpr std::chrono::seconds kTrimAfterIdle(10);

}  // namespace

ThreadPool::ThreadPool(std::size_t threads) {
  // Each pool thread gets an allocator arena of its own (no cap on their
  // number), never the loop's, the main thread's: the pool's work never
  // makes the loop wait on an arena lock, nor leaves it the sorting of a
  // busy day's freed chunks. Jobs go to the first idle thread, so a
  // day's chain of steps stays in one arena and the other threads' arenas
  // stay small. No fast bins, whose consolidation holds an arena for long.
  mallopt(M_MXFAST, 0);
  // Freed memory is not handed back inside free(): after a busy day, the
  // one free that joins the heap's free top (often the loop's) would unmap
  // hundreds of megabytes, longer than a frame. The pool hands it back
  // once it has been idle a while. Blocks of 4 MiB and more are mapped and
  // unmapped on their own, and so handed back at once; smaller ones reuse
  // the arena's memory instead of faulting in fresh pages each time.
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  workers_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) workers_.push_back(std::make_unique<Worker>());
  for (auto& worker : workers_) worker->thread = std::thread([this, self = worker.get()] { work(*self); });
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  for (auto& worker : workers_) worker->wake.notify_one();
  for (auto& worker : workers_) worker->thread.join();
}

void ThreadPool::submit(std::function<void()> job) {
  Worker* woken = nullptr;
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    for (auto& worker : workers_) {
      if (worker->idle) {
        woken = worker.get();
        woken->idle = false;
        break;
      }
    }
  }
  // With no thread idle, the first to finish its job takes this one.
  if (woken != nullptr) woken->wake.notify_one();
}

std::size_t ThreadPool::idleThreads() {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(workers_.begin(), workers_.end(), [](const auto& worker) { return worker->idle; }));
}

ThreadPool& ThreadPool::shared() {
  static ThreadPool pool(std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 4));
  return pool;
}

void ThreadPool::waitForJob(Worker& self, std::unique_lock<std::mutex>& lock) {
  self.idle = true;
  auto woken = [&] { return !self.idle || stopping_; };
  if (!untrimmed_) {
    self.wake.wait(lock, woken);
    return;
  }
  if (self.wake.wait_for(lock, kTrimAfterIdle, woken)) return;
  const bool allIdle = std::all_of(workers_.begin(), workers_.end(), [](const auto& worker) { return worker->idle; });
  if (!allIdle || !untrimmed_) return;
  untrimmed_ = false;
  // Busy meanwhile: a job submitted now goes to another thread.
  self.idle = false;
  lock.unlock();
  malloc_trim(0);
  lock.lock();
}

void ThreadPool::work(Worker& self) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (stopping_) return;
    if (jobs_.empty() || self.idle) {
      waitForJob(self, lock);
      continue;
    }
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    detail::runGuarded(job, "Background job");
    // What the job holds is freed before the lock is taken again.
    job = nullptr;
    lock.lock();
    untrimmed_ = true;
  }
}

}  // namespace qv
