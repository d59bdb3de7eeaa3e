#include "quillvane/services/runtime/session_runtime_resume.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <stdexcept>

#include "base/async/completer.h"
#include "base/async/run.h"
#include "base/async/test_support.h"
#include "base/async/virtual_scheduler.h"
#include "quillvane/services/runtime/testing/fake_authority_lifecycle.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using SessionRuntimeResumeState = PersonalAuthorityState;
using Next = PersonalAuthorityNextAction;
using testing::FakeAuthorityLifecycle;

constexpr Duration kInterval = std::chrono::seconds(120);

// The resume action's stand-in: answers from a script (the last answer
// repeats), or waits on a gate the test opens.
struct ScriptedAction {
  int calls = 0;
  std::deque<bool> answers{true};
  bool throwNext = false;
  std::optional<Completer<bool>> gate;

  SessionRuntimeResume::ResumeAction action() {
    return [this]() -> Task<bool> { return run(this); };
  }

  static Task<bool> run(ScriptedAction* self) {
    ++self->calls;
    if (self->throwNext) {
      self->throwNext = false;
      throw std::runtime_error("coordinator start failed");
    }
    if (self->gate) {
      Task<bool> wait = self->gate->future();
      co_return co_await std::move(wait);
    }
    const bool answer = self->answers.front();
    if (self->answers.size() > 1) self->answers.pop_front();
    co_return answer;
  }
};

class SessionRuntimeResumeTest : public ::testing::Test {
 protected:
  std::shared_ptr<SessionRuntimeResume> make(std::shared_ptr<FakeAuthorityLifecycle> lifecycle,
                                             Duration interval = kInterval) {
    return std::make_shared<SessionRuntimeResume>(
        lifecycle, interval, [this] { return current; }, action.action(),
        [this](std::exception_ptr) { ++errors; });
  }

  void initialize(const std::shared_ptr<SessionRuntimeResume>& resume) {
    runTaskVirtual(scheduler, resume->initialize());
    scheduler.runUntilIdle();
  }

  VirtualScheduler scheduler;
  ScopedScheduler use{scheduler};
  ScriptedAction action;
  bool current = true;
  int errors = 0;
};

TEST_F(SessionRuntimeResumeTest, WithoutLifecycleResumesAtOnce) {
  auto resume = make(nullptr);
  initialize(resume);
  EXPECT_EQ(action.calls, 1);
  EXPECT_TRUE(resume->isResumed());
  EXPECT_FALSE(resume->hasArmedRetryTimer());
}

TEST_F(SessionRuntimeResumeTest, HeldAuthorityWithoutRetryWaitsForChange) {
  for (Next next : {Next::none, Next::inspectPersonalAuthority}) {
    SCOPED_TRACE(static_cast<int>(next));
    action.calls = 0;
    auto lifecycle = std::make_shared<FakeAuthorityLifecycle>(SessionRuntimeResumeState::pending, next);
    auto resume = make(lifecycle);
    initialize(resume);
    EXPECT_EQ(action.calls, 0);
    EXPECT_FALSE(resume->hasArmedRetryTimer());
    scheduler.advance(kInterval * 3);
    EXPECT_EQ(lifecycle->runs, 0);

    lifecycle->set(SessionRuntimeResumeState::restored);
    scheduler.runUntilIdle();
    EXPECT_EQ(action.calls, 1);
    EXPECT_TRUE(resume->isResumed());
  }
}

TEST_F(SessionRuntimeResumeTest, RetryAfterConnectivityRerunsCheckAfterOneInterval) {
  auto lifecycle = std::make_shared<FakeAuthorityLifecycle>(SessionRuntimeResumeState::pending, Next::retryAfterConnectivityReturns);
  lifecycle->statusAfterRun = PersonalAuthorityStatus{SessionRuntimeResumeState::restored, Next::none, "", std::nullopt, std::nullopt};
  auto resume = make(lifecycle);
  initialize(resume);
  EXPECT_EQ(action.calls, 0);
  EXPECT_TRUE(resume->hasArmedRetryTimer());

  scheduler.advance(kInterval - 1us);
  EXPECT_EQ(lifecycle->runs, 0);
  scheduler.advance(1us);
  scheduler.runUntilIdle();
  EXPECT_EQ(lifecycle->runs, 1);
  EXPECT_EQ(action.calls, 1);
  EXPECT_TRUE(resume->isResumed());
  EXPECT_FALSE(resume->hasArmedRetryTimer());
}

TEST_F(SessionRuntimeResumeTest, StillHeldAfterRetryArmsAnotherRetry) {
  auto lifecycle = std::make_shared<FakeAuthorityLifecycle>(SessionRuntimeResumeState::pending, Next::retryAfterConnectivityReturns);
  auto resume = make(lifecycle);
  initialize(resume);
  scheduler.advance(kInterval);
  scheduler.runUntilIdle();
  EXPECT_EQ(lifecycle->runs, 1);
  EXPECT_TRUE(resume->hasArmedRetryTimer());
  scheduler.advance(kInterval);
  scheduler.runUntilIdle();
  EXPECT_EQ(lifecycle->runs, 2);
  EXPECT_EQ(action.calls, 0);
}

TEST_F(SessionRuntimeResumeTest, IncompleteResumeIsRetriedAfterInterval) {
  action.answers = {false, true};
  auto resume = make(nullptr);
  initialize(resume);
  EXPECT_EQ(action.calls, 1);
  EXPECT_FALSE(resume->isResumed());
  EXPECT_TRUE(resume->hasArmedRetryTimer());

  scheduler.advance(kInterval);
  scheduler.runUntilIdle();
  EXPECT_EQ(action.calls, 2);
  EXPECT_TRUE(resume->isResumed());
  scheduler.advance(kInterval * 5);
  EXPECT_EQ(action.calls, 2);
}

TEST_F(SessionRuntimeResumeTest, FailingResumeIsReportedAndRetried) {
  action.throwNext = true;
  auto resume = make(nullptr);
  initialize(resume);
  EXPECT_EQ(errors, 1);
  EXPECT_TRUE(resume->hasArmedRetryTimer());
  scheduler.advance(kInterval);
  scheduler.runUntilIdle();
  EXPECT_EQ(action.calls, 2);
  EXPECT_TRUE(resume->isResumed());
}

TEST_F(SessionRuntimeResumeTest, ZeroIntervalArmsNoRetry) {
  action.answers = {false};
  auto resume = make(nullptr, Duration(0));
  initialize(resume);
  EXPECT_FALSE(resume->hasArmedRetryTimer());
  EXPECT_EQ(scheduler.pendingTimerCount(), 0u);
}

TEST_F(SessionRuntimeResumeTest, OverlappingResumesShareOneRunningAction) {
  auto lifecycle = std::make_shared<FakeAuthorityLifecycle>(SessionRuntimeResumeState::restored);
  action.gate.emplace();
  auto resume = make(lifecycle);
  ::qv::testing::Spawned first(resume->initialize());
  ::qv::testing::Spawned second(resume->initialize());
  lifecycle->set(SessionRuntimeResumeState::notSetUp);
  scheduler.runUntilIdle();
  EXPECT_EQ(action.calls, 1);
  EXPECT_FALSE(resume->isResumed());

  action.gate->complete(true);
  scheduler.runUntilIdle();
  EXPECT_TRUE(first.done());
  EXPECT_TRUE(resume->isResumed());
  EXPECT_EQ(action.calls, 1);
  EXPECT_EQ(errors, 0);
}

TEST_F(SessionRuntimeResumeTest, SessionNoLongerCurrentStopsSilently) {
  auto lifecycle = std::make_shared<FakeAuthorityLifecycle>(SessionRuntimeResumeState::pending, Next::retryAfterConnectivityReturns);
  auto resume = make(lifecycle);
  initialize(resume);
  ASSERT_TRUE(resume->hasArmedRetryTimer());

  current = false;
  lifecycle->set(SessionRuntimeResumeState::restored);
  scheduler.runUntilIdle();
  EXPECT_FALSE(resume->hasArmedRetryTimer());
  scheduler.advance(kInterval * 3);
  EXPECT_EQ(action.calls, 0);
  EXPECT_EQ(lifecycle->runs, 0);
  EXPECT_EQ(errors, 0);
}

TEST_F(SessionRuntimeResumeTest, ResumeThatEndsInTornDownSessionDoesNotCountAsResumed) {
  action.gate.emplace();
  auto resume = make(nullptr);
  ::qv::testing::Spawned init(resume->initialize());
  current = false;
  action.gate->complete(true);
  scheduler.runUntilIdle();
  EXPECT_TRUE(init.done());
  EXPECT_FALSE(resume->isResumed());
  EXPECT_FALSE(resume->hasArmedRetryTimer());
}

TEST_F(SessionRuntimeResumeTest, CancelStopsListeningAndRetrying) {
  auto lifecycle = std::make_shared<FakeAuthorityLifecycle>(SessionRuntimeResumeState::pending, Next::retryAfterConnectivityReturns);
  auto resume = make(lifecycle);
  initialize(resume);
  resume->cancel();
  EXPECT_FALSE(lifecycle->hasListeners());
  EXPECT_FALSE(resume->hasArmedRetryTimer());
  lifecycle->set(SessionRuntimeResumeState::restored);
  scheduler.advance(kInterval * 2);
  EXPECT_EQ(action.calls, 0);
  EXPECT_EQ(lifecycle->runs, 0);

  runTaskVirtual(scheduler, resume->initialize());
  EXPECT_EQ(action.calls, 0);
}

TEST_F(SessionRuntimeResumeTest, DisposeWaitsForRunningResume) {
  action.gate.emplace();
  auto resume = make(nullptr);
  ::qv::testing::Spawned init(resume->initialize());
  ::qv::testing::Spawned disposal(resume->dispose());
  scheduler.runUntilIdle();
  EXPECT_FALSE(disposal.done());

  action.gate->fail(std::make_exception_ptr(std::runtime_error("late failure")));
  scheduler.runUntilIdle();
  EXPECT_TRUE(disposal.done());
  EXPECT_TRUE(resume->isCancelled());
  EXPECT_FALSE(resume->isResumed());
}

}  // namespace
}  // namespace qv
