// The protection jobs' reads and writes of table `epochs` (declared at the end
// of epochs_dao.h).
#include <algorithm>
#include <set>
#include <type_traits>
#include <utility>

#include "quillvane_schema/dao/epochs_dao.h"
#include "quillvane_schema/database/database.h"

namespace qv::schema {
namespace {

// Well below SQLite's bound on bound parameters.
constexpr std::size_t kIdChunk = 900;

constexpr const char* kNeedsProtection =
    "(COALESCE(is_encrypted, 0) = 0 OR encrypted_payload IS NULL OR encrypted_payload = ''"
    " OR dek_id IS NULL OR dek_id = '' OR title <> '' OR COALESCE(body, '') <> ''"
    " OR COALESCE(category, '') <> ''"
    " OR (COALESCE(is_deleted, 0) <> 0 AND (COALESCE(project_key, '') <> ''"
    " OR COALESCE(project_key_canonical, '') <> '')))";

bool deletedFlag(const sqlite::Row& row) { return !row.isNull("is_deleted") && row.getInt("is_deleted") != 0; }

std::vector<RetainedEpoch> retainedRows(const Epochs& table, const sqlite::Rows& rows) {
  std::vector<RetainedEpoch> read;
  read.reserve(rows.size());
  for (const sqlite::Row& row : rows) {
    try {
      read.push_back(RetainedEpoch{table.decode(row), deletedFlag(row)});
    } catch (const UnreadableRowError&) {
    }
  }
  return read;
}

// The statement with one "?" per id of the chunk in place of "(?)".
std::string withIdList(const std::string& sql, std::size_t count, sqlite::Args& args,
                       std::vector<std::string>::const_iterator first) {
  std::string marks;
  for (std::size_t i = 0; i < count; ++i) {
    marks += i == 0 ? "?" : ", ?";
    args.emplace_back(std::in_place_type<std::string>, *(first + static_cast<std::ptrdiff_t>(i)));
  }
  std::string expanded = sql;
  expanded.replace(expanded.find("(?)"), 3, "(" + marks + ")");
  return expanded;
}

std::vector<std::string> distinctIds(std::vector<std::string> ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// The rows of one statement; soft-deleted rows visible when `retained`.
Task<sqlite::Rows> selectRows(Database& database, std::string sql, sqlite::Args args, bool retained) {
  if (!retained) co_return co_await database.connection().select(std::move(sql), std::move(args));
  auto read = [&database, &sql, &args]() { return database.connection().select(sql, args); };
  co_return co_await database.withDeletedRecords(std::move(read));
}

// The rows of `sql` (which holds one "(?)") for every chunk of the ids; soft-
// deleted rows visible when `retained`.
Task<sqlite::Rows> selectByIds(Database& database, std::string sql, std::vector<std::string> ids, bool retained) {
  ids = distinctIds(std::move(ids));
  sqlite::Rows all;
  for (std::size_t at = 0; at < ids.size(); at += kIdChunk) {
    const std::size_t count = std::min(kIdChunk, ids.size() - at);
    sqlite::Args args;
    std::string chunk = withIdList(sql, count, args, ids.cbegin() + static_cast<std::ptrdiff_t>(at));
    sqlite::Rows rows = co_await selectRows(database, std::move(chunk), std::move(args), retained);
    for (sqlite::Row& row : rows) all.push_back(std::move(row));
  }
  co_return all;
}

template <class R>
void sortById(std::vector<R>& rows) {
  std::sort(rows.begin(), rows.end(), [](const R& a, const R& b) {
    if constexpr (std::is_same_v<R, Epoch>) {
      return a.id < b.id;
    } else {
      return a.row.id < b.row.id;
    }
  });
}

}  // namespace

Task<std::vector<RetainedEpoch>> readRetainedEpochsWithIds(Database& database, std::vector<std::string> ids) {
  const sqlite::Rows rows = co_await selectByIds(database, "SELECT * FROM epochs WHERE id IN (?)", std::move(ids), true);
  std::vector<RetainedEpoch> read = retainedRows(database.epochs(), rows);
  sortById(read);
  co_return read;
}

Task<std::vector<Epoch>> readLiveEpochsWithIds(Database& database, std::vector<std::string> ids) {
  const sqlite::Rows rows =
      co_await selectByIds(database, "SELECT * FROM epochs WHERE id IN (?)", std::move(ids), false);
  std::vector<Epoch> read;
  for (RetainedEpoch& retained : retainedRows(database.epochs(), rows)) read.push_back(std::move(retained.row));
  sortById(read);
  co_return read;
}

Task<std::vector<RetainedEpoch>> readRetainedEpochsNeedingProtection(Database& database) {
  const std::string sql = std::string("SELECT * FROM epochs WHERE ") + kNeedsProtection + " ORDER BY id ASC";
  const sqlite::Rows rows = co_await selectRows(database, sql, {}, true);
  co_return retainedRows(database.epochs(), rows);
}

Task<EpochProtectionCounts> countRetainedEpochProtection(Database& database) {
  const std::string sql = std::string("SELECT COUNT(*) AS total, COALESCE(SUM(CASE WHEN ") + kNeedsProtection +
                          " THEN 1 ELSE 0 END), 0) AS pending FROM epochs";
  const sqlite::Rows rows = co_await selectRows(database, sql, {}, true);
  EpochProtectionCounts counts;
  if (!rows.empty()) {
    counts.total = rows.front().getInt("total");
    counts.pending = rows.front().getInt("pending");
  }
  co_return counts;
}

Task<std::vector<RetainedEpoch>> readEpochsSealedUnder(Database& database, std::string dekId, bool includeDeleted) {
  std::string sql = "SELECT * FROM epochs WHERE COALESCE(is_encrypted, 0) <> 0 AND dek_id = ? ORDER BY id ASC";
  sqlite::Args args{std::move(dekId)};
  const sqlite::Rows rows = co_await selectRows(database, std::move(sql), std::move(args), includeDeleted);
  co_return retainedRows(database.epochs(), rows);
}

Task<std::map<std::string, EpochCrdtRevision>> readEpochCrdtRevisions(Database& database,
                                                                     std::vector<std::string> ids) {
  const sqlite::Rows rows =
      co_await selectByIds(database, "SELECT id, is_deleted, modified FROM epochs WHERE id IN (?)", std::move(ids), true);
  std::map<std::string, EpochCrdtRevision> revisions;
  for (const sqlite::Row& row : rows) {
    revisions[row.getText("id")] =
        EpochCrdtRevision{deletedFlag(row), row.isNull("modified") ? "" : row.getText("modified")};
  }
  co_return revisions;
}

Task<std::vector<std::string>> readPrivateSealingDekIds(Database& database) {
  const std::string sql =
      "SELECT id, dek_id FROM epochs WHERE COALESCE(is_encrypted, 0) <> 0 AND visibility = 'private'"
      " AND dek_id IS NOT NULL AND dek_id <> '' ORDER BY id ASC";
  const sqlite::Rows rows = co_await selectRows(database, sql, {}, true);
  std::vector<std::string> ids;
  std::set<std::string> seen;
  for (const sqlite::Row& row : rows) {
    const std::string& dekId = row.getText("dek_id");
    if (seen.insert(dekId).second) ids.push_back(dekId);
  }
  co_return ids;
}

Task<std::int64_t> scrubEncryptedEpochTexts(Database& database, std::string id, std::string encryptedPayload,
                                            std::string dekId, bool clearProjectKeys) {
  std::string sql = "UPDATE epochs SET title = '', body = '', category = ''";
  if (clearProjectKeys) sql += ", project_key = NULL, project_key_canonical = NULL";
  sql += " WHERE id = ? AND is_encrypted = 1 AND encrypted_payload = ? AND dek_id = ?";
  sqlite::Args args{std::move(id), std::move(encryptedPayload), std::move(dekId)};
  co_return co_await database.connection().update(std::move(sql), std::move(args));
}

Task<void> clearEpochProjectKeys(Database& database, std::string id) {
  sqlite::Args args{std::move(id)};
  co_await database.connection().update("UPDATE epochs SET project_key = NULL, project_key_canonical = NULL WHERE id = ?",
                                        std::move(args));
}

}  // namespace qv::schema
