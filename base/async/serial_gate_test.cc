#include "base/async/serial_gate.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/async/combinators.h"
#include "base/async/run.h"
#include "base/async/sleep.h"
#include "base/async/test_support.h"
#include "base/async/virtual_scheduler.h"
#include "base/async/test_error.h"

namespace qv {
namespace {

using std::chrono::seconds;

class SerialGateTest : public ::testing::Test {
 protected:
  // Holds the gate for `hold`, logging entry and exit.
  Task<void> holder(std::string name, Duration hold) {
    Task<void> body = gate.run([this, name, hold]() -> Task<void> { return critical(name, hold); });
    co_await std::move(body);
  }
  Task<void> critical(std::string name, Duration hold) {
    log.push_back(name + " in");
    co_await sleepFor(hold);
    log.push_back(name + " out");
  }

  VirtualScheduler scheduler;
  ScopedScheduler use{scheduler};
  SerialGate gate;
  std::vector<std::string> log;
};

TEST_F(SerialGateTest, HoldersRunOneAtATimeInArrivalOrder) {
  std::vector<Task<void>> tasks;
  tasks.push_back(holder("a", seconds(3)));
  tasks.push_back(holder("b", seconds(1)));
  tasks.push_back(holder("c", seconds(2)));
  runTaskVirtual(scheduler, whenAll(std::move(tasks)));
  EXPECT_EQ(log, (std::vector<std::string>{"a in", "a out", "b in", "b out", "c in", "c out"}));
  EXPECT_EQ(scheduler.now() - VirtualScheduler::kDefaultStart, seconds(6));
  EXPECT_FALSE(gate.isLocked());
}

Task<std::string> failThenRecover(SerialGate& gate) {
  try {
    co_await gate.run([]() -> Task<int> { throw TestError("holder failed"); });
  } catch (const TestError&) {
  }
  co_return co_await gate.run([]() -> Task<std::string> { co_return "second holder ran"; });
}

TEST_F(SerialGateTest, AnExceptionInAHolderReleasesTheGate) {
  EXPECT_EQ(runTaskVirtual(scheduler, failThenRecover(gate)), "second holder ran");
  EXPECT_FALSE(gate.isLocked());
}

TEST_F(SerialGateTest, CancelledWaiterLeavesTheQueue) {
  testing::Spawned first(holder("a", seconds(2)));
  std::optional<testing::Spawned> cancelled(std::in_place, holder("b", seconds(1)));
  testing::Spawned third(holder("c", seconds(1)));
  EXPECT_EQ(gate.waiterCount(), 2u);
  cancelled.reset();
  EXPECT_EQ(gate.waiterCount(), 1u);
  scheduler.advance(seconds(10));
  EXPECT_EQ(log, (std::vector<std::string>{"a in", "a out", "c in", "c out"}));
  EXPECT_TRUE(third.done());
}

TEST_F(SerialGateTest, WaiterCancelledAfterTheHandOverPassesTheGateOn) {
  std::optional<testing::Spawned> next;
  Task<void> release = [](SerialGate& gate, std::optional<testing::Spawned>& next) -> Task<void> {
    SerialGate::Guard guard = co_await gate.acquire();
    co_await sleepFor(seconds(1));
    guard.release();  // hands the gate to `next`, whose resumption is only posted
    next.reset();
  }(gate, next);
  testing::Spawned first(std::move(release));
  next.emplace(holder("b", seconds(1)));
  testing::Spawned third(holder("c", seconds(1)));
  scheduler.advance(seconds(5));
  EXPECT_EQ(log, (std::vector<std::string>{"c in", "c out"}));
  EXPECT_FALSE(gate.isLocked());
}

}  // namespace
}  // namespace qv
