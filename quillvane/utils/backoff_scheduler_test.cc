#include "quillvane/utils/backoff_scheduler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "base/async/completer.h"
#include "base/async/virtual_scheduler.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

struct Call {
  int attemptNumber;
  Duration at;
  bool operator==(const Call&) const = default;
};

// Answers each attempt from a script (true, false, or a failure); an attempt
// may instead be held open until the test releases it.
class ScriptedRepair {
 public:
  explicit ScriptedRepair(VirtualScheduler& scheduler) : scheduler_(scheduler) {}

  enum class Answer { again, done, fail, hold };

  void script(std::vector<Answer> answers) { answers_ = std::move(answers); }

  BackoffScheduler::Attempt attempt() {
    return [this](int attemptNumber) { return run(this, attemptNumber); };
  }

  void release(bool again) { held_->complete(again); }

  const std::vector<Call>& calls() const { return calls_; }

 private:
  static Task<bool> run(ScriptedRepair* self, int attemptNumber) {
    self->calls_.push_back({attemptNumber, self->scheduler_.now() - VirtualScheduler::kDefaultStart});
    const std::size_t index = self->calls_.size() - 1;
    const Answer answer = index < self->answers_.size() ? self->answers_[index] : Answer::again;
    if (answer == Answer::fail) throw std::runtime_error("repair failed");
    if (answer == Answer::hold) {
      self->held_.emplace();
      co_return co_await self->held_->future();
    }
    co_return answer == Answer::again;
  }

  VirtualScheduler& scheduler_;
  std::vector<Answer> answers_;
  std::vector<Call> calls_;
  std::optional<Completer<bool>> held_;
};

using Answer = ScriptedRepair::Answer;

class BackoffSchedulerTest : public ::testing::Test {
 protected:
  std::unique_ptr<BackoffScheduler> makeScheduler() {
    return std::make_unique<BackoffScheduler>(std::vector<Duration>{5s, 10s, 30s}, repair_.attempt(), scheduler_);
  }

  VirtualScheduler scheduler_;
  ScopedScheduler current_{scheduler_};
  ScriptedRepair repair_{scheduler_};
};

TEST_F(BackoffSchedulerTest, DelaysGrowAndTheLastOneRepeats) {
  auto backoff = makeScheduler();
  backoff->ensureScheduled();
  scheduler_.advance(135s);
  EXPECT_EQ(repair_.calls(), (std::vector<Call>{{0, 5s}, {1, 15s}, {2, 45s}, {3, 75s}, {4, 105s}, {5, 135s}}));
}

TEST_F(BackoffSchedulerTest, NothingRunsBeforeEnsureScheduled) {
  auto backoff = makeScheduler();
  scheduler_.advance(1h);
  EXPECT_TRUE(repair_.calls().empty());
  EXPECT_FALSE(backoff->isScheduled());
}

TEST_F(BackoffSchedulerTest, AFailedAttemptCountsAsAnotherAttemptNeeded) {
  repair_.script({Answer::fail, Answer::done});
  auto backoff = makeScheduler();
  backoff->ensureScheduled();
  scheduler_.advance(1h);
  EXPECT_EQ(repair_.calls(), (std::vector<Call>{{0, 5s}, {1, 15s}}));
  EXPECT_FALSE(backoff->isScheduled());
}

TEST_F(BackoffSchedulerTest, DoneResetsAndStaysIdleUntilScheduledAgain) {
  repair_.script({Answer::again, Answer::done, Answer::done});
  auto backoff = makeScheduler();
  backoff->ensureScheduled();
  scheduler_.advance(1h);
  EXPECT_EQ(repair_.calls().size(), 2u);
  EXPECT_EQ(backoff->attemptNumber(), 0);

  backoff->ensureScheduled();
  scheduler_.advance(5s);
  EXPECT_EQ(repair_.calls().back(), (Call{0, 3600s + 5s}));
}

TEST_F(BackoffSchedulerTest, EnsureScheduledWhileATimerIsPendingChangesNothing) {
  auto backoff = makeScheduler();
  backoff->ensureScheduled();
  scheduler_.advance(3s);
  backoff->ensureScheduled();
  EXPECT_EQ(scheduler_.pendingTimerCount(), 1u);
  scheduler_.advance(2s);
  EXPECT_EQ(repair_.calls(), (std::vector<Call>{{0, 5s}}));
}

TEST_F(BackoffSchedulerTest, ResetStartsAgainFromTheFirstDelay) {
  auto backoff = makeScheduler();
  backoff->ensureScheduled();
  scheduler_.advance(15s);
  ASSERT_EQ(repair_.calls().size(), 2u);
  backoff->reset();
  EXPECT_FALSE(backoff->isScheduled());
  scheduler_.advance(1h);
  EXPECT_EQ(repair_.calls().size(), 2u);

  backoff->ensureScheduled();
  scheduler_.advance(5s);
  EXPECT_EQ(repair_.calls().back(), (Call{0, 15s + 3600s + 5s}));
}

TEST_F(BackoffSchedulerTest, EnsureScheduledDuringARunningAttemptArmsNoSecondTimer) {
  repair_.script({Answer::hold});
  auto backoff = makeScheduler();
  backoff->ensureScheduled();
  scheduler_.advance(5s);
  ASSERT_TRUE(backoff->isAttemptRunning());

  backoff->ensureScheduled();
  EXPECT_EQ(scheduler_.pendingTimerCount(), 0u);

  repair_.release(true);
  scheduler_.runUntilIdle();
  EXPECT_EQ(scheduler_.pendingTimerCount(), 1u);
  scheduler_.advance(1min);
  EXPECT_EQ(repair_.calls(), (std::vector<Call>{{0, 5s}, {1, 15s}, {2, 45s}}));
}

TEST_F(BackoffSchedulerTest, ResetDuringARunningAttemptDiscardsItsAnswer) {
  repair_.script({Answer::hold});
  auto backoff = makeScheduler();
  backoff->ensureScheduled();
  scheduler_.advance(5s);
  backoff->reset();
  repair_.release(true);
  scheduler_.advance(1h);
  EXPECT_EQ(repair_.calls().size(), 1u);
  EXPECT_FALSE(backoff->isScheduled());
}

TEST_F(BackoffSchedulerTest, DroppingTheSchedulerStopsIt) {
  repair_.script({Answer::again, Answer::hold});
  auto backoff = makeScheduler();
  backoff->ensureScheduled();
  scheduler_.advance(15s);
  ASSERT_EQ(repair_.calls().size(), 2u);
  backoff.reset();
  repair_.release(true);
  scheduler_.advance(1h);
  EXPECT_EQ(repair_.calls().size(), 2u);
  EXPECT_EQ(scheduler_.pendingTimerCount(), 0u);
}

TEST(BackoffSchedulerConstructionTest, NeedsAtLeastOneDelay) {
  VirtualScheduler scheduler;
  EXPECT_THROW(BackoffScheduler({}, [](int) -> Task<bool> { co_return false; }, scheduler), std::invalid_argument);
}

}  // namespace
}  // namespace qv
