// What the correction store keeps: corrections with their boundary
// replacement and its undo, and evidence detachments.
#include <algorithm>

#include "tracking_storage/correction_store.h"
#include "tracking_storage/storage_database.h"

namespace qv::tracking {

namespace {

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS corrections (
  correction_id TEXT PRIMARY KEY,
  created_at TEXT NOT NULL,
  created_at_epoch_us INTEGER NOT NULL,
  correction_type TEXT NOT NULL,
  target_json TEXT NOT NULL,
  work_object TEXT NOT NULL,
  status TEXT NOT NULL,
  provenance TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_corrections_replay ON corrections(created_at_epoch_us, correction_id);
CREATE INDEX IF NOT EXISTS idx_corrections_status_replay
  ON corrections(status, created_at_epoch_us, correction_id);
CREATE TABLE IF NOT EXISTS review_evidence_detachments (
  evidence_id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL
);
)sql";

constexpr const char* kStaleBoundaries = "The suggestion boundaries changed. Refresh and try again.";

CorrectionRecord correctionFromRow(const sqlite::Row& row) {
  Json target = Json::parse(row.getText("target_json"), nullptr, false);
  if (!target.is_object()) throw FormatError("The stored column target_json is not a JSON object.");
  return CorrectionRecord{
      .correctionId = row.getText("correction_id"),
      .createdAt = column::instant(row, "created_at"),
      .target = CorrectionTarget::fromJson(target),
      .workObject = row.getText("work_object"),
      .type = column::enumValue<CorrectionType>(row, "correction_type"),
      .status = column::enumValue<CorrectionStatus>(row, "status"),
      .provenance = column::enumValue<CorrectionProvenance>(row, "provenance"),
  };
}

bool isBoundary(const CorrectionRecord& record) {
  return record.type == CorrectionType::split || record.type == CorrectionType::merge;
}

bool sharesStartEvent(const CorrectionRecord& record, const TextSet& ids) {
  return std::any_of(record.target.sourceEventStartIds.begin(), record.target.sourceEventStartIds.end(),
                     [&ids](const std::string& id) { return ids.contains(id); });
}

// Both absent, or the same id, instant, type, status, provenance, work object
// and target JSON (the target's equality is that of its JSON text).
bool sameCorrection(const std::optional<CorrectionRecord>& a, const std::optional<CorrectionRecord>& b) {
  return a == b;
}

template <class Map>
std::optional<CorrectionRecord> recordIn(const Map& records, const std::string& id) {
  auto found = records.find(id);
  if (found == records.end()) return std::nullopt;
  return found->second;
}

}  // namespace

void CorrectionStore::createSchema() { db().executeScript(kSchema); }

std::vector<CorrectionRecord> CorrectionStore::replayCorrections() {
  std::vector<CorrectionRecord> records;
  for (const sqlite::Row& row : db().query("SELECT * FROM corrections ORDER BY created_at_epoch_us, correction_id")) {
    records.push_back(correctionFromRow(row));
  }
  return records;
}

void CorrectionStore::upsert(const CorrectionRecord& record) {
  db().execute(
      "INSERT INTO corrections (correction_id, created_at, created_at_epoch_us, correction_type, target_json, "
      "work_object, status, provenance) VALUES (?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(correction_id) DO UPDATE SET created_at = excluded.created_at, "
      "created_at_epoch_us = excluded.created_at_epoch_us, correction_type = excluded.correction_type, "
      "target_json = excluded.target_json, work_object = excluded.work_object, status = excluded.status, "
      "provenance = excluded.provenance",
      {record.correctionId, instantText(record.createdAt), record.createdAt.micros(),
       std::string(enumName(record.type)), record.target.toJson().dump(), record.workObject,
       std::string(enumName(record.status)), std::string(enumName(record.provenance))});
}

std::map<std::string, CorrectionRecord> CorrectionStore::correctionsById() {
  std::map<std::string, CorrectionRecord> records;
  for (CorrectionRecord& record : replayCorrections()) {
    std::string id = record.correctionId;
    records.emplace(std::move(id), std::move(record));
  }
  return records;
}

void CorrectionStore::deleteCorrection(const std::string& correctionId) {
  db().execute("DELETE FROM corrections WHERE correction_id = ?", {correctionId});
}

BoundaryCorrectionReceipt CorrectionStore::replaceBoundaryCorrections(
    const std::vector<CorrectionRecord>& corrections) {
  TextSet ids;
  for (const CorrectionRecord& correction : corrections) {
    if (!isBoundary(correction) || !ids.insert(correction.correctionId)) {
      throw ArgumentError("Distinct split or merge corrections are required.");
    }
  }
  if (corrections.empty()) throw ArgumentError("Distinct split or merge corrections are required.");

  return runInTransaction([&] {
    std::map<std::string, CorrectionRecord> before = correctionsById();
    for (const CorrectionRecord& correction : corrections) replaceBoundaryCorrection(correction);
    std::map<std::string, CorrectionRecord> after = correctionsById();

    TextSet touched;
    for (const CorrectionRecord& correction : corrections) touched.insertAll(correction.target.sourceEventStartIds);
    TextSet keys;
    for (const auto& [id, record] : before) {
      if (!sameCorrection(record, recordIn(after, id))) keys.insert(id);
    }
    for (const auto& [id, record] : after) {
      if (!sameCorrection(recordIn(before, id), record)) keys.insert(id);
    }
    for (const auto& [id, record] : after) {
      if (isBoundary(record) && sharesStartEvent(record, touched)) keys.insert(id);
    }

    BoundaryCorrectionReceipt::Records beforeRecords;
    BoundaryCorrectionReceipt::Records afterRecords;
    for (const std::string& key : keys) {
      beforeRecords[key] = recordIn(before, key);
      afterRecords[key] = recordIn(after, key);
    }
    return BoundaryCorrectionReceipt(keys.inInsertionOrder(), std::move(beforeRecords), std::move(afterRecords));
  });
}

void CorrectionStore::replaceBoundaryCorrection(const CorrectionRecord& correction) {
  const CorrectionType opposite =
      correction.type == CorrectionType::split ? CorrectionType::merge : CorrectionType::split;
  sqlite::Rows rows = db().query("SELECT * FROM corrections WHERE correction_type = ? AND status = ?",
                                 {std::string(enumName(opposite)), std::string(enumName(CorrectionStatus::active))});
  const TextSet& taken = correction.target.sourceEventStartIds;
  for (const sqlite::Row& row : rows) {
    CorrectionRecord other = correctionFromRow(row);
    TextSet remaining;
    for (const std::string& id : other.target.sourceEventStartIds) {
      if (!taken.contains(id)) remaining.insert(id);
    }
    if (remaining.size() == other.target.sourceEventStartIds.size()) continue;
    if (remaining.empty()) {
      deleteCorrection(other.correctionId);
      continue;
    }
    other.target.sourceEventStartIds = std::move(remaining);
    upsert(other);
  }
  upsert(correction);
}

void CorrectionStore::restoreBoundaryCorrections(const BoundaryCorrectionReceipt& receipt) {
  runInTransaction([&] {
    std::map<std::string, CorrectionRecord> current = correctionsById();
    TextSet restored;
    for (const auto& [id, record] : receipt.after()) {
      if (record) restored.insertAll(record->target.sourceEventStartIds);
    }
    for (const auto& [id, record] : receipt.after()) {
      if (!sameCorrection(recordIn(current, id), record)) throw StateError(kStaleBoundaries);
    }
    for (const auto& [id, record] : current) {
      if (receipt.after().contains(id)) continue;
      if (record.status == CorrectionStatus::active && isBoundary(record) && sharesStartEvent(record, restored)) {
        throw StateError(kStaleBoundaries);
      }
    }
    for (const std::string& id : receipt.keys()) {
      const std::optional<CorrectionRecord>& previous = receipt.before().at(id);
      if (previous) {
        upsert(*previous);
      } else {
        deleteCorrection(id);
      }
    }
  });
}

void CorrectionStore::detachEvidence(const std::string& evidenceId, const std::string& sessionId) {
  db().execute(
      "INSERT INTO review_evidence_detachments (evidence_id, session_id) VALUES (?, ?) "
      "ON CONFLICT(evidence_id) DO UPDATE SET session_id = excluded.session_id",
      {evidenceId, sessionId});
}

void CorrectionStore::restoreEvidence(const std::string& evidenceId, const std::string& sessionId) {
  db().execute("DELETE FROM review_evidence_detachments WHERE evidence_id = ? AND session_id = ?",
               {evidenceId, sessionId});
}

std::optional<std::string> CorrectionStore::detachedEvidenceSession(const std::string& evidenceId) {
  std::optional<sqlite::Row> row =
      db().queryOne("SELECT session_id FROM review_evidence_detachments WHERE evidence_id = ?", {evidenceId});
  if (!row) return std::nullopt;
  return row->getText("session_id");
}

TextSet CorrectionStore::detachedEvidenceIds() {
  TextSet ids;
  for (const sqlite::Row& row : db().query("SELECT evidence_id FROM review_evidence_detachments")) {
    ids.insert(row.getText("evidence_id"));
  }
  return ids;
}

}  // namespace qv::tracking
