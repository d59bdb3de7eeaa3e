#include "base/async/thread_pool.h"

#include <malloc.h>
#include <algorithm>

#include "base/async/callback_guard.h"

namespace qv {

ThreadPool::ThreadPool(std::size_t threads) {
  // Values built on the pool are freed on the loop and the other way round.
  // With an allocator arena per thread, each arena would keep a busy day's
  // worth of freed memory for itself; with a single one, the loop would
  // wait on the pool's frees. Two arenas, and no fast bins (whose
  // consolidation holds an arena for long), keep both small.
  mallopt(M_ARENA_MAX, 2);
  mallopt(M_MXFAST, 0);
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& thread : threads_) thread.join();
}

void ThreadPool::submit(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

ThreadPool& ThreadPool::shared() {
  static ThreadPool pool(std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 4));
  return pool;
}

void ThreadPool::work() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    detail::runGuarded(job, "Background job");
  }
}

}  // namespace qv
