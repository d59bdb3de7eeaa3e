#include "tracking_storage/projection_store.h"

#include <stdexcept>

#include <string_view>
#include <unordered_map>
#include <vector>

#include "sql/sqlite/transaction.h"
#include "tracking_contracts/errors.h"
#include "tracking_storage/storage_database.h"

namespace qv::tracking {

namespace {

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS raw_activity_spans (
  span_id TEXT PRIMARY KEY,
  source_event_start_id TEXT NOT NULL,
  source_event_end_id TEXT NOT NULL,
  start_at TEXT NOT NULL,
  start_at_epoch_us INTEGER NOT NULL,
  end_at TEXT NOT NULL,
  end_at_epoch_us INTEGER NOT NULL,
  projection_ruleset_version TEXT NOT NULL,
  duration_seconds INTEGER NOT NULL,
  app_id TEXT,
  app_name_display TEXT,
  window_title_local TEXT,
  url_local TEXT,
  workspace_id TEXT,
  activity_kind TEXT NOT NULL,
  suggestion_policy TEXT NOT NULL,
  redaction_policy_applied TEXT NOT NULL,
  matched_privacy_actions_json TEXT NOT NULL,
  normalized_subject_fingerprint TEXT,
  supporting_evidence_types_json TEXT NOT NULL,
  confidence_score REAL NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_raw_activity_spans_replay ON raw_activity_spans(start_at_epoch_us, span_id);
CREATE INDEX IF NOT EXISTS idx_raw_activity_spans_window
  ON raw_activity_spans(end_at_epoch_us, start_at_epoch_us, span_id);
CREATE TABLE IF NOT EXISTS derived_activity_sessions (
  session_id TEXT PRIMARY KEY,
  start_at TEXT NOT NULL,
  start_at_epoch_us INTEGER NOT NULL,
  end_at TEXT NOT NULL,
  end_at_epoch_us INTEGER NOT NULL,
  duration_seconds INTEGER NOT NULL,
  session_type TEXT NOT NULL,
  project_hint TEXT,
  task_hint TEXT,
  topic_hint TEXT,
  primary_app_id TEXT,
  supporting_evidence_summary TEXT,
  confidence_score REAL NOT NULL,
  boundary_reason_start TEXT NOT NULL,
  boundary_reason_end TEXT NOT NULL,
  merge_strategy TEXT NOT NULL,
  review_state TEXT NOT NULL,
  source_span_ids_json TEXT NOT NULL,
  provenance_json TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_derived_activity_sessions_replay
  ON derived_activity_sessions(start_at_epoch_us, session_id);
CREATE INDEX IF NOT EXISTS idx_derived_activity_sessions_window
  ON derived_activity_sessions(end_at_epoch_us, start_at_epoch_us, session_id);
CREATE TABLE IF NOT EXISTS final_time_entry_drafts (
  entry_id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL,
  workspace_id TEXT,
  project_id TEXT,
  task_id TEXT,
  task_key TEXT,
  description TEXT NOT NULL,
  start_at TEXT NOT NULL,
  start_at_epoch_us INTEGER NOT NULL,
  end_at TEXT NOT NULL,
  end_at_epoch_us INTEGER NOT NULL,
  duration_seconds INTEGER NOT NULL,
  entry_status TEXT NOT NULL,
  source_confidence REAL NOT NULL,
  anomaly_flags_json TEXT NOT NULL,
  local_provenance TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_final_time_entry_drafts_replay ON final_time_entry_drafts(start_at_epoch_us, entry_id);
CREATE INDEX IF NOT EXISTS idx_final_time_entry_drafts_window
  ON final_time_entry_drafts(end_at_epoch_us, start_at_epoch_us, entry_id);
CREATE TABLE IF NOT EXISTS evidence_records (
  evidence_id TEXT PRIMARY KEY,
  observed_at TEXT NOT NULL,
  observed_at_epoch_us INTEGER NOT NULL,
  source_kind TEXT NOT NULL,
  source_key TEXT NOT NULL,
  subject_ref TEXT NOT NULL,
  evidence_type TEXT NOT NULL,
  value_json TEXT NOT NULL,
  confidence_score REAL NOT NULL,
  privacy_scope TEXT NOT NULL,
  provenance_json TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_evidence_records_replay ON evidence_records(observed_at_epoch_us, evidence_id);
CREATE INDEX IF NOT EXISTS idx_evidence_records_window ON evidence_records(observed_at_epoch_us, evidence_id);
CREATE TABLE IF NOT EXISTS implied_unlock_records (
  record_id TEXT PRIMARY KEY,
  effective_at TEXT NOT NULL,
  effective_at_epoch_us INTEGER NOT NULL,
  triggering_raw_event_ids_json TEXT NOT NULL,
  ruleset_version TEXT NOT NULL,
  projection_identity TEXT NOT NULL,
  reason TEXT NOT NULL,
  provider_category TEXT NOT NULL,
  lifecycle_context_json TEXT NOT NULL,
  comparison_state TEXT NOT NULL,
  authoritative_observation_event_id TEXT
);
CREATE INDEX IF NOT EXISTS idx_implied_unlock_records_replay
  ON implied_unlock_records(effective_at_epoch_us, record_id);
CREATE TABLE IF NOT EXISTS implied_unlock_incidents (
  incident_id TEXT PRIMARY KEY,
  record_id TEXT NOT NULL REFERENCES implied_unlock_records(record_id) ON DELETE CASCADE,
  comparison_state TEXT NOT NULL,
  ruleset_version TEXT NOT NULL,
  reason TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS projection_materialization_state (
  singleton_id INTEGER PRIMARY KEY CHECK (singleton_id = 1),
  requested_from TEXT NOT NULL,
  requested_from_epoch_us INTEGER NOT NULL,
  requested_to TEXT NOT NULL,
  requested_to_epoch_us INTEGER NOT NULL,
  as_of TEXT NOT NULL,
  as_of_epoch_us INTEGER NOT NULL,
  projected_through TEXT NOT NULL,
  projected_through_epoch_us INTEGER NOT NULL,
  projection_identity_version TEXT,
  projection_identity_digest TEXT,
  projection_identity_payload TEXT
);
)sql";

// INSERT of every column; on a key conflict every other column is
// overwritten. The first column is the key.
std::string upsertStatement(const std::string& table, const std::vector<std::string>& columns) {
  std::string names;
  std::string marks;
  std::string updates;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    names += (i ? ", " : "") + columns[i];
    marks += i ? ", ?" : "?";
    if (i > 0) updates += (i > 1 ? ", " : "") + columns[i] + " = excluded." + columns[i];
  }
  return "INSERT INTO " + table + " (" + names + ") VALUES (" + marks + ") ON CONFLICT(" + columns[0] +
         ") DO UPDATE SET " + updates;
}

const std::string& spanUpsert() {
  static const std::string sql = upsertStatement(
      "raw_activity_spans",
      {"span_id", "source_event_start_id", "source_event_end_id", "start_at", "start_at_epoch_us", "end_at",
       "end_at_epoch_us", "projection_ruleset_version", "duration_seconds", "app_id", "app_name_display",
       "window_title_local", "url_local", "workspace_id", "activity_kind", "suggestion_policy",
       "redaction_policy_applied", "matched_privacy_actions_json", "normalized_subject_fingerprint",
       "supporting_evidence_types_json", "confidence_score"});
  return sql;
}

const std::string& sessionUpsert() {
  static const std::string sql = upsertStatement(
      "derived_activity_sessions",
      {"session_id", "start_at", "start_at_epoch_us", "end_at", "end_at_epoch_us", "duration_seconds", "session_type",
       "project_hint", "task_hint", "topic_hint", "primary_app_id", "supporting_evidence_summary", "confidence_score",
       "boundary_reason_start", "boundary_reason_end", "merge_strategy", "review_state", "source_span_ids_json",
       "provenance_json"});
  return sql;
}

const std::string& draftUpsert() {
  static const std::string sql = upsertStatement(
      "final_time_entry_drafts",
      {"entry_id", "session_id", "workspace_id", "project_id", "task_id", "task_key", "description", "start_at",
       "start_at_epoch_us", "end_at", "end_at_epoch_us", "duration_seconds", "entry_status", "source_confidence",
       "anomaly_flags_json", "local_provenance"});
  return sql;
}

const std::string& evidenceUpsert() {
  static const std::string sql = upsertStatement(
      "evidence_records", {"evidence_id", "observed_at", "observed_at_epoch_us", "source_kind", "source_key",
                           "subject_ref", "evidence_type", "value_json", "confidence_score", "privacy_scope",
                           "provenance_json"});
  return sql;
}

const std::string& impliedUnlockUpsert() {
  static const std::string sql = upsertStatement(
      "implied_unlock_records",
      {"record_id", "effective_at", "effective_at_epoch_us", "triggering_raw_event_ids_json", "ruleset_version",
       "projection_identity", "reason", "provider_category", "lifecycle_context_json", "comparison_state",
       "authoritative_observation_event_id"});
  return sql;
}

const std::string& incidentUpsert() {
  static const std::string sql = upsertStatement(
      "implied_unlock_incidents", {"incident_id", "record_id", "comparison_state", "ruleset_version", "reason"});
  return sql;
}

const std::string& stateUpsert() {
  static const std::string sql = upsertStatement(
      "projection_materialization_state",
      {"singleton_id", "requested_from", "requested_from_epoch_us", "requested_to", "requested_to_epoch_us", "as_of",
       "as_of_epoch_us", "projected_through", "projected_through_epoch_us", "projection_identity_version",
       "projection_identity_digest", "projection_identity_payload"});
  return sql;
}

RawActivitySpan spanFromRow(const sqlite::Row& row) {
  RawActivitySpan span;
  span.spanId = row.getText("span_id");
  span.sourceEventStartId = row.getText("source_event_start_id");
  span.sourceEventEndId = row.getText("source_event_end_id");
  span.startAt = column::instant(row, "start_at");
  span.endAt = column::instant(row, "end_at");
  span.projectionRulesetVersion = row.getText("projection_ruleset_version");
  span.durationSeconds = row.getInt("duration_seconds");
  span.appId = column::optionalText(row, "app_id");
  span.appNameDisplay = column::optionalText(row, "app_name_display");
  span.windowTitleLocal = column::optionalText(row, "window_title_local");
  span.urlLocal = column::optionalText(row, "url_local");
  span.workspaceId = column::optionalText(row, "workspace_id");
  span.activityKind = column::enumValue<RawActivityKind>(row, "activity_kind");
  span.suggestionPolicy = column::enumValue<SuggestionPolicy>(row, "suggestion_policy");
  span.redactionPolicyApplied = column::enumValue<RedactionPolicyApplied>(row, "redaction_policy_applied");
  span.matchedPrivacyActions =
      enumSetFromJson<PrivacyRuleAction>(row.getText("matched_privacy_actions_json"), "matched_privacy_actions_json");
  span.normalizedSubjectFingerprint = column::optionalText(row, "normalized_subject_fingerprint");
  span.supportingEvidenceTypes =
      textSetFromJson(row.getText("supporting_evidence_types_json"), "supporting_evidence_types_json");
  span.confidenceScore = column::real(row, "confidence_score");
  return span;
}

DerivedActivitySession sessionFromRow(const sqlite::Row& row) {
  DerivedActivitySession session;
  session.sessionId = row.getText("session_id");
  session.startAt = column::instant(row, "start_at");
  session.endAt = column::instant(row, "end_at");
  session.durationSeconds = row.getInt("duration_seconds");
  session.sessionType = row.getText("session_type");
  session.projectHint = column::optionalText(row, "project_hint");
  session.taskHint = column::optionalText(row, "task_hint");
  session.topicHint = column::optionalText(row, "topic_hint");
  session.primaryAppId = column::optionalText(row, "primary_app_id");
  session.supportingEvidenceSummary = column::optionalText(row, "supporting_evidence_summary");
  session.confidenceScore = column::real(row, "confidence_score");
  session.boundaryReasonStart = row.getText("boundary_reason_start");
  session.boundaryReasonEnd = row.getText("boundary_reason_end");
  session.mergeStrategy = row.getText("merge_strategy");
  session.reviewState = row.getText("review_state");
  session.sourceSpanIds = jsonStringArray(row.getText("source_span_ids_json"), "source_span_ids_json");
  session.provenanceJson = row.getText("provenance_json");
  return session;
}

FinalTimeEntryDraft draftFromRow(const sqlite::Row& row) {
  FinalTimeEntryDraft draft;
  draft.entryId = row.getText("entry_id");
  draft.sessionId = row.getText("session_id");
  draft.workspaceId = column::optionalText(row, "workspace_id");
  draft.projectId = column::optionalText(row, "project_id");
  draft.taskId = column::optionalText(row, "task_id");
  draft.taskKey = column::optionalText(row, "task_key");
  draft.description = row.getText("description");
  draft.startAt = column::instant(row, "start_at");
  draft.endAt = column::instant(row, "end_at");
  draft.durationSeconds = row.getInt("duration_seconds");
  draft.status = column::enumValue<FinalTimeEntryStatus>(row, "entry_status");
  draft.sourceConfidence = column::real(row, "source_confidence");
  draft.anomalyFlags = textSetFromJson(row.getText("anomaly_flags_json"), "anomaly_flags_json");
  draft.localProvenance = row.getText("local_provenance");
  return draft;
}

ImpliedUnlockRecord impliedUnlockFromRow(const sqlite::Row& row) {
  ImpliedUnlockRecord record;
  record.recordId = row.getText("record_id");
  record.effectiveAt = column::instant(row, "effective_at");
  record.triggeringRawEventIds =
      jsonStringArray(row.getText("triggering_raw_event_ids_json"), "triggering_raw_event_ids_json");
  record.rulesetVersion = row.getText("ruleset_version");
  record.projectionIdentity = row.getText("projection_identity");
  record.reason = column::enumValue<ImpliedUnlockReason>(row, "reason");
  record.providerCategory = column::enumValue<UserPresenceProviderCategory>(row, "provider_category");
  Json context = Json::parse(row.getText("lifecycle_context_json"), nullptr, false);
  if (!context.is_object()) throw FormatError("The stored column lifecycle_context_json is not a JSON object.");
  record.lifecycleContext = ImpliedUnlockLifecycleContext::fromJson(context);
  record.comparisonState = column::enumValue<ImpliedUnlockComparisonState>(row, "comparison_state");
  record.authoritativeObservationEventId = column::optionalText(row, "authoritative_observation_event_id");
  return record;
}

ProjectionMaterializationState stateFromRow(const sqlite::Row& row) {
  ProjectionMaterializationState state;
  state.requestedFrom = column::instant(row, "requested_from");
  state.requestedTo = column::instant(row, "requested_to");
  state.asOf = column::instant(row, "as_of");
  state.projectedThrough = column::instant(row, "projected_through");
  state.projectionIdentityVersion = column::optionalText(row, "projection_identity_version");
  state.projectionIdentityDigest = column::optionalText(row, "projection_identity_digest");
  state.projectionIdentityPayload = column::optionalText(row, "projection_identity_payload");
  return state;
}

template <class T, class Read>
std::vector<T> readAll(sqlite::Connection& db, const std::string& sql, const sqlite::Args& args, Read read) {
  std::vector<T> records;
  for (const sqlite::Row& row : db.query(sql, args)) records.push_back(read(row));
  return records;
}

}  // namespace

void createProjectionSchema(sqlite::Connection& db) {
  db.executeScript(kSchema);
  addColumnIfMissing(db, "final_time_entry_drafts", "task_key", "TEXT");
  addColumnIfMissing(db, "projection_materialization_state", "projection_identity_version", "TEXT");
  addColumnIfMissing(db, "projection_materialization_state", "projection_identity_digest", "TEXT");
  addColumnIfMissing(db, "projection_materialization_state", "projection_identity_payload", "TEXT");
}

ProjectionStore ProjectionStore::file(const std::filesystem::path& projectionFile) {
  ProjectionStore store(openStorageDatabaseFile(projectionFile));
  initializeStorageSchema(store.db_, createProjectionSchema);
  return store;
}

void ProjectionStore::runInTransaction(const std::function<void()>& action) {
  db_.execute("BEGIN IMMEDIATE");
  try {
    action();
  } catch (...) {
    if (db_.inTransaction()) db_.execute("ROLLBACK");
    throw;
  }
  db_.execute("COMMIT");
}

void ProjectionStore::clear() {
  written_.reset();
  db_.executeScript(
      "DELETE FROM raw_activity_spans; DELETE FROM derived_activity_sessions; DELETE FROM final_time_entry_drafts; "
      "DELETE FROM evidence_records; DELETE FROM implied_unlock_incidents; DELETE FROM implied_unlock_records; "
      "DELETE FROM projection_materialization_state;");
}

void ProjectionStore::upsertSpan(const RawActivitySpan& span) {
  written_.reset();
  db_.execute(spanUpsert(),
              {span.spanId, span.sourceEventStartId, span.sourceEventEndId, instantText(span.startAt),
               span.startAt.micros(), instantText(span.endAt), span.endAt.micros(), span.projectionRulesetVersion,
               span.durationSeconds, textOrNull(span.appId), textOrNull(span.appNameDisplay),
               textOrNull(span.windowTitleLocal), textOrNull(span.urlLocal), textOrNull(span.workspaceId),
               std::string(enumName(span.activityKind)), std::string(enumName(span.suggestionPolicy)),
               std::string(enumName(span.redactionPolicyApplied)), enumSetJson(span.matchedPrivacyActions),
               textOrNull(span.normalizedSubjectFingerprint), textSetJson(span.supportingEvidenceTypes),
               span.confidenceScore});
}

void ProjectionStore::upsertSession(const DerivedActivitySession& session) {
  written_.reset();
  db_.execute(sessionUpsert(),
              {session.sessionId, instantText(session.startAt), session.startAt.micros(), instantText(session.endAt),
               session.endAt.micros(), session.durationSeconds, session.sessionType, textOrNull(session.projectHint),
               textOrNull(session.taskHint), textOrNull(session.topicHint), textOrNull(session.primaryAppId),
               textOrNull(session.supportingEvidenceSummary), session.confidenceScore, session.boundaryReasonStart,
               session.boundaryReasonEnd, session.mergeStrategy, session.reviewState,
               orderedJsonArray(session.sourceSpanIds), session.provenanceJson});
}

void ProjectionStore::upsertDraft(const FinalTimeEntryDraft& draft) {
  written_.reset();
  db_.execute(draftUpsert(),
              {draft.entryId, draft.sessionId, textOrNull(draft.workspaceId), textOrNull(draft.projectId),
               textOrNull(draft.taskId), textOrNull(draft.taskKey), draft.description, instantText(draft.startAt),
               draft.startAt.micros(), instantText(draft.endAt), draft.endAt.micros(), draft.durationSeconds,
               std::string(enumName(draft.status)), draft.sourceConfidence, textSetJson(draft.anomalyFlags),
               draft.localProvenance});
}

void ProjectionStore::upsertEvidence(const EvidenceRecord& evidence) {
  written_.reset();
  db_.execute(evidenceUpsert(),
              {evidence.evidenceId, instantText(evidence.observedAt), evidence.observedAt.micros(),
               std::string(enumName(evidence.sourceKind)), evidence.sourceKey, evidence.subjectRef,
               std::string(enumName(evidence.evidenceType)), evidence.valueJson, evidence.confidenceScore,
               std::string(enumName(evidence.privacyScope)), evidence.provenanceJson});
}

void ProjectionStore::upsertImpliedUnlock(const ImpliedUnlockRecord& record) {
  written_.reset();
  db_.execute(impliedUnlockUpsert(),
              {record.recordId, instantText(record.effectiveAt), record.effectiveAt.micros(),
               orderedJsonArray(record.triggeringRawEventIds), record.rulesetVersion, record.projectionIdentity,
               std::string(enumName(record.reason)), std::string(enumName(record.providerCategory)),
               record.lifecycleContext.toJson().dump(), std::string(enumName(record.comparisonState)),
               textOrNull(record.authoritativeObservationEventId)});
}

void ProjectionStore::upsertImpliedUnlockIncident(const ImpliedUnlockIncident& incident) {
  written_.reset();
  db_.execute(incidentUpsert(), {incident.incidentId, incident.recordId, std::string(enumName(incident.comparisonState)),
                                 incident.rulesetVersion, std::string(enumName(incident.reason))});
}

void ProjectionStore::replaceMaterializationState(const ProjectionMaterializationState& state) {
  written_.reset();
  db_.execute(stateUpsert(),
              {std::int64_t{1}, instantText(state.requestedFrom), state.requestedFrom.micros(),
               instantText(state.requestedTo), state.requestedTo.micros(), instantText(state.asOf), state.asOf.micros(),
               instantText(state.projectedThrough), state.projectedThrough.micros(),
               textOrNull(state.projectionIdentityVersion), textOrNull(state.projectionIdentityDigest),
               textOrNull(state.projectionIdentityPayload)});
}

std::optional<ProjectionMaterializationState> ProjectionStore::readMaterializationState() {
  auto row = db_.queryOne("SELECT * FROM projection_materialization_state WHERE singleton_id = 1");
  if (!row) return std::nullopt;
  return stateFromRow(*row);
}

ProjectionIdentityDisposition ProjectionStore::projectionIdentityDisposition(const std::string& digest) {
  auto state = readMaterializationState();
  if (!state) {
    for (const char* table : {"raw_activity_spans", "derived_activity_sessions", "final_time_entry_drafts",
                              "evidence_records", "implied_unlock_records", "implied_unlock_incidents"}) {
      if (db_.queryOne("SELECT 1 FROM " + std::string(table) + " LIMIT 1")) {
        return ProjectionIdentityDisposition::legacyMissing;
      }
    }
    return ProjectionIdentityDisposition::unmaterialized;
  }
  if (!state->projectionIdentityVersion || !state->projectionIdentityDigest) {
    return ProjectionIdentityDisposition::legacyMissing;
  }
  if (*state->projectionIdentityVersion == kProjectionIdentityVersion && *state->projectionIdentityDigest == digest) {
    return ProjectionIdentityDisposition::matching;
  }
  return ProjectionIdentityDisposition::mismatch;
}

std::int64_t ProjectionStore::countOf(const char* table) {
  return db_.queryOne("SELECT COUNT(*) AS count FROM " + std::string(table))->getInt("count");
}

std::int64_t ProjectionStore::spanCount() { return countOf("raw_activity_spans"); }
std::int64_t ProjectionStore::sessionCount() { return countOf("derived_activity_sessions"); }
std::int64_t ProjectionStore::draftCount() { return countOf("final_time_entry_drafts"); }
std::int64_t ProjectionStore::evidenceCount() { return countOf("evidence_records"); }
std::int64_t ProjectionStore::impliedUnlockCount() { return countOf("implied_unlock_records"); }
std::int64_t ProjectionStore::impliedUnlockIncidentCount() { return countOf("implied_unlock_incidents"); }

std::vector<RawActivitySpan> ProjectionStore::replaySpans() { return replaySpanWindow(std::nullopt, std::nullopt); }
std::vector<RawActivitySpan> ProjectionStore::spansStartingAtEvent(const std::string& sourceEventId) {
  return readAll<RawActivitySpan>(
      db_, "SELECT * FROM raw_activity_spans WHERE source_event_start_id = ? ORDER BY start_at_epoch_us ASC, span_id ASC",
      {sourceEventId}, spanFromRow);
}
std::vector<StoredSpanStart> ProjectionStore::replaySpanStarts() {
  return readAll<StoredSpanStart>(
      db_, "SELECT span_id, start_at_epoch_us FROM raw_activity_spans ORDER BY start_at_epoch_us ASC, span_id ASC", {},
      [](const sqlite::Row& row) {
        // The microseconds the text column was written from: no text to parse.
        return StoredSpanStart{row.getText("span_id"), Instant::fromMicros(row.getInt("start_at_epoch_us"))};
      });
}

std::vector<StoredSessionSpans> ProjectionStore::replaySessionSpans() {
  return readAll<StoredSessionSpans>(
      db_,
      "SELECT session_id, start_at, end_at, source_span_ids_json FROM derived_activity_sessions "
      "ORDER BY start_at_epoch_us ASC, session_id ASC",
      {}, [](const sqlite::Row& row) {
        return StoredSessionSpans{row.getText("session_id"), column::instant(row, "start_at"),
                                  column::instant(row, "end_at"),
                                  jsonStringArray(row.getText("source_span_ids_json"), "source_span_ids_json")};
      });
}

std::vector<DerivedActivitySession> ProjectionStore::replaySessions() {
  return replaySessionWindow(std::nullopt, std::nullopt);
}
std::vector<FinalTimeEntryDraft> ProjectionStore::replayDrafts() {
  return replayDraftWindow(std::nullopt, std::nullopt);
}

std::vector<ImpliedUnlockRecord> ProjectionStore::replayImpliedUnlocks() {
  return readAll<ImpliedUnlockRecord>(db_, "SELECT * FROM implied_unlock_records ORDER BY effective_at_epoch_us, record_id",
                                      {}, impliedUnlockFromRow);
}

std::string ProjectionStore::windowCondition(std::optional<Instant> from, std::optional<Instant> to,
                                             sqlite::Args& args) const {
  std::vector<std::string> conditions;
  if (from) {
    conditions.emplace_back("end_at_epoch_us >= ?");
    args.emplace_back(from->micros());
  }
  if (to) {
    conditions.emplace_back("start_at_epoch_us <= ?");
    args.emplace_back(to->micros());
  }
  if (conditions.empty()) return "";
  std::string where = " WHERE " + conditions[0];
  if (conditions.size() > 1) where += " AND " + conditions[1];
  return where;
}

template <class T, class Read>
std::vector<T> ProjectionStore::replayWindow(const char* table, const char* idColumn, std::optional<Instant> from,
                                             std::optional<Instant> to, Read read) {
  if (from && to && *from > *to) return {};
  sqlite::Args args;
  std::string where = windowCondition(from, to, args);
  return readAll<T>(db_,
                    "SELECT * FROM " + std::string(table) + where + " ORDER BY start_at_epoch_us ASC, " + idColumn +
                        " ASC",
                    args, read);
}

std::vector<RawActivitySpan> ProjectionStore::replaySpanWindow(std::optional<Instant> from, std::optional<Instant> to) {
  return replayWindow<RawActivitySpan>("raw_activity_spans", "span_id", from, to, spanFromRow);
}

std::vector<DerivedActivitySession> ProjectionStore::replaySessionWindow(std::optional<Instant> from,
                                                                         std::optional<Instant> to) {
  return replayWindow<DerivedActivitySession>("derived_activity_sessions", "session_id", from, to, sessionFromRow);
}

std::vector<FinalTimeEntryDraft> ProjectionStore::replayDraftWindow(std::optional<Instant> from,
                                                                    std::optional<Instant> to) {
  return replayWindow<FinalTimeEntryDraft>("final_time_entry_drafts", "entry_id", from, to, draftFromRow);
}

namespace {

// The rows of `after` that differ from `before`, by key, upserted; the keys
// that `after` no longer has, deleted. A key given twice counts with its last
// row, as the upserts of a full write leave it.
template <class Row, class Key, class Upsert, class Delete>
void writeChangedRows(const std::vector<Row>& before, const std::vector<Row>& after, Key key, Upsert upsert,
                      Delete remove) {
  // A reload of an unchanged day: nothing to look up.
  if (&before == &after || before == after) return;
  std::unordered_map<std::string_view, const Row*> old;
  old.reserve(before.size());
  for (const Row& row : before) old[key(row)] = &row;
  std::unordered_map<std::string_view, const Row*> fresh;
  fresh.reserve(after.size());
  for (const Row& row : after) fresh[key(row)] = &row;
  for (const auto& [id, row] : old) {
    if (!fresh.contains(id)) remove(std::string(id));
  }
  for (const auto& [id, row] : fresh) {
    const auto found = old.find(id);
    if (found == old.end() || !(*found->second == *row)) upsert(*row);
  }
}

}  // namespace

std::int64_t ProjectionStore::dataVersion() {
  return db_.queryOne("PRAGMA data_version")->getInt("data_version");
}

void ProjectionStore::writeRows(const ProjectionMaterialization& m, const ProjectionMaterialization* previous) {
  if (!previous) {
    clear();
    for (const auto& span : m.spans) upsertSpan(span);
    for (const auto& session : m.sessions) upsertSession(session);
    for (const auto& draft : m.drafts) upsertDraft(draft);
    for (const auto& evidence : m.evidence) upsertEvidence(evidence);
  } else {
    writeChangedRows(
        previous->spans, m.spans, [](const RawActivitySpan& row) -> std::string_view { return row.spanId; },
        [this](const RawActivitySpan& row) { upsertSpan(row); },
        [this](const std::string& id) { db_.execute("DELETE FROM raw_activity_spans WHERE span_id = ?", {id}); });
    writeChangedRows(
        previous->sessions, m.sessions,
        [](const DerivedActivitySession& row) -> std::string_view { return row.sessionId; },
        [this](const DerivedActivitySession& row) { upsertSession(row); },
        [this](const std::string& id) {
          db_.execute("DELETE FROM derived_activity_sessions WHERE session_id = ?", {id});
        });
    writeChangedRows(
        previous->drafts, m.drafts, [](const FinalTimeEntryDraft& row) -> std::string_view { return row.entryId; },
        [this](const FinalTimeEntryDraft& row) { upsertDraft(row); },
        [this](const std::string& id) { db_.execute("DELETE FROM final_time_entry_drafts WHERE entry_id = ?", {id}); });
    writeChangedRows(
        previous->evidence, m.evidence, [](const EvidenceRecord& row) -> std::string_view { return row.evidenceId; },
        [this](const EvidenceRecord& row) { upsertEvidence(row); },
        [this](const std::string& id) { db_.execute("DELETE FROM evidence_records WHERE evidence_id = ?", {id}); });
    db_.executeScript(
        "DELETE FROM implied_unlock_incidents; DELETE FROM implied_unlock_records; "
        "DELETE FROM projection_materialization_state;");
  }
  for (const auto& record : m.impliedUnlocks) upsertImpliedUnlock(record);
  for (const auto& incident : m.impliedUnlockIncidents) upsertImpliedUnlockIncident(incident);
  replaceMaterializationState({m.requestedFrom, m.requestedTo, m.asOf, m.projectedThrough,
                               std::string(kProjectionIdentityVersion), m.identityDigest, m.identityPayload});
}

const ProjectionMaterialization* ProjectionStore::writtenIfCurrent() {
  if (!written_ || dataVersion() != written_version_) return nullptr;
  return written_.get();
}

bool ProjectionStore::writtenRowsEqual(const std::vector<RawActivitySpan>& spans,
                                       const std::vector<DerivedActivitySession>& sessions,
                                       const std::vector<FinalTimeEntryDraft>& drafts,
                                       const std::vector<EvidenceRecord>& evidence) const {
  return written_ && written_->spans == spans && written_->sessions == sessions && written_->drafts == drafts &&
         written_->evidence == evidence;
}

ProjectionMaterializationOutcome ProjectionStore::materialize(ProjectionMaterialization m) {
  ProjectionMaterializationOutcome outcome;
  std::shared_ptr<ProjectionMaterialization> previous = std::move(written_);
  if (m.rowsAsLastWritten) {
    if (!previous) throw std::logic_error("No materialization of this store to keep the rows of.");
    // The rows are the previous ones: taken over, not compared again.
    m.spans = std::move(previous->spans);
    m.sessions = std::move(previous->sessions);
    m.drafts = std::move(previous->drafts);
    m.evidence = std::move(previous->evidence);
  }
  std::int64_t version = 0;
  try {
    runInTransaction([&] {
      outcome.previousState = readMaterializationState();
      outcome.previousDisposition = projectionIdentityDisposition(m.identityDigest);
      outcome.previousImpliedUnlocks = replayImpliedUnlocks();
      // Under the write lock: unchanged means no other connection committed
      // since this one wrote `previous`, so the file holds exactly it.
      version = dataVersion();
      const bool unchanged = previous && version == written_version_;
      if (unchanged && m.rowsAsLastWritten) {
        writeRows(m, &m);
      } else {
        writeRows(m, unchanged ? previous.get() : nullptr);
      }
    });
  } catch (...) {
    written_.reset();
    throw;
  }
  m.rowsAsLastWritten = false;
  written_ = std::make_shared<ProjectionMaterialization>(std::move(m));
  written_version_ = version;
  return outcome;
}

ProjectionReview ProjectionStore::queryReview(const std::string& identityDigest) {
  ProjectionReview review;
  runInTransaction([&] {
    review.previousState = readMaterializationState();
    review.disposition = projectionIdentityDisposition(identityDigest);
    if (review.disposition == ProjectionIdentityDisposition::legacyMissing ||
        review.disposition == ProjectionIdentityDisposition::mismatch) {
      clear();
    }
    review.state = readMaterializationState();
    review.sessions = replaySessions();
    review.drafts = replayDrafts();
    review.spans = replaySpans();
  });
  return review;
}

void ProjectionStore::close() { db_.close(); }

}  // namespace qv::tracking
