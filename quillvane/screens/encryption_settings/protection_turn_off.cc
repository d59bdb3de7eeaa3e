#include "quillvane/screens/encryption_settings/protection_turn_off.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <new>
#include <system_error>
#include <utility>

#include "base/fs/file_error.h"
#include "crdt/query/query_errors.h"
#include "crdt/store/store_errors.h"
#include "quillvane/services/epochs/epoch_privacy_service.h"
#include "quillvane/utils/app_logger.h"
#include "quillvane_schema/dao/epochs_dao.h"
#include "quillvane_schema/database/database.h"
#include "sql/parse_error.h"
#include "sql/sqlite/sqlite_error.h"

namespace qv::encryption_settings {

namespace {

std::string describe(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

// The record as it is to be stored without protection: the decrypted
// fields, no payload, data key or payload hash.
schema::EpochEntity plaintextOf(const schema::EpochEntity& decrypted) {
  schema::EpochEntity plain;
  plain.id = decrypted.id;
  plain.start = decrypted.start;
  plain.end = decrypted.end;
  plain.title = decrypted.title;
  plain.body = decrypted.body;
  plain.category = decrypted.category;
  plain.userId = decrypted.userId;
  plain.visibility = decrypted.visibility;
  plain.workspaceId = decrypted.workspaceId;
  plain.isBillable = decrypted.isBillable;
  plain.isEncrypted = false;
  return plain;
}

}  // namespace

Task<OpenedProtectedRecords> openProtectedRecords(schema::Database& database,
                                                  const epochs::EpochPrivacyService& privacy, AppLogger& log) {
  std::vector<schema::Epoch> rows = co_await database.epochsDao().getEpochsIncludingDeleted();
  std::vector<schema::EpochEntity> protectedRecords;
  std::vector<std::string> ids;
  for (const schema::Epoch& row : rows) {
    schema::EpochEntity entity = schema::EpochsDao::toEntity(row);
    if (!entity.isEncrypted) continue;
    ids.push_back(row.id);
    protectedRecords.push_back(std::move(entity));
  }
  const std::map<std::string, schema::EpochCrdtRevision> revisions =
      co_await schema::readEpochCrdtRevisions(database, ids);

  OpenedProtectedRecords opened;
  opened.protectedCount = static_cast<std::int64_t>(protectedRecords.size());
  for (schema::EpochEntity& record : protectedRecords) {
    const std::string id = record.id.value_or("");
    std::exception_ptr failure;
    try {
      Task<schema::EpochEntity> opening = privacy.decryptOrThrow(std::move(record));
      schema::EpochEntity decrypted = co_await std::move(opening);
      opened.plaintext.push_back(plaintextOf(decrypted));
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      log.trace("Failed to decrypt epoch " + id + ": " + describe(failure));
      ++opened.failedCount;
      continue;
    }
    const auto revision = revisions.find(id);
    if (revision != revisions.end() && revision->second.isDeleted) opened.deletedIds.push_back(id);
  }
  co_return opened;
}

Task<std::int64_t> writeUnprotectedRecords(schema::Database& database, const OpenedProtectedRecords& records) {
  std::int64_t written = 0;
  std::function<Task<void>()> writeAll = [&database, &records, &written]() -> Task<void> {
    for (const schema::EpochEntity& record : records.plaintext) {
      const std::string id = record.id.value_or("");
      const bool deleted =
          std::find(records.deletedIds.begin(), records.deletedIds.end(), id) != records.deletedIds.end();
      if (deleted) {
        // A live-row update refuses a tombstone; the maintenance write keeps
        // it deleted, and a tombstone keeps no project keys.
        co_await database.epochsDao().updateEpochKeepingDeletion(record);
        co_await schema::clearEpochProjectKeys(database, id);
      } else {
        co_await database.epochsDao().updateEpoch(record);
      }
      ++written;
    }
  };
  co_await database.connection().transaction(writeAll);
  co_return written;
}

std::string displayableFailure(const std::exception& error) {
  if (dynamic_cast<const std::filesystem::filesystem_error*>(&error) != nullptr ||
      dynamic_cast<const FileError*>(&error) != nullptr) {
    return "file system error";
  }
  if (dynamic_cast<const sqlite::SqliteError*>(&error) != nullptr ||
      dynamic_cast<const sql::SqlParseError*>(&error) != nullptr ||
      dynamic_cast<const query::RowDecodeError*>(&error) != nullptr ||
      dynamic_cast<const crdt::TransactionRecoveryException*>(&error) != nullptr) {
    return "database error";
  }
  if (dynamic_cast<const std::bad_alloc*>(&error) != nullptr) return "out of memory";
  if (dynamic_cast<const std::system_error*>(&error) != nullptr) return "system error";
  return error.what();
}

std::string displayableFailure(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return displayableFailure(e);
  } catch (...) {
    return "unexpected error";
  }
}

}  // namespace qv::encryption_settings
