// CrdtQueryExecutor: the query executor of the typed SQL layer over the CRDT
// store. Every statement passes the store's write executors (stamped, soft
// deletes, hidden columns on CREATE TABLE); plain SELECTs hide soft-deleted
// rows unless the reading flow runs inside queryDeleted; a transaction or a
// batch has one clock value; a merge inside a layer transaction joins it and
// its tables are announced after the commit.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "base/async/clock.h"
#include "crdt/hlc.h"
#include "crdt/query/query_executor.h"
#include "crdt/store/sqlite_crdt.h"

namespace qv::query {

class CrdtQueryExecutor final : public QueryExecutor {
 public:
  // A store on the database file; `excluded` tables are not tracked.
  CrdtQueryExecutor(crdt::ExcludedTables excluded, std::filesystem::path path,
                    const Clock& clock = SystemClock::instance());
  // A store in memory with every table tracked.
  static std::shared_ptr<CrdtQueryExecutor> inMemory(const Clock& clock = SystemClock::instance());
  ~CrdtQueryExecutor() override;

  // --- QueryExecutor
  Task<void> ensureOpen(DatabaseUser& user) override;
  bool isOpen() const override;
  QueryDelegate& delegate() override;
  Task<void> runTransaction(std::function<Task<void>(QueryDelegate&)> body) override;
  Task<void> close() override;

  // --- CRDT operations; the executor must be open.
  // The newest stamp over the tracked tables (of one node when given).
  Task<crdt::Hlc> getLastModified(std::optional<std::string> onlyNodeId = std::nullopt);
  // Every column of the rows stored after the filter's clock value, deleted
  // ones included, each table ordered by its primary key.
  Task<crdt::Changeset> getChangeset(crdt::ChangesetFilter filter = {});
  // Into the current flow's layer transaction when there is one (announced
  // after its commit, undone with its rollback), else on its own; each table
  // of the changeset is announced once.
  Task<void> merge(crdt::Changeset changeset);

  // The open store, or null before the open and after close.
  crdt::SqliteCrdt* sqliteDb() const { return store_.get(); }
  const crdt::TrackedTables& trackedTables() const { return tracked_; }

 private:
  class DatabaseDelegate;
  class TransactionDelegate;

  CrdtQueryExecutor(crdt::ExcludedTables excluded, std::optional<std::filesystem::path> path, const Clock& clock);

  crdt::SqliteCrdt& store() const;
  DatabaseUser& user() const;
  static Task<void> runInTransaction(const CrdtQueryExecutor& owner, crdt::SqliteCrdt& store,
                                     crdt::SqlCrdtTransactionExecutor& transaction,
                                     std::function<Task<void>(QueryDelegate&)>& body, std::set<std::string>& merged);

  crdt::ExcludedTables excluded_;
  crdt::TrackedTables tracked_;
  std::optional<std::filesystem::path> path_;  // none: in memory
  const Clock& clock_;
  DatabaseUser* user_ = nullptr;
  std::unique_ptr<crdt::SqliteCrdt> store_;
  std::unique_ptr<DatabaseDelegate> delegate_;
};

}  // namespace qv::query
