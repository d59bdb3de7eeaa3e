#include "quillvane_autotracking/review_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <vector>

#include "base/async/combinators.h"
#include "base/async/run.h"
#include "base/async/sleep.h"

namespace qv::autotracking {
namespace {

using std::chrono::milliseconds;

// One review operation whose pool work runs until the test releases it,
// and the next operation behind it.
struct Operations {
  ReviewGate gate;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> workStarted{false};
  std::atomic<bool> workEnded{false};
  bool nextEntered = false;
  bool workEndedWhenNextEntered = false;
};

Task<void> operationWithPoolWork(Operations& o) {
  SerialGate::Guard turn = co_await o.gate.enter();
  auto work = [&o] {
    o.workStarted = true;
    o.released.wait();
    o.workEnded = true;
    return 0;
  };
  co_await o.gate.offLoop(std::move(work));
}

Task<void> untilPoolWorkStarted(Operations& o) {
  while (!o.workStarted) co_await sleepFor(milliseconds(1));
}

Task<void> nextOperation(Operations& o) {
  SerialGate::Guard turn = co_await o.gate.enter();
  o.nextEntered = true;
  o.workEndedWhenNextEntered = o.workEnded;
}

// Gives the next operation many loop turns to get in early, then lets the
// pool work end.
Task<void> releaseAfterTurns(Operations& o, bool& enteredEarly) {
  for (int turn = 0; turn < 50 && !o.nextEntered; ++turn) co_await sleepFor(milliseconds(1));
  enteredEarly = o.nextEntered;
  o.release.set_value();
  while (!o.nextEntered) co_await sleepFor(milliseconds(1));
}

TEST(ReviewGateTest, ACallerCancelledWhileItsPoolWorkRunsHoldsTheNextOperationUntilTheWorkEnds) {
  Operations o;
  // The caller is cancelled (its task destroyed) once its work is on the pool.
  std::vector<Task<void>> race;
  race.push_back(operationWithPoolWork(o));
  race.push_back(untilPoolWorkStarted(o));
  ASSERT_EQ(runTask(whenAny(std::move(race))).index, 1u);
  ASSERT_FALSE(o.workEnded);

  bool enteredEarly = true;
  std::vector<Task<void>> next;
  next.push_back(nextOperation(o));
  next.push_back(releaseAfterTurns(o, enteredEarly));
  runTask(whenAll(std::move(next)));

  EXPECT_FALSE(enteredEarly) << "the next operation started while the cancelled caller's pool work ran";
  EXPECT_TRUE(o.nextEntered);
  EXPECT_TRUE(o.workEndedWhenNextEntered);
}

TEST(ReviewGateTest, PoolWorkHandsBackItsValueOrItsFailure) {
  ReviewGate gate;
  auto value = [](ReviewGate& g) -> Task<int> {
    SerialGate::Guard turn = co_await g.enter();
    auto work = [] { return 41 + 1; };
    co_return co_await g.offLoop(work);
  };
  EXPECT_EQ(runTask(value(gate)), 42);
  auto failing = [](ReviewGate& g) -> Task<int> {
    SerialGate::Guard turn = co_await g.enter();
    auto work = []() -> int { throw std::runtime_error("The projection store is busy."); };
    co_return co_await g.offLoop(work);
  };
  EXPECT_THROW(runTask(failing(gate)), std::runtime_error);
  // A failed piece of work still ends its hold on the gate.
  EXPECT_EQ(runTask(value(gate)), 42);
}

}  // namespace
}  // namespace qv::autotracking
