// The day load with the real review source: a scripted day of capture is
// written into a temporary profile's raw journal by the capture writer (the
// capture_sim child), the engine facade materializes it through the runtime
// coordinator with capture off, and the review service loads it over a real
// review store file and a real Epoch store (keys in the private bus's
// Secret Service).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/process/run_process.h"
#include "quillvane/services/autotracking/autotracking_coordinator_review_test_support.h"
#include "quillvane/services/autotracking/autotracking_day_load_test_support.h"
#include "quillvane/services/autotracking/autotracking_review_identity_test_support.h"
#include "quillvane/services/autotracking/autotracking_review_service.h"
#include "quillvane/services/autotracking/autotracking_review_source_test_support.h"
#include "quillvane/services/autotracking/autotracking_running_reservations.h"
#include "quillvane/services/autotracking/coordinator_autotracking_review_source.h"
#include "testing/test_paths.h"
#include "tracking_contracts/errors.h"

namespace qv::autotracking {
namespace {

using namespace std::chrono_literals;

// The scripted day: focus changes from 09:00 to 13:00 UTC.
const Instant kScriptedDay = parseIso8601("2025-03-04T00:00:00.000Z");
Instant at(int hour, int minute = 0) { return kScriptedDay + std::chrono::hours(hour) + std::chrono::minutes(minute); }
AutotrackingDayWindow day(int offset = 0) {
  return AutotrackingDayWindow(kScriptedDay + std::chrono::hours(24 * offset),
                               kScriptedDay + std::chrono::hours(24 * (offset + 1)));
}
const Instant kEvening = at(23);

// The real source, with a failure the test can ask for on the next
// materialization: the real ones (a journal gone bad) cannot be had on cue.
// A load never edits.
class InterruptibleSource final : public review_test::AutotrackingReviewSourceWithoutEdits {
 public:
  explicit InterruptibleSource(std::shared_ptr<AutotrackingReviewSource> inner) : inner_(std::move(inner)) {}

  std::string reviewInterpretation() const override { return inner_->reviewInterpretation(); }
  Task<std::shared_ptr<AutotrackingEpochOperationCoordinator>> correctionOperationCoordinator() override {
    return inner_->correctionOperationCoordinator();
  }
  std::optional<Instant> automatedControlSince() const override { return inner_->automatedControlSince(); }
  Task<AutotrackingSanitizedReviewSnapshot> materialize(Instant asOf, std::vector<AutotrackingCommittedSpan> committed,
                                                        AutotrackingDayWindow window,
                                                        std::set<std::string> retained) override {
    ++materializations;
    if (failNext) {
      failNext = false;
      throw tracking::StateError("The capture journal is unavailable.");
    }
    return inner_->materialize(asOf, std::move(committed), window, std::move(retained));
  }
  Task<AutotrackingSummarySnapshot> summarize(Instant asOf, std::vector<AutotrackingCommittedSpan> committed,
                                              AutotrackingSummaryWindow window) override {
    return inner_->summarize(asOf, std::move(committed), window);
  }
  const std::optional<AutotrackingReviewSourceMaterializationDiagnostics>& lastMaterializationDiagnostics()
      const override {
    return inner_->lastMaterializationDiagnostics();
  }

  bool failNext = false;
  int materializations = 0;

 private:
  std::shared_ptr<AutotrackingReviewSource> inner_;
};

class ReviewDayLoadRealSourceTest : public review_test::ReviewDayLoadWorld {
 protected:
  static constexpr char kProfile[] = "p1";

  // Writes the scripted day into the profile's raw journal unless told not
  // to, attaches the profile and opens the stores and the service.
  void open(bool capture = true) {
    if (capture) writeScriptedDay();
    runTask(engine_.coordinator->switchProfile(kProfile, engine_.profileDir(kProfile)));
    source_ = std::make_shared<InterruptibleSource>(
        std::make_shared<CoordinatorAutotrackingReviewSource>(engine_.coordinator));
    openService(source_, kProfile);
  }
  void TearDown() override {
    review_test::ReviewDayLoadWorld::TearDown();
    runTask(engine_.coordinator->shutdownApplication());
  }

  // Capture on since `since`, as the coordinator finds it when it attaches.
  void enableAutomatedControl(Instant since) {
    SharedPreferencesAutotrackingEnablementStore preferences([this] { return engine_.preferences; });
    runTask(preferences.writeCaptureEnabled(true));
    runTask(preferences.writeAutomatedControlSince(kProfile, since));
  }

  void writeScriptedDay() {
    const std::filesystem::path root = engine_.storage(kProfile).root();
    std::filesystem::create_directories(root);
    ProcessSpec spec{(qv::testing::buildDirectory() / "tools" / "capture_sim").string(),
                     "--dir",
                     root.string(),
                     "--script",
                     (qv::testing::sourceDirectory() / "quillvane/services/autotracking/testdata/review_day.jsonl")
                         .string()};
    spec.standardError = ErrorStream::kPipe;
    spec.timeout = std::chrono::seconds(120);
    const ProcessResult result = runTask(runProcess(std::move(spec)));
    ASSERT_TRUE(result.exit.succeeded()) << result.standardOutput << result.standardError;
  }

  AutotrackingReviewState load(Instant asOf = kEvening, AutotrackingDayWindow window = day()) {
    return loadDay(asOf, window);
  }
  std::string loadError(Instant asOf = kEvening, AutotrackingDayWindow window = day()) {
    return loadDayRefusal(asOf, window);
  }

  // The names of the timing's phases that are not the source's own.
  static std::vector<std::string> withoutSourceDiagnostics(const std::vector<std::string>& names) {
    std::vector<std::string> kept;
    for (const std::string& name : names) {
      if (!name.starts_with("materialize_source.")) kept.push_back(name);
    }
    return kept;
  }

  test::EngineCoordinatorFixture engine_;
  std::shared_ptr<InterruptibleSource> source_;
};

// The scripted day as the engine reviews it: browser work from 09:40 and
// from 12:00, files at 13:00 until capture stopped a second later.
struct ShownSpan {
  Instant start;
  Instant end;
  bool running;
  friend bool operator==(const ShownSpan&, const ShownSpan&) = default;
};
std::vector<ShownSpan> spansOf(const AutotrackingReviewState& state) {
  std::vector<ShownSpan> spans;
  for (const auto& span : state.suggestions) spans.push_back({span.start, span.end, span.isRunning});
  return spans;
}
const std::vector<ShownSpan> kScriptedSpans = {
    {at(9, 40), at(10, 30), false}, {at(12), at(12, 20), false}, {at(13), at(13) + 1s, false}};

TEST_F(ReviewDayLoadRealSourceTest, TwoLoadsShowTheSameIdsAndAnUnchangedReloadWritesNothing) {
  open();
  const AutotrackingReviewState first = load();
  EXPECT_EQ(first.status, AutotrackingReviewLoadStatus::ready);
  EXPECT_EQ(spansOf(first), kScriptedSpans);
  ASSERT_EQ(first.suggestions.size(), 3u);
  EXPECT_EQ(first.suggestions[0].pending.title, "Report@Review work in browser (app)");
  EXPECT_FALSE(first.suggestions[0].constituents.empty()) << "the engine's evidence reaches the span";

  const std::int64_t revisionBefore = revision();
  writes_ = 0;
  const AutotrackingReviewState second = load();
  EXPECT_EQ(idsOf(second), idsOf(first));
  EXPECT_EQ(writes_, 0);
  const std::vector<std::string> reloaded = phases();
  EXPECT_EQ(std::count(reloaded.begin(), reloaded.end(), "persist_running_continuity"), 0);
  EXPECT_EQ(revision(), revisionBefore);
  EXPECT_EQ(source_->materializations, 2);
}

TEST_F(ReviewDayLoadRealSourceTest, TheTimingNamesThePhasesAndCountersWithTheEnginesOwnFigures) {
  open();
  load();
  const AutotrackingReviewOperationTiming& timing = *service_->lastOperationTiming();
  EXPECT_EQ(timing.operation, "load_day");
  EXPECT_EQ(withoutSourceDiagnostics(phases()),
            (std::vector<std::string>{"recover_prepared_acceptances", "read_committed_time", "read_accepted_evidence",
                                      "materialize_source", "read_lineage_decisions",
                                      "read_source_decision_coverage", "read_visible_decisions"}));
  // The source's own durations follow its phase, each under the prefix.
  const std::vector<std::string> names = phases();
  const auto materialized = std::find(names.begin(), names.end(), "materialize_source");
  const auto lineage = std::find(names.begin(), names.end(), "read_lineage_decisions");
  EXPECT_NE(std::find(materialized, lineage, "materialize_source.projection"), lineage);
  EXPECT_NE(std::find(materialized, lineage, "materialize_source.boundary_query"), lineage);

  const std::vector<std::string> counted = counters();
  ASSERT_GE(counted.size(), 5u);
  EXPECT_EQ(counted.front(), "committed_epochs");
  EXPECT_EQ(std::vector<std::string>(counted.end() - 4, counted.end()),
            (std::vector<std::string>{"review_records", "accepted_source_intervals", "projected_suggestions",
                                      "visible_suggestions"}));
  for (auto name = counted.begin() + 1; name != counted.end() - 4; ++name) {
    EXPECT_TRUE(name->starts_with("materialize_source.")) << *name;
  }
  EXPECT_EQ(counter("materialize_source.drafts"), 3);
  EXPECT_EQ(counter("projected_suggestions"), 3);
  EXPECT_EQ(counter("visible_suggestions"), 3);
  EXPECT_GE(timing.total, std::chrono::duration_cast<std::chrono::microseconds>(timing.phases.front().second));
}

TEST_F(ReviewDayLoadRealSourceTest, AnotherDayRaisesTheRevisionOnceAndACommittedEpochTakesItsTimeOut) {
  open();
  load();
  const std::int64_t afterFirst = revision();
  EXPECT_TRUE(load(kEvening + 24h, day(1)).suggestions.empty());
  EXPECT_EQ(revision(), afterFirst + 1);
  load(kEvening + 24h, day(1));
  EXPECT_EQ(revision(), afterFirst + 1) << "the same day again";

  load();
  const std::int64_t beforeEpoch = revision();
  add(qv::test::correctionEpoch("noon", at(12), at(12, 20)));
  const AutotrackingReviewState reviewed = load();
  EXPECT_EQ(revision(), beforeEpoch + 1) << "a committed Epoch more";
  EXPECT_EQ(spansOf(reviewed), (std::vector<ShownSpan>{kScriptedSpans[0], kScriptedSpans[2]}))
      << "the engine leaves committed time out of the review";
  EXPECT_EQ(counter("committed_epochs"), 1);
}

TEST_F(ReviewDayLoadRealSourceTest, AsOfBeforeTheWindowIsRefusedWithNothingPublishedAndItsStartLoads) {
  open();
  int heard = 0;
  Subscription listening = service_->state().addListener([&] { ++heard; });
  EXPECT_EQ(loadError(kScriptedDay - 1us), "asOf must not precede the selected day.");
  EXPECT_EQ(heard, 0);
  EXPECT_EQ(service_->state().value().status, AutotrackingReviewLoadStatus::idle);
  EXPECT_FALSE(service_->lastOperationTiming().has_value());
  EXPECT_EQ(source_->materializations, 0);

  const AutotrackingReviewState atStart = load(kScriptedDay);
  EXPECT_EQ(atStart.status, AutotrackingReviewLoadStatus::ready);
  EXPECT_TRUE(atStart.suggestions.empty()) << "nothing was captured before the day began";
  EXPECT_EQ(*atStart.asOf, kScriptedDay);
}

TEST_F(ReviewDayLoadRealSourceTest, AnEmptyDayIsReadyWithZeroCounters) {
  open(false);
  const AutotrackingReviewState state = load();
  EXPECT_EQ(state.status, AutotrackingReviewLoadStatus::ready);
  EXPECT_TRUE(state.suggestions.empty());
  EXPECT_EQ(state.message, std::nullopt);
  EXPECT_EQ(counter("committed_epochs"), 0);
  EXPECT_EQ(counter("projected_suggestions"), 0);
  EXPECT_EQ(counter("visible_suggestions"), 0);
  EXPECT_EQ(counter("materialize_source.drafts"), 0);
}

TEST_F(ReviewDayLoadRealSourceTest, AcceptedOrDismissedRecordsHideTheirPieces) {
  open();
  const AutotrackingReviewState first = load();
  ASSERT_EQ(first.suggestions.size(), 3u);
  const AutotrackingReviewSpan& dismissed = first.suggestions[0];
  const AutotrackingReviewSpan& accepted = first.suggestions[1];
  reviewStore_->putDecision(dismissed.id,
                            review_test::suggestion(dismissed.sourceSessionId, dismissed.start, dismissed.end)
                                .copyWith({.dismissed = true}));
  // An acceptance as it ends: the Epoch made, the decision prepared, then final.
  add(qv::test::correctionEpoch("epoch-noon", accepted.start, accepted.end));
  AutotrackingAcceptancePreparation preparation{
      accepted.id, "epoch-noon",
      review_test::suggestion(accepted.sourceSessionId, accepted.start, accepted.end),
      accepted.constituents, {}};
  reviewStore_->writeTransaction([&](AutotrackingReviewWriteTransaction& transaction) {
    transaction.prepareAcceptance(preparation);
  });
  reviewStore_->finalizeAcceptance("epoch-noon", accepted.id);

  const AutotrackingReviewState state = load();
  EXPECT_EQ(idsOf(state), std::vector<std::string>{first.suggestions[2].id});
  EXPECT_EQ(counter("committed_epochs"), 1);
  const AutotrackingEvidenceMap evidence = runTask(service_->readAcceptedEpochEvidence({"epoch-noon"}));
  ASSERT_NE(evidence.find("epoch-noon"), nullptr);
  EXPECT_EQ(evidence.find("epoch-noon")->size(), accepted.constituents.size());
}

TEST_F(ReviewDayLoadRealSourceTest, ASourceFailurePublishesErrorWithThePreviousSuggestions) {
  open();
  const std::vector<std::string> shown = idsOf(load());
  ASSERT_EQ(shown.size(), 3u);
  const std::int64_t before = revision();
  source_->failNext = true;
  EXPECT_EQ(loadError(), "The capture journal is unavailable.");
  const AutotrackingReviewState& failed = service_->state().value();
  EXPECT_EQ(failed.status, AutotrackingReviewLoadStatus::error);
  EXPECT_EQ(failed.message, "The capture journal is unavailable.");
  EXPECT_EQ(idsOf(failed), shown);
  EXPECT_EQ(revision(), before + 1);
  ASSERT_TRUE(service_->lastOperationTiming().has_value());
  EXPECT_EQ(service_->lastOperationTiming()->operation, "load_day");

  const AutotrackingReviewState again = load();
  EXPECT_EQ(again.status, AutotrackingReviewLoadStatus::ready);
  EXPECT_EQ(idsOf(again), shown);
}

TEST_F(ReviewDayLoadRealSourceTest, AMonthsSummaryHasTheDaysSuggestionsLessCommittedTime) {
  open();
  ASSERT_EQ(load().suggestions.size(), 3u);
  const AutotrackingSummaryWindow month(parseIso8601("2025-03-01T00:00:00.000Z"),
                                        parseIso8601("2025-04-01T00:00:00.000Z"));
  const auto summary = [&] { return runTask(service_->readRangeSummaryInputs(month.end(), month)); };
  const std::vector<AutotrackingEvidenceInterval> all = {
      {at(9, 40), at(10, 30)}, {at(12), at(12, 20)}, {at(13), at(13) + 1s}};
  const AutotrackingRangeSummaryInputs before = summary();
  EXPECT_EQ(before.suggestedWork, all);
  EXPECT_EQ(before.suggestedCount, 3);
  EXPECT_TRUE(before.committedWork.empty());
  EXPECT_EQ(counter("summary_materializations"), 1);

  add(qv::test::correctionEpoch("noon", at(12), at(12, 20)));
  const AutotrackingRangeSummaryInputs after = summary();
  EXPECT_EQ(after.suggestedWork, (std::vector<AutotrackingEvidenceInterval>{all[0], all[2]}));
  EXPECT_EQ(after.suggestedCount, 2);
  EXPECT_EQ(after.committedWork, (std::vector<AutotrackingEvidenceInterval>{all[1]}));
}

// Automated control comes from the coordinator: capture switched on for the
// profile since a stored instant (the stand-in capture host writes nothing).
TEST_F(ReviewDayLoadRealSourceTest, ARunningEpochIsLeftAloneWhileAutomatedControlIsOff) {
  add(qv::test::correctionEpoch("running", at(9, 40), std::nullopt));
  open();
  EXPECT_EQ(engine_.coordinator->automatedControlSince(), std::nullopt);
  load();
  EXPECT_EQ(source_->materializations, 1) << "no review without committed time";
  EXPECT_FALSE(raw("running")->end.has_value());
  EXPECT_EQ(counter("automated_boundaries_closed"), std::nullopt);
}

TEST_F(ReviewDayLoadRealSourceTest, UnderAutomatedControlARunningEpochEndsWhereItsCapturedActivityEnded) {
  add(qv::test::correctionEpoch("running", at(9, 40), std::nullopt));
  enableAutomatedControl(at(8, 30));
  open();
  ASSERT_EQ(engine_.coordinator->automatedControlSince(), at(8, 30));
  const AutotrackingReviewState state = load();
  EXPECT_EQ(source_->materializations, 2) << "the lifecycle review, then the review over committed time";
  EXPECT_EQ(raw("running")->end, at(10, 30).seconds());
  EXPECT_EQ(counter("automated_boundaries_closed"), 1);
  EXPECT_EQ(spansOf(state), (std::vector<ShownSpan>{kScriptedSpans[1], kScriptedSpans[2]}))
      << "the closed Epoch's time is committed";
}

}  // namespace
}  // namespace qv::autotracking
