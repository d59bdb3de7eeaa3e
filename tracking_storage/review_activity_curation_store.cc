#include "tracking_storage/review_activity_curation_store.h"

#include <algorithm>

#include "tracking_contracts/errors.h"
#include "tracking_storage/storage_database.h"

namespace qv::tracking {

namespace {

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS review_activity_curations (
  correction_id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL,
  constituent_id TEXT NOT NULL,
  operation TEXT NOT NULL,
  source_event_ids_json TEXT NOT NULL,
  destination_event_ids_json TEXT NOT NULL,
  selection_start_at TEXT NOT NULL,
  selection_end_at TEXT NOT NULL,
  destination_identity TEXT,
  created_at TEXT NOT NULL,
  created_at_epoch_us INTEGER NOT NULL,
  replaced_correction_id TEXT,
  active INTEGER NOT NULL DEFAULT 1
);
CREATE INDEX IF NOT EXISTS idx_review_activity_curations_active
  ON review_activity_curations(active, created_at_epoch_us, correction_id);
)sql";

ReviewActivityCurationRecord curationFromRow(const sqlite::Row& row) {
  return ReviewActivityCurationRecord{
      .correctionId = row.getText("correction_id"),
      .sessionId = row.getText("session_id"),
      .constituentId = row.getText("constituent_id"),
      .operation = row.getText("operation"),
      .sourceEventIds = textSetFromJson(row.getText("source_event_ids_json"), "source_event_ids_json"),
      .selectionStartAt = column::instant(row, "selection_start_at"),
      .selectionEndAt = column::instant(row, "selection_end_at"),
      .destinationEventIds =
          textSetFromJson(row.getText("destination_event_ids_json"), "destination_event_ids_json"),
      .destinationIdentity = column::optionalText(row, "destination_identity"),
      .createdAt = column::instant(row, "created_at"),
      .replacedCorrectionId = column::optionalText(row, "replaced_correction_id"),
      .active = row.getInt("active") != 0,
  };
}

bool sharesSourceEvent(const ReviewActivityCurationRecord& a, const ReviewActivityCurationRecord& b) {
  return std::any_of(a.sourceEventIds.begin(), a.sourceEventIds.end(),
                     [&b](const std::string& id) { return b.sourceEventIds.contains(id); });
}

}  // namespace

void createReviewActivityCurationSchema(sqlite::Connection& db) { db.executeScript(kSchema); }

ReviewActivityCurationStore::ReviewActivityCurationStore(std::string path)
    : own_(openStorageDatabaseFile(path)), path_(std::move(path)) {}

ReviewActivityCurationStore::ReviewActivityCurationStore(CorrectionReviewDatabaseLease lease)
    : lease_(std::move(lease)) {}

std::unique_ptr<ReviewActivityCurationStore> ReviewActivityCurationStore::file(const std::filesystem::path& file) {
  const std::filesystem::path canonical = correctionReviewDatabaseFile(file);
  std::optional<CorrectionReviewDatabaseLease> lease = borrowCorrectionReviewDatabase(canonical);
  std::unique_ptr<ReviewActivityCurationStore> store;
  if (lease) {
    store.reset(new ReviewActivityCurationStore(std::move(*lease)));
    store->createSchema();
  } else {
    store.reset(new ReviewActivityCurationStore(std::filesystem::absolute(canonical).string()));
    initializeStorageSchema(store->connection(), [&store](sqlite::Connection&) { store->createSchema(); });
  }
  return store;
}

sqlite::Connection& ReviewActivityCurationStore::connection() {
  if (closed_) throw StateError("The curation store is closed.");
  if (lease_) return lease_->database();
  if (borrowCorrectionReviewDatabase(path_)) {
    throw StateError("An owned correction operation requires a borrowed curation store.");
  }
  return *own_;
}

void ReviewActivityCurationStore::createSchema() { createReviewActivityCurationSchema(connection()); }

void ReviewActivityCurationStore::close() {
  if (!lease_ && closed_) return;
  connection();
  closed_ = true;
  if (own_) own_->close();
}

template <class F>
void ReviewActivityCurationStore::unitOfWork(F&& work) {
  const std::string name = "curation_" + std::to_string(savepointCounter_++);
  const bool borrowed = isBorrowed();
  connection().execute(borrowed ? "SAVEPOINT " + name : std::string("BEGIN IMMEDIATE"));
  try {
    work();
    connection().execute(borrowed ? "RELEASE " + name : std::string("COMMIT"));
  } catch (...) {
    // The cause is what the caller needs; a refused rollback leaves the
    // enclosing operation to roll back.
    try {
      if (borrowed) {
        connection().execute("ROLLBACK TO " + name);
        connection().execute("RELEASE " + name);
      } else {
        connection().execute("ROLLBACK");
      }
    } catch (...) {
    }
    throw;
  }
}

std::vector<ReviewActivityCurationRecord> ReviewActivityCurationStore::activeRecords() {
  std::vector<ReviewActivityCurationRecord> records;
  for (const sqlite::Row& row : connection().query(
           "SELECT * FROM review_activity_curations WHERE active = 1 ORDER BY created_at_epoch_us, correction_id")) {
    records.push_back(curationFromRow(row));
  }
  return records;
}

std::optional<ReviewActivityCurationRecord> ReviewActivityCurationStore::recordWithId(
    const std::string& correctionId) {
  std::optional<sqlite::Row> row =
      connection().queryOne("SELECT * FROM review_activity_curations WHERE correction_id = ?", {correctionId});
  if (!row) return std::nullopt;
  return curationFromRow(*row);
}

void ReviewActivityCurationStore::setActive(const std::string& correctionId, bool active) {
  connection().execute(active ? "UPDATE review_activity_curations SET active = 1 WHERE correction_id = ?"
                              : "UPDATE review_activity_curations SET active = 0 WHERE correction_id = ?",
                       {correctionId});
}

void ReviewActivityCurationStore::apply(const ReviewActivityCurationRecord& record) {
  unitOfWork([&] {
    if (std::optional<ReviewActivityCurationRecord> existing = recordWithId(record.correctionId)) {
      if (isSameCuration(*existing, record)) return;
      throw StateError("A curation correction identifier was reused.");
    }
    std::optional<std::string> replaced = record.replacedCorrectionId;
    std::vector<ReviewActivityCurationRecord> active = activeRecords();
    auto overlapping = std::find_if(active.rbegin(), active.rend(), [&record](const auto& other) {
      return sharesSourceEvent(other, record);
    });
    if (overlapping != active.rend()) {
      setActive(overlapping->correctionId, false);
      replaced = overlapping->correctionId;
    }
    connection().execute(
        "INSERT INTO review_activity_curations (correction_id, session_id, constituent_id, operation, "
        "source_event_ids_json, destination_event_ids_json, selection_start_at, selection_end_at, "
        "destination_identity, created_at, created_at_epoch_us, replaced_correction_id, active) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1)",
        {record.correctionId, record.sessionId, record.constituentId, record.operation,
         textSetJson(record.sourceEventIds), textSetJson(record.destinationEventIds),
         instantText(record.selectionStartAt), instantText(record.selectionEndAt),
         textOrNull(record.destinationIdentity), instantText(record.createdAt), record.createdAt.micros(),
         textOrNull(replaced)});
  });
}

void ReviewActivityCurationStore::undo(const std::string& correctionId) {
  unitOfWork([&] {
    std::optional<ReviewActivityCurationRecord> record = recordWithId(correctionId);
    if (!record || !record->active) return;
    setActive(correctionId, false);
    if (record->replacedCorrectionId) setActive(*record->replacedCorrectionId, true);
  });
}

void ReviewActivityCurationStore::redo(const std::string& correctionId) {
  unitOfWork([&] {
    std::optional<ReviewActivityCurationRecord> record = recordWithId(correctionId);
    if (!record) throw StateError("Curation correction not found.");
    if (record->active) return;
    if (record->replacedCorrectionId) setActive(*record->replacedCorrectionId, false);
    setActive(correctionId, true);
  });
}

}  // namespace qv::tracking
