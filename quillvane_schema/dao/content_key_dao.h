// ContentKeyDao: the data access of table `content_keys`, one row per data
// key id with its domain ("personal" or "workspace") and owner. An insert
// never replaces a stored row; owners are filled in once and never
// overwritten. Reads see live rows only and leave out, with a warning, a
// stored row that cannot be read. The database and clock must outlive it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/async/clock.h"
#include "base/async/task.h"
#include "base/time/instant.h"
#include "crdt/query/query_database.h"
#include "quillvane_schema/dao/dao_support.h"
#include "quillvane_schema/tables/content_keys.h"

namespace qv::schema {

// The optional values of a new content key.
struct ContentKeyOptions {
  std::optional<Instant> createdAt = std::nullopt;  // none: now
  std::optional<std::string> userId = std::nullopt;
  std::optional<std::string> workspaceId = std::nullopt;
};

class ContentKeyDao {
 public:
  static constexpr const char* kPersonalDomain = "personal";
  static constexpr const char* kWorkspaceDomain = "workspace";

  explicit ContentKeyDao(query::QueryDatabase& database, const Clock& clock = SystemClock::instance(),
                         DaoWarningSink warn = {});

  // Inserts unless the id is stored, then answers the stored live row (after
  // a conflict the earlier one, whatever was given). DaoStateError "Failed
  // to insert content key <id>" when it cannot be read back (the id exists
  // only as a deleted row).
  Task<ContentKey> addContentKey(std::string domain, std::string id, ContentKeyOptions options = {});
  Task<std::optional<ContentKey>> getContentKey(std::string id);
  // Sets the owner of a live personal key whose user id is NULL or empty;
  // the number of rows changed (0 or 1).
  Task<std::int64_t> updateContentKeyUserId(std::string dekId, std::optional<std::string> userId);
  // The same for a live workspace key and its workspace id.
  Task<std::int64_t> updateContentKeyWorkspaceId(std::string dekId, std::optional<std::string> workspaceId);
  // Newest created_at first.
  Task<std::vector<ContentKey>> getLocalPersonalContentKeys();
  Task<std::vector<ContentKey>> getWorkspaceContentKeys(std::string workspaceId);

 private:
  Task<std::vector<ContentKey>> selectKeys(std::string sql, sqlite::Args args);

  query::QueryDatabase& database_;
  const Clock& clock_;
  DaoWarningSink warn_;
  ContentKeys table_;
};

}  // namespace qv::schema
