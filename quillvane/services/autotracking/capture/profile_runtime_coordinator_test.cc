// The coordinator over the real tracking preferences in a real preference
// file: attaching, the view and the capture switch as the tracker page uses
// them, and what a restart of the application reads back.
#include "quillvane/services/autotracking/capture/profile_runtime_coordinator.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/async/combinators.h"
#include "base/async/run.h"
#include "quillvane/services/autotracking/capture/errors.h"
#include "quillvane/services/autotracking/capture/shared_preferences_enablement_store.h"
#include "testing/fakes/temp_dir.h"

namespace qv::autotracking::test {
namespace {

using Store = SharedPreferencesAutotrackingEnablementStore;

class RecordingSink final : public LogSink {
 public:
  void write(LogLevel, std::string_view message) override { lines.emplace_back(message); }
  std::vector<std::string> lines;
};

class FixedClock final : public Clock {
 public:
  Instant now() const override { return Instant::fromSeconds(1'765'880'400); }
};

template <class F>
std::string failureOf(F&& run) {
  try {
    run();
  } catch (const AutotrackingStateError& error) {
    return error.what();
  }
  return "no failure";
}

class CoordinatorTest : public ::testing::Test {
 protected:
  // No desktop in the environment by default: every start fails as unsupported.
  std::unique_ptr<AutotrackingProfileRuntimeCoordinator> newCoordinator(
      std::shared_ptr<Environment> environment = std::make_shared<FakeEnvironment>()) {
    auto store = std::make_shared<Store>([this] { return preferences_; });
    auto logger = std::make_shared<AppLogger>(LogLevel::trace, sink_);
    return std::make_unique<AutotrackingProfileRuntimeCoordinator>(
        store, store, [] { return QuillvaneAutotrackingPresetConfiguration::defaults(); },
        std::make_shared<DefaultAutotrackingRuntimeFactory>(std::move(environment)), clock_,
        [logger] { return logger; });
  }
  int logged(const std::string& line) const {
    return static_cast<int>(std::count(sink_->lines.begin(), sink_->lines.end(), line));
  }
  // The application closes and starts again on the same preference file.
  void restart() {
    coordinator_ = newCoordinator();
    preferences_ = std::make_shared<PreferenceStore>(preferencesFile());
  }
  std::filesystem::path preferencesFile() const { return dir_.file("prefs") / "shared_preferences.json"; }
  std::filesystem::path profileDir() const { return dir_.file("profiles") / "p1"; }
  void attach() { runTask(coordinator_->switchProfile("p1", profileDir())); }
  const AutotrackingUiState& state() const { return *coordinator_->state().value(); }

  qv::test::TempDir dir_;
  bool made_ = std::filesystem::create_directories(dir_.file("prefs"));
  std::shared_ptr<PreferenceStore> preferences_ = std::make_shared<PreferenceStore>(preferencesFile());
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  FixedClock clock_;
  std::unique_ptr<AutotrackingProfileRuntimeCoordinator> coordinator_ = newCoordinator();
};

TEST_F(CoordinatorTest, WithoutAProfileTheStateIsUnavailableAndChangesAreRefused) {
  EXPECT_EQ(state(), AutotrackingUiState::noProfile());
  EXPECT_EQ(state().message, "No active local profile.");
  EXPECT_EQ(failureOf([&] { runTask(coordinator_->setTrackingView(TrackingView::list)); }),
            "Tracking view requires an active local profile.");
  EXPECT_EQ(failureOf([&] { runTask(coordinator_->setCaptureEnabled(true)); }),
            "Capture enablement requires an active local profile.");
  EXPECT_EQ(preferences_->values(), PreferenceMap{});
}

TEST_F(CoordinatorTest, AFreshProfileAttachesWithCaptureOffAndTheTimeline) {
  attach();
  EXPECT_EQ(state().lifecycle, AutotrackingLifecycleState::disabled);
  EXPECT_FALSE(state().explicitlyEnabled);
  EXPECT_EQ(state().view, TrackingView::timeline);
  EXPECT_EQ(state().profileId, "p1");
  EXPECT_EQ(state().storageRoot, profileDir() / "autotracking");
  EXPECT_EQ(state().message, std::nullopt);
  EXPECT_EQ(coordinator_->automatedControlSince(), std::nullopt);
  EXPECT_EQ(PreferenceStore(preferencesFile()).values(),
            (PreferenceMap{{Store::kTrackingViewKey, std::string("timeline")}, {Store::kCaptureEnabledKey, false}}));
}

TEST_F(CoordinatorTest, TheChosenViewIsPublishedAndKeptAcrossARestart) {
  attach();
  int published = 0;
  Subscription listening = coordinator_->state().addListener([&] { ++published; });
  runTask(coordinator_->setTrackingView(TrackingView::list));
  EXPECT_EQ(published, 1);
  EXPECT_EQ(state().view, TrackingView::list);
  // The same view again writes and publishes nothing.
  runTask(coordinator_->setTrackingView(TrackingView::list));
  EXPECT_EQ(published, 1);

  restart();
  attach();
  EXPECT_EQ(state().view, TrackingView::list);
  EXPECT_EQ(state().lifecycle, AutotrackingLifecycleState::disabled);
}

TEST_F(CoordinatorTest, SwitchingCaptureOnIsKeptButCaptureCannotRunHere) {
  attach();
  runTask(coordinator_->setCaptureEnabled(true));
  EXPECT_EQ(state().lifecycle, AutotrackingLifecycleState::unavailable);
  EXPECT_TRUE(state().explicitlyEnabled);
  EXPECT_EQ(state().integration, AutotrackingIntegrationState::unsupported);
  EXPECT_EQ(state().message, "Automated tracking is unavailable in this environment.");
  EXPECT_EQ(state().profileId, "p1");
  EXPECT_EQ(coordinator_->automatedControlSince(), clock_.now());
  EXPECT_EQ(preferences_->getBool(Store::kCaptureEnabledKey), true);
  EXPECT_EQ(preferences_->getString(Store::profileKey(Store::kAutomatedControlSinceKey, "p1")),
            "2025-12-16T10:20:00.000Z");
  EXPECT_NE(std::find(sink_->lines.begin(), sink_->lines.end(),
                      "Automated tracking event=runtime.terminal_failure mode=appOnly reason=unsupported"),
            sink_->lines.end());

  // The next start finds capture on and again cannot run it.
  restart();
  attach();
  EXPECT_TRUE(state().explicitlyEnabled);
  EXPECT_EQ(state().lifecycle, AutotrackingLifecycleState::unavailable);
  EXPECT_EQ(coordinator_->automatedControlSince(), clock_.now());

  runTask(coordinator_->setCaptureEnabled(false));
  EXPECT_EQ(state().lifecycle, AutotrackingLifecycleState::disabled);
  EXPECT_FALSE(state().explicitlyEnabled);
  EXPECT_EQ(state().message, std::nullopt);
  EXPECT_EQ(coordinator_->automatedControlSince(), std::nullopt);
  EXPECT_EQ(preferences_->getBool(Store::kCaptureEnabledKey), false);
  EXPECT_FALSE(preferences_->containsKey(Store::profileKey(Store::kAutomatedControlSinceKey, "p1")));
}

TEST_F(CoordinatorTest, ARefusedSaveFailsAndPublishesNothing) {
  attach();
  const auto before = coordinator_->state().value();
  std::filesystem::remove_all(dir_.file("prefs"));
  std::ofstream(dir_.file("prefs")) << "not a directory";
  EXPECT_EQ(failureOf([&] { runTask(coordinator_->setTrackingView(TrackingView::list)); }),
            "The tracking view could not be saved.");
  EXPECT_EQ(failureOf([&] { runTask(coordinator_->setCaptureEnabled(true)); }),
            "The automated control watermark could not be saved.");
  EXPECT_EQ(coordinator_->state().value(), before);
}

TEST_F(CoordinatorTest, TheSameProfileAtAnotherDirectoryIsRefused) {
  attach();
  runTask(coordinator_->setTrackingView(TrackingView::list));
  // Re-attaching the same profile reads nothing again.
  runTask(preferences_->setString(Store::kTrackingViewKey, "timeline"));
  attach();
  EXPECT_EQ(state().view, TrackingView::list);
  EXPECT_EQ(failureOf([&] { runTask(coordinator_->switchProfile("p1", dir_.file("elsewhere"))); }),
            "Autotracking refuses to switch the active profile to a different storage root.");
  EXPECT_EQ(state().storageRoot, profileDir() / "autotracking");
  // The same directory written another way is the same root.
  EXPECT_NO_THROW(runTask(coordinator_->switchProfile("p1", profileDir() / "." / ".." / "p1")));
}

TEST_F(CoordinatorTest, DetachResetsTheViewAndShutdownKeepsIt) {
  attach();
  runTask(coordinator_->setTrackingView(TrackingView::timeline));
  runTask(coordinator_->detach(AutotrackingCaptureGapReason::profileChanged));
  EXPECT_EQ(state(), AutotrackingUiState::noProfile(TrackingView::list));

  attach();
  ASSERT_EQ(state().view, TrackingView::timeline);
  runTask(coordinator_->shutdownApplication());
  EXPECT_EQ(state(), AutotrackingUiState::noProfile(TrackingView::timeline));
  EXPECT_EQ(coordinator_->reviewPresetSelection().value().presetId, QuillvaneAutotrackingReviewPresetId::balanced);
}

TEST_F(CoordinatorTest, AttachPublishesTheProfilesPolicyAndPreset) {
  runTask(preferences_->setString(Store::kReviewPresetKey, "flow"));
  runTask(preferences_->setString(Store::kPrivacyPolicyKey, R"({"captureScreenshots":true})"));
  attach();
  EXPECT_EQ(coordinator_->reviewPresetSelection().value().presetId, QuillvaneAutotrackingReviewPresetId::flow);
  EXPECT_TRUE(coordinator_->privacyPolicy().value()->captureScreenshots);
  runTask(coordinator_->detach(AutotrackingCaptureGapReason::failedPreflight));
  EXPECT_EQ(*coordinator_->privacyPolicy().value(), AutotrackingPrivacyPolicy{});
  EXPECT_EQ(coordinator_->reviewPresetSelection().value().presetId, QuillvaneAutotrackingReviewPresetId::balanced);
}

TEST_F(CoordinatorTest, OperationsRunOneAfterAnotherInCallOrder) {
  attach();
  std::vector<Task<void>> steps;
  steps.push_back(coordinator_->setTrackingView(TrackingView::list));
  steps.push_back(coordinator_->setCaptureEnabled(true));
  steps.push_back(coordinator_->setTrackingView(TrackingView::timeline));
  steps.push_back(coordinator_->setCaptureEnabled(false));
  runTask(whenAll(std::move(steps)));
  EXPECT_EQ(state().view, TrackingView::timeline);
  EXPECT_EQ(state().lifecycle, AutotrackingLifecycleState::disabled);
  EXPECT_EQ(preferences_->getString(Store::kTrackingViewKey), "timeline");
  EXPECT_EQ(preferences_->getBool(Store::kCaptureEnabledKey), false);
}

template <class F>
std::string unsupportedFailureOf(F&& run) {
  try {
    run();
  } catch (const UnsupportedOperationError& error) {
    return error.message();
  }
  return "no failure";
}

TEST_F(CoordinatorTest, PermissionRequestsNeedAPluginRuntime) {
  const std::string base = "This platform does not expose an in-app permission request.";
  const std::string screenshot = "This platform does not expose an in-app screenshot permission request.";
  // Without a profile, and with capture off, there is no runtime to ask.
  EXPECT_EQ(unsupportedFailureOf([&] { runTask(coordinator_->requestBasePermission()); }), base);
  attach();
  EXPECT_EQ(unsupportedFailureOf([&] { runTask(coordinator_->requestScreenshotPermission()); }), screenshot);
  // A session without a collector leaves none after its failed start.
  runTask(coordinator_->setCaptureEnabled(true));
  EXPECT_EQ(unsupportedFailureOf([&] { runTask(coordinator_->requestBasePermission()); }), base);
  EXPECT_EQ(state().lifecycle, AutotrackingLifecycleState::unavailable);
}

TEST_F(CoordinatorTest, APermissionRequestRestartsCaptureOnThisDesktop) {
  // An X11 session whose display is missing: the runtime starts and is blocked.
  coordinator_ = newCoordinator(std::make_shared<FakeEnvironment>(
      std::map<std::string, std::string, std::less<>>{{"XDG_SESSION_TYPE", "x11"}, {"XDG_SESSION_ID", "c2"}}));
  attach();
  runTask(coordinator_->setCaptureEnabled(true));
  ASSERT_EQ(logged("Automated tracking event=runtime.start_requested mode=appOnly"), 1);
  ASSERT_EQ(state().permission, AutotrackingPermissionState::notRequired) << state().message.value_or("");

  runTask(coordinator_->requestBasePermission());
  EXPECT_EQ(logged("Automated tracking event=runtime.stopped mode=appOnly reason=intentional"), 1);
  EXPECT_EQ(logged("Automated tracking event=runtime.start_requested mode=appOnly"), 2);
  runTask(coordinator_->requestScreenshotPermission());
  EXPECT_EQ(logged("Automated tracking event=runtime.start_requested mode=appOnly"), 3);
  EXPECT_EQ(state().permission, AutotrackingPermissionState::notRequired);
  EXPECT_TRUE(state().explicitlyEnabled);

  // Capture off leaves no runtime to ask.
  runTask(coordinator_->setCaptureEnabled(false));
  EXPECT_EQ(unsupportedFailureOf([&] { runTask(coordinator_->requestBasePermission()); }),
            "This platform does not expose an in-app permission request.");
  EXPECT_EQ(logged("Automated tracking event=runtime.start_requested mode=appOnly"), 3);
  runTask(coordinator_->shutdownApplication());
}

}  // namespace
}  // namespace qv::autotracking::test
