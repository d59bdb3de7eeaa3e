#include "quillvane/services/recovery/personal_recovery_local_history_adopter.h"

#include <utility>
#include <vector>

#include "crdt/query/crdt_query_executor.h"
#include "crdt/store/sqlite_crdt.h"
#include "quillvane/services/recovery/personal_history_checkpoint.h"
#include "quillvane_schema/database/database.h"

namespace qv::recovery {
namespace {

constexpr char kProofMismatch[] = "The local adoption proof did not match verified recovery.";
constexpr char kNotAdopted[] = "The verified Personal history could not be adopted locally.";

[[noreturn]] void fail(const char* code, const std::string& message) {
  throw PersonalRecoveryLocalAdoptionException(code, message);
}

constexpr char kPrivateUnscoped[] = "visibility = 'private' AND (workspace_id IS NULL OR workspace_id = '')";

nlohmann::json jsonOfValue(const sql::Value& value) {
  if (const auto* n = std::get_if<std::int64_t>(&value)) return *n;
  if (const auto* d = std::get_if<double>(&value)) return *d;
  if (const auto* t = std::get_if<std::string>(&value)) return *t;
  if (const auto* b = std::get_if<sql::Blob>(&value)) return std::string(b->begin(), b->end());
  return nullptr;
}

std::vector<PersonalHistoryRow> rowsOf(const sqlite::Rows& rows) {
  std::vector<PersonalHistoryRow> out;
  out.reserve(rows.size());
  for (const sqlite::Row& row : rows) {
    nlohmann::json object = nlohmann::json::object();
    for (std::size_t i = 0; i < row.size(); ++i) object[row.columns()[i]] = jsonOfValue(row.values()[i]);
    out.push_back(std::move(object));
  }
  return out;
}

sql::Value optionalText(const std::optional<std::string>& text) {
  return text ? sql::Value(*text) : sql::Value(std::monostate());
}

sqlite::Args insertArgs(const PersonalEncryptedHistoryRecord& record) {
  sqlite::Args args;
  args.emplace_back(record.recordId);
  args.emplace_back(record.start);
  args.emplace_back(record.end ? sql::Value(*record.end) : sql::Value(std::monostate()));
  args.emplace_back(std::string());
  args.emplace_back(std::string());
  args.emplace_back(std::string());
  args.push_back(optionalText(record.projectKey));
  args.push_back(optionalText(record.projectKeyCanonical));
  args.emplace_back(record.ownerAliasId);
  args.emplace_back(std::int64_t{record.isDeleted ? 1 : 0});
  args.emplace_back(record.hlc);
  args.emplace_back(record.nodeId);
  args.emplace_back(record.modified);
  args.emplace_back(std::int64_t{1});
  args.emplace_back(record.encryptedPayload);
  args.emplace_back(record.dekId);
  args.emplace_back(record.payloadId);
  args.emplace_back(std::string("private"));
  args.emplace_back(std::monostate());
  args.emplace_back(record.isBillable ? sql::Value(std::int64_t{*record.isBillable ? 1 : 0})
                                      : sql::Value(std::monostate()));
  return args;
}

Json wireList(const std::vector<PersonalEncryptedHistoryRecord>& records) {
  Json list = Json::array();
  for (const PersonalEncryptedHistoryRecord& record : records) list.push_back(record.toWireJson());
  return list;
}

struct AdoptionWork {
  AdoptionWork(const PersonalResolvedHistoryArtifact* artifact, const Json* proof,
               const PersonalRecoveryLocalAdoptionOptions* options)
      : artifact(artifact), proof(proof), options(options) {}

  const PersonalResolvedHistoryArtifact* artifact;
  const Json* proof;
  const PersonalRecoveryLocalAdoptionOptions* options;
};

// Steps 1 to 6: everything but the authority step; synchronous, so the
// transaction stays one step of the loop.
void adoptRows(const AdoptionWork& work, crdt::SqlCrdtTransactionExecutor& tx) {
  const PersonalResolvedHistoryArtifact& artifact = *work.artifact;
  const std::string& principal = artifact.binding().canonicalPrincipalId;
  if (work.options->expectedCurrentCheckpoint) {
    const sqlite::Rows current = tx.query("SELECT * FROM epochs WHERE visibility = 'private' ORDER BY id ASC");
    if (PersonalHistoryCheckpointCalculator::calculateFromRows(principal, rowsOf(current)).digest !=
        *work.options->expectedCurrentCheckpoint) {
      fail("candidate_history_changed", "Personal history changed before recovery adoption.");
    }
  }
  tx.query(std::string("DELETE FROM epochs WHERE ") + kPrivateUnscoped);
  for (const PersonalEncryptedHistoryRecord& record : artifact.records()) {
    tx.query(
        "INSERT INTO epochs (id, start, \"end\", title, body, category, project_key, project_key_canonical, user_id, "
        "is_deleted, hlc, node_id, modified, is_encrypted, encrypted_payload, dek_id, payload_hash, visibility, "
        "workspace_id, is_billable) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        insertArgs(record));
  }
  const sqlite::Rows stored = tx.query(
      std::string("SELECT id, start, \"end\", title, body, category, project_key, project_key_canonical, user_id, "
                  "is_deleted, hlc, node_id, modified, is_encrypted, encrypted_payload, dek_id, payload_hash, "
                  "visibility, workspace_id, is_billable FROM epochs WHERE ") +
      kPrivateUnscoped + " ORDER BY id ASC");
  const std::vector<PersonalHistoryRow> rows = rowsOf(stored);
  std::vector<PersonalEncryptedHistoryRecord> reread;
  reread.reserve(rows.size());
  for (const PersonalHistoryRow& row : rows) reread.push_back(PersonalEncryptedHistoryRecord::fromLocalRow(row, principal));
  if (canonicalRecoveryText(wireList(reread)) != canonicalRecoveryText(wireList(artifact.records())) ||
      personalResolvedEnvelopeDigest(reread) != artifact.encryptedEnvelopeDigest()) {
    fail("local_adoption_mismatch", kNotAdopted);
  }
  const PersonalHistoryCheckpoint checkpoint = PersonalHistoryCheckpointCalculator::calculateFromRows(principal, rows);
  const Json& expected = (*work.proof)["post_write_checkpoint"];
  if (expected.value("digest", Json()) != checkpoint.digest ||
      expected.value("record_count", Json()) != checkpoint.recordCount ||
      expected.value("tombstone_count", Json()) != checkpoint.tombstoneCount) {
    fail("local_adoption_mismatch", "The adopted Personal history checkpoint did not verify.");
  }
}

Task<void> adoptInside(AdoptionWork work, crdt::SqlCrdtTransactionExecutor& tx) {
  adoptRows(work, tx);
  if (work.options->adoptAuthority) co_await work.options->adoptAuthority();
}

class AdoptionBody {
 public:
  explicit AdoptionBody(AdoptionWork work) : work_(work) {}
  Task<void> operator()(crdt::SqlCrdtTransactionExecutor& tx) const { return adoptInside(work_, tx); }

 private:
  AdoptionWork work_;
};

Task<void> runAdoption(crdt::SqliteCrdt* store, AdoptionWork work) {
  co_await store->transactionAsync(AdoptionBody(work));
}

}  // namespace

PersonalRecoveryLocalHistoryAdopter::PersonalRecoveryLocalHistoryAdopter(std::shared_ptr<schema::Database> database)
    : database_(std::move(database)) {}

Task<PersonalRecoveryLocalAdoptionResult> PersonalRecoveryLocalHistoryAdopter::adopt(
    PersonalResolvedHistoryArtifact artifact, Json proof, PersonalRecoveryLocalAdoptionOptions options) {
  // 1: the proof must describe this artifact before anything is touched.
  const Json contract = proof.is_object() ? proof.value("contract", Json()) : Json();
  const bool matches =
      proof.is_object() &&
      (contract == "personal_recovery_local_adoption.v1" ||
       contract == "personal_recovery_rollback_local_adoption.v1") &&
      proof.value("post_write_checkpoint", Json()).is_object() &&
      proof.value("encrypted_envelope_digest", Json()) == artifact.encryptedEnvelopeDigest() &&
      isRecoveryCount(proof.value("record_count", Json())) && proof["record_count"] == artifact.recordCount() &&
      isRecoveryCount(proof.value("tombstone_count", Json())) && proof["tombstone_count"] == artifact.tombstoneCount();
  if (!matches) fail("local_adoption_mismatch", kProofMismatch);

  bool unavailable = false;
  bool notAdopted = false;
  try {
    // 2: a trivial query opens the database; its executor must be the CRDT
    // layer over the profile's SQLite file.
    co_await database_->connection().select("SELECT 1");
    crdt::SqliteCrdt* store = nullptr;
    try {
      store = database_->crdtExecutor().sqliteDb();
    } catch (const std::exception&) {
      store = nullptr;
    }
    if (!store) {
      unavailable = true;
    } else {
      AdoptionWork work(&artifact, &proof, &options);
      co_await runAdoption(store, work);
      // 4: open Epoch lists reload.
      database_->connection().notifyTablesUpdated({"epochs"});
    }
  } catch (const PersonalRecoveryLocalAdoptionException&) {
    throw;
  } catch (const std::exception&) {
    notAdopted = true;
  }
  if (unavailable) fail("local_adoption_unavailable", "Authoritative local recovery requires the profile SQLite database.");
  if (notAdopted) fail("local_adoption_unavailable", kNotAdopted);

  PersonalRecoveryLocalAdoptionResult result;
  result.localAdoption = proof;
  for (const PersonalEncryptedHistoryRecord& record : artifact.records()) {
    if (!result.uploadRebaseline || compareUtf16(*result.uploadRebaseline, record.modified) < 0) {
      result.uploadRebaseline = record.modified;
    }
  }
  co_return result;
}

}  // namespace qv::recovery
