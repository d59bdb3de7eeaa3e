// Database: the per-profile entry database at schema version 6. Its only
// connection is a lazily opened CRDT query executor made by the
// configuration's executor factory, so every statement is rewritten and
// stamped by the CRDT layer. Nothing opens when it is built; the first
// statement opens it, creating or migrating the file. An open that failed
// stays failed: every later statement fails with the same error (the next
// session's database tries the file again). Closed once, at teardown. All
// use on the loop thread.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "base/async/task.h"
#include "crdt/hlc.h"
#include "crdt/query/crdt_lazy_database.h"
#include "crdt/query/crdt_query_executor.h"
#include "crdt/query/deleted_rows_mode.h"
#include "crdt/query/query_database.h"
#include "crdt/store/changeset.h"
#include "quillvane_schema/database/database_config.h"
#include "quillvane_schema/tables/categories.h"
#include "quillvane_schema/tables/content_keys.h"
#include "quillvane_schema/tables/epoch_worklog_syncs.h"
#include "quillvane_schema/tables/epochs.h"
#include "quillvane_schema/tables/user_personal_informations.h"
#include "quillvane_schema/tables/users.h"

namespace qv::schema {

class ContentKeyDao;
class EpochsDao;
class UsersDao;
class EpochWorklogSyncDao;
class UserPersonalInformationDao;

// The executor factory gave an executor that is not a CRDT query executor.
class StateError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// A CRDT helper on a connection without CRDT support.
class UnsupportedOperationError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// The file was written by a newer schema than this program knows; it is
// left exactly as it was.
class SchemaDowngradeError : public std::runtime_error {
 public:
  SchemaDowngradeError(int stored, int supported);
  int storedVersion() const { return stored_; }

 private:
  int stored_;
};

inline constexpr const char* kCrdtNotProvidedMessage = "CRDT support was requested, but the executor did not provide it.";

// An index of the schema with the statement that creates it.
struct SchemaIndex {
  std::string name;
  std::string createStatement;
};

class Database {
 public:
  static constexpr int kSchemaVersion = 6;

  // Keeps the configuration; opens nothing.
  static std::unique_ptr<Database> withConfig(std::shared_ptr<const QuillvaneDatabaseConfig> config);
  explicit Database(std::shared_ptr<const QuillvaneDatabaseConfig> config);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  const QuillvaneDatabaseConfig& config() const { return *config_; }
  int schemaVersion() const { return kSchemaVersion; }
  bool usesSqlite() const { return true; }

  // --- Tables and the index of the schema
  const ContentKeys& contentKeys() const { return contentKeys_; }
  const Epochs& epochs() const { return epochs_; }
  const Users& users() const { return users_; }
  const Categories& categories() const { return categories_; }
  const EpochWorklogSyncs& epochWorklogSyncs() const { return epochWorklogSyncs_; }
  const UserPersonalInformations& userPersonalInformations() const { return userPersonalInformations_; }
  static const SchemaIndex& idxUsersCanonicalId();

  // --- Data access, each made on first use, once, over connection().
  // Where the data-access objects report stored rows they had to skip; set
  // before the first DAO is made. Without one the lines go to stderr.
  void setDaoWarningSink(std::function<void(const std::string&)> sink) { daoWarningSink_ = std::move(sink); }
  ContentKeyDao& contentKeyDao();
  EpochsDao& epochsDao();
  UsersDao& usersDao();
  EpochWorklogSyncDao& epochWorklogSyncDao();
  UserPersonalInformationDao& userPersonalInformationDao();

  // --- The connection: queries, transactions, batches, table updates.
  query::QueryDatabase& connection() { return connection_; }
  // Opens (creating or migrating) now rather than at the first statement.
  Task<void> ensureOpen() { return connection_.ensureOpen(); }
  bool isOpen() const { return connection_.isOpen(); }
  // Every later use fails. An in-memory database loses its content.
  Task<void> close() { return connection_.close(); }

  // --- CRDT operations. All but withDeletedRecords need an open database.
  // The node id of the store's clock; stable while the connection is open.
  std::string nodeId() const;
  // Rows after `modifiedAfter`, of `onlyNodeId`, of `onlyTables` (each
  // optional), hidden columns and soft-deleted rows included.
  Task<crdt::Changeset> getChangeset(crdt::ChangesetFilter filter = {});
  // The newest stamp (of one node when given); the zero clock with this
  // database's node id when no row qualifies.
  Task<crdt::Hlc> getLastModified(std::optional<std::string> onlyNodeId = std::nullopt);
  // The CRDT merge, then the privacy repair. A failed merge skips the
  // repair; a failed repair propagates after the merge was applied.
  Task<void> merge(crdt::Changeset changeset);
  // Opens the database when needed, then runs action() with soft-deleted
  // rows visible to its reads, and answers its result.
  template <class F>
  auto withDeletedRecords(F action) -> std::invoke_result_t<F&>;

  // The opened CRDT query executor; throws when the database is not open.
  query::CrdtQueryExecutor& crdtExecutor() const;

 private:
  class OpeningExecutor;

  std::function<void(const std::string&)> daoWarnings() const;

  template <class T>
  Task<T> runWithDeletedRecords(std::function<Task<T>()> action);

  std::shared_ptr<const QuillvaneDatabaseConfig> config_;
  std::shared_ptr<query::CrdtLazyDatabase> lazy_;
  std::shared_ptr<OpeningExecutor> opening_;
  query::QueryDatabase connection_;
  ContentKeys contentKeys_;
  Epochs epochs_;
  Users users_;
  Categories categories_;
  EpochWorklogSyncs epochWorklogSyncs_;
  UserPersonalInformations userPersonalInformations_;
  std::function<void(const std::string&)> daoWarningSink_;
  std::unique_ptr<ContentKeyDao> contentKeyDao_;
  std::unique_ptr<EpochsDao> epochsDao_;
  std::unique_ptr<UsersDao> usersDao_;
  std::unique_ptr<EpochWorklogSyncDao> epochWorklogSyncDao_;
  std::unique_ptr<UserPersonalInformationDao> userPersonalInformationDao_;
};

// --- Privacy defaults of Epochs and worklog records, for rows written by
// older versions or received from them.

// Whether an Epoch lacks its visibility or encryption flag, or a worklog
// record its encryption flag (soft-deleted rows not counted). Both counting
// queries always run.
Task<bool> needsEpochPrivacyBackfill(query::QueryDatabase& database);
// In one transaction, in this order: visibility "private" where NULL, then
// where empty; is_encrypted 0 where NULL on Epochs, then on worklog records.
// Every changed row, soft-deleted ones included, is stamped anew.
Task<void> backfillEpochPrivacyDefaults(query::QueryDatabase& database);
// The backfill when the check asks for it.
Task<void> repairEpochPrivacyDefaults(query::QueryDatabase& database);

// ---------------------------------------------------------------------------

template <class F>
auto Database::withDeletedRecords(F action) -> std::invoke_result_t<F&> {
  using T = typename std::invoke_result_t<F&>::value_type;
  return runWithDeletedRecords<T>(std::function<Task<T>()>(std::move(action)));
}

template <class T>
Task<T> Database::runWithDeletedRecords(std::function<Task<T>()> action) {
  co_await ensureOpen();
  if constexpr (std::is_void_v<T>) {
    co_await query::queryDeleted(action());
  } else {
    co_return co_await query::queryDeleted(action());
  }
}

}  // namespace qv::schema
