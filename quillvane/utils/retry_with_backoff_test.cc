#include "quillvane/utils/retry_with_backoff.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/async/run.h"
#include "base/async/virtual_scheduler.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

// Fails the first `failures` runs with "failure <n>", then answers the run number.
struct FlakyComputation {
  int failures;
  std::vector<Duration>* runTimes;
  VirtualScheduler* scheduler;

  Task<int> operator()() const { return run(failures, runTimes, scheduler); }

  static Task<int> run(int failures, std::vector<Duration>* runTimes, VirtualScheduler* scheduler) {
    runTimes->push_back(scheduler->now() - VirtualScheduler::kDefaultStart);
    const int runNumber = static_cast<int>(runTimes->size());
    if (runNumber <= failures) throw std::runtime_error("failure " + std::to_string(runNumber));
    co_return runNumber;
  }
};

TEST(RetryWithBackoffTest, RetriesAfterTwoAndFiveSeconds) {
  struct Row {
    int failures;
    int result;
    std::vector<Duration> runTimes;
  };
  const Row rows[] = {
      {0, 1, {0s}},
      {1, 2, {0s, 2s}},
      {2, 3, {0s, 2s, 7s}},
  };
  for (const Row& row : rows) {
    VirtualScheduler scheduler;
    std::vector<Duration> runTimes;
    const int result = runTaskVirtual(scheduler, retryWithBackoff(FlakyComputation{row.failures, &runTimes, &scheduler}));
    EXPECT_EQ(result, row.result) << row.failures;
    EXPECT_EQ(runTimes, row.runTimes) << row.failures;
  }
}

TEST(RetryWithBackoffTest, TheThirdFailureReachesTheCallerUnchanged) {
  VirtualScheduler scheduler;
  std::vector<Duration> runTimes;
  try {
    runTaskVirtual(scheduler, retryWithBackoff(FlakyComputation{5, &runTimes, &scheduler}));
    FAIL() << "the retry succeeded";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "failure 3");
  }
  EXPECT_EQ(runTimes, (std::vector<Duration>{0s, 2s, 7s}));
}

Task<void> failOnce(int* runs) {
  if (++*runs == 1) throw std::runtime_error("first run fails");
  co_return;
}

TEST(RetryWithBackoffTest, RetriesAComputationWithoutAResult) {
  VirtualScheduler scheduler;
  int runs = 0;
  runTaskVirtual(scheduler, retryWithBackoff([&runs] { return failOnce(&runs); }));
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(scheduler.now() - VirtualScheduler::kDefaultStart, 2s);
}

}  // namespace
}  // namespace qv
