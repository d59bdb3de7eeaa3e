#include "quillvane/services/epochs/protection/project_key_backfill_memory.h"

#include <openssl/evp.h>

#include <stdexcept>
#include <utility>

#include "quillvane/local_meta_db/meta_database.h"

namespace qv::epochs {
namespace {

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS project_key_backfill_checked (epoch_id TEXT NOT NULL PRIMARY KEY, "
    "fingerprint TEXT NOT NULL) WITHOUT ROWID";

// Each field with its presence and length, so no two field lists read alike.
void addField(std::string& into, const std::optional<std::string>& field) {
  if (!field) {
    into += "-;";
    return;
  }
  into += std::to_string(field->size()) + ":" + *field + ";";
}

}  // namespace

ProjectKeyBackfillMemory::ProjectKeyBackfillMemory(std::shared_ptr<MetaDatabase> database)
    : database_(std::move(database)) {}

std::string ProjectKeyBackfillMemory::fingerprintOf(const schema::EpochEntity& epoch) {
  std::string fields;
  addField(fields, epoch.dekId);
  addField(fields, epoch.encryptedPayload);
  addField(fields, epoch.projectKey);
  addField(fields, epoch.projectKeyCanonical);
  fields += epoch.isEncrypted ? "sealed" : "open";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(fields.data(), fields.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0x0f];
  }
  return hex;
}

Task<void> ProjectKeyBackfillMemory::ensureTable() {
  if (tableReady_) co_return;
  std::string sql = kCreateTable;
  co_await database_->database().customStatement(std::move(sql));
  tableReady_ = true;
}

Task<std::map<std::string, std::string>> ProjectKeyBackfillMemory::load() {
  co_await ensureTable();
  std::string sql = "SELECT epoch_id, fingerprint FROM project_key_backfill_checked";
  const sqlite::Rows rows = co_await database_->database().select(std::move(sql));
  std::map<std::string, std::string> remembered;
  for (const sqlite::Row& row : rows) remembered.emplace(row.getText("epoch_id"), row.getText("fingerprint"));
  co_return remembered;
}

Task<void> ProjectKeyBackfillMemory::update(std::vector<std::pair<std::string, std::string>> checked,
                                            std::vector<std::string> forgotten) {
  if (checked.empty() && forgotten.empty()) co_return;
  co_await ensureTable();
  query::BatchedStatements statements;
  for (const auto& [id, fingerprint] : checked) {
    statements.add("INSERT OR REPLACE INTO project_key_backfill_checked (epoch_id, fingerprint) VALUES (?, ?)",
                   {id, fingerprint});
  }
  for (const std::string& id : forgotten) {
    statements.add("DELETE FROM project_key_backfill_checked WHERE epoch_id = ?", {id});
  }
  co_await database_->database().batch(std::move(statements));
}

}  // namespace qv::epochs
