// The set-up controller over a scripted coordinator, the real readiness
// probe of an X11 session and progress kept in memory: when it is shown and
// at which step, how the steps advance, what each action says, and that a
// profile change closes it without writing anything.
#include "quillvane/screens/tracking_settings/automated_tracking_onboarding_controller.h"

#include <gtest/gtest.h>

#include <memory>

#include "base/async/run.h"
#include "quillvane/screens/tracking_settings/testing/scripted_onboarding_runtime.h"

namespace qv::autotracking::test {
namespace {

using Step = AutomatedTrackingOnboardingStep;
using Controller = AutomatedTrackingOnboardingController;

AutomatedTrackingOnboardingProgress storedProgress(Step step, bool completed, bool skipped, bool compact,
                                                   int version = 2) {
  AutomatedTrackingOnboardingProgress progress;
  progress.version = version;
  progress.step = step;
  progress.completed = completed;
  progress.skipped = skipped;
  progress.compact = compact;
  return progress;
}

class OnboardingControllerTest : public ::testing::Test {
 protected:
  OnboardingControllerTest() {
    runtime->current.capabilities.supportsFocusTracking = true;
    runtime->current.capabilities.supportsIdleTracking = true;
  }

  std::unique_ptr<Controller> make(bool startCompact = false) {
    auto probe = std::make_shared<DesktopAutomatedTrackingReadinessProbe>(runtime, environment);
    auto made = std::make_unique<Controller>(probe, runtime, store, startCompact);
    notifications = made->addListener([this] { ++notified; });
    return made;
  }

  std::shared_ptr<ScriptedOnboardingRuntime> runtime = std::make_shared<ScriptedOnboardingRuntime>();
  std::shared_ptr<MemoryOnboardingStore> store = std::make_shared<MemoryOnboardingStore>();
  std::shared_ptr<FakeEnvironment> environment = std::make_shared<FakeEnvironment>(
      std::map<std::string, std::string, std::less<>>{{"XDG_SESSION_TYPE", "x11"}});
  Subscription notifications;
  int notified = 0;
};

struct StartCase {
  const char* name;
  std::optional<AutomatedTrackingOnboardingProgress> stored;
  bool startCompact;
  bool replay;
  bool shown;
  Step step;
  bool compact;
};

TEST_F(OnboardingControllerTest, StartDecidesWhetherAndWhereTheSetUpOpens) {
  const StartCase cases[] = {
      {"first start", std::nullopt, false, false, true, Step::capture, false},
      {"after the walkthrough", std::nullopt, true, false, true, Step::readiness, true},
      {"completed", storedProgress(Step::readiness, true, false, false), false, false, false, Step::capture, false},
      {"completed, replayed", storedProgress(Step::readiness, true, false, true), true, true, true, Step::capture,
       false},
      {"skipped compact", storedProgress(Step::readiness, false, true, true), false, false, false, Step::capture,
       false},
      {"skipped, not compact", storedProgress(Step::privacy, false, true, false), true, false, true, Step::privacy,
       false},
      {"version 1", storedProgress(Step::readiness, true, false, false, 1), false, false, true, Step::capture, false},
  };
  for (const StartCase& row : cases) {
    SCOPED_TRACE(row.name);
    store->stored = row.stored;
    store->writes.clear();
    auto controller = make(row.startCompact);
    EXPECT_EQ(runTask(controller->start(row.replay)), row.shown);
    EXPECT_EQ(controller->active(), row.shown);
    EXPECT_TRUE(store->writes.empty()) << "starting writes nothing";
    if (!row.shown) continue;
    EXPECT_EQ(controller->progress().step, row.step);
    EXPECT_EQ(controller->progress().compact, row.compact);
    EXPECT_TRUE(controller->readiness().has_value()) << "readiness is probed at the start";
  }
}

TEST_F(OnboardingControllerTest, WithoutAProfileNothingIsShown) {
  runtime->current.profileId.reset();
  auto controller = make();
  EXPECT_FALSE(runTask(controller->start()));
  EXPECT_FALSE(controller->active());
}

TEST_F(OnboardingControllerTest, GuidedStepsEnableCaptureThenFinishWhenReady) {
  auto controller = make();
  ASSERT_TRUE(runTask(controller->start()));
  runTask(controller->next());
  EXPECT_EQ(runtime->calls, std::vector<std::string>{"enableCapture"});
  EXPECT_EQ(controller->progress().step, Step::privacy);
  ASSERT_EQ(store->writes.size(), 1u);
  EXPECT_EQ(store->writes.back().step, Step::privacy);

  runTask(controller->setScreenshotConsent(true));
  EXPECT_TRUE(runtime->policy.captureScreenshots);
  EXPECT_EQ(controller->message(), "Screenshot consent saved separately for this profile.");

  runTask(controller->next());
  EXPECT_EQ(controller->progress().step, Step::readiness);
  EXPECT_FALSE(controller->message()) << "moving on clears the message";
  EXPECT_TRUE(controller->canComplete());

  runTask(controller->next());
  EXPECT_FALSE(controller->active());
  EXPECT_TRUE(store->stored->completed);
  EXPECT_FALSE(store->stored->skipped);
  EXPECT_EQ(store->stored->toJsonText(),
            R"({"version":2,"step":"readiness","completed":true,"skipped":false,"compact":false,"lastSetupOutcome":null})");
}

TEST_F(OnboardingControllerTest, CompactNextEnablesCaptureProbesAgainAndCompletes) {
  auto controller = make(true);
  ASSERT_TRUE(runTask(controller->start()));
  EXPECT_FALSE(controller->canComplete()) << "capture is still off";
  runTask(controller->next());
  EXPECT_EQ(runtime->calls, std::vector<std::string>{"enableCapture"});
  EXPECT_FALSE(controller->active());
  ASSERT_TRUE(store->stored);
  EXPECT_TRUE(store->stored->completed);
  EXPECT_TRUE(store->stored->compact);
}

TEST_F(OnboardingControllerTest, AFailingEnableKeepsTheStepAndSaysTheActionFailed) {
  runtime->failEnable = true;
  auto controller = make();
  ASSERT_TRUE(runTask(controller->start()));
  runTask(controller->next());
  EXPECT_EQ(controller->progress().step, Step::capture);
  EXPECT_EQ(controller->message(), Controller::kActionFailedMessage);
  EXPECT_FALSE(controller->working());
  EXPECT_TRUE(controller->active());
  EXPECT_TRUE(store->writes.empty());
}

TEST_F(OnboardingControllerTest, BackAtTheFirstStepDoesNothingAndCompleteWhileBlockedKeepsItOpen) {
  auto controller = make();
  ASSERT_TRUE(runTask(controller->start()));
  notified = 0;
  runTask(controller->back());
  EXPECT_EQ(controller->progress().step, Step::capture);
  EXPECT_EQ(notified, 0);

  runTask(controller->next());
  runTask(controller->next());
  ASSERT_EQ(controller->progress().step, Step::readiness);
  runtime->current.lifecycle = AutotrackingLifecycleState::blocked;
  runTask(controller->refreshReadiness());
  EXPECT_FALSE(controller->canComplete());
  runTask(controller->complete());
  EXPECT_TRUE(controller->active());
  EXPECT_EQ(controller->message(), Controller::kPrerequisitesMessage);
  EXPECT_FALSE(store->stored->completed);

  runTask(controller->back());
  EXPECT_EQ(controller->progress().step, Step::privacy);
  EXPECT_EQ(store->stored->step, Step::privacy);
}

TEST_F(OnboardingControllerTest, SkipClosesAndRemembersTheStep) {
  auto controller = make();
  ASSERT_TRUE(runTask(controller->start()));
  runTask(controller->next());
  runTask(controller->skip());
  EXPECT_FALSE(controller->active());
  EXPECT_EQ(store->stored, storedProgress(Step::privacy, false, true, false));
}

TEST_F(OnboardingControllerTest, AProfileChangeClosesTheSetUpAndWritesNothing) {
  using ControllerAction = std::function<Task<void>(Controller&)>;
  const std::pair<const char*, ControllerAction> actions[] = {
      {"next", [](Controller& c) { return c.next(); }},
      {"back", [](Controller& c) { return c.back(); }},
      {"skip", [](Controller& c) { return c.skip(); }},
      {"complete", [](Controller& c) { return c.complete(); }},
      {"retry", [](Controller& c) { return c.retry(); }},
      {"screenshot consent", [](Controller& c) { return c.setScreenshotConsent(true); }},
      {"optional URL", [](Controller& c) { return c.enableOptionalUrlTracking(); }},
      {"resume", [](Controller& c) { return c.refreshAfterAppResume(); }},
  };
  for (const auto& [name, action] : actions) {
    SCOPED_TRACE(name);
    store->writes.clear();
    runtime->calls.clear();
    runtime->current.profileId = "p1";
    auto controller = make();
    ASSERT_TRUE(runTask(controller->start()));
    runtime->current.profileId = "p2";
    runTask(action(*controller));
    EXPECT_FALSE(controller->active());
    EXPECT_EQ(controller->message(), Controller::kProfileChangedMessage);
    EXPECT_TRUE(store->writes.empty());
    EXPECT_TRUE(runtime->calls.empty()) << "the coordinator is not asked";
  }
}

TEST_F(OnboardingControllerTest, AProfileChangeDuringEnableStopsBeforeTheNextStep) {
  auto controller = make();
  ASSERT_TRUE(runTask(controller->start()));
  runtime->lifecycleAfterEnable = AutotrackingLifecycleState::running;
  // The switch lands while capture is being enabled.
  runtime->onStateRead = [this](int) {
    if (!runtime->calls.empty()) runtime->current.profileId = "p2";
  };
  runTask(controller->next());
  EXPECT_EQ(controller->progress().step, Step::capture);
  EXPECT_TRUE(store->writes.empty());
}

struct MessageCase {
  const char* name;
  std::function<Task<void>(Controller&)> action;
  bool fail;
  std::optional<QuillvaneAutotrackingOptionalUrlStatus> status;
  std::string message;
};

QuillvaneAutotrackingOptionalUrlStatus urlStatus(bool ready, std::optional<std::string> message,
                                                 std::optional<std::string> guidance) {
  QuillvaneAutotrackingOptionalUrlStatus status;
  status.supported = true;
  status.verified = true;
  status.ready = ready;
  status.setupRequired = !ready;
  status.message = std::move(message);
  status.guidance = std::move(guidance);
  return status;
}

TEST_F(OnboardingControllerTest, EachActionSaysWhatItDid) {
  const MessageCase cases[] = {
      {"retry", [](Controller& c) { return c.retry(); }, false, std::nullopt, "Platform readiness checked again."},
      {"base permission", [](Controller& c) { return c.requestBasePermission(); }, false, std::nullopt,
       "Permission status checked again."},
      {"screenshot permission", [](Controller& c) { return c.requestScreenshotPermission(); }, false, std::nullopt,
       "Screenshot permission status checked again."},
      {"screenshots off", [](Controller& c) { return c.setScreenshotConsent(false); }, false, std::nullopt,
       "Screenshots remain off for this profile."},
      {"resume", [](Controller& c) { return c.refreshAfterAppResume(); }, false, std::nullopt,
       "Permission status refreshed after returning to Quillvane."},
      {"URL ready with guidance", [](Controller& c) { return c.enableOptionalUrlTracking(); }, false,
       urlStatus(true, "ignored", "Reload open browser tabs."), "Reload open browser tabs."},
      {"URL ready", [](Controller& c) { return c.enableOptionalUrlTracking(); }, false,
       urlStatus(true, std::nullopt, std::nullopt), "Optional URL access is ready."},
      {"URL not ready with a message", [](Controller& c) { return c.enableOptionalUrlTracking(); }, false,
       urlStatus(false, "Turn on accessibility.", std::nullopt), "Turn on accessibility."},
      {"URL not ready", [](Controller& c) { return c.enableOptionalUrlTracking(); }, false,
       urlStatus(false, std::nullopt, "ignored"), "Optional URL access is not verified. Check again."},
      {"failing retry", [](Controller& c) { return c.retry(); }, true, std::nullopt, Controller::kActionFailedMessage},
      {"failing URL", [](Controller& c) { return c.enableOptionalUrlTracking(); }, true, std::nullopt,
       Controller::kActionFailedMessage},
  };
  for (const MessageCase& row : cases) {
    SCOPED_TRACE(row.name);
    runtime->failCalls = row.fail;
    runtime->urlStatus = row.status;
    auto controller = make();
    ASSERT_TRUE(runTask(controller->start()));
    runtime->current.lifecycle = AutotrackingLifecycleState::blocked;
    runTask(row.action(*controller));
    EXPECT_EQ(controller->message(), row.message);
    EXPECT_FALSE(controller->working());
    ASSERT_TRUE(controller->readiness());
    if (std::string(row.name) != "screenshots off") {
      EXPECT_EQ(controller->readiness()->runtime, QuillvaneAutotrackingComponentState::activationFailed)
          << "the readiness is read again, also after a failure";
    }
  }
}

TEST_F(OnboardingControllerTest, ActionsWhileWorkingAreIgnored) {
  auto controller = make();
  ASSERT_TRUE(runTask(controller->start()));
  bool nested = false;
  runtime->onStateRead = [&](int) {
    if (!controller->working() || nested) return;
    nested = true;
    runTask(controller->skip());
  };
  runTask(controller->retry());
  EXPECT_TRUE(controller->active()) << "the skip during the retry was dropped";
}

}  // namespace
}  // namespace qv::autotracking::test
