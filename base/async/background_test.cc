#include "base/async/background.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/async/completer.h"
#include "base/async/context.h"
#include "base/async/glib_scheduler.h"
#include "base/async/run.h"
#include "base/async/virtual_scheduler.h"
#include "base/async/test_error.h"

namespace qv {
namespace {

struct Threads {
  std::thread::id worker;
  std::thread::id resumed;
  int value = 0;
};

Task<Threads> computeInBackground() {
  Threads threads;
  threads.value = co_await runInBackground([&threads] {
    threads.worker = std::this_thread::get_id();
    return 6 * 7;
  });
  threads.resumed = std::this_thread::get_id();
  co_return threads;
}

TEST(RunInBackground, RunsOffTheLoopAndResumesOnTheLoopThread) {
  const Threads threads = runTask(computeInBackground());
  EXPECT_EQ(threads.value, 42);
  EXPECT_NE(threads.worker, std::this_thread::get_id());
  EXPECT_EQ(threads.resumed, std::this_thread::get_id());
}

struct Caught {
  std::string message;
  std::thread::id thrown;
  std::thread::id caught;
};

Task<Caught> failInBackground() {
  Caught caught{"no exception", {}, {}};
  try {
    co_await runInBackground([&caught]() -> int {
      caught.thrown = std::this_thread::get_id();
      throw TestError("worker failed");
    });
  } catch (const TestError& e) {
    caught.message = e.what();
    caught.caught = std::this_thread::get_id();
  }
  co_return caught;
}

TEST(RunInBackground, CarriesTheExceptionBackToTheLoopThread) {
  const Caught caught = runTask(failInBackground());
  EXPECT_EQ(caught.message, "worker failed");
  EXPECT_NE(caught.thrown, std::this_thread::get_id());
  EXPECT_EQ(caught.caught, std::this_thread::get_id());
}

const ContextKey<std::string> kZone("zone");

Task<std::string> readContextInBackground() {
  co_return co_await runInBackground([] { return currentValue(kZone).value_or("<none>"); });
}

TEST(RunInBackground, WorkSeesACopyOfTheContext) {
  EXPECT_EQ(runTask(withContext(kZone, std::string("profile-1"), readContextInBackground())), "profile-1");
}

Task<int> moveOnlyWork() {
  auto input = std::make_unique<int>(20);
  auto work = [input = std::move(input)] { return *input + 1; };
  co_return co_await runInBackground(std::move(work));
}

TEST(RunInBackground, AcceptsMoveOnlyWorkUnderTheVirtualScheduler) {
  VirtualScheduler scheduler;
  EXPECT_EQ(runTaskVirtual(scheduler, moveOnlyWork()), 21);
}

Task<int> completedFromAnotherThread() {
  Completer<int> completer;
  Task<int> result = completer.future();
  std::thread worker([completer]() mutable {
    GlibScheduler::instance().post([completer]() mutable { completer.complete(5); });
  });
  worker.join();
  co_return co_await std::move(result);
}

TEST(GlibScheduler, PostFromAnotherThreadRunsOnTheLoop) { EXPECT_EQ(runTask(completedFromAnotherThread()), 5); }

}  // namespace
}  // namespace qv
