#include "tracking_storage/raw_event_journal_store.h"

#include "tracking_storage/storage_database.h"

#include <array>
#include <stdexcept>
#include <string_view>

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
  // A journal store is a value with one owner: a day's replay reads some
  // 27 columns of each of its rows, and SQLite's own lock around each read
  // cost more than the read.
  RawEventJournalStore store(openStorageDatabaseFile(journalFile, std::chrono::milliseconds(0), true));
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

namespace {

// The journal's columns, in the order the decoder reads them.
enum JournalColumn : std::size_t {
  kEventId,
  kCollectorKey,
  kCollectorSequence,
  kBootSessionId,
  kObservedAt,
  kRecordedAt,
  kNormalizationRulesetVersion,
  kEventType,
  kSubjectAppId,
  kSubjectAppNameRaw,
  kSubjectWindowIdRaw,
  kSubjectWindowTitleRaw,
  kSubjectUrlRaw,
  kWorkspaceIdRaw,
  kIsIdle,
  kIsLocked,
  kIsFullscreen,
  kAuthoritativeLockState,
  kLifecycleOrder,
  kIsSystemWindow,
  kIsPrivateMatch,
  kIsExcludedMatch,
  kSuggestionPolicy,
  kRedactionPolicyApplied,
  kMatchedPrivacyActionsJson,
  kNormalizedSubjectFingerprint,
  kPayloadJson,
  kJournalColumnCount,
};

constexpr std::array<std::string_view, kJournalColumnCount> kJournalColumnNames = {
    "event_id",
    "collector_key",
    "collector_sequence",
    "boot_session_id",
    "observed_at",
    "recorded_at",
    "normalization_ruleset_version",
    "event_type",
    "subject_app_id",
    "subject_app_name_raw",
    "subject_window_id_raw",
    "subject_window_title_raw",
    "subject_url_raw",
    "workspace_id_raw",
    "is_idle",
    "is_locked",
    "is_fullscreen",
    "authoritative_lock_state",
    "lifecycle_order",
    "is_system_window",
    "is_private_match",
    "is_excluded_match",
    "suggestion_policy",
    "redaction_policy_applied",
    "matched_privacy_actions_json",
    "normalized_subject_fingerprint",
    "payload_json",
};

// Where each journal column stands in a result, found once for all its rows:
// a lookup by name for every field of every row costs more than the read.
class JournalColumnPositions {
 public:
  template <class NameAt>
  JournalColumnPositions(std::size_t count, NameAt nameAt) {
    for (std::size_t column = 0; column < kJournalColumnCount; ++column) {
      std::size_t found = count;
      for (std::size_t i = 0; i < count; ++i) {
        if (nameAt(i) == kJournalColumnNames[column]) {
          found = i;
          break;
        }
      }
      if (found == count) {
        throw std::out_of_range("No column named " + std::string(kJournalColumnNames[column]) + " in the row.");
      }
      at_[column] = found;
    }
  }
  std::size_t operator[](JournalColumn column) const { return at_[column]; }

 private:
  std::array<std::size_t, kJournalColumnCount> at_{};
};

// A result row as the decoder reads it: a Row already read, or the
// statement's current row read in place (no Value for each field).
class RowColumns {
 public:
  explicit RowColumns(const sqlite::Row& row) : row_(row) {}
  bool isNull(std::size_t i) const { return qv::sql::isNull(row_[i]); }
  std::string_view text(std::size_t i) const { return std::get<std::string>(row_[i]); }
  std::int64_t integer(std::size_t i) const { return std::get<std::int64_t>(row_[i]); }
  bool isInteger(std::size_t i) const { return std::holds_alternative<std::int64_t>(row_[i]); }
  std::optional<std::string_view> optionalText(std::size_t i) const {
    if (isNull(i)) return std::nullopt;
    return text(i);
  }
  std::optional<std::int64_t> integerIfAny(std::size_t i) const {
    if (!isInteger(i)) return std::nullopt;
    return integer(i);
  }

 private:
  const sqlite::Row& row_;
};

class StatementColumns {
 public:
  explicit StatementColumns(const sqlite::Statement& statement) : reader_(statement) {}
  bool isNull(std::size_t i) const { return reader_.isNull(static_cast<int>(i)); }
  std::string_view text(std::size_t i) const { return reader_.getText(static_cast<int>(i)); }
  std::int64_t integer(std::size_t i) const { return reader_.getInt(static_cast<int>(i)); }
  bool isInteger(std::size_t i) const { return reader_.isInt(static_cast<int>(i)); }
  std::optional<std::string_view> optionalText(std::size_t i) const {
    return reader_.getOptionalText(static_cast<int>(i));
  }
  std::optional<std::int64_t> integerIfAny(std::size_t i) const { return reader_.integerIfAny(static_cast<int>(i)); }

 private:
  sqlite::Statement::ColumnReader reader_;
};

// One row's fields, each taken by its position.
template <class Columns>
class JournalRowReader {
 public:
  JournalRowReader(const JournalColumnPositions& at, const Columns& columns) : at_(at), columns_(columns) {}

  std::string_view view(JournalColumn column) { return columns_.text(at_[column]); }
  std::string text(JournalColumn column) { return std::string(view(column)); }
  std::optional<std::string> optionalText(JournalColumn column) {
    const std::optional<std::string_view> text = columns_.optionalText(at_[column]);
    if (!text) return std::nullopt;
    return std::string(*text);
  }
  std::int64_t integer(JournalColumn column) { return columns_.integer(at_[column]); }
  std::optional<std::int64_t> optionalInteger(JournalColumn column) {
    if (columns_.isNull(at_[column])) return std::nullopt;
    return integer(column);
  }
  // Set only when the column holds exactly 1.
  bool flag(JournalColumn column) { return columns_.integerIfAny(at_[column]) == std::optional<std::int64_t>(1); }
  std::optional<bool> optionalFlag(JournalColumn column) {
    if (columns_.isNull(at_[column])) return std::nullopt;
    return flag(column);
  }

 private:
  const JournalColumnPositions& at_;
  const Columns& columns_;
};

template <NamedEnum E>
InsertionOrderedSet<E> enumSetOfColumn(std::string_view text, std::string_view column) {
  // Most events match no privacy rule: their empty set needs no parse.
  if (text == "[]") return {};
  return enumSetFromJson<E>(std::string(text), column);
}

template <class Columns>
RawActivityEvent decodeJournalRow(const JournalColumnPositions& at, const Columns& columns) {
  JournalRowReader<Columns> row(at, columns);
  RawActivityEvent event;
  event.eventId = row.text(kEventId);
  event.collectorKey = row.text(kCollectorKey);
  event.collectorSequence = row.integer(kCollectorSequence);
  event.bootSessionId = row.text(kBootSessionId);
  event.observedAt = instantFromText(row.view(kObservedAt));
  event.recordedAt = instantFromText(row.view(kRecordedAt));
  event.normalizationRulesetVersion = row.text(kNormalizationRulesetVersion);
  event.eventType = parseEnumName<CollectorEventType>(row.view(kEventType));
  event.subjectAppId = row.optionalText(kSubjectAppId);
  event.subjectAppNameRaw = row.optionalText(kSubjectAppNameRaw);
  event.subjectWindowIdRaw = row.optionalText(kSubjectWindowIdRaw);
  event.subjectWindowTitleRaw = row.optionalText(kSubjectWindowTitleRaw);
  event.subjectUrlRaw = row.optionalText(kSubjectUrlRaw);
  event.workspaceIdRaw = row.optionalText(kWorkspaceIdRaw);
  event.isIdle = row.flag(kIsIdle);
  event.isLocked = row.flag(kIsLocked);
  event.isFullscreen = row.flag(kIsFullscreen);
  event.authoritativeLockState = row.optionalFlag(kAuthoritativeLockState);
  event.lifecycleOrder = row.optionalInteger(kLifecycleOrder);
  event.isSystemWindow = row.flag(kIsSystemWindow);
  event.isPrivateMatch = row.flag(kIsPrivateMatch);
  event.isExcludedMatch = row.flag(kIsExcludedMatch);
  event.suggestionPolicy = parseEnumName<SuggestionPolicy>(row.view(kSuggestionPolicy));
  event.redactionPolicyApplied = parseEnumName<RedactionPolicyApplied>(row.view(kRedactionPolicyApplied));
  event.matchedPrivacyActions =
      enumSetOfColumn<PrivacyRuleAction>(row.view(kMatchedPrivacyActionsJson), "matched_privacy_actions_json");
  event.normalizedSubjectFingerprint = row.optionalText(kNormalizedSubjectFingerprint);
  event.payloadJson = row.optionalText(kPayloadJson);
  return event;
}

}  // namespace

// At most the context rows the replay adds before the window: one subject
// anchor, two rows of each state context, the anchors around them.
constexpr std::size_t kReplayContextRows = 16;

RawEventJournalReplayWindow RawEventJournalStore::replayWindowWithPredecessor(Instant from, Instant to) {
  RawEventJournalReplayWindow window;
  if (from > to) return window;
  const std::int64_t start = from.micros();
  sqlite::Args args(9, sqlite::Value{start});
  args.push_back(to.micros());
  // Room for the day's rows and their few context rows at once: a day's
  // events regrown row by row would be moved over several times.
  const std::int64_t rows =
      db_.queryOne("SELECT COUNT(*) AS count FROM raw_event_journal INDEXED BY idx_raw_event_journal_replay "
                   "WHERE observed_at_epoch_us >= ? AND observed_at_epoch_us <= ?",
                   {start, to.micros()})
          ->getInt("count");
  window.events.reserve(static_cast<std::size_t>(rows) + kReplayContextRows);
  sqlite::Statement statement = db_.prepare(replayStatement());
  statement.bindAll(args);
  // The rows are read straight from the statement: each value is copied
  // once, into the event, and the stamps and names are read in place.
  const JournalColumnPositions at(static_cast<std::size_t>(statement.columnCount()),
                                  [&](std::size_t i) -> const std::string& { return statement.columnName(static_cast<int>(i)); });
  while (statement.step()) {
    RawActivityEvent event = decodeJournalRow(at, StatementColumns(statement));
    if (event.observedAt.micros() < start) ++window.predecessorRowCount;
    window.events.push_back(std::move(event));
  }
  window.examinedRowCount = static_cast<std::int64_t>(window.events.size());
  return window;
}

void RawEventJournalStore::close() { db_.close(); }

RawActivityEvent rawActivityEventFromRow(const sqlite::Row& row) {
  const JournalColumnPositions at(row.size(), [&](std::size_t i) -> const std::string& { return row.columns()[i]; });
  return decodeJournalRow(at, RowColumns(row));
}

}  // namespace qv::tracking
