#include "quillvane/screens/tracker/tracker_onboarding_startup.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/async/completer.h"
#include "base/async/run.h"
#include "base/async/sleep.h"

namespace qv::onboarding_test {
namespace {

using autotracking::AutotrackingLifecycleState;
using autotracking::AutotrackingUiState;
using autotracking::TrackingView;

std::shared_ptr<const AutotrackingUiState> stateOf(std::optional<std::string> profile,
                                                  AutotrackingLifecycleState lifecycle =
                                                      AutotrackingLifecycleState::disabled,
                                                  TrackingView view = TrackingView::timeline) {
  AutotrackingUiState state = AutotrackingUiState::noProfile(view);
  state.lifecycle = lifecycle;
  if (profile) {
    state.profileId = *profile;
    state.storageRoot = "/data/" + *profile + "/autotracking";
  }
  return std::make_shared<const AutotrackingUiState>(std::move(state));
}

// Lets posted resumptions run.
void settle() { runTask(sleepFor(Duration(0))); }

class TrackerOnboardingStartupWatcher : public ::testing::Test {
 protected:
  TrackerOnboardingStartup::Callback recordingCallback() {
    return [this](TrackerOnboardingTarget target) -> Task<void> {
      calls_.push_back(target.profileId);
      Task<void> released = release_.future();
      co_await std::move(released);
      if (fail_) throw std::runtime_error("The preference store is not available.");
    };
  }
  void release() {
    Completer<void> release = release_;
    release_ = Completer<void>();
    release.complete();
    settle();
  }

  AutotrackingUiStateNotifier state_{stateOf(std::nullopt)};
  Completer<void> release_;
  std::vector<std::string> calls_;
  std::vector<std::string> errors_;
  bool fail_ = false;
  TrackerOnboardingStartup::ErrorHandler onError_ = [this](std::exception_ptr error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      errors_.push_back(e.what());
    }
  };
};

TEST_F(TrackerOnboardingStartupWatcher, WaitsForAKnownRuntimeThenRunsOnceAndStopsListening) {
  TrackerOnboardingStartup startup(state_, recordingCallback(), onError_);
  startup.start();
  state_.setValue(stateOf("p_1", AutotrackingLifecycleState::unavailable));
  EXPECT_TRUE(calls_.empty());

  state_.setValue(stateOf("p_1"));
  ASSERT_EQ(calls_, std::vector<std::string>{"p_1"});
  EXPECT_TRUE(startup.evaluating());
  state_.setValue(stateOf("p_1"));
  EXPECT_EQ(calls_.size(), 1u) << "nothing runs twice at once";
  release();

  EXPECT_FALSE(startup.evaluating());
  EXPECT_FALSE(startup.listening());
  state_.setValue(stateOf("p_2"));
  EXPECT_EQ(calls_.size(), 1u);
}

TEST_F(TrackerOnboardingStartupWatcher, ATargetChangedWhileRunningIsEvaluatedAgain) {
  state_.setValue(stateOf("p_1"));
  TrackerOnboardingStartup startup(state_, recordingCallback(), onError_);
  startup.start();
  state_.setValue(stateOf("p_2"));
  release();
  EXPECT_EQ(calls_, (std::vector<std::string>{"p_1", "p_2"}));
  release();
  EXPECT_FALSE(startup.listening());
}

TEST_F(TrackerOnboardingStartupWatcher, AFailureReachesTheHandlerAfterTheWatcherSettled) {
  state_.setValue(stateOf("p_1"));
  fail_ = true;
  TrackerOnboardingStartup startup(state_, recordingCallback(), onError_);
  startup.start();
  release();
  EXPECT_EQ(errors_, std::vector<std::string>{"The preference store is not available."});
  EXPECT_FALSE(startup.evaluating());
  EXPECT_FALSE(startup.listening());
}

TEST_F(TrackerOnboardingStartupWatcher, DisposedDuringARunItDropsTheFailureAndRunsNothingMore) {
  state_.setValue(stateOf("p_1"));
  fail_ = true;
  auto startup = std::make_unique<TrackerOnboardingStartup>(state_, recordingCallback(), onError_);
  startup->start();
  state_.setValue(stateOf("p_2"));
  startup.reset();
  release();
  EXPECT_TRUE(errors_.empty());
  EXPECT_EQ(calls_.size(), 1u);
}

TEST(TrackerOnboardingSettingsGateTest, TakesARequestOnlyWhileTheSheetIsClosed) {
  TrackerOnboardingSettingsGate gate;
  EXPECT_FALSE(gate.takeIfReady(false));
  gate.request();
  EXPECT_FALSE(gate.takeIfReady(true));
  EXPECT_TRUE(gate.pending());
  EXPECT_TRUE(gate.takeIfReady(false));
  EXPECT_FALSE(gate.takeIfReady(false));
}

}  // namespace
}  // namespace qv::onboarding_test
