#include "base/async/completer.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/async/errors.h"
#include "base/async/run.h"
#include "base/async/test_support.h"
#include "base/async/virtual_scheduler.h"
#include "base/async/test_error.h"

namespace qv {
namespace {

Task<void> awaitInto(Task<std::string> future, std::vector<std::string>& log, std::string name) {
  try {
    log.push_back(name + " got " + co_await std::move(future));
  } catch (const std::exception& e) {
    log.push_back(name + " failed: " + e.what());
  }
}

class CompleterTest : public ::testing::Test {
 protected:
  VirtualScheduler scheduler;
  ScopedScheduler use{scheduler};
  std::vector<std::string> log;
};

TEST_F(CompleterTest, EveryWaiterGetsTheValueInRegistrationOrderAfterCompleteReturns) {
  Completer<std::string> completer;
  testing::Spawned first(awaitInto(completer.future(), log, "first"));
  testing::Spawned second(awaitInto(completer.future(), log, "second"));
  completer.complete("v");
  EXPECT_TRUE(completer.isCompleted());
  EXPECT_TRUE(log.empty());
  scheduler.runUntilIdle();
  EXPECT_EQ(log, (std::vector<std::string>{"first got v", "second got v"}));
}

TEST_F(CompleterTest, FailureReachesEveryWaiter) {
  Completer<std::string> completer;
  testing::Spawned first(awaitInto(completer.future(), log, "first"));
  testing::Spawned second(awaitInto(completer.future(), log, "second"));
  completer.fail(std::make_exception_ptr(TestError("no")));
  scheduler.runUntilIdle();
  EXPECT_EQ(log, (std::vector<std::string>{"first failed: no", "second failed: no"}));
}

TEST_F(CompleterTest, AwaitingAfterCompletionDoesNotSuspend) {
  Completer<std::string> completer;
  completer.complete("done");
  testing::Spawned late(awaitInto(completer.future(), log, "late"));
  EXPECT_TRUE(late.done());
  EXPECT_EQ(log, (std::vector<std::string>{"late got done"}));
}

TEST_F(CompleterTest, SecondCompletionThrows) {
  const std::vector<std::function<void(Completer<int>&)>> finish = {
      [](Completer<int>& c) { c.complete(1); },
      [](Completer<int>& c) { c.fail(std::make_exception_ptr(TestError("x"))); },
  };
  for (const auto& firstly : finish) {
    for (const auto& secondly : finish) {
      Completer<int> completer;
      firstly(completer);
      EXPECT_THROW(secondly(completer), AlreadyCompletedError);
    }
  }
}

TEST_F(CompleterTest, DestroyingAnUncompletedCompleterBreaksThePromise) {
  std::optional<Completer<std::string>> completer(std::in_place);
  testing::Spawned waiter(awaitInto(completer->future(), log, "waiter"));
  Completer<std::string> copy = *completer;
  completer.reset();
  scheduler.runUntilIdle();
  EXPECT_TRUE(log.empty()) << "a copy still holds the result";
  { Completer<std::string> last = std::move(copy); }
  scheduler.runUntilIdle();
  EXPECT_EQ(log, (std::vector<std::string>{"waiter failed: The operation was abandoned before it completed."}));
}

TEST_F(CompleterTest, CancelledWaiterIsNotResumed) {
  Completer<std::string> completer;
  {
    testing::Spawned cancelled(awaitInto(completer.future(), log, "cancelled"));
  }
  testing::Spawned kept(awaitInto(completer.future(), log, "kept"));
  completer.complete("v");
  scheduler.runUntilIdle();
  EXPECT_EQ(log, (std::vector<std::string>{"kept got v"}));
}

TEST_F(CompleterTest, CancelledAfterCompletionBeforeResumptionIsNotResumed) {
  Completer<std::string> completer;
  std::optional<testing::Spawned> waiter(std::in_place, awaitInto(completer.future(), log, "waiter"));
  completer.complete("v");
  waiter.reset();
  scheduler.runUntilIdle();
  EXPECT_TRUE(log.empty());
}

Task<void> awaitVoid(Task<void> future, bool& resumed) {
  co_await std::move(future);
  resumed = true;
}

TEST_F(CompleterTest, VoidCompleterResumesItsWaiter) {
  Completer<void> completer;
  bool resumed = false;
  testing::Spawned waiter(awaitVoid(completer.future(), resumed));
  completer.complete();
  scheduler.runUntilIdle();
  EXPECT_TRUE(resumed);
}

}  // namespace
}  // namespace qv
