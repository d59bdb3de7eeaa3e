// QueryDatabase: the typed SQL layer's database over one QueryExecutor. It
// opens the executor on first use and brings the schema to its version
// (create, upgrade, before-open hook, user_version); it runs one statement or
// one transaction at a time, so a transaction that waits keeps every other
// flow out until it ends; statements issued from inside a transaction's flow
// (and the tasks it starts) join that transaction, and a transaction started
// there joins it too. After every committed write it announces the tables
// written on tableUpdates(), which watched queries follow; a rolled-back
// transaction announces nothing. A failed open is not remembered: the next
// use tries again. All on the loop thread; the database must outlive every
// task and watched query that uses it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "base/async/serial_gate.h"
#include "base/async/single_flight.h"
#include "base/async/stream.h"
#include "base/async/task.h"
#include "crdt/query/query_executor.h"
#include "crdt/query/table_description.h"

namespace qv::query {

class QueryDatabase;

namespace detail {
struct TransactionScope;
struct OpeningScope;
}  // namespace detail

struct OpeningDetails {
  std::optional<int> versionBefore;  // none for a new database
  int versionNow = 0;

  bool wasCreated() const { return !versionBefore; }
  bool hadUpgrade() const { return versionBefore && *versionBefore != versionNow; }
};

// The steps of an open, each optional. onCreate runs for a database whose
// stored version is 0, onUpgrade for any other stored version that differs
// from the schema version (without one such an open fails with
// SchemaVersionError), beforeOpen at every open after them. The stored
// version is set afterwards when it differed.
struct MigrationStrategy {
  std::function<Task<void>(QueryDatabase&)> onCreate;
  std::function<Task<void>(QueryDatabase&, int from, int to)> onUpgrade;
  std::function<Task<void>(QueryDatabase&, const OpeningDetails&)> beforeOpen;
};

class SchemaVersionError : public std::runtime_error {
 public:
  SchemaVersionError(int stored, int expected)
      : std::runtime_error("The database has schema version " + std::to_string(stored) +
                           ", which cannot be migrated to version " + std::to_string(expected) + ".") {}
};

class QueryDatabase : private DatabaseUser {
 public:
  QueryDatabase(std::shared_ptr<QueryExecutor> executor, int schemaVersion, MigrationStrategy migration = {});
  ~QueryDatabase() override;
  QueryDatabase(const QueryDatabase&) = delete;
  QueryDatabase& operator=(const QueryDatabase&) = delete;

  int schemaVersion() const { return schemaVersion_; }
  QueryExecutor& executor() const { return *executor_; }

  // --- Opening and closing
  // Opens and migrates unless done; concurrent callers wait for one open.
  Task<void> ensureOpen();
  bool isOpen() const { return opened_; }
  // Closes the executor; every later use fails with std::logic_error.
  Task<void> close();

  // --- Statements (each opens the database first)
  Task<sqlite::Rows> select(std::string sql, sqlite::Args args = {});
  // The row id of the inserted row.
  Task<std::int64_t> insert(std::string sql, sqlite::Args args = {});
  // The number of rows changed (for a DELETE over the CRDT store: marked
  // deleted).
  Task<std::int64_t> update(std::string sql, sqlite::Args args = {});
  Task<std::int64_t> remove(std::string sql, sqlite::Args args = {});
  Task<void> customStatement(std::string sql, sqlite::Args args = {});
  // All statements in one transaction (one clock value over the CRDT store).
  Task<void> batch(BatchedStatements statements);
  Task<void> createTable(const TableDescription& table);

  // Runs body() (returning a Task<R>) in one transaction and answers its
  // result: committed when it completes, rolled back when it fails, and the
  // failure passes on. Inside a running transaction of this database it
  // joins that one.
  template <class F>
  auto transaction(F body) -> std::invoke_result_t<F&>;

  // Runs work while no other flow uses the database (at once inside the
  // current flow's transaction).
  Task<void> runExclusive(std::function<void()> work) override;

  // --- Stored schema version (SQLite's user_version)
  Task<int> readSchemaVersion();
  Task<void> writeSchemaVersion(int version);

  // --- Change notifications: lower-case names of the tables of each
  // committed write, merge or batch.
  EventStream<std::set<std::string>>& tableUpdates() { return tableUpdates_; }
  void notifyTablesUpdated(const std::set<std::string>& tables) override;

 private:
  using TransactionScope = detail::TransactionScope;
  enum class Kind { Select, Insert, Update, Custom };
  struct Outcome {
    sqlite::Rows rows;
    std::int64_t number = 0;
  };

  QueryDelegate* currentTransaction() const override;
  std::shared_ptr<TransactionScope> activeScope() const;
  bool inOpeningFlow() const;
  void requireUsable() const;

  Task<Outcome> run(Kind kind, std::string sql, sqlite::Args args);
  static Outcome runOn(QueryDelegate& delegate, Kind kind, const std::string& sql, const sqlite::Args& args);
  Task<void> runTransactionBody(std::function<Task<void>()> body);
  static Task<void> runScoped(std::shared_ptr<TransactionScope> scope, QueryDelegate& delegate,
                              std::function<Task<void>()>& body);
  Task<void> open();
  Task<void> openSteps();

  template <class R>
  static Task<void> keepResult(std::optional<R>& slot, Task<R> task) {
    slot.emplace(co_await std::move(task));
  }

  std::shared_ptr<QueryExecutor> executor_;
  int schemaVersion_;
  MigrationStrategy migration_;
  SerialGate gate_;
  SingleFlight<int, void> opening_;
  bool opened_ = false;
  bool closed_ = false;
  EventStream<std::set<std::string>> tableUpdates_;
};

template <class F>
auto QueryDatabase::transaction(F body) -> std::invoke_result_t<F&> {
  using R = typename std::invoke_result_t<F&>::value_type;
  if constexpr (std::is_void_v<R>) {
    std::function<Task<void>()> run = [&body]() -> Task<void> { return body(); };
    co_await runTransactionBody(std::move(run));
  } else {
    std::optional<R> result;
    std::function<Task<void>()> run = [&result, &body]() -> Task<void> { return keepResult(result, body()); };
    co_await runTransactionBody(std::move(run));
    co_return std::move(*result);
  }
}

}  // namespace qv::query
