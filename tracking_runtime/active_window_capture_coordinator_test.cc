#include "tracking_runtime/active_window_capture_coordinator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tracking_runtime/capture_runtime_test_support.h"

namespace qv::tracking {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;
using ActiveWindowCaptureCoordinatorOutcome = test::ScriptedScreenshotDriver::Outcome;

class ActiveWindowCaptureCoordinatorTest : public ::testing::Test {
 protected:
  ActiveWindowCaptureCoordinatorTest() { driver = std::make_shared<test::ScriptedScreenshotDriver>(scheduler.clock()); }

  ActiveWindowCaptureCoordinator& coordinator() {
    if (!coordinator_) {
      ActiveWindowCaptureSettings settings;
      settings.driver = driver;
      settings.currentPolicy = [this] { return policy; };
      settings.settleDelay = settle;
      settings.minimumInterval = minimum;
      settings.refreshInterval = refreshInterval;
      settings.outcomeSink = [this](const ScreenshotResult& r) {
        results.push_back(r);
        if (sinkThrows) throw std::runtime_error("index locked");
      };
      settings.revoke = [this](const std::string& key) { revoked.push_back(key); };
      coordinator_ = std::make_unique<ActiveWindowCaptureCoordinator>(std::move(settings));
    }
    return *coordinator_;
  }

  Instant at(Duration offset) const { return kStart + offset; }
  CollectorEventEnvelope window(const std::string& id, Duration offset, const std::string& app = "code",
                                std::optional<std::string> uuid = "w-1") {
    CollectorEventEnvelope e = test::scriptedFocus(id, at(offset), ++sequence, app, app + " window", std::move(uuid));
    return e;
  }
  CollectorEventEnvelope lifecycle(CollectorEventType type, Duration offset) {
    const std::int64_t next = ++sequence;
    return test::scriptedLifecycle("l:" + std::to_string(next), at(offset), next, type);
  }
  void see(const CollectorEventEnvelope& e) { runTaskVirtual(scheduler, coordinator().onEnvelope(e)); }
  void flush(Duration offset) { runTaskVirtual(scheduler, coordinator().flush(at(offset))); }
  void refresh(Duration offset) { runTaskVirtual(scheduler, coordinator().refresh(at(offset))); }
  std::vector<std::string> capturedKeys() const {
    std::vector<std::string> keys;
    for (const auto& call : driver->calls()) keys.push_back(call.cacheKey);
    return keys;
  }

  VirtualScheduler scheduler{kStart};
  std::shared_ptr<test::ScriptedScreenshotDriver> driver;
  NormalizationPolicy policy;
  Duration settle = 2s;
  Duration minimum = 0s;
  std::optional<Duration> refreshInterval;
  bool sinkThrows = false;
  std::vector<ScreenshotResult> results;
  std::vector<std::string> revoked;
  std::int64_t sequence = 0;

 private:
  std::unique_ptr<ActiveWindowCaptureCoordinator> coordinator_;
};

TEST_F(ActiveWindowCaptureCoordinatorTest, AContextIsCapturedOnceItStayedInFrontForTheSettleDelay) {
  const CollectorEventEnvelope first = window("e1", 0s);
  see(first);
  flush(1900ms);
  EXPECT_TRUE(driver->calls().empty());
  see(window("e2", 1950ms));
  flush(2s);
  ASSERT_EQ(capturedKeys(), (std::vector<std::string>{*ActiveWindowCaptureCoordinator::cacheKeyFor(first)}));
  ASSERT_EQ(results.size(), 1u);
  ASSERT_TRUE(results[0].isCaptured());
  EXPECT_EQ(results[0].reference->eventId, "e1");
  EXPECT_EQ(results[0].reference->observedAt, at(0s));
  EXPECT_EQ(results[0].reference->collectorSequence, first.collectorSequence);
  EXPECT_EQ(results[0].reference->width, 640);
  see(window("e3", 3s));
  flush(10s);
  EXPECT_EQ(driver->calls().size(), 1u);
}

TEST_F(ActiveWindowCaptureCoordinatorTest, SwitchingAwayBeforeTheSettleDelayStartsTheCandidateAgain) {
  see(window("a1", 0s));
  see(window("b1", 1s, "firefox", "w-2"));
  const CollectorEventEnvelope back = window("a2", 1500ms);
  see(back);
  flush(2s);
  flush(3400ms);
  EXPECT_TRUE(driver->calls().empty());
  flush(3500ms);
  EXPECT_EQ(capturedKeys(), (std::vector<std::string>{*ActiveWindowCaptureCoordinator::cacheKeyFor(back)}));
}

TEST_F(ActiveWindowCaptureCoordinatorTest, ANewWorkObjectInTheSameWindowIsANewContext) {
  settle = 0s;
  CollectorEventEnvelope page = window("p1", 0s, "firefox");
  page.payload.url = "https://example.com/report";
  CollectorEventEnvelope other = window("p2", 5s, "firefox");
  other.payload.url = "https://another.org/board";
  ASSERT_NE(ActiveWindowCaptureCoordinator::contextKey(page), ActiveWindowCaptureCoordinator::contextKey(other));
  see(page);
  flush(0s);
  see(other);
  flush(5s);
  EXPECT_EQ(capturedKeys(), (std::vector<std::string>{*ActiveWindowCaptureCoordinator::cacheKeyFor(page),
                                                      *ActiveWindowCaptureCoordinator::cacheKeyFor(other)}));
  EXPECT_TRUE(revoked.empty());
}

TEST_F(ActiveWindowCaptureCoordinatorTest, RefreshesComeAfterTheLargerOfRefreshAndMinimumInterval) {
  settle = 0s;
  refreshInterval = 60s;
  minimum = 90s;
  const CollectorEventEnvelope first = window("e1", 0s);
  see(first);
  flush(0s);
  refresh(60s);
  refresh(89s);
  EXPECT_EQ(driver->calls().size(), 1u);
  see(window("e2", 89500ms));
  refresh(90s);
  EXPECT_EQ(capturedKeys(), (std::vector<std::string>(2, *ActiveWindowCaptureCoordinator::cacheKeyFor(first))));
  EXPECT_EQ(results.back().reference->eventId, "e1");
}

TEST_F(ActiveWindowCaptureCoordinatorTest, AnEmptyFrameIsRetriedOnceAfterTheRetryFloor) {
  settle = 0s;
  driver->script({ActiveWindowCaptureCoordinatorOutcome::emptyFrame, ActiveWindowCaptureCoordinatorOutcome::frame, ActiveWindowCaptureCoordinatorOutcome::emptyFrame, ActiveWindowCaptureCoordinatorOutcome::emptyFrame});
  see(window("e1", 0s));
  flush(0s);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].unavailableReason, ScreenshotUnavailableReason::emptyFrame);
  EXPECT_EQ(results[0].reference->eventId, "e1");
  flush(900ms);
  EXPECT_EQ(driver->calls().size(), 1u);
  flush(1s);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_TRUE(results[1].isCaptured());

  // A context whose first frame and retry are both empty is not retried again.
  see(window("f1", 10s, "firefox", "w-2"));
  flush(10s);
  flush(11s);
  flush(20s);
  EXPECT_EQ(driver->calls().size(), 4u);
  EXPECT_EQ(results.back().unavailableReason, ScreenshotUnavailableReason::emptyFrame);
}

TEST_F(ActiveWindowCaptureCoordinatorTest, NothingIsCapturedWhileLockedUntilTheContextSettlesAgain) {
  see(window("e1", 0s));
  see(lifecycle(CollectorEventType::screenLocked, 1s));
  flush(2500ms);
  see(lifecycle(CollectorEventType::screenUnlocked, 3s));
  flush(6s);
  EXPECT_TRUE(driver->calls().empty());
  see(window("e2", 6s));
  flush(7s);
  EXPECT_TRUE(driver->calls().empty());
  flush(8s);
  EXPECT_EQ(driver->calls().size(), 1u);
  EXPECT_EQ(results[0].reference->eventId, "e2");
}

TEST_F(ActiveWindowCaptureCoordinatorTest, PrivacyRulesRefuseAndWithdrawPictures) {
  settle = 0s;
  struct Row {
    PrivacyRuleAction action;
    bool hasReference;
  };
  for (const Row& row : {Row{PrivacyRuleAction::redactTitle, true}, Row{PrivacyRuleAction::dropBeforeJournal, false},
                         Row{PrivacyRuleAction::forcePrivateSession, false}, Row{PrivacyRuleAction::localOnly, true}}) {
    SCOPED_TRACE(enumName(row.action));
    results.clear();
    policy.privacyRules = {PrivacyRule{PrivacyRuleTarget::appId, PrivacyPattern::literal("bank"), {row.action}}};
    see(window("b" + std::to_string(sequence), 0s, "bank" + std::to_string(sequence)));
    flush(0s);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].unavailableReason, ScreenshotUnavailableReason::suppressedByPrivacyRule);
    EXPECT_EQ(results[0].reference.has_value(), row.hasReference);
  }
  EXPECT_TRUE(driver->calls().empty());
  EXPECT_TRUE(revoked.empty());
}

TEST_F(ActiveWindowCaptureCoordinatorTest, ATitleThatMakesARuleSearchGiveUpIsNotPhotographed) {
  setPrivacyRuleLimitReporter([](const std::string&) {});
  settle = 0s;
  policy.privacyRules = {PrivacyRule{PrivacyRuleTarget::windowTitle, PrivacyPattern::regularExpression("(a+)+b|secret"),
                                     {PrivacyRuleAction::dropBeforeJournal}}};
  CollectorEventEnvelope hostile = window("h1", 0s);
  hostile.payload.windowTitle = "aaaaaaaaaaaaaaaaaaaa my secret plan";
  see(hostile);
  flush(0s);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].unavailableReason, ScreenshotUnavailableReason::suppressedByPrivacyRule);
  EXPECT_TRUE(driver->calls().empty());
  setPrivacyRuleLimitReporter({});
}

TEST_F(ActiveWindowCaptureCoordinatorTest, ARefreshWithdrawsThePictureOfAContextThatBecameProtected) {
  settle = 0s;
  refreshInterval = 10s;
  const CollectorEventEnvelope first = window("e1", 0s, "bank");
  see(first);
  flush(0s);
  EXPECT_TRUE(results.back().isCaptured());
  policy.privacyRules = {PrivacyRule{PrivacyRuleTarget::appId, PrivacyPattern::literal("bank"),
                                     {PrivacyRuleAction::redactTitle}}};
  refresh(10s);
  EXPECT_EQ(revoked, (std::vector<std::string>{*ActiveWindowCaptureCoordinator::cacheKeyFor(first)}));
  EXPECT_EQ(results.back().unavailableReason, ScreenshotUnavailableReason::suppressedByPrivacyRule);
}

TEST_F(ActiveWindowCaptureCoordinatorTest, EveryAttemptOutsideAutomaticModeIsDisabled) {
  settle = 0s;
  for (OperatingMode mode : {OperatingMode::assisted, OperatingMode::manual}) {
    results.clear();
    policy.operatingMode = mode;
    see(window("e" + std::to_string(sequence), 0s, "app" + std::to_string(sequence)));
    flush(0s);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].unavailableReason, ScreenshotUnavailableReason::disabled);
  }
  EXPECT_TRUE(driver->calls().empty());
}

TEST_F(ActiveWindowCaptureCoordinatorTest, WindowsWithoutHandleOrApplicationAreNoContext) {
  settle = 0s;
  see(window("e1", 0s, "code", std::nullopt));
  flush(1s);
  CollectorEventEnvelope anonymous = window("e2", 2s);
  anonymous.payload.appId.reset();
  anonymous.payload.appName.reset();
  see(anonymous);
  flush(3s);
  EXPECT_TRUE(driver->calls().empty());

  settle = 2s;
  see(window("e3", 4s));
  see(window("e4", 5s, "code", std::nullopt));  // a focus change to something that is no context
  flush(7s);
  EXPECT_TRUE(driver->calls().empty());
}

TEST_F(ActiveWindowCaptureCoordinatorTest, DriverAndSinkFailuresNeverEscape) {
  settle = 0s;
  sinkThrows = true;
  driver->alwaysThrow();
  see(window("e1", 0s));
  EXPECT_NO_THROW(flush(0s));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].unavailableReason, ScreenshotUnavailableReason::helperFailure);
  EXPECT_EQ(results[0].reference->eventId, "e1");
}

}  // namespace
}  // namespace qv::tracking
