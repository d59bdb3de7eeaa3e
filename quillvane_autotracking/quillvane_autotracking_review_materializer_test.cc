#include "quillvane_autotracking/quillvane_autotracking_review_materializer.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/async/combinators.h"
#include "base/async/completer.h"
#include "base/async/run.h"
#include "quillvane_autotracking/autotracking_errors.h"
#include "quillvane_autotracking/quillvane_autotracking_preset_configuration.h"
#include "quillvane_autotracking/review_journal.h"
#include "quillvane_autotracking/review_test_support.h"
#include "sql/sqlite/connection.h"
#include "testing/fakes/temp_dir.h"
#include "tracking_storage/correction_store.h"
#include "tracking_storage/projection_store.h"
#include "tracking_storage/raw_event_journal_store.h"
#include "tracking_storage/review_activity_curation_store.h"

namespace qv::autotracking {
namespace {

using review_test::at;
using tracking::CorrectionRecord;
using tracking::Json;
using tracking::PrivacyRuleAction;
using tracking::RawActivityEvent;
using Preset = QuillvaneAutotrackingReviewPresetId;
using Interval = QuillvaneAutotrackingCommittedTimeInterval;

RawActivityEvent focus(const std::string& id, Instant when, const std::string& app) {
  static std::int64_t sequence = 0;
  return tracking::rawActivityEventFromJson(Json{{"eventId", id},
                                                 {"collectorKey", "linux.x11"},
                                                 {"collectorSequence", ++sequence},
                                                 {"bootSessionId", "boot-1"},
                                                 {"observedAt", tracking::instantText(when)},
                                                 {"eventType", "focusChanged"},
                                                 {"subjectAppId", app},
                                                 {"subjectAppNameRaw", app},
                                                 {"subjectWindowTitleRaw", app + " window"},
                                                 {"normalizedSubjectFingerprint", "app:" + app}});
}

// Kate from 9:00, a shell from 9:30, Kate again from 10:00 until asOf.
std::vector<RawActivityEvent> morning() {
  return {focus("e1", at(9 * 60), "kate"), focus("e2", at(9 * 60 + 10), "kate"), focus("e3", at(9 * 60 + 30), "shell"),
          focus("e4", at(10 * 60), "kate")};
}

class ReviewMaterializerTest : public ::testing::Test {
 protected:
  void SetUp() override { files_ = ReviewStorageFiles::under(dir_.path()); }

  void importEvents(const std::vector<RawActivityEvent>& events,
                    const std::vector<tracking::ReviewActivityCurationRecord>& curations = {},
                    const std::vector<CorrectionRecord>& corrections = {}) {
    ReviewJournal journal;
    journal.day.events = events;
    journal.day.corrections = corrections;
    journal.curations = curations;
    importReviewJournal(journal, files_);
  }

  QuillvaneAutotrackingMaterializationRequest request(Instant from, Instant to, Instant asOf) const {
    QuillvaneAutotrackingMaterializationRequest r;
    r.from = from;
    r.to = to;
    r.asOf = asOf;
    r.evaluatedAt = asOf + std::chrono::seconds(1);
    r.rawEventJournalFile = files_.rawEventJournal;
    r.correctionsFile = files_.corrections;
    r.projectionFile = files_.projection;
    return r;
  }

  // 8:00 to 12:00, as of 11:00.
  QuillvaneAutotrackingMaterializationRequest morningRequest() const {
    return request(at(8 * 60), at(12 * 60), at(11 * 60));
  }

  static QuillvaneAutotrackingReviewMaterializer materializer(Preset preset = Preset::balanced,
                                                              std::vector<tracking::PrivacyRule> privacy = {}) {
    return QuillvaneAutotrackingReviewMaterializer(QuillvaneAutotrackingPresetConfiguration::defaults().tuningFor(preset),
                                                   {}, std::move(privacy));
  }

  // Every row of every projection table.
  std::map<std::string, sqlite::Rows> projectionDump() {
    auto db = sqlite::Connection::open(files_.projection);
    std::map<std::string, sqlite::Rows> dump;
    for (const char* table : {"raw_activity_spans", "derived_activity_sessions", "final_time_entry_drafts",
                              "evidence_records", "implied_unlock_records", "implied_unlock_incidents",
                              "projection_materialization_state"}) {
      dump[table] = db.query(std::string("SELECT * FROM ") + table + " ORDER BY 1");
    }
    return dump;
  }

  // Descriptors of this process that point into the storage directory.
  std::size_t openStorageFiles() const {
    std::size_t open = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code error;
      auto target = std::filesystem::read_symlink(entry.path(), error);
      if (!error && target.string().starts_with(dir_.path().string())) ++open;
    }
    return open;
  }

  test::TempDir dir_;
  ReviewStorageFiles files_;
};

std::string micros(Instant t) { return std::to_string(t.micros()); }

TEST_F(ReviewMaterializerTest, WindowAndAsOfAreCheckedBeforeAnyStoreOpens) {
  std::filesystem::remove_all(dir_.path() / "raw");
  try {
    materializer().materialize(request(at(60), at(60), at(60)));
    FAIL() << "accepted";
  } catch (const ArgumentError& error) {
    EXPECT_EQ(error.name(), "window");
    EXPECT_EQ(error.message(), "from must be before to");
  }
  try {
    materializer().materialize(request(at(60), at(120), at(59)));
    FAIL() << "accepted";
  } catch (const ArgumentError& error) {
    EXPECT_EQ(error.name(), "asOf");
    EXPECT_EQ(error.message(), "asOf must not be before the review window");
  }
  EXPECT_FALSE(std::filesystem::exists(files_.rawEventJournal));
  EXPECT_FALSE(std::filesystem::exists(files_.projection));
}

TEST_F(ReviewMaterializerTest, AsOfAtTheWindowStartYieldsNothing) {
  importEvents(morning());
  auto snapshot = materializer().materialize(request(at(9 * 60 + 10), at(12 * 60), at(9 * 60 + 10)));
  EXPECT_TRUE(snapshot.sessions.empty());
  EXPECT_EQ(snapshot.materializationDiagnostics->count("bounded_spans"), 0);
  EXPECT_EQ(snapshot.freshness->projectedThrough, at(9 * 60 + 10));
}

TEST_F(ReviewMaterializerTest, FirstRunMaterializesThenRefreshesAndAPresetChangeRebuilds) {
  importEvents(morning());
  auto first = materializer().materialize(morningRequest());
  EXPECT_EQ(first.projectionDiagnostics.disposition, QuillvaneAutotrackingProjectionDisposition::unmaterialized);
  EXPECT_EQ(first.projectionDiagnostics.outcome, QuillvaneAutotrackingProjectionOutcome::materialized);
  EXPECT_FALSE(first.projectionDiagnostics.storedIdentityDigest.has_value());
  EXPECT_EQ(first.materializationDiagnostics->producerMode, "detailed_review");

  auto second = materializer().materialize(morningRequest());
  EXPECT_EQ(second.projectionDiagnostics.outcome, QuillvaneAutotrackingProjectionOutcome::refreshed);
  EXPECT_EQ(second.projectionDiagnostics.storedIdentityDigest, first.projectionDiagnostics.identity.identityDigest);
  EXPECT_EQ(second.sessions, first.sessions);
  EXPECT_EQ(second.reviewDrafts, first.reviewDrafts);

  auto flow = materializer(Preset::flow).materialize(morningRequest());
  EXPECT_EQ(flow.projectionDiagnostics.disposition, QuillvaneAutotrackingProjectionDisposition::mismatch);
  EXPECT_EQ(flow.projectionDiagnostics.outcome, QuillvaneAutotrackingProjectionOutcome::rebuilt);
  EXPECT_EQ(flow.materializationDiagnostics->count("implied_unlock_identity_invalidation"), 1);

  EXPECT_EQ(openStorageFiles(), 0u);
  auto store = tracking::ProjectionStore::file(files_.projection);
  auto state = store.readMaterializationState();
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->projectionIdentityDigest, flow.projectionDiagnostics.identity.identityDigest);
  EXPECT_EQ(state->projectionIdentityPayload, flow.projectionDiagnostics.identity.canonicalJson);
  EXPECT_EQ(state->projectedThrough, at(11 * 60));
  EXPECT_EQ(store.sessionCount(), static_cast<std::int64_t>(flow.sessions.size()));
}

TEST_F(ReviewMaterializerTest, PhasesAndCountsComeInTheirOrder) {
  importEvents(morning());
  auto snapshot = materializer().materialize(morningRequest());
  const auto& d = *snapshot.materializationDiagnostics;
  std::vector<std::string> phases;
  for (const auto& phase : d.phases) phases.push_back(phase.first);
  EXPECT_EQ(phases, (std::vector<std::string>{"raw_store_open_query", "projection", "implied_unlock_reconciliation",
                                              "correction_curation_overlay", "sessionization",
                                              "draft_evidence_construction", "projection_persistence", "total"}));
  EXPECT_GE(d.total(), Duration(0));
  ASSERT_GE(d.counts.size(), 35u);
  EXPECT_EQ(d.counts.front().first, "raw_rows_examined");
  EXPECT_EQ(d.counts[20].first, "implied_unlock_rejected_duplicateAssertion");
  EXPECT_EQ(d.counts[d.counts.size() - 2].first, "projection_writes");
  EXPECT_EQ(d.counts.back().first, "curation_records_skipped");
  EXPECT_EQ(d.count("raw_rows_returned"), 4);
  EXPECT_EQ(d.count("sessions"), static_cast<std::int64_t>(snapshot.sessions.size()));
  auto store = tracking::ProjectionStore::file(files_.projection);
  EXPECT_EQ(d.count("projection_writes"), store.spanCount() + store.sessionCount() + store.draftCount() +
                                              store.evidenceCount() + store.impliedUnlockCount() +
                                              store.impliedUnlockIncidentCount() + 1);
}

TEST_F(ReviewMaterializerTest, WithoutPersistenceNothingIsWritten) {
  importEvents(morning());
  materializer().materialize(morningRequest());
  auto before = projectionDump();
  auto request = morningRequest();
  request.persistProjection = false;
  request.to = at(13 * 60);
  auto snapshot = materializer(Preset::precise).materialize(request);
  EXPECT_EQ(projectionDump(), before);
  EXPECT_EQ(snapshot.projectionDiagnostics.disposition, QuillvaneAutotrackingProjectionDisposition::unmaterialized);
  EXPECT_EQ(snapshot.projectionDiagnostics.outcome, QuillvaneAutotrackingProjectionOutcome::materialized);
  EXPECT_FALSE(snapshot.projectionDiagnostics.storedIdentityVersion.has_value());
  EXPECT_EQ(snapshot.materializationDiagnostics->producerMode, "summary");
  EXPECT_EQ(snapshot.materializationDiagnostics->count("projection_writes"), 0);
  EXPECT_FALSE(snapshot.sessions.empty());
}

TEST_F(ReviewMaterializerTest, AFailureInsideThePersistenceTransactionKeepsThePreviousProjection) {
  importEvents(morning());
  materializer().materialize(morningRequest());
  {
    auto db = sqlite::Connection::open(files_.projection);
    db.execute("CREATE TRIGGER refuse_state BEFORE INSERT ON projection_materialization_state "
               "BEGIN SELECT RAISE(ABORT, 'injected'); END");
  }
  auto before = projectionDump();
  auto request = morningRequest();
  request.asOf = at(11 * 60 + 30);
  EXPECT_THROW(materializer(Preset::flow).materialize(request), std::exception);
  EXPECT_EQ(projectionDump(), before);
  EXPECT_EQ(openStorageFiles(), 0u);
}

TEST_F(ReviewMaterializerTest, ATrustedHorizonBeforeTheEndWithNoEventsBecomesProjectedThrough) {
  importEvents({});  // capture ran and saw nothing
  auto request = morningRequest();
  request.trustedCaptureHorizon = at(9 * 60);
  auto snapshot = materializer().materialize(request);
  EXPECT_EQ(snapshot.freshness->projectedThrough, at(9 * 60));
  EXPECT_EQ(snapshot.freshness->asOf, at(11 * 60));
  EXPECT_EQ(tracking::ProjectionStore::file(files_.projection).readMaterializationState()->projectedThrough,
            at(9 * 60));
}

TEST_F(ReviewMaterializerTest, ATrustedHorizonMovesToTheLatestEvent) {
  importEvents(morning());
  auto request = morningRequest();
  request.trustedCaptureHorizon = at(9 * 60 + 20);
  // e4 at 10:00 was replayed, so the capture reached at least there.
  auto snapshot = materializer().materialize(request);
  EXPECT_EQ(snapshot.freshness->projectedThrough, at(10 * 60));
  request.trustedCaptureHorizon = at(8 * 60 + 30);
  request.to = at(9 * 60 + 40);
  request.asOf = request.to;
  // e1 to e3 are replayed; e3 at 9:30 is the latest.
  EXPECT_EQ(materializer().materialize(request).freshness->projectedThrough, at(9 * 60 + 30));
}

TEST_F(ReviewMaterializerTest, CommittedTimeIsCheckedAfterTheReplayAndBeforeAnyWrite) {
  importEvents(morning());
  struct Case {
    Interval interval;
    const char* message;
  };
  std::vector<Case> cases = {
      {{" ", at(60), at(70)}, "committed interval ids must be non-empty and unique"},
      {{"a", at(70), at(70)}, "completed committed intervals must have startAt before endAt"},
      {{"a", at(11 * 60), std::nullopt}, "ongoing committed intervals must start before asOf"},
  };
  for (const Case& c : cases) {
    auto request = morningRequest();
    request.committedTime = {c.interval};
    try {
      materializer().materialize(request);
      ADD_FAILURE() << "accepted: " << c.message;
    } catch (const ArgumentError& error) {
      EXPECT_EQ(error.name(), "committedTime");
      EXPECT_EQ(error.message(), c.message);
    }
  }
  auto repeated = morningRequest();
  repeated.committedTime = {{"a", at(60), at(70)}, {" a ", at(80), at(90)}};
  EXPECT_THROW(materializer().materialize(repeated), ArgumentError);
  EXPECT_FALSE(std::filesystem::exists(files_.projection));
}

TEST_F(ReviewMaterializerTest, ASessionCutInTheMiddleYieldsTwoPieces) {
  importEvents(morning());
  auto plain = materializer().materialize(morningRequest());
  auto source = std::find_if(plain.sessions.begin(), plain.sessions.end(),
                             [](const auto& s) { return s.endAt == at(11 * 60); });
  ASSERT_NE(source, plain.sessions.end());
  ASSERT_LT(source->startAt, at(10 * 60 + 20));

  auto request = morningRequest();
  request.committedTime = {{"epoch-1", at(10 * 60 + 20), at(10 * 60 + 30)}};
  auto cut = materializer().materialize(request);
  std::vector<tracking::DerivedActivitySession> pieces;
  for (const auto& s : cut.sessions) {
    if (s.sessionId.starts_with("committed_time_overlay.v2:" + source->sessionId + ":")) pieces.push_back(s);
  }
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0].sessionId, "committed_time_overlay.v2:" + source->sessionId + ":" + micros(source->startAt) +
                                     ":" + micros(at(10 * 60 + 20)));
  EXPECT_EQ(pieces[0].boundaryReasonStart, source->boundaryReasonStart);
  EXPECT_EQ(pieces[0].boundaryReasonEnd, "authoritative_committed_time");
  EXPECT_EQ(pieces[1].boundaryReasonStart, "authoritative_committed_time");
  EXPECT_EQ(pieces[1].boundaryReasonEnd, source->boundaryReasonEnd);
  EXPECT_EQ(pieces[1].durationSeconds, 30 * 60);
  Json first = Json::parse(pieces[0].provenanceJson);
  Json last = Json::parse(pieces[1].provenanceJson);
  EXPECT_EQ(first.begin().key(), "ruleset");
  EXPECT_EQ(first["sourceSessionProvenance"], source->provenanceJson);
  EXPECT_TRUE(first["openSourceSpanIds"].empty());
  EXPECT_EQ(last["openSourceSpanIds"], Json::parse(source->provenanceJson)["openSourceSpanIds"]);
  EXPECT_FALSE(last["openSourceSpanIds"].empty());
  // The open piece still yields an open draft, and the committed part none.
  for (const auto& draft : cut.drafts) {
    EXPECT_FALSE(draft.startAt < at(10 * 60 + 30) && draft.endAt > at(10 * 60 + 20)) << draft.entryId;
  }
}

TEST_F(ReviewMaterializerTest, TouchingAndRunningCommittedIntervals) {
  importEvents(morning());
  auto request = this->request(at(8 * 60), at(11 * 60), at(12 * 60));
  request.committedTime = {{"a", at(9 * 60 + 40), at(9 * 60 + 50)}, {"b", at(9 * 60 + 50), at(10 * 60)},
                           {"running", at(10 * 60 + 30), std::nullopt}};
  auto snapshot = materializer().materialize(request);
  EXPECT_EQ(snapshot.freshness->projectedThrough, at(11 * 60));
  for (const auto& s : snapshot.sessions) {
    EXPECT_FALSE(s.startAt < at(10 * 60) && s.endAt > at(9 * 60 + 40)) << s.sessionId;
    EXPECT_LE(s.endAt, at(10 * 60 + 30)) << s.sessionId;  // the running Epoch takes the rest
    // One cut of the touching pair: no piece ends at 9:50 or starts there.
    EXPECT_NE(s.endAt, at(9 * 60 + 50));
    EXPECT_NE(s.startAt, at(9 * 60 + 50));
  }
}

TEST_F(ReviewMaterializerTest, ClippedSpansKeepAnOpenIdOrGetAWindowId) {
  importEvents(morning());
  materializer().materialize(request(at(9 * 60 + 5), at(12 * 60), at(11 * 60)));
  auto spans = tracking::ProjectionStore::file(files_.projection).replaySpans();
  ASSERT_FALSE(spans.empty());
  EXPECT_EQ(spans.front().spanId, "raw_span_projection.v26:e1:e2:review_window:" + micros(at(9 * 60 + 5)) + ":" +
                                      micros(at(9 * 60 + 10)));
  EXPECT_EQ(spans.front().durationSeconds, 300);
  EXPECT_EQ(spans.back().spanId, "raw_span_projection.v26:e4:open");

  // An open span cut at the window's start keeps its open id.
  materializer().materialize(request(at(10 * 60 + 30), at(12 * 60), at(11 * 60)));
  spans = tracking::ProjectionStore::file(files_.projection).replaySpans();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].spanId, "raw_span_projection.v26:e4:open");
  EXPECT_EQ(spans[0].startAt, at(10 * 60 + 30));
  EXPECT_EQ(spans[0].durationSeconds, 30 * 60);
}

TEST_F(ReviewMaterializerTest, CountedBreaksLeaveOutCommittedTime) {
  auto breakAt = [](const std::string& id, const std::string& event, int from, int to) {
    return review_test::curation(id, "count_as_break", event, at(from), at(to), at(12 * 60));
  };
  importEvents(morning(), {breakAt("c1", "e3", 9 * 60 + 30, 10 * 60)});
  auto plain = materializer().materialize(morningRequest());
  ASSERT_EQ(plain.countedBreakIntervals.size(), 1u);
  EXPECT_EQ(plain.countedBreakIntervals[0].startAt, at(9 * 60 + 30));

  auto request = morningRequest();
  request.committedTime = {{"epoch", at(9 * 60 + 20), at(10 * 60 + 5)}};
  EXPECT_TRUE(materializer().materialize(request).countedBreakIntervals.empty());
}

TEST_F(ReviewMaterializerTest, AnUnknownCurationOperationIsSkippedAndCounted) {
  auto record = [](const std::string& id, const std::string& operation, const std::string& event, int from, int to) {
    return review_test::curation(id, operation, event, at(from), at(to), at(12 * 60));
  };
  importEvents(morning(), {record("c1", "count_as_break", "e3", 9 * 60 + 30, 10 * 60),
                           record("c2", "x", "e4", 10 * 60, 10 * 60 + 30)});
  auto snapshot = materializer().materialize(morningRequest());
  EXPECT_EQ(snapshot.materializationDiagnostics->count("curation_records_skipped"), 1);
  ASSERT_EQ(snapshot.countedBreakIntervals.size(), 1u);
  EXPECT_EQ(snapshot.countedBreakIntervals[0].endAt, at(10 * 60));
}

TEST_F(ReviewMaterializerTest, TheStoreKeepsCuratedSpansAndTheReviewHidesWhatUrlRulesRedact) {
  RawActivityEvent browsing = focus("e3", at(9 * 60 + 30), "firefox");
  browsing.subjectUrlRaw = "https://bank.example.com/";
  std::vector<RawActivityEvent> events = morning();
  events[2] = browsing;
  importEvents(events);
  tracking::PrivacyRule rule{tracking::PrivacyRuleTarget::url, tracking::PrivacyPattern::literal("bank.example"),
                             {PrivacyRuleAction::redactTitle}};
  auto snapshot = materializer(Preset::balanced, {rule}).materialize(morningRequest());
  bool hidden = false;
  for (const auto& draft : snapshot.reviewDrafts) {
    for (const auto& c : draft.constituents) hidden = hidden || (c.titleHidden && c.privacyProtected);
  }
  EXPECT_TRUE(hidden);
  auto spans = tracking::ProjectionStore::file(files_.projection).replaySpans();
  auto stored = std::find_if(spans.begin(), spans.end(), [](const auto& s) { return s.sourceEventStartId == "e3"; });
  ASSERT_NE(stored, spans.end());
  EXPECT_EQ(stored->windowTitleLocal, "firefox window");
}

TEST_F(ReviewMaterializerTest, WhereNoRuleChangesASpanTheReviewIsWhatTheStoreHolds) {
  importEvents(morning());
  tracking::PrivacyRule unrelated{tracking::PrivacyRuleTarget::url, tracking::PrivacyPattern::literal("bank.example"),
                                  {PrivacyRuleAction::redactTitle}};
  for (const std::vector<tracking::PrivacyRule>& rules : {std::vector<tracking::PrivacyRule>{},
                                                          std::vector<tracking::PrivacyRule>{unrelated}}) {
    auto snapshot = materializer(Preset::balanced, rules).materialize(morningRequest());
    auto store = tracking::ProjectionStore::file(files_.projection);
    EXPECT_FALSE(snapshot.sessions.empty());
    EXPECT_EQ(snapshot.sessions, store.replaySessions());
    EXPECT_EQ(snapshot.drafts, store.replayDrafts());
    EXPECT_EQ(static_cast<std::int64_t>(snapshot.evidence.size()), store.evidenceCount());
    EXPECT_EQ(snapshot.reviewDrafts.size(), snapshot.drafts.size());
    store.close();
  }
}

TEST_F(ReviewMaterializerTest, InTheBackgroundTheResultIsTheSame) {
  importEvents(morning());
  auto request = morningRequest();
  request.persistProjection = false;
  auto direct = materializer().materialize(request);
  auto background =
      runTask(QuillvaneAutotrackingReviewMaterializer::materializeInBackground(materializer(), request));
  EXPECT_EQ(background.sessions, direct.sessions);
  EXPECT_EQ(background.reviewDrafts, direct.reviewDrafts);
}

TEST_F(ReviewMaterializerTest, ABackgroundRunBesideACorrectionOperationIsRefusedAndWritesNothing) {
  importEvents(morning());
  auto owner = tracking::CorrectionStore::file(files_.corrections);
  Completer<void> attempted;
  std::string refusal = "<nothing thrown>";
  auto operation = [&attempted]() -> Task<void> { co_await attempted.future(); };
  auto intruder = [&]() -> Task<void> {
    try {
      Task<QuillvaneAutotrackingReviewSnapshot> run =
          QuillvaneAutotrackingReviewMaterializer::materializeInBackground(materializer(), morningRequest());
      co_await std::move(run);
    } catch (const tracking::StateError& error) {
      refusal = error.what();
    }
    attempted.complete();
  };
  auto nothing = []() -> Task<void> { co_return; };
  std::vector<Task<void>> tasks;
  tasks.push_back(tracking::runReviewOperation(owner, [] { return true; }, operation, nothing));
  tasks.push_back(intruder());
  runTask(whenAll(std::move(tasks)));
  EXPECT_EQ(refusal, "A correction review operation is in progress.");
  EXPECT_FALSE(std::filesystem::exists(files_.projection));
  owner->close();
  EXPECT_EQ(openStorageFiles(), 0u);
}

}  // namespace
}  // namespace qv::autotracking
