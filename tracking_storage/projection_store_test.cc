#include "tracking_storage/projection_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "testing/fakes/temp_dir.h"

namespace qv::tracking {
namespace {

using ::testing::ElementsAre;

Instant at(std::int64_t seconds) { return Instant::fromSeconds(1'780'000'000 + seconds); }

RawActivitySpan span(const std::string& id, std::int64_t start, std::int64_t end) {
  RawActivitySpan s;
  s.spanId = id;
  s.sourceEventStartId = id + "-start";
  s.sourceEventEndId = id + "-end";
  s.startAt = at(start);
  s.endAt = at(end);
  s.projectionRulesetVersion = "raw_span_projection.v26";
  s.durationSeconds = end - start;
  s.appId = "org.editor";
  s.activityKind = RawActivityKind::foreground;
  s.matchedPrivacyActions = {PrivacyRuleAction::redactTitle, PrivacyRuleAction::localOnly};
  s.supportingEvidenceTypes = {"b.marker", "a.marker"};
  s.confidenceScore = 0.75;
  return s;
}

DerivedActivitySession session(const std::string& id, std::int64_t start, std::int64_t end) {
  DerivedActivitySession s;
  s.sessionId = id;
  s.startAt = at(start);
  s.endAt = at(end) + Duration(5);
  s.durationSeconds = end - start;
  s.sessionType = "focused";
  s.confidenceScore = 1;
  s.boundaryReasonStart = "start_of_timeline";
  s.boundaryReasonEnd = "end_of_timeline";
  s.mergeStrategy = "single_object";
  s.reviewState = "pending";
  s.sourceSpanIds = {"z", "a"};
  s.provenanceJson = R"({"b":1,"a":2})";
  return s;
}

FinalTimeEntryDraft draft(const std::string& id, std::int64_t start, std::int64_t end) {
  FinalTimeEntryDraft d;
  d.entryId = id;
  d.sessionId = "s";
  d.taskKey = "QV-1";
  d.description = "Notes";
  d.startAt = at(start);
  d.endAt = at(end);
  d.durationSeconds = end - start;
  d.sourceConfidence = 0.5;
  d.anomalyFlags = {"open_session"};
  d.localProvenance = "{}";
  return d;
}

ImpliedUnlockRecord unlock(const std::string& id) {
  ImpliedUnlockRecord r;
  r.recordId = id;
  r.effectiveAt = at(3);
  r.triggeringRawEventIds = {"e2", "e1"};
  r.rulesetVersion = "implied_unlock.v1";
  r.projectionIdentity = "digest";
  r.lifecycleContext.bootSessionId = "boot";
  r.lifecycleContext.precedingLockEventId = "lock";
  return r;
}

ProjectionMaterialization materialization(const std::string& digest, const std::string& prefix) {
  ProjectionMaterialization m;
  m.spans = {span(prefix + "span", 0, 60)};
  m.sessions = {session(prefix + "session", 0, 60)};
  m.drafts = {draft(prefix + "draft", 0, 60)};
  EvidenceRecord evidence;
  evidence.evidenceId = prefix + "evidence";
  evidence.observedAt = at(1);
  evidence.valueJson = "{}";
  evidence.provenanceJson = "{}";
  m.evidence = {evidence};
  m.impliedUnlocks = {unlock(prefix + "unlock")};
  m.impliedUnlockIncidents = {ImpliedUnlockIncident::forRecord(m.impliedUnlocks[0])};
  m.requestedFrom = at(0);
  m.requestedTo = at(3600);
  m.asOf = at(4000);
  m.projectedThrough = at(3600);
  m.identityDigest = digest;
  m.identityPayload = "{\"identityVersion\":\"quillvane_projection_identity.v2\"}";
  return m;
}

class ProjectionStoreTest : public ::testing::Test {
 protected:
  ProjectionStore open() { return ProjectionStore::file(dir_.file("projection.sqlite")); }
  test::TempDir dir_;
};

TEST_F(ProjectionStoreTest, RecordsRoundTripAndUpsertOverwrites) {
  auto store = open();
  EXPECT_EQ(store.connection().userVersion(), 5);
  struct stat info{};
  ASSERT_EQ(::stat(dir_.file("projection.sqlite").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  auto m = materialization("d1", "");
  store.materialize(m);
  EXPECT_THAT(store.replaySpans(), ElementsAre(m.spans[0]));
  EXPECT_THAT(store.replaySessions(), ElementsAre(m.sessions[0]));
  EXPECT_THAT(store.replayDrafts(), ElementsAre(m.drafts[0]));
  EXPECT_THAT(store.replayImpliedUnlocks(), ElementsAre(m.impliedUnlocks[0]));
  EXPECT_EQ(store.evidenceCount(), 1);
  EXPECT_EQ(store.impliedUnlockIncidentCount(), 1);
  auto row = store.connection().queryOne("SELECT * FROM raw_activity_spans");
  EXPECT_EQ(row->getText("matched_privacy_actions_json"), R"(["localOnly","redactTitle"])");
  EXPECT_EQ(row->getText("supporting_evidence_types_json"), R"(["a.marker","b.marker"])");

  RawActivitySpan changed = span("span", 10, 20);
  changed.appId.reset();
  changed.activityKind = RawActivityKind::idle;
  store.upsertSpan(changed);
  EXPECT_THAT(store.replaySpans(), ElementsAre(changed));
}

TEST_F(ProjectionStoreTest, WindowReplays) {
  auto store = open();
  store.upsertSpan(span("b", 100, 200));
  store.upsertSpan(span("a", 100, 150));
  store.upsertSpan(span("ends-at-from", 0, 50));
  store.upsertSpan(span("starts-at-to", 300, 400));
  store.upsertSpan(span("after", 301, 400));
  auto ids = [](const std::vector<RawActivitySpan>& spans) {
    std::vector<std::string> out;
    for (const auto& s : spans) out.push_back(s.spanId);
    return out;
  };
  EXPECT_THAT(ids(store.replaySpanWindow(at(50), at(300))), ElementsAre("ends-at-from", "a", "b", "starts-at-to"));
  EXPECT_THAT(ids(store.replaySpanWindow(std::nullopt, std::nullopt)),
              ElementsAre("ends-at-from", "a", "b", "starts-at-to", "after"));
  EXPECT_THAT(ids(store.replaySpanWindow(at(201), std::nullopt)), ElementsAre("starts-at-to", "after"));
  EXPECT_TRUE(store.replaySpanWindow(at(300), at(50)).empty());
  store.upsertSession(session("s", 0, 60));
  EXPECT_EQ(store.replaySessionWindow(at(61), at(70)).size(), 0u);
  store.upsertDraft(draft("d", 0, 60));
  EXPECT_EQ(store.replayDraftWindow(at(60), at(70)).size(), 1u);
}

TEST_F(ProjectionStoreTest, FailedMaterializationLeavesThePreviousOne) {
  auto store = open();
  auto first = materialization("d1", "first-");
  store.materialize(first);
  auto second = materialization("d2", "second-");
  second.drafts.push_back(draft("boom", 0, 1));
  store.connection().execute(
      "CREATE TEMP TRIGGER fail_draft BEFORE INSERT ON final_time_entry_drafts WHEN NEW.entry_id = 'boom' "
      "BEGIN SELECT RAISE(ABORT, 'injected'); END");
  EXPECT_ANY_THROW(store.materialize(second));
  EXPECT_FALSE(store.connection().inTransaction());
  EXPECT_THAT(store.replaySpans(), ElementsAre(first.spans[0]));
  EXPECT_THAT(store.replayDrafts(), ElementsAre(first.drafts[0]));
  EXPECT_EQ(store.evidenceCount(), 1);
  EXPECT_EQ(store.readMaterializationState()->projectionIdentityDigest, "d1");
}

TEST_F(ProjectionStoreTest, IdentityDispositions) {
  auto store = open();
  EXPECT_EQ(store.projectionIdentityDisposition("d1"), ProjectionIdentityDisposition::unmaterialized);
  store.upsertDraft(draft("legacy", 0, 1));
  EXPECT_EQ(store.projectionIdentityDisposition("d1"), ProjectionIdentityDisposition::legacyMissing);

  auto outcome = store.materialize(materialization("d1", ""));
  EXPECT_EQ(outcome.previousDisposition, ProjectionIdentityDisposition::legacyMissing);
  EXPECT_EQ(store.projectionIdentityDisposition("d1"), ProjectionIdentityDisposition::matching);
  EXPECT_EQ(store.projectionIdentityDisposition("d2"), ProjectionIdentityDisposition::mismatch);

  // A state row written before the identity columns existed.
  store.connection().execute("UPDATE projection_materialization_state SET projection_identity_version = NULL, "
                             "projection_identity_digest = NULL");
  EXPECT_EQ(store.projectionIdentityDisposition("d1"), ProjectionIdentityDisposition::legacyMissing);
}

TEST_F(ProjectionStoreTest, ReviewQueryDiscardsAnotherIdentity) {
  auto store = open();
  store.materialize(materialization("d1", ""));
  auto same = store.queryReview("d1");
  EXPECT_EQ(same.disposition, ProjectionIdentityDisposition::matching);
  EXPECT_EQ(same.spans.size(), 1u);
  EXPECT_TRUE(same.state);

  auto other = store.queryReview("d2");
  EXPECT_EQ(other.disposition, ProjectionIdentityDisposition::mismatch);
  EXPECT_TRUE(other.spans.empty());
  EXPECT_TRUE(other.sessions.empty());
  EXPECT_FALSE(other.state);
  EXPECT_EQ(store.impliedUnlockCount() + store.evidenceCount() + store.impliedUnlockIncidentCount(), 0);
  EXPECT_EQ(store.queryReview("d2").disposition, ProjectionIdentityDisposition::unmaterialized);
}

TEST_F(ProjectionStoreTest, OldFileGainsIdentityColumnsAndBadNamesFailReads) {
  {
    auto db = sqlite::Connection::open(dir_.file("projection.sqlite"));
    db.executeScript(
        "CREATE TABLE projection_materialization_state (singleton_id INTEGER PRIMARY KEY CHECK (singleton_id = 1), "
        "requested_from TEXT NOT NULL, requested_from_epoch_us INTEGER NOT NULL, requested_to TEXT NOT NULL, "
        "requested_to_epoch_us INTEGER NOT NULL, as_of TEXT NOT NULL, as_of_epoch_us INTEGER NOT NULL, "
        "projected_through TEXT NOT NULL, projected_through_epoch_us INTEGER NOT NULL);"
        "INSERT INTO projection_materialization_state VALUES (1, '2026-05-28T20:26:40.000Z', 0, "
        "'2026-05-28T20:26:40.000Z', 0, '2026-05-28T20:26:40.000Z', 0, '2026-05-28T20:26:40.000Z', 0);");
  }
  auto store = open();
  auto state = store.readMaterializationState();
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->projectionIdentityDigest);
  EXPECT_EQ(store.projectionIdentityDisposition("d1"), ProjectionIdentityDisposition::legacyMissing);

  store.upsertSpan(span("s", 0, 1));
  store.connection().execute("UPDATE raw_activity_spans SET activity_kind = 'dreaming'");
  EXPECT_ANY_THROW(store.replaySpans());
}

// Every row of the projection tables, in key order, as text.
std::vector<std::string> contentOf(ProjectionStore& store) {
  std::vector<std::string> rows;
  for (const char* table : {"raw_activity_spans", "derived_activity_sessions", "final_time_entry_drafts",
                            "evidence_records", "implied_unlock_records", "implied_unlock_incidents",
                            "projection_materialization_state"}) {
    for (const sqlite::Row& row : store.connection().query("SELECT * FROM " + std::string(table) + " ORDER BY 1")) {
      std::string text = table;
      for (const sqlite::Value& value : row.values()) {
        text += "|";
        if (const auto* t = std::get_if<std::string>(&value)) text += *t;
        if (const auto* i = std::get_if<std::int64_t>(&value)) text += std::to_string(*i);
        if (const auto* d = std::get_if<double>(&value)) text += std::to_string(*d);
        if (std::holds_alternative<std::monostate>(value)) text += "NULL";
      }
      rows.push_back(std::move(text));
    }
  }
  return rows;
}

// What the materialization leaves in a store that never held another.
std::vector<std::string> contentOfAFreshStoreAfter(const ProjectionMaterialization& m) {
  test::TempDir dir;
  auto fresh = ProjectionStore::file(dir.file("projection.sqlite"));
  fresh.materialize(m);
  std::vector<std::string> content = contentOf(fresh);
  fresh.close();
  return content;
}

// A later day's materialization of the first: one span changed, one gone,
// one new and one given twice; a session gone; evidence changed.
ProjectionMaterialization changedMaterialization() {
  ProjectionMaterialization m = materialization("d1", "");
  m.spans = {span("kept", 0, 10), span("changed", 10, 30), span("new", 30, 40), span("twice", 40, 45),
             span("twice", 40, 50)};
  m.spans[1].windowTitleLocal = "now titled";
  m.sessions = {session("kept-session", 0, 60)};
  m.evidence[0].valueJson = R"({"changed":true})";
  m.asOf = at(5000);
  return m;
}

ProjectionMaterialization firstMaterialization() {
  ProjectionMaterialization m = materialization("d1", "");
  m.spans = {span("kept", 0, 10), span("changed", 10, 30), span("gone", 50, 60), span("twice", 40, 45)};
  m.sessions = {session("kept-session", 0, 60), session("gone-session", 60, 70)};
  return m;
}

TEST_F(ProjectionStoreTest, ASecondMaterializationLeavesTheRowsOfAFullRewrite) {
  auto store = open();
  store.materialize(firstMaterialization());
  store.materialize(changedMaterialization());

  EXPECT_EQ(contentOf(store), contentOfAFreshStoreAfter(changedMaterialization()));
  EXPECT_EQ(store.spanCount(), 4);
  EXPECT_EQ(store.replaySpans()[3], changedMaterialization().spans[4]);
}

TEST_F(ProjectionStoreTest, AWriteThroughAnotherConnectionIsRewrittenByTheNextMaterialization) {
  auto store = open();
  store.materialize(firstMaterialization());
  {
    auto other = open();
    other.connection().execute("UPDATE raw_activity_spans SET app_id = 'org.other' WHERE span_id = 'kept'");
    other.connection().execute("DELETE FROM derived_activity_sessions WHERE session_id = 'kept-session'");
  }
  store.materialize(firstMaterialization());

  EXPECT_EQ(contentOf(store), contentOfAFreshStoreAfter(firstMaterialization()));
}

TEST_F(ProjectionStoreTest, AWriteThroughTheSameStoreIsRewrittenByTheNextMaterialization) {
  auto store = open();
  store.materialize(firstMaterialization());
  RawActivitySpan edited = span("kept", 0, 10);
  edited.appId = "org.other";
  store.upsertSpan(edited);
  store.materialize(firstMaterialization());
  EXPECT_EQ(store.replaySpans()[0], span("kept", 0, 10));
}

TEST_F(ProjectionStoreTest, AFailedMaterializationLeavesThePreviousRowsForTheNext) {
  auto store = open();
  store.materialize(firstMaterialization());
  store.connection().executeScript(
      "CREATE TEMP TRIGGER fail_span BEFORE INSERT ON raw_activity_spans WHEN NEW.span_id = 'new' "
      "BEGIN SELECT RAISE(ABORT, 'boom'); END;");
  EXPECT_ANY_THROW(store.materialize(changedMaterialization()));
  store.connection().executeScript("DROP TRIGGER fail_span;");
  store.materialize(changedMaterialization());

  EXPECT_EQ(contentOf(store), contentOfAFreshStoreAfter(changedMaterialization()));
}

// The first materialization again, its rows named as the last written.
ProjectionMaterialization firstAgainAsWritten() {
  ProjectionMaterialization m = firstMaterialization();
  m.spans.clear();
  m.sessions.clear();
  m.drafts.clear();
  m.evidence.clear();
  m.asOf = at(7000);
  m.rowsAsLastWritten = true;
  return m;
}

TEST_F(ProjectionStoreTest, RowsNamedAsLastWrittenLeaveTheRowsOfAFullRewrite) {
  ProjectionMaterialization expected = firstMaterialization();
  expected.asOf = at(7000);
  const ProjectionMaterialization first = firstMaterialization();
  {
    // Twice in a row: the kept rows stay kept.
    auto store = open();
    store.materialize(first);
    EXPECT_TRUE(store.writtenRowsEqual(first.spans, first.sessions, first.drafts, first.evidence));
    store.materialize(firstAgainAsWritten());
    store.materialize(firstAgainAsWritten());
    EXPECT_EQ(contentOf(store), contentOfAFreshStoreAfter(expected));
    EXPECT_TRUE(store.writtenRowsEqual(first.spans, first.sessions, first.drafts, first.evidence));
    const ProjectionMaterialization changed = changedMaterialization();
    EXPECT_FALSE(store.writtenRowsEqual(changed.spans, first.sessions, first.drafts, first.evidence));
    store.close();
  }
  {
    // Another connection wrote meanwhile: the kept rows are written whole.
    auto store = open();
    store.materialize(first);
    {
      auto other = open();
      other.connection().execute("UPDATE raw_activity_spans SET app_id = 'org.other' WHERE span_id = 'kept'");
      other.connection().execute("DELETE FROM evidence_records");
    }
    store.materialize(firstAgainAsWritten());
    EXPECT_EQ(contentOf(store), contentOfAFreshStoreAfter(expected));
    store.close();
  }
  {
    // A store that wrote nothing has no rows to keep, and says so.
    auto store = open();
    EXPECT_FALSE(store.writtenRowsEqual(first.spans, first.sessions, first.drafts, first.evidence));
    EXPECT_THROW(store.materialize(firstAgainAsWritten()), std::logic_error);
  }
}

TEST_F(ProjectionStoreTest, TheLastWriteIsCurrentUntilAnythingElseWrites) {
  auto store = open();
  EXPECT_EQ(store.writtenIfCurrent(), nullptr);
  store.materialize(firstMaterialization());
  ASSERT_NE(store.writtenIfCurrent(), nullptr);
  EXPECT_EQ(store.writtenIfCurrent()->spans, firstMaterialization().spans);
  {
    auto other = open();
    other.connection().execute("DELETE FROM derived_activity_sessions");
  }
  EXPECT_EQ(store.writtenIfCurrent(), nullptr) << "another connection wrote";
  store.materialize(firstMaterialization());
  ASSERT_NE(store.writtenIfCurrent(), nullptr);
  store.upsertSpan(span("kept", 0, 11));
  EXPECT_EQ(store.writtenIfCurrent(), nullptr) << "written through the store itself";
}

TEST_F(ProjectionStoreTest, SpanStartsAndSessionSpansAreReadInReplayOrder) {
  auto store = open();
  ProjectionMaterialization m = firstMaterialization();
  store.materialize(m);
  std::vector<std::pair<std::string, Instant>> starts;
  for (const StoredSpanStart& start : store.replaySpanStarts()) starts.emplace_back(start.spanId, start.startAt);
  EXPECT_THAT(starts, ElementsAre(std::pair{std::string("kept"), at(0)}, std::pair{std::string("changed"), at(10)},
                                  std::pair{std::string("twice"), at(40)}, std::pair{std::string("gone"), at(50)}));
  const std::vector<StoredSessionSpans> sessions = store.replaySessionSpans();
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[0].sessionId, "kept-session");
  EXPECT_EQ(sessions[0].startAt, m.sessions[0].startAt);
  EXPECT_EQ(sessions[0].endAt, m.sessions[0].endAt);
  EXPECT_THAT(sessions[0].sourceSpanIds, ElementsAre("z", "a"));
  EXPECT_EQ(sessions[1].sessionId, "gone-session");
}

}  // namespace
}  // namespace qv::tracking
