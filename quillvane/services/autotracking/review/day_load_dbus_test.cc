// The review service's day load, running reservations, prepared-acceptance
// recovery, range summaries and accepted evidence over a real review store
// file and a real Epoch store (entry database, keys in the Secret Service of
// the private bus), with a scripted review source.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "quillvane/bloc/testing/epoch_correction_world.h"
#include "quillvane/services/autotracking/review/review_source_test_support.h"
#include "quillvane/services/autotracking/review/accepted_evidence.h"
#include "quillvane/services/autotracking/review/day_load_test_support.h"
#include "quillvane/services/autotracking/review/prepared_recovery.h"
#include "quillvane/services/autotracking/review/review_identity_test_support.h"
#include "quillvane/services/autotracking/review/review_service.h"
#include "quillvane/services/autotracking/review/running_reservations.h"
#include "quillvane/services/autotracking/review/sqlite_review_coherence.h"
#include "tracking_contracts/errors.h"

namespace qv::autotracking {
namespace {

using namespace std::chrono_literals;
using review_test::captured;
using review_test::piece;

const Instant kDayStart = parseIso8601("2026-03-10T00:00:00.000Z");
Instant at(int hour, int minute = 0) { return kDayStart + std::chrono::hours(hour) + std::chrono::minutes(minute); }
AutotrackingDayWindow day(int offset = 0) {
  return AutotrackingDayWindow(kDayStart + std::chrono::hours(24 * offset), kDayStart + std::chrono::hours(24 * (offset + 1)));
}

// Materializes what the test scripts: `drafts` for a review over committed
// time, `lifecycle` (when set) for one without, as the reservations ask.
class ScriptedReviewSource final : public review_test::AutotrackingReviewSourceWithoutEdits {
 public:
  struct Call {
    std::vector<AutotrackingCommittedSpan> committed;
    std::set<std::string> retained;
  };

  std::string reviewInterpretation() const override { return review_test::kInterpretation; }
  std::optional<Instant> automatedControlSince() const override { return since; }
  Task<std::shared_ptr<AutotrackingEpochOperationCoordinator>> correctionOperationCoordinator() override {
    co_return nullptr;
  }
  Task<AutotrackingSanitizedReviewSnapshot> materialize(Instant, std::vector<AutotrackingCommittedSpan> committed,
                                                        AutotrackingDayWindow, std::set<std::string> retained) override {
    calls.push_back({committed, retained});
    if (failNext) {
      failNext = false;
      throw tracking::StateError("The capture journal is unavailable.");
    }
    AutotrackingSanitizedReviewSnapshot snapshot;
    snapshot.suggestions = committed.empty() && lifecycle ? *lifecycle : drafts;
    snapshot.freshness = AutotrackingProjectionFreshness{at(12), at(12)};
    diagnostics_ = AutotrackingReviewSourceMaterializationDiagnostics{
        {{"projection", 7us}}, {{"drafts", static_cast<std::int64_t>(snapshot.suggestions.size())}}};
    co_return snapshot;
  }
  Task<AutotrackingSummarySnapshot> summarize(Instant, std::vector<AutotrackingCommittedSpan>,
                                              AutotrackingSummaryWindow window) override {
    summaryWindows.push_back({window.start(), window.end()});
    co_return summary;
  }
  const std::optional<AutotrackingReviewSourceMaterializationDiagnostics>& lastMaterializationDiagnostics()
      const override {
    return diagnostics_;
  }

  std::vector<AutotrackingSanitizedSuggestion> drafts;
  std::optional<std::vector<AutotrackingSanitizedSuggestion>> lifecycle;
  AutotrackingSummarySnapshot summary;
  std::optional<Instant> since;
  bool failNext = false;
  std::vector<Call> calls;
  std::vector<AutotrackingEvidenceInterval> summaryWindows;

 private:
  std::optional<AutotrackingReviewSourceMaterializationDiagnostics> diagnostics_;
};

class ReviewDayLoadTest : public review_test::ReviewDayLoadWorld {
 protected:
  void open() { openService(source_, "profile-1"); }

  AutotrackingReviewState load(Instant asOf, AutotrackingDayWindow window = day()) { return loadDay(asOf, window); }
  std::string loadError(Instant asOf, AutotrackingDayWindow window = day()) { return loadDayRefusal(asOf, window); }
  std::optional<AutotrackingStoredSuggestion> record(const std::string& id) {
    auto found = reviewStore_->readDecisions({id});
    const auto* held = found.find(id);
    return held ? std::optional(*held) : std::nullopt;
  }

  // A record of `id` over [start, end) of one captured event, prepared for
  // `epochId`; accepted too when asked.
  void storeAcceptance(const std::string& id, const std::string& epochId, Instant start, Instant end, bool running,
                       bool accept, const std::string& event = "ev-1") {
    const AutotrackingStoredSuggestion pending =
        review_test::suggestion("session-" + id, start, end)
            .copyWith({.isRunning = running, .sourceCoverage = CapturedCoverage{captured(event.c_str(), start, end)}});
    AutotrackingAcceptancePreparation preparation{id, epochId, pending, {review_test::constituent("c-" + id, start, end)}, {}};
    reviewStore_->writeTransaction([&](AutotrackingReviewWriteTransaction& transaction) {
      transaction.prepareAcceptance(preparation);
    });
    if (accept) reviewStore_->finalizeAcceptance(epochId, id);
  }
  std::int64_t liveEpochs() { return count("SELECT COUNT(*) AS n FROM epochs WHERE is_deleted = 0"); }

  std::shared_ptr<ScriptedReviewSource> source_ = std::make_shared<ScriptedReviewSource>();
};

// --- The day load

TEST_F(ReviewDayLoadTest, TwoLoadsShowTheSameIdsAndAnUnchangedReloadWritesNothing) {
  open();
  source_->drafts = {piece("draft-a", "s1", at(9), at(10), "ev-a"),
                     review_test::running(piece("draft-b", "s2", at(11), at(12), "ev-b"))};
  const AutotrackingReviewState first = load(at(12));
  EXPECT_EQ(first.status, AutotrackingReviewLoadStatus::ready);
  ASSERT_EQ(first.suggestions.size(), 2u);
  EXPECT_EQ(first.suggestions[0].start, at(9));
  EXPECT_TRUE(first.suggestions[1].isRunning);
  EXPECT_TRUE(ranPhase("persist_running_continuity")) << "the running suggestion's record is kept";
  EXPECT_TRUE(record(first.suggestions[1].id).has_value());
  EXPECT_FALSE(record(first.suggestions[0].id).has_value()) << "a new completed suggestion needs no record yet";

  const std::int64_t revisionBefore = revision();
  writes_ = 0;
  const AutotrackingReviewState second = load(at(12));
  EXPECT_EQ(idsOf(second), idsOf(first));
  EXPECT_EQ(writes_, 0);
  EXPECT_FALSE(ranPhase("persist_running_continuity"));
  EXPECT_EQ(revision(), revisionBefore);
}

TEST_F(ReviewDayLoadTest, TheTimingNamesEveryPhaseAndCounterInOrder) {
  open();
  source_->drafts = {review_test::running(piece("draft-b", "s2", at(11), at(12), "ev-b"))};
  load(at(12));
  const auto& timing = *service_->lastOperationTiming();
  EXPECT_EQ(timing.operation, "load_day");
  EXPECT_EQ(phases(), (std::vector<std::string>{"recover_prepared_acceptances", "read_committed_time",
                                                "read_accepted_evidence", "materialize_source",
                                                "materialize_source.projection", "read_lineage_decisions",
                                                "read_source_decision_coverage", "read_visible_decisions",
                                                "persist_running_continuity"}));
  std::vector<std::string> counters;
  for (const auto& [name, value] : timing.counters) counters.push_back(name);
  EXPECT_EQ(counters, (std::vector<std::string>{"committed_epochs", "materialize_source.drafts", "review_records",
                                                "accepted_source_intervals", "projected_suggestions",
                                                "visible_suggestions"}));
  EXPECT_EQ(counter("materialize_source.drafts"), 1);
  EXPECT_GE(timing.total, timing.phases.front().second);
}

TEST_F(ReviewDayLoadTest, AnotherDayRaisesTheRevisionOnceAndChangedEpochsRaiseItToo) {
  add(test::correctionEpoch("done", at(8), at(9)));
  open();
  load(at(12));
  const std::int64_t afterFirst = revision();
  load(at(12) + 24h, day(1));
  EXPECT_EQ(revision(), afterFirst + 1);
  load(at(12) + 24h, day(1));
  EXPECT_EQ(revision(), afterFirst + 1) << "the same day again";
  load(at(12));
  add(test::correctionEpoch("later", at(10), at(11)));
  const std::int64_t beforeChange = revision();
  load(at(12));
  EXPECT_EQ(revision(), beforeChange + 1) << "a committed Epoch more";
}

TEST_F(ReviewDayLoadTest, AsOfBeforeTheWindowIsRefusedWithNothingPublished) {
  open();
  int heard = 0;
  Subscription listening = service_->state().addListener([&] { ++heard; });
  EXPECT_EQ(loadError(kDayStart - 1us), "asOf must not precede the selected day.");
  EXPECT_EQ(heard, 0);
  EXPECT_EQ(service_->state().value().status, AutotrackingReviewLoadStatus::idle);
  EXPECT_FALSE(service_->lastOperationTiming().has_value());
  EXPECT_EQ(load(kDayStart).status, AutotrackingReviewLoadStatus::ready) << "as-of at the window start loads";
}

TEST_F(ReviewDayLoadTest, AnEmptyDayIsReadyWithZeroCounters) {
  open();
  const AutotrackingReviewState state = load(at(12));
  EXPECT_EQ(state.status, AutotrackingReviewLoadStatus::ready);
  EXPECT_TRUE(state.suggestions.empty());
  EXPECT_EQ(state.message, std::nullopt);
  EXPECT_EQ(counter("committed_epochs"), 0);
  EXPECT_EQ(counter("projected_suggestions"), 0);
  EXPECT_EQ(counter("visible_suggestions"), 0);
}

TEST_F(ReviewDayLoadTest, AcceptedOrDismissedRecordsHideTheirPieces) {
  open();
  source_->drafts = {piece("draft-a", "s1", at(9), at(10), "ev-a"), piece("draft-b", "s2", at(11), at(12), "ev-b"),
                     piece("draft-c", "s3", at(13), at(14), "ev-c")};
  const std::vector<std::string> ids = idsOf(load(at(15)));
  ASSERT_EQ(ids.size(), 3u);
  reviewStore_->putDecision(ids[0], review_test::suggestion("s1", at(9), at(10))
                                           .copyWith({.dismissed = true,
                                                      .sourceCoverage = CapturedCoverage{captured("ev-a", at(9), at(10))}}));
  add(test::correctionEpoch("epoch-b", at(11), at(12)));
  storeAcceptance(ids[1], "epoch-b", at(11), at(12), false, true, "ev-b");
  const AutotrackingReviewState state = load(at(15));
  EXPECT_EQ(idsOf(state), std::vector<std::string>{ids[2]});
}

TEST_F(ReviewDayLoadTest, ASourceFailurePublishesErrorWithThePreviousSuggestions) {
  open();
  source_->drafts = {piece("draft-a", "s1", at(9), at(10), "ev-a")};
  const std::vector<std::string> shown = idsOf(load(at(12)));
  const std::int64_t before = revision();
  source_->failNext = true;
  EXPECT_EQ(loadError(at(12)), "The capture journal is unavailable.");
  const AutotrackingReviewState& failed = service_->state().value();
  EXPECT_EQ(failed.status, AutotrackingReviewLoadStatus::error);
  EXPECT_EQ(failed.message, "The capture journal is unavailable.");
  EXPECT_EQ(idsOf(failed), shown);
  EXPECT_EQ(shown.size(), 1u);
  EXPECT_EQ(revision(), before + 1);
  ASSERT_TRUE(service_->lastOperationTiming().has_value());
  EXPECT_TRUE(ranPhase("materialize_source")) << "the failed phase keeps its duration";
  EXPECT_EQ(load(at(12)).status, AutotrackingReviewLoadStatus::ready);
}

// --- Running reservations

TEST_F(ReviewDayLoadTest, TwoRunningEpochsFailTheLoad) {
  add(test::correctionEpoch("r1", at(8), std::nullopt));
  add(test::correctionEpoch("r2", at(9), std::nullopt));
  open();
  EXPECT_EQ(loadError(at(12)), kTwoActiveEpochsMessage);
  EXPECT_EQ(service_->state().value().status, AutotrackingReviewLoadStatus::error);
}

TEST_F(ReviewDayLoadTest, ARunningEpochIsOwnedOnlyWhileAutomatedControlIsOn) {
  add(test::correctionEpoch("manual", at(9), std::nullopt));
  open();
  source_->lifecycle = std::vector{piece("ended", "s1", at(9), at(10), "ev-1")};
  load(at(12));
  EXPECT_EQ(source_->calls.size(), 1u) << "automated control off: no lifecycle materialization";
  EXPECT_FALSE(raw("manual")->end.has_value());

  source_->since = at(9, 30);
  source_->calls.clear();
  load(at(12));
  ASSERT_EQ(source_->calls.size(), 2u);
  EXPECT_TRUE(source_->calls[0].committed.empty()) << "the lifecycle review ignores committed time";
  EXPECT_EQ(raw("manual")->end, at(10).seconds()) << "closed where its activity ended";
  EXPECT_EQ(counter("automated_boundaries_closed"), 1);
  EXPECT_TRUE(ranPhase("close_active_epoch"));
  EXPECT_TRUE(ranPhase("read_committed_time_after_boundary"));
  EXPECT_EQ(source_->calls[1].committed.size(), 1u);
  EXPECT_TRUE(source_->calls[1].committed[0].end.has_value()) << "the review sees the closed Epoch";
}

TEST_F(ReviewDayLoadTest, BoundariesAtAContiguousStartButNotAtAnOpenWindowCap) {
  add(test::correctionEpoch("auto", at(9), std::nullopt));
  open();
  source_->since = at(9);
  AutotrackingSanitizedSuggestion cap = review_test::running(piece("cap", "s1", at(22), at(24), "ev-1"));
  cap.localProvenance = R"({"anomalyFlags":["open_session"]})";
  cap.isRunning = false;
  source_->lifecycle = std::vector{cap};
  load(at(23, 59));
  EXPECT_FALSE(raw("auto")->end.has_value()) << "capture cut at the window end is no end of activity";

  source_->lifecycle = std::vector{review_test::running(piece("open", "s1", at(9), at(10, 15), "ev-1")),
                                   piece("next", "s2", at(10, 15), at(11), "ev-2")};
  load(at(23, 59));
  EXPECT_EQ(raw("auto")->end, at(10, 15).seconds());
}

TEST_F(ReviewDayLoadTest, ABoundaryAfterAsOfIsInvalid) {
  add(test::correctionEpoch("auto", at(9), std::nullopt));
  open();
  source_->since = at(8);
  source_->lifecycle = std::vector{piece("beyond", "s1", at(11), at(12, 30), "ev-1")};
  EXPECT_EQ(loadError(at(12)), kInvalidBoundaryMessage);
  EXPECT_FALSE(raw("auto")->end.has_value());
}

TEST_F(ReviewDayLoadTest, AnEpochStoppedAtHalfPastTenClipsItsAcceptedRecord) {
  add(test::correctionEpoch("epoch-1", at(10), at(10, 30)));
  open();
  storeAcceptance("sug-1", "epoch-1", at(10), at(11), true, true);
  load(at(12));
  const auto clipped = record("sug-1");
  ASSERT_TRUE(clipped.has_value());
  EXPECT_FALSE(clipped->isRunning());
  EXPECT_EQ(clipped->sourceEndAt(), at(10, 30));
  EXPECT_EQ(clipped->sourceCoverage(), CapturedCoverage{captured("ev-1", at(10), at(10, 30))});
  EXPECT_TRUE(clipped->accepted());
}

TEST_F(ReviewDayLoadTest, ARunningAcceptanceGrowsWithItsActivityAndAnUnchangedExtensionWritesNothing) {
  add(test::correctionEpoch("epoch-1", at(10), std::nullopt));
  open();
  storeAcceptance("sug-1", "epoch-1", at(10), at(11), true, true);
  AutotrackingSanitizedSuggestion continued = review_test::running(piece("live", "session-sug-1", at(10), at(12), "ev-1"));
  continued.constituents = {review_test::constituent("c-more", at(11), at(12))};
  source_->lifecycle = std::vector{continued};
  load(at(12));
  EXPECT_TRUE(ranPhase("read_accepted_evidence_after_extension"));
  const auto grown = record("sug-1");
  ASSERT_TRUE(grown.has_value());
  EXPECT_EQ(grown->sourceEndAt(), at(12));
  EXPECT_TRUE(grown->isRunning());
  EXPECT_EQ(grown->constituents().size(), 2u);
  EXPECT_FALSE(raw("epoch-1")->end.has_value());

  writes_ = 0;
  load(at(12));
  EXPECT_TRUE(ranPhase("extend_active_epoch_evidence"));
  EXPECT_FALSE(ranPhase("read_accepted_evidence_after_extension")) << "nothing new to add";
  EXPECT_EQ(writes_, 0);
}

// --- Prepared acceptances

TEST_F(ReviewDayLoadTest, APreparedRecordWhoseEpochExistsIsOnlyFinalized) {
  add(test::correctionEpoch("epoch-1", at(9), at(10)));
  open();
  storeAcceptance("sug-1", "epoch-1", at(9), at(10), false, false);
  load(at(12));
  EXPECT_TRUE(record("sug-1")->accepted());
  EXPECT_EQ(liveEpochs(), 1);
  EXPECT_EQ(raw("epoch-1")->title, "Task epoch-1") << "the Epoch is left as it was";
}

TEST_F(ReviewDayLoadTest, APreparedRecordWithoutItsEpochCreatesItAndSkipsWhatIsNotYetDue) {
  open();
  storeAcceptance("due", "epoch-due", at(9), at(10), false, false, "ev-due");
  storeAcceptance("later", "epoch-later", at(13), at(14), false, false, "ev-later");
  storeAcceptance("yesterday", "epoch-y", at(9) - 24h, at(10) - 24h, false, false, "ev-y");
  load(at(12));
  EXPECT_TRUE(record("due")->accepted());
  ASSERT_TRUE(raw("epoch-due").has_value());
  EXPECT_EQ(raw("epoch-due")->title, "Writing");
  EXPECT_EQ(record("later")->state(), AutotrackingReviewDecisionState::prepared) << "its end lies after as-of";
  EXPECT_EQ(record("yesterday")->state(), AutotrackingReviewDecisionState::prepared) << "outside the loaded day";

  runTask(service_->readRangeSummaryInputs(at(12),
                                           AutotrackingSummaryWindow(kDayStart - 10 * 24h, kDayStart + 10 * 24h)));
  EXPECT_TRUE(record("yesterday")->accepted()) << "a summary recovers it in its own UTC day";
  EXPECT_TRUE(raw("epoch-y").has_value());
}

TEST_F(ReviewDayLoadTest, ABlockedEncryptedWriteKeepsTheRecordPreparedAndTellsTheReadyState) {
  encryptionOn_ = true;
  activePersonalDek_ = []() -> Task<std::optional<std::string>> { co_return std::string("d-elsewhere"); };
  open();
  storeAcceptance("sug-1", "epoch-1", at(9), at(10), false, false);
  const AutotrackingReviewState state = load(at(12));
  EXPECT_EQ(state.status, AutotrackingReviewLoadStatus::ready);
  ASSERT_TRUE(state.message.has_value());
  EXPECT_NE(state.message->find("not saved"), std::string::npos) << *state.message;
  EXPECT_EQ(record("sug-1")->state(), AutotrackingReviewDecisionState::prepared);
  EXPECT_FALSE(raw("epoch-1").has_value());
}

TEST_F(ReviewDayLoadTest, APreparedAcceptanceOverlappingCommittedTimeStaysPreparedWhileOthersRecover) {
  add(test::correctionEpoch("manual", at(9, 30), at(10, 30)));
  open();
  storeAcceptance("blocked", "epoch-blocked", at(9), at(10), false, false, "ev-b");
  storeAcceptance("free", "epoch-free", at(11), at(11, 30), false, false, "ev-f");
  const AutotrackingReviewState state = load(at(12));
  EXPECT_EQ(state.status, AutotrackingReviewLoadStatus::ready) << "the day still loads";
  EXPECT_EQ(state.message, std::optional<std::string>(kPreparedOverlapMessage));
  EXPECT_EQ(record("blocked")->state(), AutotrackingReviewDecisionState::prepared);
  EXPECT_TRUE(record("free")->accepted());
  EXPECT_FALSE(raw("epoch-blocked").has_value());

  EXPECT_EQ(load(at(12)).status, AutotrackingReviewLoadStatus::ready) << "and loads again";
}

TEST_F(ReviewDayLoadTest, ARunningPreparedAcceptanceIsRecoveredAsOneCoherentChange) {
  open();
  storeAcceptance("live", "epoch-live", at(10), at(11), true, false);
  const AutotrackingReviewState state = load(at(12));
  EXPECT_EQ(state.status, AutotrackingReviewLoadStatus::ready);
  EXPECT_TRUE(record("live")->accepted());
  ASSERT_TRUE(raw("epoch-live").has_value());
  EXPECT_FALSE(raw("epoch-live")->end.has_value()) << "the recovered Epoch runs";
  EXPECT_FALSE(hasCoherentRecovery(*reviewStore_, kEpochsJournalNamespace)) << "nothing is left to recover";
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM autotracking_operation_witness"), 0);
}

TEST_F(ReviewDayLoadTest, ACapturedClosureBeforeTheSavedSourceEndUndoesTheRecoveryAndKeepsTheDayLoading) {
  open();
  storeAcceptance("live", "epoch-live", at(10), at(11), true, false);
  source_->lifecycle = std::vector{piece("ended", "session-live", at(10), at(10, 30), "ev-1")};
  const AutotrackingReviewState state = load(at(12));
  EXPECT_EQ(state.status, AutotrackingReviewLoadStatus::ready);
  EXPECT_EQ(state.message, std::optional<std::string>(kFrozenPrefixMessage));
  EXPECT_EQ(record("live")->state(), AutotrackingReviewDecisionState::prepared);
  EXPECT_FALSE(raw("epoch-live").has_value()) << "the Epoch write went back with the review's";
}

// --- Range summaries

TEST_F(ReviewDayLoadTest, ASummaryOfFortyThreeDaysMaterializesOnce) {
  add(test::correctionEpoch("running", at(14), std::nullopt));
  open();
  source_->summary.suggestions = {{"sug", at(10), at(11), {}}};
  reviewStore_->putDecision("sug", review_test::suggestion("s", at(10), at(10, 15)).copyWith({.dismissed = true}));
  const AutotrackingSummaryWindow window(kDayStart - 21 * 24h, kDayStart + 22 * 24h);
  const AutotrackingRangeSummaryInputs inputs = runTask(service_->readRangeSummaryInputs(at(15), window));
  EXPECT_EQ(source_->summaryWindows.size(), 1u);
  EXPECT_EQ(inputs.suggestedWork, (std::vector<AutotrackingEvidenceInterval>{{at(10, 15), at(11)}}));
  EXPECT_EQ(inputs.suggestedCount, 1);
  EXPECT_EQ(inputs.committedWork, (std::vector<AutotrackingEvidenceInterval>{{at(14), at(15)}}));
  EXPECT_EQ(service_->lastOperationTiming()->operation, "load_range_summary");
  EXPECT_EQ(counter("summary_materializations"), 1);
  EXPECT_EQ(counter("review_records"), 1);
  EXPECT_FALSE(inputs.timing.phases.empty());

  EXPECT_EQ(test::refusal([](std::shared_ptr<AutotrackingReviewService> service,
                             AutotrackingSummaryWindow window) -> Task<void> {
              co_await service->readRangeSummaryInputs(window.start() - 1us, window);
            }(service_, window)),
            "asOf must not precede the selected range.");
}

// --- Accepted evidence

TEST_F(ReviewDayLoadTest, AcceptedEvidenceFollowsThePolicyAtEachRead) {
  add(test::correctionEpoch("epoch-1", at(9), at(10)));
  add(test::correctionEpoch("bare", at(11), at(12)));
  open();
  storeAcceptance("sug-1", "epoch-1", at(9), at(10), false, true);
  AutotrackingPrivacyRule rule;
  rule.id = "terminal";
  rule.target = AutotrackingPrivacyTarget::appName;
  rule.pattern = "Editor";
  rule.actions = {AutotrackingPrivacyAction::redactTitle};
  rule.applyToAcceptedEpochEvidence = true;
  policy_.setValue(std::make_shared<const AutotrackingPrivacyPolicy>(AutotrackingPrivacyPolicy{{rule}}));

  AutotrackingAcceptedEpochActivitySource activities(service_);
  const auto hidden = runTask(activities.readAcceptedActivity("epoch-1", "profile-1"));
  ASSERT_EQ(hidden.size(), 1u);
  EXPECT_EQ(hidden[0].displayTitle, "Private activity");
  EXPECT_TRUE(hidden[0].titleHidden);
  EXPECT_TRUE(hidden[0].privacyProtected);

  rule.enabled = false;
  policy_.setValue(std::make_shared<const AutotrackingPrivacyPolicy>(AutotrackingPrivacyPolicy{{rule}}));
  const AutotrackingEvidenceMap shown = runTask(service_->readAcceptedEpochEvidence({"epoch-1", "bare"}));
  ASSERT_NE(shown.find("epoch-1"), nullptr);
  EXPECT_EQ((*shown.find("epoch-1"))[0].displayTitle, "Report");
  EXPECT_EQ(shown.find("bare"), nullptr) << "an Epoch without evidence has no entry";
  EXPECT_TRUE(runTask(activities.readAcceptedActivity("bare", "profile-1")).empty());

  const auto spans = runTask(service_->readEpochs(at(12), day()));
  const auto flags = runTask(service_->readAcceptedEpochSourcePrivacy(spans));
  EXPECT_EQ(flags.at("bare"), AutotrackingEpochPrivacyFlags{});
  EXPECT_EQ(flags.size(), 2u);
}

TEST_F(ReviewDayLoadTest, ActivityOfAnotherProfileIsRefused) {
  open();
  AutotrackingAcceptedEpochActivitySource activities(service_);
  try {
    runTask(activities.readAcceptedActivity("epoch-1", "profile-2"));
    FAIL() << "another profile's activity was read";
  } catch (const ai::AiNoteEpochNoteGenerationException& error) {
    EXPECT_EQ(error.failure(), ai::AiNoteEpochNoteGenerationFailure::profileChanged);
  }
}

}  // namespace
}  // namespace qv::autotracking
