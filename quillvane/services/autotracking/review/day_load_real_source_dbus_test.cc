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
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/fs/atomic_file.h"
#include "base/process/run_process.h"
#include "quillvane/services/autotracking/capture/coordinator_review_test_support.h"
#include "quillvane/services/autotracking/review/day_load_test_support.h"
#include "quillvane/services/autotracking/review/review_identity_test_support.h"
#include "quillvane/services/autotracking/review/review_service.h"
#include "quillvane/services/autotracking/review/review_source_test_support.h"
#include "quillvane/services/autotracking/review/running_reservations.h"
#include "quillvane/services/autotracking/review/coordinator_review_source.h"
#include "sql/sqlite/connection.h"
#include "testing/loop_stall_watch.h"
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
// One frame of the display.
constexpr std::chrono::duration<double, std::milli> kFrame{16};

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

// The service's log lines, as written.
class CapturingLogSink final : public LogSink {
 public:
  void write(LogLevel, std::string_view message) override { lines.emplace_back(message); }
  bool holds(const std::string& text) const {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; });
  }
  std::vector<std::string> lines;
};

class ReviewDayLoadRealSourceTest : public review_test::ReviewDayLoadWorld {
 protected:
  static constexpr char kProfile[] = "p1";

  // Writes the scripted day into the profile's raw journal unless told not
  // to, attaches the profile and opens the stores and the service.
  void open(bool capture = true) {
    if (capture) writeDay(qv::testing::sourceDirectory() / "quillvane/services/autotracking/review/testdata/review_day.jsonl");
    runTask(engine_.coordinator->switchProfile(kProfile, engine_.profileDir(kProfile)));
    source_ = std::make_shared<InterruptibleSource>(
        std::make_shared<CoordinatorAutotrackingReviewSource>(engine_.coordinator));
    openService(source_, kProfile, std::make_shared<AppLogger>(LogLevel::trace, logged_));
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

  // The capture writer (capture_sim) writes the script into the journal.
  void writeDay(const std::filesystem::path& script) {
    const std::filesystem::path root = engine_.storage(kProfile).root();
    std::filesystem::create_directories(root);
    ProcessSpec spec{(qv::testing::buildDirectory() / "tools" / "capture_sim").string(), "--dir", root.string(),
                     "--script", script.string()};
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

  std::filesystem::path reviewStorePath() const { return SqliteAutotrackingReviewStore::databasePathFor(dir_.path()); }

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
  std::shared_ptr<CapturingLogSink> logged_ = std::make_shared<CapturingLogSink>();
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

// A morning of nine activities of 25 to 50 minutes, one focus change
// each, with an idle and a lock, under the balanced preset. An activity that
// runs on past the longest inferred foreground time (30 minutes) without
// another captured event is a gap in capture, not work: only the three of
// 25 and 30 minutes are suggested, each titled after its own application.
TEST_F(ReviewDayLoadRealSourceTest, AMorningOfNineActivitiesSuggestsThoseWithinTheInferredForegroundTime) {
  writeDay(qv::testing::sourceDirectory() / "quillvane/services/autotracking/review/testdata/review_morning.jsonl");
  open(false);
  const AutotrackingReviewState morning = load();
  ASSERT_EQ(morning.status, AutotrackingReviewLoadStatus::ready);
  EXPECT_EQ(spansOf(morning), (std::vector<ShownSpan>{{at(8, 40), at(9, 5), false},
                                                      {at(10), at(10, 30), false},
                                                      {at(11, 12), at(11, 37), false}}));
  std::vector<std::string> titles;
  for (const auto& span : morning.suggestions) titles.push_back(span.pending.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"Browser@Review work in browser (app)", "Mail@Review work in mail (app)",
                                              "Chat@Review work in chat (app)"}));
}

// A script of `switches` focus changes from 06:00, `apart` from each other,
// cycling through the applications named.
std::filesystem::path writeRotationScript(const std::filesystem::path& directory, int switches,
                                          std::chrono::seconds apart, const std::vector<std::string>& apps) {
  nlohmann::json line;
  std::string script;
  for (int i = 0; i < switches; ++i) {
    const std::string& app = apps[static_cast<std::size_t>(i) % apps.size()];
    line = {{"eventId", "rotation-" + std::to_string(i)},
            {"observedAt", reviewInstantText(at(6) + apart * i)},
            {"collectorKey", "linux.x11"},
            {"collectorSequence", i + 1},
            {"bootSessionId", "b"},
            {"eventType", "focusChanged"},
            {"payload",
             {{"appId", app},
              {"appName", app},
              {"windowTitle", "Work in " + app},
              {"isIdle", false},
              {"isLocked", false},
              {"isFullscreen", false}}}};
    script += line.dump() + "\n";
  }
  const std::filesystem::path file = directory / "rotation.jsonl";
  writeFileAtomically(file, script);
  return file;
}

// A morning of one long session: 5,000 window switches six seconds apart
// between an editor and a browser.
std::filesystem::path writeLongSessionScript(const std::filesystem::path& directory, int switches) {
  return writeRotationScript(directory, switches, std::chrono::seconds(6), {"editor", "browser"});
}

// A day of 300 activities of two and a half minutes, cycling through six
// applications with no gap, idle or lock between them. Under the balanced
// preset's related-objects clustering a work span joins the open session
// while the session holds at most 16 subjects, with no bound on its length
// or its number of spans: the day is one suggestion of twelve and a half
// hours. Those are the preset's rules, not a fault.
TEST_F(ReviewDayLoadRealSourceTest, ADayOfShortActivitiesAmongFewSubjectsIsOneBalancedSuggestion) {
  writeDay(writeRotationScript(dir_.path(), 300, std::chrono::seconds(150),
                               {"editor", "browser", "terminal", "mail", "chat", "files"}));
  open(false);
  const AutotrackingReviewState day = load();
  ASSERT_EQ(day.status, AutotrackingReviewLoadStatus::ready);
  ASSERT_EQ(day.suggestions.size(), 1u);
  EXPECT_EQ(day.suggestions.front().start, at(6));
  // The last activity runs on to the evening's as-of instant only as far as
  // the longest inferred foreground time.
  EXPECT_GE(day.suggestions.front().end, at(6) + std::chrono::seconds(150 * 299));
}

TEST_F(ReviewDayLoadRealSourceTest, ALongSessionIsAcceptedWithASmallDocumentAndEveryEventCoveredOnce) {
  constexpr int kSwitches = 5000;
  writeDay(writeLongSessionScript(dir_.path(), kSwitches));
  open(false);
  const AutotrackingReviewState first = load();
  ASSERT_EQ(first.status, AutotrackingReviewLoadStatus::ready);
  ASSERT_FALSE(first.suggestions.empty());
  const AutotrackingReviewSpan longest = *std::max_element(
      first.suggestions.begin(), first.suggestions.end(),
      [](const auto& a, const auto& b) { return a.end - a.start < b.end - b.start; });
  EXPECT_GE(longest.end - longest.start, std::chrono::hours(8));

  runTask(service_->acceptSuggestion(longest.id));
  const AutotrackingStoredSuggestion accepted = *reviewStore_->readDecisions({longest.id}).find(longest.id);
  ASSERT_TRUE(accepted.accepted());
  {
    sqlite::Connection db = sqlite::Connection::open(reviewStorePath());
    const auto size = db.queryOne("SELECT length(decision_json) AS bytes FROM review_decisions WHERE suggestion_id = ?",
                                  {longest.id});
    // Under 1 MB for a working morning: the decision coverage refers to the
    // captured coverage and the undo record to the decision, so what is left
    // is the session's provenance, boundaries and short coverage items
    // (about 160 bytes an event); copying the span ids into every item made
    // it the square of the events.
    EXPECT_LT(size->getInt("bytes"), 1'000'000);
  }
  std::map<std::string, int> covered;
  for (const auto& item : accepted.sourceDecisionCoverage()) {
    EXPECT_TRUE(item.sourceSpanIds.empty()) << "an item naming its event carries no span list";
    if (item.sourceSessionId == accepted.sourceSessionId() && item.sourceEventStartId) ++covered[*item.sourceEventStartId];
  }

  const AutotrackingReviewState reloaded = load();
  ASSERT_EQ(reloaded.status, AutotrackingReviewLoadStatus::ready);
  for (const auto& span : reloaded.suggestions) {
    EXPECT_FALSE(span.start < longest.end && longest.start < span.end) << "shown again: " << span.id;
  }
  for (const auto& suggestion : service_->currentSourceSuggestions()) {
    for (const auto& item : suggestion.capturedCoverage) ++covered[item.sourceEventStartId()];
  }
  // Every captured event of the morning is held once: by the Epoch or by
  // what is still suggested.
  int once = 0;
  for (int i = 0; i < kSwitches; ++i) {
    const auto found = covered.find("rotation-" + std::to_string(i));
    if (found != covered.end() && found->second == 1) ++once;
  }
  EXPECT_EQ(once, kSwitches);
  EXPECT_EQ(covered.size(), static_cast<std::size_t>(kSwitches));
}

// A busy day's materialization, frames and stored-session reads run off the
// loop: while the day loads the loop keeps turning between frames.
TEST_F(ReviewDayLoadRealSourceTest, ABusyDayLoadsWhileTheLoopKeepsTurning) {
  writeDay(writeLongSessionScript(dir_.path(), 4000));
  open(false);
  ASSERT_EQ(load().status, AutotrackingReviewLoadStatus::ready);
  qv::testing::LoopStallWatch watch;
  const auto started = std::chrono::steady_clock::now();
  const AutotrackingReviewState reloaded = load();
  const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(reloaded.status, AutotrackingReviewLoadStatus::ready);
  ASSERT_FALSE(reloaded.suggestions.empty());
  const std::chrono::duration<double, std::milli> longest{watch.longestMs()};
  // The loop turned within every few frames of the load, or, on a machine
  // too busy for frames, within half of it: with the day on the loop the
  // stretch is the whole load. (The sanitizer runs a frame's slice of work a
  // few times slower, hence the few.)
  const std::chrono::duration<double, std::milli> allowed = std::max(kFrame * 4, took / 2);
  EXPECT_LE(longest, allowed) << "the loop stood still while the day loaded (" << took.count() << " ms)";
}

// Damage to one stored row, as a hand edit or a failing disk leaves it.
struct DamageCase {
  const char* name;
  bool operation;   // the row is the split's contribution operation, else the suggestion's decision
  const char* sql;  // ?1 is the row's key
};

class ReviewDayLoadDamagedRowTest : public ReviewDayLoadRealSourceTest,
                                    public ::testing::WithParamInterface<DamageCase> {};

TEST_P(ReviewDayLoadDamagedRowTest, SkipsItsOwnSuggestionOrOperationLogsAndTheRestLoadsAndAccepts) {
  const DamageCase& damage = GetParam();
  open();
  const AutotrackingReviewState first = load();
  ASSERT_EQ(first.suggestions.size(), 3u);
  const std::string own = first.suggestions[0].id;
  std::string key = own;
  if (damage.operation) {
    // A split of the first suggestion, as the corrections leave it retained.
    key = "split-of-first";
    reviewStore_->putContributionOperation({.operationId = key,
                                            .kind = AutotrackingContributionOperationKind::split,
                                            .sourceSuggestionIds = {own},
                                            .resultSuggestionIds = {own + ":a", own + ":b"},
                                            .sourceStartAt = first.suggestions[0].start,
                                            .sourceEndAt = first.suggestions[0].end});
  } else {
    // A stored pending record: dismissed and restored.
    runTask(service_->setDismissed(own, true));
    runTask(service_->setDismissed(own, false));
  }
  {
    sqlite::Connection db = sqlite::Connection::open(reviewStorePath());
    // The lineage index cannot hold a document that is not JSON; a file
    // damaged outside SQLite has none.
    db.execute("DROP INDEX IF EXISTS review_decisions_lineage_start");
    db.execute(damage.sql, {key});
  }

  const AutotrackingReviewState damaged = load();
  ASSERT_EQ(damaged.status, AutotrackingReviewLoadStatus::ready);
  EXPECT_EQ(damaged.message, std::string(kDamagedReviewRowsNotice));
  EXPECT_TRUE(logged_->holds((damage.operation ? "contribution_review_operations " : "review_decisions ") + key))
      << (logged_->lines.empty() ? "" : logged_->lines.back());
  // A damaged decision hides its own suggestion; a damaged operation is
  // not applied, and the day shows as without it.
  const std::vector<std::string> expected =
      damage.operation ? idsOf(first) : std::vector<std::string>{first.suggestions[1].id, first.suggestions[2].id};
  EXPECT_EQ(idsOf(damaged), expected);

  runTask(service_->acceptSuggestion(first.suggestions[1].id));
  const std::vector<std::string> after = idsOf(load());
  EXPECT_EQ(std::find(after.begin(), after.end(), first.suggestions[1].id), after.end());
  EXPECT_NE(std::find(after.begin(), after.end(), first.suggestions[2].id), after.end());
  if (!damage.operation) {
    EXPECT_EQ(std::find(after.begin(), after.end(), own), after.end());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ReviewDayLoadDamagedRowTest,
    ::testing::Values(
        DamageCase{"NotJson", false, "UPDATE review_decisions SET decision_json = 'not json' WHERE suggestion_id = ?1"},
        DamageCase{"UnparsableSourceStartAt", false,
                   "UPDATE review_decisions SET decision_json = json_set(decision_json, '$.sourceStartAt', "
                   "'ten past nine') WHERE suggestion_id = ?1"},
        DamageCase{"MissingMember", false,
                   "UPDATE review_decisions SET decision_json = json_remove(decision_json, '$.localProvenance') "
                   "WHERE suggestion_id = ?1"},
        DamageCase{"UnknownContributionKind", true,
                   "UPDATE contribution_review_operations SET operation_json = json_set(operation_json, '$.kind', "
                   "'teleport') WHERE operation_id = ?1"}),
    [](const ::testing::TestParamInfo<DamageCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qv::autotracking
