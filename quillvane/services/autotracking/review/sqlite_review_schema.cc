// Creation of the review store's schema at version 3 and the migrations from
// versions 1 and 2.
#include <string>

#include "quillvane/services/autotracking/review/sqlite_review_store.h"
#include "tracking_contracts/errors.h"

namespace qv::autotracking {
namespace {

constexpr int kSchemaVersion = 3;

constexpr const char* kCreateSchemaMetadata =
    "CREATE TABLE schema_metadata (\n"
    "  key TEXT PRIMARY KEY NOT NULL,\n"
    "  value TEXT NOT NULL\n"
    ") WITHOUT ROWID";

constexpr const char* kCreateContributionOperations =
    "CREATE TABLE contribution_review_operations (\n"
    "  operation_sequence INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  operation_id TEXT UNIQUE NOT NULL,\n"
    "  source_start_micros INTEGER NOT NULL,\n"
    "  source_end_micros INTEGER NOT NULL,\n"
    "  operation_json TEXT NOT NULL\n"
    ")";
constexpr const char* kCreateContributionOperationsWindow =
    "CREATE INDEX contribution_review_operations_window\n"
    "  ON contribution_review_operations(source_start_micros, source_end_micros)";

constexpr const char* kCreateReviewDecisions =
    "CREATE TABLE review_decisions (\n"
    "  suggestion_id TEXT PRIMARY KEY NOT NULL,\n"
    "  source_session_id TEXT NOT NULL,\n"
    "  source_start_micros INTEGER NOT NULL,\n"
    "  source_end_micros INTEGER NOT NULL,\n"
    "  state TEXT NOT NULL CHECK (state IN ('pending', 'dismissed', 'prepared', 'accepted')),\n"
    "  epoch_id TEXT UNIQUE,\n"
    "  decision_json TEXT NOT NULL\n"
    ") WITHOUT ROWID";
constexpr const char* kCreateReviewDecisionsWindow =
    "CREATE INDEX review_decisions_window\n"
    "  ON review_decisions(source_start_micros, source_end_micros)";
constexpr const char* kCreateReviewDecisionsState = "CREATE INDEX review_decisions_state ON review_decisions(state)";

// Lookup indexes beyond the version-3 schema. They change no table, so files
// with or without them read the same to every version; a current file
// written before them gains them when it is opened.
constexpr const char* kReviewDecisionsSession = "review_decisions_session";
constexpr const char* kCreateReviewDecisionsSession =
    "CREATE INDEX IF NOT EXISTS review_decisions_session ON review_decisions(source_session_id)";
constexpr const char* kReviewDecisionsLineageStart = "review_decisions_lineage_start";
constexpr const char* kCreateReviewDecisionsLineageStart =
    "CREATE INDEX IF NOT EXISTS review_decisions_lineage_start\n"
    "  ON review_decisions(json_extract(decision_json, '$.sourceLineageStartAt'))";

constexpr const char* kCreateAcceptedEpochEvidence =
    "CREATE TABLE accepted_epoch_evidence (\n"
    "  epoch_id TEXT NOT NULL,\n"
    "  constituent_id TEXT NOT NULL,\n"
    "  position INTEGER NOT NULL,\n"
    "  evidence_json TEXT NOT NULL,\n"
    "  PRIMARY KEY (epoch_id, constituent_id),\n"
    "  FOREIGN KEY (epoch_id) REFERENCES review_decisions(epoch_id) ON DELETE CASCADE\n"
    ") WITHOUT ROWID";
constexpr const char* kCreateAcceptedEpochEvidenceOrder =
    "CREATE INDEX accepted_epoch_evidence_order\n"
    "  ON accepted_epoch_evidence(epoch_id, position)";

constexpr const char* kCreateReviewRelationships =
    "CREATE TABLE review_relationships (\n"
    "  source_suggestion_id TEXT NOT NULL,\n"
    "  related_suggestion_id TEXT NOT NULL,\n"
    "  kind TEXT NOT NULL CHECK (kind IN ('absorbed', 'fragment')),\n"
    "  PRIMARY KEY (source_suggestion_id, related_suggestion_id, kind),\n"
    "  FOREIGN KEY (source_suggestion_id) REFERENCES review_decisions(suggestion_id) ON DELETE CASCADE\n"
    ") WITHOUT ROWID";

constexpr const char* kCreateActivityCurations =
    "CREATE TABLE activity_curations (\n"
    "  correction_id TEXT PRIMARY KEY NOT NULL,\n"
    "  suggestion_id TEXT NOT NULL,\n"
    "  source_start_micros INTEGER NOT NULL,\n"
    "  source_end_micros INTEGER NOT NULL,\n"
    "  curation_json TEXT NOT NULL\n"
    ") WITHOUT ROWID";
constexpr const char* kCreateActivityCurationsWindow =
    "CREATE INDEX activity_curations_window\n"
    "  ON activity_curations(source_start_micros, source_end_micros)";

}  // namespace

void SqliteAutotrackingReviewStore::initialize() {
  // The version is read before anything may write: switching to WAL
  // rewrites the header, and a newer file must be left byte for byte.
  int version = connection_->userVersion();
  if (version > kSchemaVersion) {
    connection_->close();
    closed_ = true;
    throw tracking::StateError("Review database schema " + std::to_string(version) + " is newer than supported version " +
                               std::to_string(kSchemaVersion) + ".");
  }
  connection_->execute("PRAGMA journal_mode = WAL");
  connection_->execute("PRAGMA foreign_keys = ON");
  connection_->execute("PRAGMA busy_timeout = 5000");
  if (version == kSchemaVersion) {
    addMissingLookupIndexes();
    return;
  }
  inTransaction([&] {
    if (version == 1) {
      createContributionOperationsTable();
      createLookupIndexes();
      setCurrentSchemaVersion();
    } else if (version == 2) {
      migrateContributionOperationsToOrderedJournal();
      createLookupIndexes();
      setCurrentSchemaVersion();
    } else {
      createSchema();
      connection_->execute("INSERT INTO schema_metadata(key, value) VALUES (?, ?)",
                           {std::string("schema_version"), std::string("3")});
    }
    connection_->setUserVersion(kSchemaVersion);
  });
}

void SqliteAutotrackingReviewStore::setCurrentSchemaVersion() {
  connection_->execute("UPDATE schema_metadata SET value = ? WHERE key = ?",
                       {std::string("3"), std::string("schema_version")});
}

void SqliteAutotrackingReviewStore::createSchema() {
  connection_->execute(kCreateSchemaMetadata);
  createContributionOperationsTable();
  for (const char* ddl : {kCreateReviewDecisions, kCreateReviewDecisionsWindow, kCreateReviewDecisionsState,
                          kCreateAcceptedEpochEvidence, kCreateAcceptedEpochEvidenceOrder, kCreateReviewRelationships,
                          kCreateActivityCurations, kCreateActivityCurationsWindow}) {
    connection_->execute(ddl);
  }
  createLookupIndexes();
}

void SqliteAutotrackingReviewStore::createLookupIndexes() {
  connection_->execute(kCreateReviewDecisionsSession);
  connection_->execute(kCreateReviewDecisionsLineageStart);
}

bool SqliteAutotrackingReviewStore::lineageStartIndexed() {
  return connection_
      ->queryOne("SELECT count(*) AS present FROM sqlite_master WHERE type = 'index' AND name = ?",
                 {std::string(kReviewDecisionsLineageStart)})
      ->getInt("present") == 1;
}

void SqliteAutotrackingReviewStore::addMissingLookupIndexes() noexcept {
  try {
    const auto present = connection_->queryOne(
        "SELECT count(*) AS present FROM sqlite_master WHERE type = 'index' AND name IN (?, ?)",
        {std::string(kReviewDecisionsSession), std::string(kReviewDecisionsLineageStart)});
    if (present && present->getInt("present") == 2) return;
    createLookupIndexes();
  } catch (...) {
    // Only the lineage read's speed depends on them (a writer holding the
    // file past the busy timeout, a read-only file); the store works without.
  }
}

void SqliteAutotrackingReviewStore::createContributionOperationsTable() {
  connection_->execute(kCreateContributionOperations);
  connection_->execute(kCreateContributionOperationsWindow);
}

void SqliteAutotrackingReviewStore::migrateContributionOperationsToOrderedJournal() {
  connection_->execute("ALTER TABLE contribution_review_operations RENAME TO contribution_review_operations_v2");
  // The old index moved with the table and keeps its name.
  connection_->execute("DROP INDEX contribution_review_operations_window");
  createContributionOperationsTable();
  connection_->execute(
      "INSERT INTO contribution_review_operations(operation_id, source_start_micros, source_end_micros, "
      "operation_json) SELECT operation_id, source_start_micros, source_end_micros, operation_json "
      "FROM contribution_review_operations_v2 ORDER BY source_start_micros, operation_id");
  connection_->execute("DROP TABLE contribution_review_operations_v2");
}

}  // namespace qv::autotracking
