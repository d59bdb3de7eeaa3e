// The review source over the real coordinator and a runtime that answers
// scripted engine snapshots: what it makes of drafts, evidence and the
// engine's diagnostics, and what it refuses.
#include "quillvane/services/autotracking/review/coordinator_review_source.h"

#include <gtest/gtest.h>

#include "base/async/run.h"
#include "base/time/iso8601.h"
#include "base/time/time_zone.h"
#include "quillvane/services/autotracking/capture/coordinator_review_test_support.h"
#include "tracking_contracts/errors.h"

namespace qv::autotracking::test {
namespace {

Instant utc(const char* text) { return parseIso8601(text, TimeZone::utc()); }

const Instant kDayStart = utc("2026-01-01T00:00:00Z");
const Instant kDayEnd = utc("2026-01-02T00:00:00Z");

tracking::FinalTimeEntryDraft draft(std::string id, std::string session, const char* start, const char* end) {
  tracking::FinalTimeEntryDraft made;
  made.entryId = std::move(id);
  made.sessionId = std::move(session);
  made.description = "Design notes";
  made.taskKey = "QV-7";
  made.startAt = utc(start);
  made.endAt = utc(end);
  made.sourceConfidence = 0.75;
  made.localProvenance = "{}";
  made.projectId = "project-1";
  return made;
}

tracking::EvidenceRecord idleHint(const char* observedAt, std::string value) {
  tracking::EvidenceRecord record;
  record.evidenceId = std::string("idle-") + observedAt;
  record.observedAt = utc(observedAt);
  record.evidenceType = tracking::EvidenceType::breakHint;
  record.valueJson = std::move(value);
  return record;
}

class CoordinatorReviewSourceTest : public ::testing::Test {
 protected:
  void attach() { runTask(fixture_.coordinator->switchProfile("p1", fixture_.profileDir("p1"))); }
  ScriptedReviewRuntime& runtime() { return *fixture_.factory->next; }
  AutotrackingSanitizedReviewSnapshot materialize(Instant asOf) {
    return runTask(source_.materialize(asOf, committed_, AutotrackingDayWindow(kDayStart, kDayEnd), {}));
  }

  ScriptedCoordinatorFixture fixture_;
  CoordinatorAutotrackingReviewSource source_{fixture_.coordinator};
  std::vector<AutotrackingCommittedSpan> committed_ = {
      {"epoch-1", utc("2026-01-01T08:00:00Z"), utc("2026-01-01T08:30:00Z")},
      {"epoch-2", utc("2026-01-01T12:00:00Z"), std::nullopt}};
};

TEST_F(CoordinatorReviewSourceTest, WithoutAProfileReviewsAndSummariesAreRefused) {
  try {
    materialize(utc("2026-01-01T12:00:00Z"));
    FAIL() << "no refusal";
  } catch (const AutotrackingStateError& error) {
    EXPECT_STREQ(error.what(), "Automated review requires an active local profile.");
  }
  try {
    runTask(source_.summarize(utc("2026-01-01T12:00:00Z"), {}, AutotrackingSummaryWindow(kDayStart, kDayEnd)));
    FAIL() << "no refusal";
  } catch (const AutotrackingStateError& error) {
    EXPECT_STREQ(error.what(), "Automated summaries require an active local profile.");
  }
  EXPECT_TRUE(fixture_.factory->created.empty());
  EXPECT_EQ(source_.lastMaterializationDiagnostics(), std::nullopt);
}

TEST_F(CoordinatorReviewSourceTest, AReviewOfDraftsIsSanitizedWithItsSessionBoundaries) {
  attach();
  std::shared_ptr<ScriptedReviewRuntime> engine = fixture_.factory->next;
  tracking::FinalTimeEntryDraft first = draft("entry-1", "session-a", "2026-01-01T09:00:00Z", "2026-01-01T10:00:00Z");
  tracking::FinalTimeEntryDraft second = draft("entry-2", "session-a", "2026-01-01T10:00:00Z", "2026-01-01T11:00:00Z");
  tracking::FinalTimeEntryDraft third = draft("entry-3", "session-b", "2026-01-01T11:00:00Z", "2026-01-01T11:30:00Z");
  engine->review.drafts = {first, second, third};
  QuillvaneAutotrackingReviewConstituent constituent{"c-1", first.startAt, first.endAt, "design.md", "Kate", "g-1"};
  engine->review.reviewDrafts = {
      {first, {constituent}, {tracking::ReviewSourceCoverage("e01", first.startAt, utc("2026-01-01T09:30:00Z"))}}};
  engine->review.freshness =
      QuillvaneAutotrackingProjectionFreshness{kDayStart, kDayEnd, utc("2026-01-01T12:00:00Z"),
                                               utc("2026-01-01T11:59:00Z"), utc("2026-01-01T12:00:01Z")};
  engine->review.unplacedCountTimeOnlyCount = 2;
  engine->review.materializationDiagnostics = QuillvaneAutotrackingMaterializationDiagnostics{
      "detailed_review", kDayStart, kDayEnd, {{"total", std::chrono::milliseconds(7)}}, {{"spans", 4}}};
  engine->boundaries = {{"session-a", {second.startAt}}};

  const AutotrackingSanitizedReviewSnapshot review =
      runTask(source_.materialize(utc("2026-01-01T12:00:00Z"), committed_, AutotrackingDayWindow(kDayStart, kDayEnd),
                                  {"frame-1"}));

  ASSERT_EQ(engine->reviews.size(), 1u);
  const ScriptedReviewRuntime::ReviewCall& call = engine->reviews[0];
  EXPECT_EQ(call.from, kDayStart);
  EXPECT_EQ(call.to, kDayEnd);
  EXPECT_EQ(call.retained, std::set<std::string>{"frame-1"});
  EXPECT_EQ(call.committedTime,
            (std::vector<QuillvaneAutotrackingCommittedTimeInterval>{
                {"epoch-1", utc("2026-01-01T08:00:00Z"), utc("2026-01-01T08:30:00Z")},
                {"epoch-2", utc("2026-01-01T12:00:00Z"), std::nullopt}}));
  // One read for all sessions, after the review it belongs to.
  EXPECT_EQ(engine->boundaryQueries, (std::vector<std::set<std::string>>{{"session-a", "session-b"}}));

  ASSERT_EQ(review.suggestions.size(), 3u);
  const AutotrackingSanitizedSuggestion& shown = review.suggestions[0];
  EXPECT_EQ(shown.id, "entry-1");
  EXPECT_EQ(shown.title, "QV-7@Design notes");
  EXPECT_EQ(shown.capturedCoverage.size(), 1u);
  EXPECT_EQ(shown.boundaries, std::vector<Instant>{second.startAt});
  ASSERT_EQ(shown.constituents.size(), 1u);
  EXPECT_EQ(shown.constituents[0].displayTitle, "design.md");
  EXPECT_EQ(shown.projectId, "project-1");
  // Without a review draft: no coverage and no constituents.
  EXPECT_TRUE(review.suggestions[2].capturedCoverage.empty());
  EXPECT_TRUE(review.suggestions[2].constituents.empty());
  EXPECT_TRUE(review.suggestions[2].boundaries.empty());
  EXPECT_EQ(review.freshness, (AutotrackingProjectionFreshness{utc("2026-01-01T12:00:00Z"), utc("2026-01-01T11:59:00Z")}));
  EXPECT_EQ(review.unplacedCountTimeOnlyCount, 2);

  const auto& diagnostics = source_.lastMaterializationDiagnostics();
  ASSERT_TRUE(diagnostics);
  EXPECT_EQ(diagnostics->counts, (std::map<std::string, std::int64_t>{{"drafts", 3},
                                                                      {"unique_sessions", 2},
                                                                      {"boundary_projection_reads", 1},
                                                                      {"producer.spans", 4}}));
  EXPECT_TRUE(diagnostics->phaseDurations.contains("projection"));
  EXPECT_TRUE(diagnostics->phaseDurations.contains("boundary_query"));
  EXPECT_EQ(diagnostics->phaseDurations.at("producer.total"), std::chrono::milliseconds(7));
}

TEST_F(CoordinatorReviewSourceTest, AReviewWithoutDraftsReadsNoBoundaries) {
  attach();
  std::shared_ptr<ScriptedReviewRuntime> engine = fixture_.factory->next;
  const AutotrackingSanitizedReviewSnapshot review = materialize(utc("2026-01-01T12:00:00Z"));
  EXPECT_TRUE(review.suggestions.empty());
  EXPECT_TRUE(engine->boundaryQueries.empty());
  const auto& counts = source_.lastMaterializationDiagnostics()->counts;
  EXPECT_EQ(counts.at("unique_sessions"), 0);
  EXPECT_EQ(counts.at("boundary_projection_reads"), 0);
  EXPECT_EQ(counts.at("drafts"), 0);
}

TEST_F(CoordinatorReviewSourceTest, OnlyTheOpenEndOfACapturedSessionRuns) {
  struct Case {
    const char* name;
    bool captureOn;
    const char* asOf;
    const char* draftEnd;
    bool openSession;
    bool running;
  };
  const Case cases[] = {
      {"open end while capturing", true, "2026-01-01T11:00:00Z", "2026-01-01T11:00:00Z", true, true},
      {"capture off", false, "2026-01-01T11:00:00Z", "2026-01-01T11:00:00Z", true, false},
      {"not flagged open", true, "2026-01-01T11:00:00Z", "2026-01-01T11:00:00Z", false, false},
      {"ends before asOf", true, "2026-01-01T11:00:01Z", "2026-01-01T11:00:00Z", true, false},
      {"asOf at the window's end", true, "2026-01-02T00:00:00Z", "2026-01-02T00:00:00Z", true, false},
  };
  for (const Case& c : cases) {
    ScriptedCoordinatorFixture fixture;
    runTask(fixture.coordinator->switchProfile("p1", fixture.profileDir("p1")));
    std::shared_ptr<ScriptedReviewRuntime> engine = fixture.factory->next;
    if (c.captureOn) runTask(fixture.coordinator->setCaptureEnabled(true));
    tracking::FinalTimeEntryDraft open = draft("entry-1", "session-a", "2026-01-01T10:00:00Z", c.draftEnd);
    if (c.openSession) open.anomalyFlags.insert("open_session");
    engine->review.drafts = {open};
    CoordinatorAutotrackingReviewSource source(fixture.coordinator);
    const AutotrackingSanitizedReviewSnapshot review =
        runTask(source.materialize(utc(c.asOf), {}, AutotrackingDayWindow(kDayStart, kDayEnd), {}));
    ASSERT_EQ(review.suggestions.size(), 1u) << c.name;
    EXPECT_EQ(review.suggestions[0].isRunning, c.running) << c.name;
  }
}

TEST_F(CoordinatorReviewSourceTest, ConfirmedIdleComesFromIdleBreakHintsClippedToTheDay) {
  attach();
  std::shared_ptr<ScriptedReviewRuntime> engine = fixture_.factory->next;
  engine->review.evidence = {
      // 90 s observed 30 s before the day: its last 60 s are inside.
      idleHint("2025-12-31T23:59:30Z", R"({"reason":"idle","durationSeconds":90})"),
      idleHint("2026-01-01T10:00:00Z", R"({"reason":"idle","durationSeconds":0.0000015})"),
      idleHint("2026-01-01T11:00:00Z", R"({"reason":"lock","durationSeconds":60})"),
      idleHint("2026-01-01T12:00:00Z", R"({"reason":"idle","durationSeconds":0})"),
      idleHint("2026-01-01T13:00:00Z", "not json"),
      idleHint("2025-12-31T23:58:00Z", R"({"reason":"idle","durationSeconds":60})"),
  };
  const AutotrackingSanitizedReviewSnapshot review = materialize(utc("2026-01-01T14:00:00Z"));
  EXPECT_EQ(review.confirmedIdleIntervals,
            (std::vector<AutotrackingEvidenceInterval>{
                {kDayStart, kDayStart + std::chrono::seconds(60)},
                {utc("2026-01-01T10:00:00Z"), utc("2026-01-01T10:00:00Z") + std::chrono::microseconds(2)}}));
}

TEST_F(CoordinatorReviewSourceTest, CoverageOutsideItsDraftFailsTheWholeReview) {
  attach();
  std::shared_ptr<ScriptedReviewRuntime> engine = fixture_.factory->next;
  tracking::FinalTimeEntryDraft first = draft("entry-1", "session-a", "2026-01-01T09:00:00Z", "2026-01-01T10:00:00Z");
  engine->review.drafts = {first};
  engine->review.reviewDrafts = {
      {first, {}, {tracking::ReviewSourceCoverage("e01", utc("2026-01-01T08:59:00Z"), first.endAt)}}};
  try {
    materialize(utc("2026-01-01T12:00:00Z"));
    FAIL() << "no refusal";
  } catch (const tracking::FormatError& error) {
    EXPECT_STREQ(error.what(), "Captured coverage must belong to its source draft.");
  }
  // What the call had set before failing stays.
  ASSERT_TRUE(source_.lastMaterializationDiagnostics());
  EXPECT_EQ(source_.lastMaterializationDiagnostics()->counts.at("drafts"), 1);
}

TEST_F(CoordinatorReviewSourceTest, ASummaryReportsOnlyItsOwnDiagnostics) {
  attach();
  std::shared_ptr<ScriptedReviewRuntime> engine = fixture_.factory->next;
  engine->review.materializationDiagnostics =
      QuillvaneAutotrackingMaterializationDiagnostics{"detailed_review", kDayStart, kDayEnd, {}, {{"spans", 4}}};
  materialize(utc("2026-01-01T12:00:00Z"));
  ASSERT_TRUE(source_.lastMaterializationDiagnostics()->counts.contains("producer.spans"));

  engine->summary.materializationDiagnostics = QuillvaneAutotrackingMaterializationDiagnostics{
      "summary", kDayStart, kDayEnd, {{"total", std::chrono::milliseconds(3)}}, {{"spans", 9}}};
  const Instant start = utc("2026-01-01T09:00:00Z");
  const Instant end = utc("2026-01-01T10:00:00Z");
  engine->summary.suggestions = {{"entry-1", start, end, {tracking::ReviewSourceCoverage("e01", start, end)}}};
  engine->summary.idleIntervals = {{start, start + std::chrono::seconds(5)}};
  engine->summary.countedBreakIntervals = {{end, end + std::chrono::seconds(9)}};
  engine->summary.unplacedCountTimeOnlyCount = 1;
  engine->summary.unplacedCountTimeOnlyIntervals = {{end, end + std::chrono::seconds(1)}};
  const AutotrackingSummarySnapshot summary =
      runTask(source_.summarize(utc("2026-01-01T12:00:00Z"), committed_, AutotrackingSummaryWindow(kDayStart, kDayEnd)));

  EXPECT_EQ(source_.lastMaterializationDiagnostics(),
            (AutotrackingReviewSourceMaterializationDiagnostics{{{"total", std::chrono::milliseconds(3)}}, {{"spans", 9}}}));
  ASSERT_EQ(summary.suggestions.size(), 1u);
  EXPECT_EQ(summary.suggestions[0].capturedCoverage.size(), 1u);
  EXPECT_EQ(summary.confirmedIdleIntervals, (std::vector<AutotrackingEvidenceInterval>{{start, start + std::chrono::seconds(5)}}));
  EXPECT_EQ(summary.breakIntervals, (std::vector<AutotrackingEvidenceInterval>{{end, end + std::chrono::seconds(9)}}));
  EXPECT_EQ(summary.unplacedCountTimeOnlyCount, 1);
  EXPECT_EQ(summary.unplacedCountTimeOnlyIntervals.size(), 1u);
  ASSERT_EQ(engine->summaries.size(), 1u);
  EXPECT_EQ(engine->summaries[0].committedTime.size(), 2u);

  // A summary without engine diagnostics leaves none.
  engine->summary.materializationDiagnostics.reset();
  runTask(source_.summarize(utc("2026-01-01T12:00:00Z"), {}, AutotrackingSummaryWindow(kDayStart, kDayEnd)));
  EXPECT_EQ(source_.lastMaterializationDiagnostics(), std::nullopt);
}

TEST_F(CoordinatorReviewSourceTest, TheInterpretationAndControlSinceFollowTheCoordinator) {
  const std::string unattached = source_.reviewInterpretation();
  EXPECT_EQ(unattached.rfind(R"({"version":1,"configuration":{)", 0), 0u) << unattached;
  EXPECT_EQ(source_.automatedControlSince(), std::nullopt);
  attach();
  runTask(fixture_.coordinator->setCaptureEnabled(true));
  EXPECT_EQ(source_.automatedControlSince(), fixture_.coordinator->automatedControlSince());
  EXPECT_TRUE(source_.automatedControlSince().has_value());
  runTask(fixture_.coordinator->setCaptureEnabled(false));
  EXPECT_EQ(source_.automatedControlSince(), std::nullopt);
}

}  // namespace
}  // namespace qv::autotracking::test
