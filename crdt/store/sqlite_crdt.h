// SqliteCrdt: the CRDT store. It owns one SQLite database and its canonical
// clock (the newest clock value the database has seen), runs statements,
// transactions and batches through the write executors with one clock value
// each, extracts changesets and merges received ones by whole-row
// last-writer-wins. Invariants: the node id is fixed at open; the canonical
// clock only rises, and only after a committed write that changed a table;
// a failed statement, transaction, batch or merge changes no row and leaves
// the clock as it was. Single-threaded; one write at a time (see transaction).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/async/clock.h"
#include "base/async/task.h"
#include "crdt/crdt_write_executor.h"
#include "crdt/hlc.h"
#include "crdt/store/changeset.h"
#include "crdt/store/store_errors.h"
#include "crdt/tracked_tables.h"
#include "crdt/write_api.h"
#include "sql/sqlite/connection.h"

namespace qv::crdt {

using ExcludedTables = std::optional<std::set<std::string, std::less<>>>;

class SqliteCrdt;

// Statements recorded with one clock value and run together in one
// transaction at commit(). Cannot answer rows (RETURNING is refused).
class CrdtBatch {
 public:
  CrdtBatch(CrdtBatch&&) noexcept;
  CrdtBatch& operator=(CrdtBatch&&) noexcept;
  ~CrdtBatch();

  // Rewrites and records the statement; nothing runs until commit().
  ExecuteResult execute(std::string_view sql, const Args& args = {});
  // Runs every recorded statement; the first failure undoes them all and
  // propagates. Raises the store's clock when a table changed.
  void commit();

  const Hlc& hlc() const;
  const std::set<std::string>& changedTables() const;

 private:
  friend class SqliteCrdt;
  struct State;
  explicit CrdtBatch(std::unique_ptr<State> state);

  std::unique_ptr<State> state_;
};

class SqliteCrdt {
 public:
  // Opens (creating when missing) the file. ":memory:" and "file:" URIs are
  // used as given; other paths are made absolute. Tables in `excluded` are
  // not tracked. The clock is the wall clock every write is read against.
  static std::unique_ptr<SqliteCrdt> open(const std::filesystem::path& path, ExcludedTables excluded = std::nullopt,
                                          const Clock& clock = SystemClock::instance());
  static std::unique_ptr<SqliteCrdt> openInMemory(ExcludedTables excluded = std::nullopt,
                                                  const Clock& clock = SystemClock::instance());

  SqliteCrdt(const SqliteCrdt&) = delete;
  SqliteCrdt& operator=(const SqliteCrdt&) = delete;
  ~SqliteCrdt();

  // --- Clock and identity
  const Hlc& canonicalTime() const { return canonical_; }
  const std::string& nodeId() const { return canonical_.nodeId(); }
  const TrackedTables& trackedTables() const { return tables_; }
  bool tracksTable(std::string_view table, std::optional<std::string_view> schema = std::nullopt) const {
    return tables_.tracksTable(table, schema);
  }

  // --- Catalogue
  // Every table but SQLite's own, in the catalogue's order.
  std::vector<std::string> getTables();
  // The tracked ones among them.
  std::vector<std::string> getTrackedTables();
  // Primary-key column names in column order.
  std::vector<std::string> getTableKeys(std::string_view table);

  // --- Reads
  // Runs the statement unstamped and unfiltered (placeholders numbered).
  Rows query(std::string_view sql, const Args& args = {});
  // The newest `modified` in clock order over the tracked tables, deleted
  // rows included, of rows stamped by `onlyNodeId` when given; Hlc::zero of
  // the local node id when there is none.
  Hlc getLastModified(const std::optional<std::string>& onlyNodeId = std::nullopt);
  // The rows of each table read by its base query, with the filter's clauses
  // added (values bound, never written into the text). Tables come from the
  // filter's list or the tracked tables; a table without a base query, or not
  // tracked, is left out. Soft-deleted rows are included.
  Changeset getChangeset(const BaseQueries& baseQueries, const ChangesetFilter& filter = {});
  // The same with SELECT * FROM t ORDER BY its primary key for every table.
  Changeset getChangeset(const ChangesetFilter& filter = {});

  // --- Writes. Each fails with ClockDriftException or OverflowException
  // before anything runs when the clock cannot advance, and with
  // CrdtStateError while a transaction of this store is open (the write
  // would join it): inside a transaction, write through its executor.
  ExecuteResult execute(std::string_view sql, const Args& args = {});

  // Runs body(executor) in one transaction stamped with one clock value and
  // answers its result; an exception rolls back and propagates. A failed
  // COMMIT is rolled back (TransactionRecoveryException when that fails too).
  template <class F>
  auto transaction(F&& body) -> std::invoke_result_t<F&, SqlCrdtTransactionExecutor&>;
  // The same for a body that waits: body(executor) returns a Task. The
  // transaction stays open across its waits, so the caller runs nothing else
  // on this store meanwhile (the query layer is sequential). Cancelling the
  // task rolls back.
  template <class F>
  auto transactionAsync(F body) -> std::invoke_result_t<F&, SqlCrdtTransactionExecutor&>;

  CrdtBatch batch();

  // --- Changesets from other nodes
  // The merge value: the latest of the canonical clock and every row clock,
  // with the local node id. Throws MergeError around the first failure
  // (InvalidChangesetError, HlcFormatError, DuplicateNodeException,
  // ClockDriftException). Reads the catalogue; writes nothing.
  Hlc validateChangeset(const Changeset& changeset);
  // Validates, then upserts every row in one transaction: a row replaces the
  // stored one whole only when its `hlc` is later in clock order; replaced
  // and new rows get `modified` = the merge value. Nothing is written when
  // anything fails. No rows: nothing at all.
  void merge(const Changeset& changeset);
  // The same inside the open transaction whose executor is given; its clock
  // then moves past the merge value so later writes are newer. Throws
  // CrdtStateError "Merge transaction belongs to another CRDT database."
  // when `transaction` is not this store's open transaction.
  void mergeIncoming(SqlCrdtTransactionExecutor& transaction, const Changeset& changeset);

  void close();
  bool isOpen() const;

 private:
  class OpenTransaction;
  struct OpenTransactionDeleter {
    void operator()(OpenTransaction* transaction) const;
  };
  using OpenTransactionPtr = std::unique_ptr<OpenTransaction, OpenTransactionDeleter>;
  friend class CrdtBatch;

  SqliteCrdt(sqlite::Connection connection, TrackedTables tables, const Clock& clock);

  void init();
  std::optional<Hlc> lastModified(const std::optional<std::string>& onlyNodeId);
  void onDatasetChanged(const Hlc& hlc);
  void requireNoOpenTransaction() const;

  OpenTransactionPtr beginTransaction();
  static SqlCrdtTransactionExecutor& executorOf(OpenTransaction& transaction);
  void commitTransaction(OpenTransactionPtr transaction);

  sqlite::Connection connection_;
  TrackedTables tables_;
  const Clock& clock_;
  Hlc canonical_;
  const SqlCrdtTransactionExecutor* openTransaction_ = nullptr;
};

// ---------------------------------------------------------------------------

template <class F>
auto SqliteCrdt::transaction(F&& body) -> std::invoke_result_t<F&, SqlCrdtTransactionExecutor&> {
  using R = std::invoke_result_t<F&, SqlCrdtTransactionExecutor&>;
  OpenTransactionPtr open = beginTransaction();
  if constexpr (std::is_void_v<R>) {
    body(executorOf(*open));
    commitTransaction(std::move(open));
  } else {
    R result = body(executorOf(*open));
    commitTransaction(std::move(open));
    return result;
  }
}

template <class F>
auto SqliteCrdt::transactionAsync(F body) -> std::invoke_result_t<F&, SqlCrdtTransactionExecutor&> {
  using R = typename std::invoke_result_t<F&, SqlCrdtTransactionExecutor&>::value_type;
  OpenTransactionPtr open = beginTransaction();
  if constexpr (std::is_void_v<R>) {
    co_await body(executorOf(*open));
    commitTransaction(std::move(open));
  } else {
    R result = co_await body(executorOf(*open));
    commitTransaction(std::move(open));
    co_return result;
  }
}

}  // namespace qv::crdt
