// The coordinator as the engine's door, over real preference files: review
// reads on its chain, the review preset with its rollback, and the privacy
// and curation-rule edits with what they save, publish and log.
#include <gtest/gtest.h>

#include "base/async/combinators.h"
#include "base/async/run.h"
#include "base/time/iso8601.h"
#include "base/time/time_zone.h"
#include "quillvane/services/autotracking/capture/coordinator_review_test_support.h"
#include "tracking_contracts/errors.h"

namespace qv::autotracking::test {
namespace {

using Preset = QuillvaneAutotrackingReviewPresetId;
using Store = SharedPreferencesAutotrackingEnablementStore;

Instant utc(const char* text) { return parseIso8601(text, TimeZone::utc()); }

const Instant kDayStart = utc("2026-01-01T00:00:00Z");
const Instant kAsOf = utc("2026-01-01T13:00:00Z");

template <class Error, class F>
std::string failureOf(F&& run) {
  try {
    run();
  } catch (const Error& error) {
    return error.what();
  }
  return "no failure";
}

AutotrackingPrivacyRule rule(std::string id, AutotrackingPrivacyTarget target, std::string pattern) {
  AutotrackingPrivacyRule made;
  made.id = std::move(id);
  made.target = target;
  made.pattern = std::move(pattern);
  made.actions = {AutotrackingPrivacyAction::neverSuggest};
  return made;
}

class CoordinatorReviewTest : public ::testing::Test {
 protected:
  void attach(const std::string& id = "p1") { runTask(coordinator().switchProfile(id, fixture_.profileDir(id))); }
  AutotrackingProfileRuntimeCoordinator& coordinator() { return *fixture_.coordinator; }
  std::shared_ptr<ScriptedReviewRuntime> runtime() { return fixture_.factory->created.at(0); }
  std::optional<std::string> savedPreset() const {
    return fixture_.preferences->getString(Store::kReviewPresetKey);
  }
  AutotrackingPrivacyPolicy savedPolicy() { return runTask(fixture_.store->readPrivacyPolicy("p1")); }
  Task<void> changePreset(Preset preset, Instant windowStart = kDayStart) {
    return coordinator().changeReviewPreset(kAsOf, {}, preset, {"frame-1"}, windowStart);
  }
  AutotrackingActivityCurationRuleChange curationChange(std::optional<AutotrackingPrivacyRule> created,
                                                        std::optional<std::string> deleted = std::nullopt) {
    AutotrackingActivityCurationRuleChange change;
    change.rule = std::move(created);
    change.deleteRuleId = std::move(deleted);
    change.expectedProfileId = "p1";
    change.windowStart = kDayStart;
    return change;
  }

  ScriptedCoordinatorFixture fixture_;
};

TEST_F(CoordinatorReviewTest, WithoutAProfileEachOperationGivesItsOwnSentence) {
  using Refusal = std::pair<std::string, std::function<void()>>;
  const std::vector<Refusal> refusals = {
      {"Automated review requires an active local profile.",
       [&] { runTask(coordinator().materializeReview(kAsOf, {}, kDayStart, {}, kAsOf)); }},
      {"Automated summaries require an active local profile.",
       [&] { runTask(coordinator().materializeSummary(kAsOf, {}, kDayStart, kAsOf)); }},
      {"Automated review requires an active local profile.",
       [&] { runTask(coordinator().queryReviewBoundariesForSessions({"s"})); }},
      {"Review presets require an active local profile.", [&] { runTask(changePreset(Preset::flow)); }},
      {"Activity sharing requires enabled tracking on an active local profile.",
       [&] { runTask(coordinator().materializePatternContribution(kAsOf, kDayStart, kAsOf)); }},
      {"The active profile changed. Reopen privacy settings.",
       [&] { runTask(coordinator().updatePrivacyPolicy({})); }},
      {"The activity curation context changed. Reopen the selected profile.",
       [&] { runTask(coordinator().replaceActivityCurationRule(kAsOf, {}, curationChange(std::nullopt, "r"))); }},
  };
  for (const auto& [sentence, call] : refusals) {
    EXPECT_EQ(failureOf<AutotrackingStateError>(call), sentence);
  }
  const AutotrackingRepresentativeFrame frame = runTask(coordinator().queryRepresentativeFrame("frame-1"));
  EXPECT_EQ(frame.status, AutotrackingRepresentativeFrameStatus::disabled);
  EXPECT_TRUE(fixture_.factory->created.empty());
}

TEST_F(CoordinatorReviewTest, ARepresentativeFrameIsCopiedOnlyWhenAvailableWithBytes) {
  attach();
  std::shared_ptr<ScriptedReviewRuntime> engine = fixture_.factory->next;
  engine->frame = {QuillvaneAutotrackingRepresentativeFrameStatus::available, "jpeg", kAsOf, 320, 200};
  EXPECT_EQ(runTask(coordinator().queryRepresentativeFrame("frame-1", false)),
            (AutotrackingRepresentativeFrame{AutotrackingRepresentativeFrameStatus::available, "jpeg", kAsOf, 320, 200}));
  engine->frame = {QuillvaneAutotrackingRepresentativeFrameStatus::available, "", kAsOf, 320, 200};
  EXPECT_EQ(runTask(coordinator().queryRepresentativeFrame("frame-1")).status,
            AutotrackingRepresentativeFrameStatus::unavailable);
  EXPECT_EQ(engine->frameRuleFlags, (std::vector<bool>{false, true}));
}

// --- Review preset

TEST_F(CoordinatorReviewTest, ChoosingAnotherPresetSavesItAndRebuildsUnderItsTuning) {
  attach();
  std::vector<AutotrackingReviewPresetSelectionState> published;
  Subscription listening =
      coordinator().reviewPresetSelection().addListener([&] { published.push_back(coordinator().reviewPresetSelection().value()); });
  const std::string before = coordinator().reviewInterpretation();

  runTask(changePreset(Preset::flow));

  EXPECT_EQ(savedPreset(), "flow");
  ASSERT_EQ(runtime()->reviews.size(), 1u);
  const ScriptedReviewRuntime::ReviewCall& rebuild = runtime()->reviews[0];
  EXPECT_EQ(rebuild.from, kDayStart);
  EXPECT_EQ(rebuild.to, kAsOf);
  EXPECT_EQ(rebuild.retained, std::set<std::string>{"frame-1"});
  const QuillvaneAutotrackingTuning flow = QuillvaneAutotrackingPresetConfiguration::defaults().tuningFor(Preset::flow);
  EXPECT_EQ(rebuild.tuning.projectionIdentityFields(), flow.projectionIdentityFields());
  EXPECT_EQ(published, (std::vector<AutotrackingReviewPresetSelectionState>{{Preset::balanced, true, std::nullopt},
                                                                            {Preset::flow, false, std::nullopt}}));
  EXPECT_NE(coordinator().reviewInterpretation(), before);
  EXPECT_EQ(runtime()->starts, 0);
}

TEST_F(CoordinatorReviewTest, TheSelectedPresetOrAnEmptyRangeChangesNothing) {
  attach();
  const int writesBefore = fixture_.presetStore->writes;
  runTask(changePreset(Preset::balanced));
  EXPECT_EQ(fixture_.presetStore->writes, writesBefore);
  EXPECT_TRUE(fixture_.factory->created.empty());

  EXPECT_EQ(failureOf<tracking::ArgumentError>([&] { runTask(changePreset(Preset::flow, kAsOf)); }),
            "The retained review range must end after it starts.");
  EXPECT_EQ(fixture_.presetStore->writes, writesBefore);
  EXPECT_EQ(coordinator().reviewPresetSelection().value(), AutotrackingReviewPresetSelectionState{});
}

TEST_F(CoordinatorReviewTest, AFailedPresetChangeRollsBackWithTheSentenceOfWhatStillNeedsARetry) {
  struct Case {
    const char* name;
    std::deque<std::optional<std::string>> reviewFailures;  // the rebuild, then the rollback's rebuild
    bool refuseSavingTheOldPreset;
    std::string sentence;
    bool rebuildErrorRaised;
    std::optional<std::string> savedAfter;
  };
  const std::string base = "The review preset could not be changed. Your previous review is still selected.";
  const std::vector<Case> cases = {
      {"rollback succeeds", {"rebuild exploded", std::nullopt}, false, base, true, "balanced"},
      {"rollback rebuild fails", {"rebuild exploded", "again"}, false,
       base + " Automated review also needs a retry.", false, "balanced"},
      {"rollback save fails", {"rebuild exploded", std::nullopt}, true,
       base + " The saved choice also needs a retry.", false, "flow"},
  };
  for (const Case& c : cases) {
    ScriptedCoordinatorFixture fixture;
    runTask(fixture.coordinator->switchProfile("p1", fixture.profileDir("p1")));
    fixture.factory->next->reviewFailures = c.reviewFailures;
    if (c.refuseSavingTheOldPreset) fixture.presetStore->refused = {Preset::balanced};
    std::string raised = "no failure";
    bool stateError = false;
    try {
      runTask(fixture.coordinator->changeReviewPreset(kAsOf, {}, Preset::flow, {}, kDayStart));
    } catch (const AutotrackingStateError& error) {
      raised = error.what();
      stateError = true;
    } catch (const std::runtime_error& error) {
      raised = error.what();
    }
    EXPECT_EQ(raised, c.rebuildErrorRaised ? "rebuild exploded" : c.sentence) << c.name;
    EXPECT_EQ(stateError, !c.rebuildErrorRaised) << c.name;
    EXPECT_EQ(fixture.coordinator->reviewPresetSelection().value(),
              (AutotrackingReviewPresetSelectionState{Preset::balanced, false, c.sentence}))
        << c.name;
    EXPECT_EQ(fixture.preferences->getString(Store::kReviewPresetKey), c.savedAfter)
        << c.name;
    // The rollback rebuilt under the old preset's tuning.
    const auto& reviews = fixture.factory->created.at(0)->reviews;
    ASSERT_EQ(reviews.size(), 2u) << c.name;
    EXPECT_EQ(reviews[1].tuning.projectionIdentityFields(),
              QuillvaneAutotrackingPresetConfiguration::defaults().tuningFor(Preset::balanced).projectionIdentityFields());
  }
}

// --- Privacy policy

TEST_F(CoordinatorReviewTest, AnUnchangedPolicyIsSavedAndPublishedWithoutARefresh) {
  attach();
  runTask(coordinator().setCaptureEnabled(true));
  int published = 0;
  Subscription listening = coordinator().privacyPolicy().addListener([&] { ++published; });
  runTask(coordinator().updatePrivacyPolicy(*coordinator().privacyPolicy().value()));
  EXPECT_EQ(published, 1);
  EXPECT_EQ(runtime()->policyApplications, 0);
  EXPECT_FALSE(fixture_.sink->hasPrefix("Automated tracking event=policy.refresh_requested"));
  EXPECT_TRUE(fixture_.preferences->containsKey(Store::kPrivacyPolicyKey));
}

TEST_F(CoordinatorReviewTest, AChangedPolicyRefreshesTheStartedRuntimeAndLogsIt) {
  attach();
  runTask(coordinator().setCaptureEnabled(true));
  AutotrackingPrivacyPolicy policy;
  policy.captureScreenshots = true;
  policy.rules = {rule("r1", AutotrackingPrivacyTarget::appId, "org.kde.kate")};
  runTask(coordinator().updatePrivacyPolicy(policy));
  EXPECT_EQ(runtime()->policyApplications, 1);
  EXPECT_EQ(savedPolicy(), policy);
  EXPECT_EQ(*coordinator().privacyPolicy().value(), policy);
  EXPECT_TRUE(fixture_.sink->hasPrefix("Automated tracking event=policy.refresh_requested mode=appOnly"));
  EXPECT_TRUE(fixture_.sink->hasPrefix(
      "Automated tracking event=policy.refresh_completed mode=appOnly windowTitles=true screenshots=true rules=1"));
}

TEST_F(CoordinatorReviewTest, APolicyForAProfileNoLongerAttachedIsRefusedAndNotSaved) {
  attach("p1");
  AutotrackingPrivacyPolicy policy;
  policy.captureScreenshots = true;
  std::vector<Task<void>> steps;
  steps.push_back(coordinator().switchProfile("p2", fixture_.profileDir("p2")));
  // Expected profile: p1, the one attached at the call.
  steps.push_back(coordinator().updatePrivacyPolicy(policy));
  Task<void> second = std::move(steps[1]);
  runTask(std::move(steps[0]));
  EXPECT_EQ(failureOf<AutotrackingStateError>([&] { runTask(std::move(second)); }),
            "The active profile changed. Reopen privacy settings.");
  EXPECT_FALSE(runTask(fixture_.store->readPrivacyPolicy("p2")).captureScreenshots);
  EXPECT_FALSE(runTask(fixture_.store->readPrivacyPolicy("p1")).captureScreenshots);
}

TEST_F(CoordinatorReviewTest, AReplacedRuleKeepsItsPlaceAndANewOneGoesLast) {
  attach();
  AutotrackingPrivacyPolicy policy;
  policy.rules = {rule("a", AutotrackingPrivacyTarget::appId, "kate"), rule("b", AutotrackingPrivacyTarget::url, "x"),
                  rule("c", AutotrackingPrivacyTarget::appName, "kate")};
  runTask(coordinator().updatePrivacyPolicy(policy));
  auto ids = [&] {
    std::vector<std::string> found;
    for (const auto& kept : coordinator().privacyPolicy().value()->rules) found.push_back(kept.id + ":" + kept.pattern);
    return found;
  };
  // Without an id: the rule of the same target and pattern.
  AutotrackingPrivacyRule replacement = rule("", AutotrackingPrivacyTarget::appId, "kate");
  replacement.enabled = false;
  runTask(coordinator().addPrivacyRule(replacement));
  EXPECT_EQ(ids(), (std::vector<std::string>{":kate", "b:x", "c:kate"}));
  EXPECT_FALSE(coordinator().privacyPolicy().value()->rules.front().enabled);
  // With an id: that id only, whatever its target and pattern now.
  runTask(coordinator().addPrivacyRule(rule("b", AutotrackingPrivacyTarget::windowTitle, "y")));
  EXPECT_EQ(ids(), (std::vector<std::string>{":kate", "b:y", "c:kate"}));
  // A rule matching none is added at the end.
  runTask(coordinator().addPrivacyRule(rule("d", AutotrackingPrivacyTarget::url, "z")));
  EXPECT_EQ(ids(), (std::vector<std::string>{":kate", "b:y", "c:kate", "d:z"}));
}

TEST_F(CoordinatorReviewTest, EditsIssuedBackToBackAllStay) {
  attach();
  runTask(coordinator().updatePrivacyPolicy(
      AutotrackingPrivacyPolicy{{rule("old", AutotrackingPrivacyTarget::appId, "old")}}));
  std::vector<Task<void>> edits;
  edits.push_back(coordinator().addPrivacyRule(rule("r1", AutotrackingPrivacyTarget::appId, "one")));
  edits.push_back(coordinator().addPrivacyRule(rule("r2", AutotrackingPrivacyTarget::appId, "two")));
  edits.push_back(coordinator().deletePrivacyRule("old"));
  runTask(whenAll(std::move(edits)));
  std::vector<std::string> ids;
  for (const auto& kept : savedPolicy().rules) ids.push_back(kept.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"r1", "r2"}));
  EXPECT_EQ(coordinator().privacyPolicy().value()->rules.size(), 2u);
}

TEST_F(CoordinatorReviewTest, ARefusedRefreshKeepsTheNewPolicyAndBlocksCapture) {
  attach();
  runTask(coordinator().setCaptureEnabled(true));
  runtime()->policyFailure = "The capture policy was rejected.";
  AutotrackingPrivacyPolicy policy;
  policy.captureWindowTitles = false;
  EXPECT_EQ(failureOf<std::runtime_error>([&] { runTask(coordinator().updatePrivacyPolicy(policy)); }),
            "The capture policy was rejected.");
  EXPECT_EQ(savedPolicy(), policy);
  EXPECT_EQ(*coordinator().privacyPolicy().value(), policy);
  EXPECT_EQ(coordinator().state().value()->lifecycle, AutotrackingLifecycleState::blocked);
  EXPECT_EQ(coordinator().state().value()->message, "The automated tracking privacy policy needs attention.");
  EXPECT_TRUE(fixture_.sink->hasPrefix(
      "Automated tracking event=runtime.blocked mode=appOnly reason=policy_refresh_failure"));
}

// --- Curation rules

AutotrackingPrivacyRule curationRule(std::string id, std::string pattern) {
  AutotrackingPrivacyRule made = rule(std::move(id), AutotrackingPrivacyTarget::appName, std::move(pattern));
  made.actions = {};
  made.activityCurationOperation = QuillvaneAutotrackingActivityCurationOperation::countTimeOnly;
  return made;
}

TEST_F(CoordinatorReviewTest, ACurationRuleNeedsExactlyOneOfRuleAndDeleteId) {
  attach();
  const std::string sentence = "Create or delete exactly one curation rule.";
  EXPECT_EQ(failureOf<tracking::ArgumentError>([&] {
              runTask(coordinator().replaceActivityCurationRule(kAsOf, {}, curationChange(curationRule("c", "x"), "c")));
            }),
            sentence);
  EXPECT_EQ(failureOf<tracking::ArgumentError>(
                [&] { runTask(coordinator().replaceActivityCurationRule(kAsOf, {}, curationChange(std::nullopt))); }),
            sentence);
  EXPECT_FALSE(fixture_.preferences->containsKey(Store::kPrivacyPolicyKey));
}

TEST_F(CoordinatorReviewTest, ACurationRuleIsSavedAppliedAndTheDayRebuilt) {
  attach();
  runTask(coordinator().setCaptureEnabled(true));
  runTask(coordinator().updatePrivacyPolicy(AutotrackingPrivacyPolicy{{curationRule("c1", "old"), rule("r", AutotrackingPrivacyTarget::url, "u")}}));
  const int applied = runtime()->policyApplications;
  runTask(coordinator().replaceActivityCurationRule(kAsOf, {}, curationChange(curationRule("c1", "new"))));
  std::vector<std::string> patterns;
  for (const auto& kept : savedPolicy().rules) patterns.push_back(kept.id + ":" + kept.pattern);
  EXPECT_EQ(patterns, (std::vector<std::string>{"r:u", "c1:new"}));
  EXPECT_EQ(runtime()->policyApplications, applied + 1);
  ASSERT_EQ(runtime()->reviews.size(), 1u);
  EXPECT_EQ(runtime()->reviews[0].to, kAsOf);

  runTask(coordinator().replaceActivityCurationRule(kAsOf, {}, curationChange(std::nullopt, "c1")));
  EXPECT_EQ(savedPolicy().rules.size(), 1u);
}

TEST_F(CoordinatorReviewTest, AFailedCurationRebuildRestoresThePreviousPolicy) {
  attach();
  const AutotrackingPrivacyPolicy previous{{curationRule("c1", "old")}};
  runTask(coordinator().updatePrivacyPolicy(previous));
  fixture_.factory->next->reviewFailures = {"rebuild exploded", std::nullopt};
  EXPECT_EQ(failureOf<std::runtime_error>([&] {
              runTask(coordinator().replaceActivityCurationRule(kAsOf, {}, curationChange(curationRule("c2", "x"))));
            }),
            "rebuild exploded");
  EXPECT_EQ(savedPolicy(), previous);
  EXPECT_EQ(*coordinator().privacyPolicy().value(), previous);
  EXPECT_EQ(runtime()->reviews.size(), 2u);
}

TEST_F(CoordinatorReviewTest, ACurationContextThatTurnsStaleMidwayIsRefusedAndRolledBack) {
  attach();
  const AutotrackingPrivacyPolicy previous{{curationRule("c1", "old")}};
  runTask(coordinator().updatePrivacyPolicy(previous));
  int asked = 0;
  AutotrackingActivityCurationRuleChange change = curationChange(curationRule("c2", "x"));
  // Current for the first two checks, stale from the save on.
  change.isContextCurrent = [&asked] { return ++asked <= 2; };
  EXPECT_EQ(failureOf<AutotrackingStateError>(
                [&] { runTask(coordinator().replaceActivityCurationRule(kAsOf, {}, std::move(change))); }),
            "The activity curation context changed. Reopen the selected profile.");
  EXPECT_EQ(savedPolicy(), previous);
  EXPECT_EQ(*coordinator().privacyPolicy().value(), previous);

  // Another expected profile is refused before anything runs.
  AutotrackingActivityCurationRuleChange other = curationChange(curationRule("c3", "y"));
  other.expectedProfileId = "p2";
  EXPECT_EQ(failureOf<AutotrackingStateError>(
                [&] { runTask(coordinator().replaceActivityCurationRule(kAsOf, {}, std::move(other))); }),
            "The activity curation context changed. Reopen the selected profile.");
  EXPECT_EQ(savedPolicy(), previous);
}

TEST_F(CoordinatorReviewTest, TheOptionalUrlCallsUseTheReplaceableOperations) {
  int reads = 0;
  QuillvaneAutotrackingOptionalUrlStatus status;
  status.supported = true;
  coordinator().setOptionalUrlOperations(
      {[&]() -> Task<QuillvaneAutotrackingOptionalUrlStatus> {
         ++reads;
         co_return status;
       },
       [&]() -> Task<QuillvaneAutotrackingOptionalUrlStatus> { co_return status; },
       [&]() -> Task<QuillvaneAutotrackingOptionalUrlStatus> { co_return QuillvaneAutotrackingOptionalUrlStatus{}; }});
  // No profile needed, and no runtime is made.
  EXPECT_TRUE(runTask(coordinator().readOptionalUrlStatus()).supported);
  EXPECT_TRUE(runTask(coordinator().enableOptionalUrlTracking()).supported);
  EXPECT_FALSE(runTask(coordinator().disableOptionalUrlTracking()).supported);
  EXPECT_EQ(reads, 1);
  EXPECT_TRUE(fixture_.factory->created.empty());
}

// --- Over a fixture journal and the real engine facade

class CoordinatorJournalReviewTest : public ::testing::Test {
 protected:
  void importFixture() { fixture_.importFixture("p1"); }

  EngineCoordinatorFixture fixture_;
  standin::StandInHostFactory& hosts_ = fixture_.hosts;
  std::shared_ptr<CountingRuntimeFactory>& factory_ = fixture_.factory;
  std::shared_ptr<AutotrackingProfileRuntimeCoordinator>& coordinator_ = fixture_.coordinator;
  qv::test::TempDir& dir_ = fixture_.dir;
};

TEST_F(CoordinatorJournalReviewTest, AReviewWithCaptureOffMakesARuntimeThatCaptureLaterStarts) {
  importFixture();
  runTask(coordinator_->switchProfile("p1", dir_.file("profiles") / "p1"));
  const QuillvaneAutotrackingReviewSnapshot review =
      runTask(coordinator_->materializeReview(kAsOf, {}, kDayStart, {}, utc("2026-01-02T00:00:00Z")));
  EXPECT_FALSE(review.drafts.empty());
  EXPECT_EQ(hosts_.host->starts, 0);
  EXPECT_EQ(factory_->created, 1);
  EXPECT_EQ(coordinator_->state().value()->lifecycle, AutotrackingLifecycleState::disabled);

  // Activity sharing never makes or uses a runtime while capture is off.
  EXPECT_EQ(failureOf<AutotrackingStateError>(
                [&] { runTask(coordinator_->materializePatternContribution(kAsOf, kDayStart, kAsOf)); }),
            "Activity sharing requires enabled tracking on an active local profile.");

  runTask(coordinator_->setCaptureEnabled(true));
  EXPECT_EQ(hosts_.host->starts, 1);
  // The review's runtime was started, not replaced.
  EXPECT_EQ(factory_->created, 1);
  EXPECT_EQ(coordinator_->state().value()->lifecycle, AutotrackingLifecycleState::running);
  runTask(coordinator_->shutdownApplication());
}

}  // namespace
}  // namespace qv::autotracking::test
