#include "base/async/single_flight.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "base/async/combinators.h"
#include "base/async/run.h"
#include "base/async/sleep.h"
#include "base/async/virtual_scheduler.h"
#include "base/async/test_error.h"

namespace qv {
namespace {

using std::chrono::seconds;

class SingleFlightTest : public ::testing::Test {
 protected:
  Task<int> fetch(std::string key) {
    return flights.run(key, [this, key]() -> Task<int> { return slowCall(key); });
  }
  Task<int> slowCall(std::string key) {
    const int call = ++calls;
    co_await sleepFor(seconds(2));
    if (key == "bad") throw TestError("call " + std::to_string(call) + " failed");
    co_return call;
  }

  VirtualScheduler scheduler;
  ScopedScheduler use{scheduler};
  SingleFlight<std::string, int> flights;
  int calls = 0;
};

TEST_F(SingleFlightTest, ConcurrentCallersShareOneCall) {
  std::vector<Task<int>> callers;
  callers.push_back(fetch("k"));
  callers.push_back(fetch("k"));
  callers.push_back(fetch("k"));
  EXPECT_EQ(runTaskVirtual(scheduler, whenAll(std::move(callers))), (std::vector<int>{1, 1, 1}));
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(flights.isRunning("k"));
}

TEST_F(SingleFlightTest, CallersShareTheFailure) {
  std::vector<Task<std::string>> callers;
  for (int i = 0; i < 2; ++i) {
    callers.push_back([](Task<int> call) -> Task<std::string> {
      try {
        co_await std::move(call);
      } catch (const TestError& e) {
        co_return e.what();
      }
      co_return "no failure";
    }(fetch("bad")));
  }
  EXPECT_EQ(runTaskVirtual(scheduler, whenAll(std::move(callers))),
            (std::vector<std::string>{"call 1 failed", "call 1 failed"}));
  EXPECT_EQ(calls, 1);
}

TEST_F(SingleFlightTest, KeysRunIndependentlyAndACompletedKeyStartsAnew) {
  std::vector<Task<int>> callers;
  callers.push_back(fetch("a"));
  callers.push_back(fetch("b"));
  EXPECT_EQ(runTaskVirtual(scheduler, whenAll(std::move(callers))), (std::vector<int>{1, 2}));
  EXPECT_EQ(runTaskVirtual(scheduler, fetch("a")), 3);
}

TEST_F(SingleFlightTest, ACancelledCallerDoesNotStopTheSharedCall) {
  EXPECT_THROW(runTaskVirtual(scheduler, withTimeout(fetch("k"), seconds(1))), TimeoutError);
  EXPECT_TRUE(flights.isRunning("k"));
  EXPECT_EQ(runTaskVirtual(scheduler, fetch("k")), 1);
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace qv
