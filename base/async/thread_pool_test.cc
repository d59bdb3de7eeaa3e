#include "base/async/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace qv {
namespace {

using namespace std::chrono_literals;

// Runs `job` on the pool and waits for it; answers the thread it ran on.
std::thread::id runAndWait(ThreadPool& pool, std::function<void()> job = [] {}) {
  std::promise<std::thread::id> ran;
  std::future<std::thread::id> thread = ran.get_future();
  pool.submit([&ran, job = std::move(job)] {
    job();
    ran.set_value(std::this_thread::get_id());
  });
  return thread.get();
}

// Until every thread of the pool waits for a job again.
void waitUntilIdle(ThreadPool& pool, std::size_t threads) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (pool.idleThreads() != threads) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the pool never went idle";
    std::this_thread::yield();
  }
}

TEST(ThreadPool, OneThreadRunsJobsInTheOrderSubmitted) {
  ThreadPool pool(1);
  std::mutex mutex;
  std::vector<int> order;
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  // The first job holds the thread until every other job is queued.
  pool.submit([opened] { opened.wait(); });
  for (int i = 0; i < 5; ++i) {
    pool.submit([&, i] {
      std::lock_guard lock(mutex);
      order.push_back(i);
    });
  }
  gate.set_value();
  runAndWait(pool);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(ThreadPool, StepsSubmittedOneAfterAnotherStayOnOneThread) {
  constexpr std::size_t kThreads = 4;
  ThreadPool pool(kThreads);
  waitUntilIdle(pool, kThreads);
  std::set<std::thread::id> threads;
  for (int step = 0; step < 20; ++step) {
    threads.insert(runAndWait(pool));
    waitUntilIdle(pool, kThreads);
  }
  EXPECT_EQ(threads.size(), 1u);
}

TEST(ThreadPool, AJobSubmittedWhileTheFirstThreadIsBusyRunsBesideIt) {
  ThreadPool pool(2);
  waitUntilIdle(pool, 2);
  std::promise<std::thread::id> busyThread;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  pool.submit([&busyThread, released] {
    busyThread.set_value(std::this_thread::get_id());
    released.wait();
  });
  const std::thread::id busy = busyThread.get_future().get();
  // The second job runs while the first still holds its thread.
  const std::thread::id beside = runAndWait(pool);
  release.set_value();
  EXPECT_NE(beside, busy);
}

TEST(ThreadPool, DestructionLetsTheRunningJobFinishAndDropsTheQueuedOnes) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto dropped = std::make_shared<std::atomic<int>>(0);
  std::promise<void> started;
  {
    ThreadPool pool(1);
    pool.submit([finished, &started] {
      started.set_value();
      std::this_thread::sleep_for(200ms);
      *finished = true;
    });
    started.get_future().wait();
    for (int i = 0; i < 3; ++i) pool.submit([dropped] { ++*dropped; });
  }
  EXPECT_TRUE(*finished);
  EXPECT_EQ(*dropped, 0);
}

}  // namespace
}  // namespace qv
