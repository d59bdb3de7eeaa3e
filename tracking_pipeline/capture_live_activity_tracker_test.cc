#include "tracking_pipeline/capture_live_activity_tracker.h"

#include <gtest/gtest.h>

#include "tracking_pipeline/tracking_pipeline.h"

namespace qv::tracking {
namespace {

using Type = CollectorEventType;

RawActivityEvent at(std::int64_t second, Type type, std::optional<std::string> appName = std::nullopt) {
  RawActivityEvent e;
  e.eventId = "e" + std::to_string(second);
  e.collectorKey = "linux.x11";
  e.bootSessionId = "A";
  e.observedAt = Instant::fromSeconds(second);
  e.eventType = type;
  e.subjectAppNameRaw = std::move(appName);
  return e;
}

RawActivityEvent ordered(std::int64_t second, Type type, std::int64_t order, std::string boot = "A") {
  RawActivityEvent e = at(second, type);
  e.lifecycleOrder = order;
  e.bootSessionId = std::move(boot);
  if (type == Type::screenLocked) e.authoritativeLockState = true;
  if (type == Type::screenUnlocked) e.authoritativeLockState = false;
  return e;
}

CaptureLiveActivity activity(std::int64_t second, std::optional<std::string> label, bool idle, bool locked,
                             bool paused, bool isPrivate) {
  return CaptureLiveActivity{Instant::fromSeconds(second), std::move(label), idle, locked, paused, isPrivate};
}

TEST(CaptureLiveActivityTracker, StartsEmptyAndFollowsTheForegroundApplication) {
  CaptureLiveActivityTracker tracker;
  EXPECT_FALSE(tracker.current().has_value());
  tracker.observe(at(1, Type::focusChanged, "Firefox"));
  tracker.observe(at(2, Type::focusChanged, "Terminal"));
  EXPECT_EQ(tracker.current(), activity(2, "Terminal", false, false, false, false));
  tracker.observe(at(3, Type::workspaceChanged));
  EXPECT_EQ(tracker.current(), activity(3, "Terminal", false, false, false, false));
}

TEST(CaptureLiveActivityTracker, LockIdleAndUnlock) {
  CaptureLiveActivityTracker tracker;
  tracker.observe(at(1, Type::focusChanged, "Terminal"));
  tracker.observe(at(2, Type::screenLocked));
  tracker.observe(at(3, Type::idleStarted));
  EXPECT_EQ(tracker.current(), activity(3, std::nullopt, true, true, false, false));
  tracker.observe(at(4, Type::systemSuspended));
  EXPECT_TRUE(tracker.current()->isPaused);
  tracker.observe(at(5, Type::screenUnlocked));
  EXPECT_EQ(tracker.current(), activity(5, std::nullopt, true, false, false, false));
  tracker.observe(at(6, Type::idleEnded));
  tracker.observe(at(7, Type::focusChanged, "Terminal"));
  EXPECT_EQ(tracker.current(), activity(7, "Terminal", false, false, false, false));
}

TEST(CaptureLiveActivityTracker, AFocusChangeWhileIdleIsShownWhenIdleEnds) {
  CaptureLiveActivityTracker tracker;
  tracker.observe(at(1, Type::focusChanged, "Terminal"));
  tracker.observe(at(2, Type::idleStarted));
  tracker.observe(at(3, Type::focusChanged, "Firefox"));
  EXPECT_EQ(tracker.current(), activity(3, std::nullopt, true, false, false, false));
  tracker.observe(at(4, Type::idleEnded));
  EXPECT_EQ(tracker.current(), activity(4, "Firefox", false, false, false, false));
  // Locked and unlocked with no focus change: the same application.
  tracker.observe(at(5, Type::screenLocked));
  tracker.observe(at(6, Type::screenUnlocked));
  EXPECT_EQ(tracker.current(), activity(6, "Firefox", false, false, false, false));
  // A private or unknown front is not brought back.
  RawActivityEvent matched = at(7, Type::focusChanged, "Bank");
  matched.matchedPrivacyActions.insert(PrivacyRuleAction::redactTitle);
  tracker.observe(matched);
  tracker.observe(at(8, Type::idleStarted));
  tracker.observe(at(9, Type::idleEnded));
  EXPECT_EQ(tracker.current()->appLabel, std::nullopt);
  tracker.observe(at(10, Type::focusChanged, "Editor"));
  tracker.suppress(Instant::fromSeconds(11));
  tracker.observe(at(12, Type::idleStarted));
  tracker.observe(at(13, Type::idleEnded));
  EXPECT_EQ(tracker.current()->appLabel, std::nullopt);
}

TEST(CaptureLiveActivityTracker, IgnoresEventsObservedBeforeTheCurrentActivity) {
  CaptureLiveActivityTracker tracker;
  tracker.observe(at(10, Type::focusChanged, "Editor"));
  tracker.observe(at(9, Type::screenLocked));
  tracker.suppress(Instant::fromSeconds(8));
  EXPECT_EQ(tracker.current(), activity(10, "Editor", false, false, false, false));
}

TEST(CaptureLiveActivityTracker, PrivacyMatchHidesTheLabelUntilTheNextPlainFocus) {
  CaptureLiveActivityTracker tracker;
  RawActivityEvent matched = at(1, Type::focusChanged, "Bank");
  matched.matchedPrivacyActions.insert(PrivacyRuleAction::countAsBreak);
  tracker.observe(matched);
  EXPECT_EQ(tracker.current(), activity(1, std::nullopt, false, false, false, true));
  tracker.observe(at(2, Type::workspaceChanged));
  EXPECT_TRUE(tracker.current()->isPrivate);
  tracker.observe(at(3, Type::focusChanged, "Mail"));
  EXPECT_EQ(tracker.current(), activity(3, "Mail", false, false, false, false));
}

TEST(CaptureLiveActivityTracker, LabelsAreCleanedAndCut) {
  struct Case {
    std::string name;
    std::optional<std::string> label;
  };
  const Case cases[] = {
      {"Text\tEditor\n", "Text Editor"},
      {std::string(150, 'x'), std::string(100, 'x')},
      {"   \t ", std::nullopt},
      {"\x01\x7F", std::nullopt},
      {std::string(99, 'a') + "\xF0\x9F\x98\x80", std::string(99, 'a')},
      {std::string(98, 'a') + "\xF0\x9F\x98\x80" + "b", std::string(98, 'a') + "\xF0\x9F\x98\x80"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
  };
  for (const Case& c : cases) {
    CaptureLiveActivityTracker tracker;
    tracker.observe(at(1, Type::appChanged, c.name));
    EXPECT_EQ(tracker.current()->appLabel, c.label) << c.name;
  }
}

TEST(CaptureLiveActivityTracker, LifecycleOrdersFollowTheProjectionRule) {
  CaptureLiveActivityTracker tracker;
  tracker.observe(ordered(1, Type::screenLocked, 1));
  tracker.observe(ordered(2, Type::screenUnlocked, 3));
  tracker.observe(ordered(3, Type::screenLocked, 2));
  EXPECT_FALSE(tracker.current()->isLocked);
  tracker.observe(ordered(4, Type::screenLocked, 1, "B"));
  EXPECT_TRUE(tracker.current()->isLocked);
  tracker.observe(ordered(5, Type::screenUnlocked, 9, "A"));
  EXPECT_TRUE(tracker.current()->isLocked);
  RawActivityEvent stateWithoutOrder = at(6, Type::screenUnlocked);
  stateWithoutOrder.authoritativeLockState = false;
  tracker.observe(stateWithoutOrder);
  EXPECT_TRUE(tracker.current()->isLocked);
}

TEST(CaptureLiveActivityTracker, ALifecycleResetMakesTheLabelUncertainUntilLockInformation) {
  CaptureLiveActivityTracker tracker;
  tracker.observe(at(1, Type::focusChanged, "Editor"));
  tracker.observe(ordered(2, Type::collectorStateChanged, 1));
  EXPECT_EQ(tracker.current(), activity(2, std::nullopt, false, false, false, false));
  tracker.observe(at(3, Type::focusChanged, "Editor"));
  EXPECT_EQ(tracker.current()->appLabel, std::nullopt);
  tracker.observe(ordered(4, Type::screenUnlocked, 2));
  tracker.observe(at(5, Type::focusChanged, "Editor"));
  EXPECT_EQ(tracker.current()->appLabel, "Editor");
}

TEST(CaptureLiveActivityTracker, CaptureUnavailableKeepsStatesAndTurnsPrivate) {
  CaptureLiveActivityTracker tracker;
  tracker.observe(at(1, Type::focusChanged, "Editor"));
  tracker.observe(at(2, Type::idleStarted));
  CollectorEventEnvelope dropped;
  dropped.collectorKey = "linux.x11";
  dropped.observedAt = Instant::fromSeconds(3);
  tracker.observe(TrackingPipeline::unavailableBoundary(dropped, Instant::fromSeconds(3)));
  EXPECT_EQ(tracker.current(), activity(3, std::nullopt, true, false, false, true));

  RawActivityEvent boundary = at(4, Type::collectorStateChanged);
  boundary.payloadJson = R"({"kind":"trackingStarted"})";
  tracker.observe(boundary);
  tracker.observe(at(5, Type::explicitUserMarker));
  EXPECT_EQ(tracker.current(), activity(3, std::nullopt, true, false, false, true));
}

}  // namespace
}  // namespace qv::tracking
