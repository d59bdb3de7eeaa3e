#include "tracking_storage/raw_event_journal_store.h"

#include "tracking_storage/storage_database.h"

namespace qv::tracking {

namespace {

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS raw_event_journal (
  event_id TEXT PRIMARY KEY,
  collector_key TEXT NOT NULL,
  collector_sequence INTEGER NOT NULL,
  boot_session_id TEXT NOT NULL,
  observed_at TEXT NOT NULL,
  observed_at_epoch_us INTEGER NOT NULL,
  recorded_at TEXT NOT NULL,
  recorded_at_epoch_us INTEGER NOT NULL,
  normalization_ruleset_version TEXT NOT NULL,
  event_type TEXT NOT NULL,
  subject_app_id TEXT,
  subject_app_name_raw TEXT,
  subject_window_id_raw TEXT,
  subject_window_title_raw TEXT,
  subject_url_raw TEXT,
  workspace_id_raw TEXT,
  is_idle INTEGER NOT NULL,
  is_locked INTEGER NOT NULL,
  is_fullscreen INTEGER NOT NULL,
  authoritative_lock_state INTEGER,
  lifecycle_order INTEGER,
  is_system_window INTEGER NOT NULL,
  is_private_match INTEGER NOT NULL,
  is_excluded_match INTEGER NOT NULL,
  suggestion_policy TEXT NOT NULL,
  redaction_policy_applied TEXT NOT NULL,
  matched_privacy_actions_json TEXT NOT NULL,
  normalized_subject_fingerprint TEXT,
  payload_json TEXT
);
CREATE INDEX IF NOT EXISTS idx_raw_event_journal_replay
  ON raw_event_journal(observed_at_epoch_us, collector_key, collector_sequence, event_id);
CREATE INDEX IF NOT EXISTS idx_raw_event_journal_availability_context
  ON raw_event_journal(observed_at_epoch_us, collector_key, collector_sequence, event_id)
  WHERE event_type = 'collectorStateChanged' AND payload_json = '{"kind":"captureUnavailable"}' AND suggestion_policy = 'neverSuggest';
CREATE INDEX IF NOT EXISTS idx_raw_event_journal_subject_context
  ON raw_event_journal(observed_at_epoch_us, collector_key, collector_sequence, event_id)
  WHERE subject_app_id IS NOT NULL OR subject_app_name_raw IS NOT NULL OR subject_window_title_raw IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_raw_event_journal_system_state
  ON raw_event_journal(observed_at_epoch_us, collector_key, collector_sequence, event_id)
  WHERE event_type IN ('systemSuspended', 'systemResumed');
CREATE INDEX IF NOT EXISTS idx_raw_event_journal_idle_context
  ON raw_event_journal(observed_at_epoch_us, collector_key, collector_sequence, event_id)
  WHERE is_idle = 1 OR event_type = 'idleEnded';
CREATE INDEX IF NOT EXISTS idx_raw_event_journal_lock_context
  ON raw_event_journal(observed_at_epoch_us, collector_key, collector_sequence, event_id)
  WHERE is_locked = 1 OR event_type IN ('screenLocked', 'screenUnlocked');
CREATE INDEX IF NOT EXISTS idx_raw_event_journal_suspend_context
  ON raw_event_journal(observed_at_epoch_us, collector_key, collector_sequence, event_id)
  WHERE event_type IN ('systemSuspended', 'systemResumed');
)sql";

constexpr const char* kLifecycleIndex = R"sql(
CREATE INDEX IF NOT EXISTS idx_raw_event_journal_lifecycle_context
  ON raw_event_journal(observed_at_epoch_us, collector_key, collector_sequence, event_id)
  WHERE lifecycle_order IS NOT NULL
)sql";

constexpr const char* kInsert =
    "INSERT OR IGNORE INTO raw_event_journal (event_id, collector_key, collector_sequence, boot_session_id, "
    "observed_at, observed_at_epoch_us, recorded_at, recorded_at_epoch_us, normalization_ruleset_version, "
    "event_type, subject_app_id, subject_app_name_raw, subject_window_id_raw, subject_window_title_raw, "
    "subject_url_raw, workspace_id_raw, is_idle, is_locked, is_fullscreen, authoritative_lock_state, "
    "lifecycle_order, is_system_window, is_private_match, is_excluded_match, suggestion_policy, "
    "redaction_policy_applied, matched_privacy_actions_json, normalized_subject_fingerprint, payload_json) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// One context set: the newest `limit` rows before the window's start that a
// partial index holds, read backwards through that index. The condition
// repeats the index's own word for word so SQLite accepts the forced index.
std::string contextSet(const std::string& name, const std::string& index, const std::string& condition, int limit) {
  return name +
         " AS (SELECT observed_at_epoch_us AS t, collector_key AS k, collector_sequence AS s, event_id AS e "
         "FROM raw_event_journal INDEXED BY " +
         index + " WHERE (" + condition +
         ") AND observed_at_epoch_us < ? "
         "ORDER BY observed_at_epoch_us DESC, collector_key DESC, collector_sequence DESC, event_id DESC LIMIT " +
         std::to_string(limit) + ")";
}

std::string buildReplayStatement() {
  const std::string subject =
      "subject_app_id IS NOT NULL OR subject_app_name_raw IS NOT NULL OR subject_window_title_raw IS NOT NULL";
  const std::string descending =
      " ORDER BY observed_at_epoch_us DESC, collector_key DESC, collector_sequence DESC, event_id DESC";
  const std::string key = "(observed_at_epoch_us, collector_key, collector_sequence, event_id)";
  // Compared through subqueries, not a join, so the scan keeps the index's
  // order and stops after its one or two rows.
  const std::string startKey = "(SELECT t, k, s, e FROM state_start)";
  const std::string columns =
      "SELECT observed_at_epoch_us AS t, collector_key AS k, collector_sequence AS s, event_id AS e "
      "FROM raw_event_journal INDEXED BY idx_raw_event_journal_subject_context WHERE (" +
      subject + ")";
  return "WITH " +
         contextSet("subject_anchor", "idx_raw_event_journal_subject_context", subject, 1) + ", " +
         contextSet("idle_context", "idx_raw_event_journal_idle_context", "is_idle = 1 OR event_type = 'idleEnded'",
                    2) +
         ", " +
         contextSet("lock_context", "idx_raw_event_journal_lock_context",
                    "is_locked = 1 OR event_type IN ('screenLocked', 'screenUnlocked')", 2) +
         ", " +
         contextSet("suspend_context", "idx_raw_event_journal_suspend_context",
                    "event_type IN ('systemSuspended', 'systemResumed')", 2) +
         ", " +
         contextSet("lifecycle_context", "idx_raw_event_journal_lifecycle_context", "lifecycle_order IS NOT NULL", 2) +
         ", " +
         contextSet("availability_context", "idx_raw_event_journal_availability_context",
                    "event_type = 'collectorStateChanged' AND payload_json = '{\"kind\":\"captureUnavailable\"}' AND "
                    "suggestion_policy = 'neverSuggest'",
                    1) +
         ", state_context AS (SELECT * FROM idle_context UNION SELECT * FROM lock_context UNION SELECT * FROM "
         "suspend_context UNION SELECT * FROM lifecycle_context UNION SELECT * FROM availability_context)"
         ", state_start AS (SELECT t, k, s, e FROM state_context ORDER BY t, k, s, e LIMIT 1)"
         ", state_subject_anchor AS (" +
         columns + " AND observed_at_epoch_us <= (SELECT t FROM state_start) AND " + key + " < " + startKey +
         descending +
         " LIMIT 1)"
         ", state_recent_subjects AS (" +
         columns + " AND observed_at_epoch_us >= (SELECT t FROM state_start) AND " + key + " >= " + startKey +
         " AND observed_at_epoch_us < ?" + descending +
         " LIMIT 2)"
         ", immediate_anchor AS (SELECT observed_at_epoch_us AS t, collector_key AS k, collector_sequence AS s, "
         "event_id AS e FROM raw_event_journal INDEXED BY idx_raw_event_journal_replay WHERE observed_at_epoch_us < ?" +
         descending +
         " LIMIT 1)"
         ", context_keys AS (SELECT e FROM subject_anchor UNION SELECT e FROM state_context UNION SELECT e FROM "
         "state_subject_anchor UNION SELECT e FROM state_recent_subjects UNION SELECT e FROM immediate_anchor) "
         "SELECT j.* FROM context_keys JOIN raw_event_journal AS j ON j.event_id = context_keys.e "
         "UNION ALL "
         "SELECT * FROM raw_event_journal INDEXED BY idx_raw_event_journal_replay "
         "WHERE observed_at_epoch_us >= ? AND observed_at_epoch_us <= ? "
         "ORDER BY observed_at_epoch_us, collector_key, collector_sequence, event_id";
}

}  // namespace

void createRawEventJournalSchema(sqlite::Connection& db) {
  db.executeScript(kSchema);
  addColumnIfMissing(db, "raw_event_journal", "authoritative_lock_state", "INTEGER");
  addColumnIfMissing(db, "raw_event_journal", "lifecycle_order", "INTEGER");
  db.execute(kLifecycleIndex);
}

RawEventJournalStore RawEventJournalStore::file(const std::filesystem::path& journalFile) {
  RawEventJournalStore store(openStorageDatabaseFile(journalFile));
  initializeStorageSchema(store.db_, createRawEventJournalSchema);
  return store;
}

namespace {

// FULL for one statement, NORMAL again after it on every path. Inside a
// transaction SQLite keeps the level (it may not change there): the commit
// is then the caller's.
class SyncedCommit {
 public:
  SyncedCommit(sqlite::Connection& db, bool synced) : db_(synced && !db.inTransaction() ? &db : nullptr) {
    if (db_) db_->execute("PRAGMA synchronous=FULL;");
  }
  ~SyncedCommit() {
    try {
      if (db_) db_->execute("PRAGMA synchronous=NORMAL;");
    } catch (...) {
      // FULL stays: slower, never less safe.
    }
  }
  SyncedCommit(const SyncedCommit&) = delete;
  SyncedCommit& operator=(const SyncedCommit&) = delete;

 private:
  sqlite::Connection* db_;
};

}  // namespace

bool RawEventJournalStore::insert(const RawActivityEvent& event, bool synced) {
  const SyncedCommit commit(db_, synced);
  std::optional<std::int64_t> lockState;
  if (event.authoritativeLockState) lockState = *event.authoritativeLockState ? 1 : 0;
  db_.execute(kInsert, {event.eventId,
                        event.collectorKey,
                        event.collectorSequence,
                        event.bootSessionId,
                        instantText(event.observedAt),
                        event.observedAt.micros(),
                        instantText(event.recordedAt),
                        event.recordedAt.micros(),
                        event.normalizationRulesetVersion,
                        std::string(enumName(event.eventType)),
                        textOrNull(event.subjectAppId),
                        textOrNull(event.subjectAppNameRaw),
                        textOrNull(event.subjectWindowIdRaw),
                        textOrNull(event.subjectWindowTitleRaw),
                        textOrNull(event.subjectUrlRaw),
                        textOrNull(event.workspaceIdRaw),
                        flagValue(event.isIdle),
                        flagValue(event.isLocked),
                        flagValue(event.isFullscreen),
                        intOrNull(lockState),
                        intOrNull(event.lifecycleOrder),
                        flagValue(event.isSystemWindow),
                        flagValue(event.isPrivateMatch),
                        flagValue(event.isExcludedMatch),
                        std::string(enumName(event.suggestionPolicy)),
                        std::string(enumName(event.redactionPolicyApplied)),
                        enumSetJson(event.matchedPrivacyActions),
                        textOrNull(event.normalizedSubjectFingerprint),
                        textOrNull(event.payloadJson)});
  // The statement's own change count: a row count of a journal that only
  // grows would cost two scans per event.
  return db_.changes() > 0;
}

std::int64_t RawEventJournalStore::count() {
  return db_.queryOne("SELECT COUNT(*) AS count FROM raw_event_journal")->getInt("count");
}

std::unordered_set<std::string> RawEventJournalStore::eventIdsInWindow(Instant from, Instant to) {
  std::unordered_set<std::string> ids;
  for (const sqlite::Row& row :
       db_.query("SELECT event_id FROM raw_event_journal WHERE observed_at_epoch_us >= ? AND observed_at_epoch_us <= ?",
                 {from.micros(), to.micros()})) {
    ids.insert(row.getText("event_id"));
  }
  return ids;
}

const std::string& RawEventJournalStore::replayStatement() {
  static const std::string statement = buildReplayStatement();
  return statement;
}

RawEventJournalReplayWindow RawEventJournalStore::replayWindowWithPredecessor(Instant from, Instant to) {
  RawEventJournalReplayWindow window;
  if (from > to) return window;
  const std::int64_t start = from.micros();
  sqlite::Args args(9, sqlite::Value{start});
  args.push_back(to.micros());
  sqlite::Statement statement = db_.prepare(replayStatement());
  statement.bindAll(args);
  while (statement.step()) {
    RawActivityEvent event = rawActivityEventFromRow(statement.row());
    if (event.observedAt.micros() < start) ++window.predecessorRowCount;
    window.events.push_back(std::move(event));
  }
  window.examinedRowCount = static_cast<std::int64_t>(window.events.size());
  return window;
}

void RawEventJournalStore::close() { db_.close(); }

RawActivityEvent rawActivityEventFromRow(const sqlite::Row& row) {
  RawActivityEvent event;
  event.eventId = row.getText("event_id");
  event.collectorKey = row.getText("collector_key");
  event.collectorSequence = row.getInt("collector_sequence");
  event.bootSessionId = row.getText("boot_session_id");
  event.observedAt = column::instant(row, "observed_at");
  event.recordedAt = column::instant(row, "recorded_at");
  event.normalizationRulesetVersion = row.getText("normalization_ruleset_version");
  event.eventType = column::enumValue<CollectorEventType>(row, "event_type");
  event.subjectAppId = column::optionalText(row, "subject_app_id");
  event.subjectAppNameRaw = column::optionalText(row, "subject_app_name_raw");
  event.subjectWindowIdRaw = column::optionalText(row, "subject_window_id_raw");
  event.subjectWindowTitleRaw = column::optionalText(row, "subject_window_title_raw");
  event.subjectUrlRaw = column::optionalText(row, "subject_url_raw");
  event.workspaceIdRaw = column::optionalText(row, "workspace_id_raw");
  event.isIdle = column::flag(row, "is_idle");
  event.isLocked = column::flag(row, "is_locked");
  event.isFullscreen = column::flag(row, "is_fullscreen");
  event.authoritativeLockState = column::optionalFlag(row, "authoritative_lock_state");
  event.lifecycleOrder = column::optionalInt(row, "lifecycle_order");
  event.isSystemWindow = column::flag(row, "is_system_window");
  event.isPrivateMatch = column::flag(row, "is_private_match");
  event.isExcludedMatch = column::flag(row, "is_excluded_match");
  event.suggestionPolicy = column::enumValue<SuggestionPolicy>(row, "suggestion_policy");
  event.redactionPolicyApplied = column::enumValue<RedactionPolicyApplied>(row, "redaction_policy_applied");
  event.matchedPrivacyActions =
      enumSetFromJson<PrivacyRuleAction>(row.getText("matched_privacy_actions_json"), "matched_privacy_actions_json");
  event.normalizedSubjectFingerprint = column::optionalText(row, "normalized_subject_fingerprint");
  event.payloadJson = column::optionalText(row, "payload_json");
  return event;
}

}  // namespace qv::tracking
