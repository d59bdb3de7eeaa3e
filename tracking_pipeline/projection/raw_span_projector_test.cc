#include "tracking_pipeline/projection/raw_span_projector.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tracking_pipeline/projection/projection_test_support.h"

namespace qv::tracking {
namespace {

using namespace test;
using Type = CollectorEventType;

constexpr const char* kStarted = R"({"kind":"trackingStarted"})";

std::vector<RawActivitySpan> project(std::vector<RawActivityEvent> events, std::int64_t through = 100'000) {
  return RawSpanProjector().projectWithImpliedUnlock(std::move(events), at(through)).spans;
}

std::vector<std::string> idsOf(const std::vector<RawActivitySpan>& spans) {
  std::vector<std::string> ids;
  for (const RawActivitySpan& s : spans) ids.push_back(s.spanId);
  return ids;
}

std::string stopped(const std::string& reason) {
  return R"({"kind":"trackingStopped","reason":")" + reason + R"("})";
}

TEST(RawSpanProjector, NoEventsGiveNothing) {
  ImpliedUnlockProjectionResult result = RawSpanProjector().projectWithImpliedUnlock({}, at(10));
  EXPECT_TRUE(result.spans.empty());
  EXPECT_TRUE(result.impliedUnlockRecords.empty());
  EXPECT_TRUE(result.incidents.empty());
  EXPECT_EQ(result.diagnostics.eventsExamined, 0);
}

TEST(RawSpanProjector, LoneObservationIsOpenToProjectedThroughHoweverLong) {
  ImpliedUnlockProjectionResult result =
      RawSpanProjector().projectWithImpliedUnlock({focusOn("a", 0, "editor")}, at(5000));
  ASSERT_EQ(result.spans.size(), 1u);
  const RawActivitySpan& s = result.spans[0];
  EXPECT_EQ(s.spanId, "raw_span_projection.v26:a:open");
  EXPECT_EQ(s.sourceEventEndId, "a");
  EXPECT_EQ(s.endAt, at(5000));
  EXPECT_EQ(s.durationSeconds, 5000);
  EXPECT_EQ(s.activityKind, RawActivityKind::foreground);
  EXPECT_EQ(s.appNameDisplay, "editor");
  EXPECT_EQ(s.supportingEvidenceTypes, TextSet{"app"});
  EXPECT_DOUBLE_EQ(s.confidenceScore, 0.8);
  EXPECT_EQ(result.diagnostics.eventsExamined, 1);
}

TEST(RawSpanProjector, EventAtOrAfterProjectedThroughWithNothingLaterGivesNoSpan) {
  EXPECT_TRUE(project({focusOn("a", 10, "editor")}, 10).empty());
}

TEST(RawSpanProjector, FirstOfTwoEventsAtOneInstantGivesNoSpanButStaysTheContext) {
  RawActivityEvent unlock = rawEvent("u", 0, Type::screenUnlocked);
  std::vector<RawActivitySpan> spans = project({focusOn("a", 0, "editor"), unlock, focusOn("b", 60, "mail")});
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].spanId, "raw_span_projection.v26:u:b");
  EXPECT_EQ(spans[0].appId, "editor");
}

TEST(RawSpanProjector, LongSilenceAfterForegroundDependsOnWhatEndsIt) {
  struct Case {
    const char* name;
    RawActivityEvent end;
    std::optional<std::string> label;
    RawActivityKind kind;
  };
  RawActivityEvent startedMarker = stateMarker("end", 2000, kStarted);
  RawActivityEvent stoppedMarker = stateMarker("end", 2000, stopped("sessionEnded"));
  std::vector<Case> cases = {
      {"observation", focusOn("end", 2000, "mail"), "Capture gap", RawActivityKind::unknown},
      {"tracking started", startedMarker, "Tracker not running", RawActivityKind::unknown},
      {"tracking stopped", stoppedMarker, "editor", RawActivityKind::foreground},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<RawActivitySpan> spans = project({focusOn("a", 0, "editor"), c.end}, 2000);
    ASSERT_GE(spans.size(), 1u);
    const RawActivitySpan& s = spans[0];
    EXPECT_EQ(s.spanId, "raw_span_projection.v26:a:end");
    EXPECT_EQ(s.durationSeconds, 2000);
    EXPECT_EQ(s.appNameDisplay, c.label);
    EXPECT_EQ(s.activityKind, c.kind);
    if (c.kind == RawActivityKind::unknown) {
      EXPECT_EQ(s.suggestionPolicy, SuggestionPolicy::neverSuggest);
      EXPECT_EQ(s.matchedPrivacyActions, PrivacyActionSet{PrivacyRuleAction::neverShowInSuggestions});
      EXPECT_DOUBLE_EQ(s.confidenceScore, 0.2);
      EXPECT_FALSE(s.appId);
      EXPECT_FALSE(s.normalizedSubjectFingerprint);
      EXPECT_TRUE(s.supportingEvidenceTypes.empty());
    }
  }
}

RawActivityEvent seenAgain(const std::string& id, std::int64_t seconds, const std::string& app) {
  RawActivityEvent e = focusOn(id, seconds, app);
  e.eventType = Type::active;
  return e;
}

// Re-observations every 300 s (default settings: 1800 s of inferred
// foreground at most) keep one span alive; a silence longer than that still
// becomes a capture gap, and idle still ends the span.
TEST(RawSpanProjector, ReobservationsOfTheWindowInFrontKeepOneSpan) {
  struct Expected {
    std::string id;
    std::optional<std::string> label;
    RawActivityKind kind;
  };
  struct Case {
    const char* name;
    std::vector<RawActivityEvent> events;
    std::vector<Expected> spans;
  };
  RawActivityEvent idle = rawEvent("idle", 900, Type::idleStarted);
  idle.isIdle = true;
  RawActivityEvent otherTitle = seenAgain("r600", 600, "editor");
  otherTitle.subjectWindowTitleRaw = "editor other window";
  const auto fg = RawActivityKind::foreground;
  const auto gap = RawActivityKind::unknown;
  std::vector<Case> cases = {
      {"an hour of re-observations",
       {focusOn("a", 0, "editor"), seenAgain("r1500", 1500, "editor"), seenAgain("r3000", 3000, "editor"),
        seenAgain("r3300", 3300, "editor"), focusOn("b", 3600, "mail")},
       {{"a:b", "editor", fg}, {"b:open", "mail", fg}}},
      {"a long silence between them",
       {focusOn("a", 0, "editor"), seenAgain("r300", 300, "editor"), seenAgain("r600", 600, "editor"),
        seenAgain("r2700", 2700, "editor"), focusOn("b", 2800, "mail")},
       {{"a:r600", "editor", fg}, {"r600:r2700", "Capture gap", gap},
        {"r2700:b", "editor", fg}, {"b:open", "mail", fg}}},
      {"a long silence after the last one",
       {focusOn("a", 0, "editor"), seenAgain("r300", 300, "editor"), seenAgain("r600", 600, "editor"),
        focusOn("b", 2500, "mail")},
       {{"a:r600", "editor", fg}, {"r600:b", "Capture gap", gap}, {"b:open", "mail", fg}}},
      {"another title is no re-observation",
       {focusOn("a", 0, "editor"), seenAgain("r300", 300, "editor"), otherTitle, focusOn("b", 900, "mail")},
       {{"a:r600", "editor", fg}, {"r600:b", "editor", fg}, {"b:open", "mail", fg}}},
      {"idle ends the span and the work resumes after it",
       {focusOn("a", 0, "editor"), seenAgain("r300", 300, "editor"), seenAgain("r600", 600, "editor"), idle,
        rawEvent("back", 2000, Type::idleEnded), seenAgain("r2300", 2300, "editor"), focusOn("b", 2500, "mail")},
       {{"a:idle", "editor", fg}, {"idle:back", std::nullopt, RawActivityKind::idle}, {"back:b", "editor", fg},
        {"b:open", "mail", fg}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<RawActivitySpan> spans = project(c.events, 5000);
    ASSERT_EQ(spans.size(), c.spans.size());
    for (std::size_t k = 0; k < spans.size(); ++k) {
      SCOPED_TRACE(k);
      EXPECT_EQ(spans[k].spanId, "raw_span_projection.v26:" + c.spans[k].id);
      EXPECT_EQ(spans[k].appNameDisplay, c.spans[k].label);
      EXPECT_EQ(spans[k].activityKind, c.spans[k].kind);
      // The span keeps the confidence of the observation that opened it.
      if (c.spans[k].kind == fg && k == 0) {
        EXPECT_DOUBLE_EQ(spans[k].confidenceScore, 0.8);
      }
    }
  }
}

TEST(RawSpanProjector, ReobservedSpanSurvivesARuntimeRestartLongAfterItsStart) {
  std::vector<RawActivitySpan> spans =
      project({focusOn("a", 0, "editor"), seenAgain("r1500", 1500, "editor"), seenAgain("r3000", 3000, "editor"),
               stateMarker("stop", 3100, stopped("policyRefresh")), stateMarker("start", 3102, kStarted),
               focusOn("b", 3200, "mail")});
  EXPECT_EQ(idsOf(spans), (std::vector<std::string>{"raw_span_projection.v26:a:b", "raw_span_projection.v26:b:open"}));
  EXPECT_EQ(spans[0].activityKind, RawActivityKind::foreground);
}

TEST(RawSpanProjector, OnlyAUserStopShowsTheTrackerAsNotRunning) {
  std::vector<RawActivitySpan> user = project({focusOn("a", 0, "editor"), stateMarker("stop", 100, stopped("userStopped")),
                                               stateMarker("start", 130, kStarted), focusOn("b", 200, "mail")});
  EXPECT_EQ(idsOf(user), (std::vector<std::string>{"raw_span_projection.v26:a:stop", "raw_span_projection.v26:stop:start",
                                                   "raw_span_projection.v26:start:b", "raw_span_projection.v26:b:open"}));
  EXPECT_EQ(user[1].appNameDisplay, "Tracker not running: user stopped");
  EXPECT_EQ(user[1].activityKind, RawActivityKind::unknown);
  // The restart after a tracker-inactive span is itself shown as such.
  EXPECT_EQ(user[2].appNameDisplay, "Tracker not running");

  std::vector<RawActivitySpan> other = project({focusOn("a", 0, "editor"), stateMarker("stop", 100, stopped("policyRefresh")),
                                                stateMarker("start", 130, kStarted), focusOn("b", 200, "mail")});
  EXPECT_EQ(idsOf(other), (std::vector<std::string>{"raw_span_projection.v26:a:stop", "raw_span_projection.v26:b:open"}));

  std::vector<RawActivitySpan> restart = project({focusOn("a", 0, "editor"), stateMarker("stop", 100, stopped("policyRefresh")),
                                                  stateMarker("start", 103, kStarted), focusOn("b", 200, "mail")});
  EXPECT_EQ(idsOf(restart), (std::vector<std::string>{"raw_span_projection.v26:a:b", "raw_span_projection.v26:b:open"}));
}

TEST(RawSpanProjector, LifecycleStateWithoutLockStateHidesSubjectsUntilAnAuthoritativeState) {
  RawActivityEvent lifecycle = stateMarker("life", 100, std::nullopt);
  lifecycle.lifecycleOrder = 1;
  RawActivityEvent unlock = rawEvent("unlock", 300, Type::screenUnlocked);
  unlock.authoritativeLockState = false;
  unlock.lifecycleOrder = 2;
  std::vector<RawActivitySpan> spans =
      project({focusOn("a", 0, "editor"), lifecycle, focusOn("b", 200, "mail"), unlock, focusOn("c", 400, "chat")});
  ASSERT_EQ(spans.size(), 4u);
  EXPECT_EQ(spans[1].spanId, "raw_span_projection.v26:b:unlock");
  EXPECT_EQ(spans[1].activityKind, RawActivityKind::unknown);
  EXPECT_FALSE(spans[1].appId);
  EXPECT_FALSE(spans[1].windowTitleLocal);
  // The unlock without subject carries the work before the lifecycle change.
  EXPECT_EQ(spans[2].spanId, "raw_span_projection.v26:unlock:c");
  EXPECT_EQ(spans[2].appId, "editor");
  EXPECT_EQ(spans[2].activityKind, RawActivityKind::foreground);
}

TEST(RawSpanProjector, UnlockWithoutSubjectCarriesEarlierWorkOnlyInTheSameBootSession) {
  RawActivityEvent lock = rawEvent("lock", 100, Type::screenLocked);
  lock.isLocked = true;
  RawActivityEvent unlock = rawEvent("unlock", 200, Type::screenUnlocked);
  std::vector<RawActivitySpan> same = project({focusOn("a", 0, "editor"), lock, unlock, focusOn("b", 300, "mail")});
  ASSERT_EQ(same.size(), 4u);
  EXPECT_EQ(same[1].activityKind, RawActivityKind::locked);
  EXPECT_FALSE(same[1].appId);
  EXPECT_EQ(same[2].appId, "editor");
  EXPECT_EQ(same[2].windowTitleLocal, "editor window");
  EXPECT_DOUBLE_EQ(same[2].confidenceScore, 0.8);

  unlock.bootSessionId = "boot-2";
  std::vector<RawActivitySpan> rebooted = project({focusOn("a", 0, "editor"), lock, unlock, focusOn("b", 300, "mail")});
  ASSERT_EQ(rebooted.size(), 4u);
  EXPECT_EQ(rebooted[2].activityKind, RawActivityKind::unknown);
  EXPECT_FALSE(rebooted[2].appId);
  EXPECT_DOUBLE_EQ(rebooted[2].confidenceScore, 0.5);
}

TEST(RawSpanProjector, LockedSpansHideSubjectsButKeepPolicyAndSuspendedSpansAreSystem) {
  RawActivityEvent lockedFocus = focusOn("l", 100, "vault");
  lockedFocus.isLocked = true;
  lockedFocus.suggestionPolicy = SuggestionPolicy::localOnly;
  lockedFocus.matchedPrivacyActions = {PrivacyRuleAction::localOnly};
  lockedFocus.subjectUrlRaw = "https://vault.example/";
  lockedFocus.workspaceIdRaw = "2";
  std::vector<RawActivitySpan> locked = project({focusOn("a", 0, "editor"), lockedFocus, focusOn("b", 200, "mail")});
  ASSERT_EQ(locked.size(), 3u);
  const RawActivitySpan& s = locked[1];
  EXPECT_EQ(s.activityKind, RawActivityKind::locked);
  EXPECT_FALSE(s.appId);
  EXPECT_FALSE(s.appNameDisplay);
  EXPECT_FALSE(s.windowTitleLocal);
  EXPECT_FALSE(s.urlLocal);
  EXPECT_FALSE(s.workspaceId);
  EXPECT_EQ(s.normalizedSubjectFingerprint, "app:vault");
  EXPECT_EQ(s.suggestionPolicy, SuggestionPolicy::localOnly);
  EXPECT_EQ(s.matchedPrivacyActions, PrivacyActionSet{PrivacyRuleAction::localOnly});
  // A plain observation does not clear the lock.
  EXPECT_EQ(locked[2].activityKind, RawActivityKind::locked);

  std::vector<RawActivitySpan> suspended = project({focusOn("a", 0, "editor"), rawEvent("sleep", 100, Type::systemSuspended),
                                                    focusOn("b", 200, "mail"), rawEvent("wake", 300, Type::systemResumed)});
  ASSERT_EQ(suspended.size(), 4u);
  EXPECT_EQ(suspended[1].activityKind, RawActivityKind::system);
  EXPECT_EQ(suspended[2].activityKind, RawActivityKind::system);
  EXPECT_FALSE(suspended[2].appId);
  // The resume carries the work before the suspension, not what was seen
  // while suspended.
  EXPECT_EQ(suspended[3].appId, "editor");
}

TEST(RawSpanProjector, UnavailableCaptureIsExcludedTimeUntilAnObservationWithSubject) {
  RawActivityEvent unavailable = stateMarker("gone", 100, R"({"kind":"captureUnavailable"})");
  unavailable.suggestionPolicy = SuggestionPolicy::neverSuggest;
  std::vector<RawActivitySpan> spans =
      project({focusOn("a", 0, "editor"), unavailable, stateMarker("cue", 150, std::nullopt), focusOn("b", 200, "mail")});
  EXPECT_EQ(idsOf(spans),
            (std::vector<std::string>{"raw_span_projection.v26:a:gone", "raw_span_projection.v26:gone:unavailable",
                                      "raw_span_projection.v26:cue:unavailable", "raw_span_projection.v26:b:open"}));
  const RawActivitySpan& gone = spans[1];
  EXPECT_EQ(gone.sourceEventEndId, "cue");
  EXPECT_EQ(gone.durationSeconds, 50);
  EXPECT_EQ(gone.activityKind, RawActivityKind::unknown);
  EXPECT_EQ(gone.suggestionPolicy, SuggestionPolicy::neverSuggest);
  EXPECT_TRUE(isExplicitTimeExclusionSpan(gone));
  EXPECT_DOUBLE_EQ(gone.confidenceScore, 1.0);
  EXPECT_EQ(spans[3].activityKind, RawActivityKind::foreground);
}

TEST(RawSpanProjector, ObservationRecordedBeforeABackdatedIdleStartIsNoActivity) {
  RawActivityEvent early = focusOn("b", 100, "mail");
  RawActivityEvent idle = rawEvent("idle", 50, Type::idleStarted);
  idle.isIdle = true;
  idle.recordedAt = at(200);
  std::vector<RawActivitySpan> spans = project({focusOn("a", 0, "editor"), early, idle, focusOn("c", 400, "chat")});
  EXPECT_EQ(idsOf(spans), (std::vector<std::string>{"raw_span_projection.v26:a:idle", "raw_span_projection.v26:idle:c",
                                                    "raw_span_projection.v26:c:open"}));
  EXPECT_EQ(spans[1].activityKind, RawActivityKind::idle);
  EXPECT_FALSE(spans[1].appId);
}

TEST(RawSpanProjector, UnorderedAndRepeatedEventsProjectAsTheirCanonicalOrder) {
  std::vector<RawActivityEvent> ordered = {focusOn("a", 0, "editor"), rawEvent("idle", 100, Type::idleStarted),
                                           rawEvent("back", 160, Type::idleEnded), focusOn("b", 200, "mail")};
  std::vector<RawActivityEvent> shuffled = {ordered[3], ordered[1], ordered[0], ordered[3], ordered[2]};
  EXPECT_EQ(project(ordered), project(shuffled));
}

TEST(RawSpanProjector, RefusesSettingsOutsideTheirRanges) {
  using std::chrono::seconds;
  EXPECT_THROW(RawSpanProjector(seconds(59), seconds(59)), ArgumentError);
  EXPECT_THROW(RawSpanProjector(seconds(86401), seconds(600)), ArgumentError);
  EXPECT_THROW(RawSpanProjector(seconds(600), seconds(601)), ArgumentError);
  EXPECT_THROW(RawSpanProjector(seconds(1800) + std::chrono::milliseconds(1), seconds(600)), ArgumentError);
  EXPECT_NO_THROW(RawSpanProjector(seconds(600), seconds(600)));
}

}  // namespace
}  // namespace qv::tracking
