// The seam between the typed SQL layer (QueryDatabase) and a database: a
// QueryExecutor opens the database and runs transactions; a QueryDelegate
// runs single statements, outside transactions on the database and inside on
// the open transaction. The layer calls them one statement or one
// transaction at a time (it is sequential); executors need no lock of their
// own. Statement calls are synchronous: SQLite runs on the loop thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/task.h"
#include "sql/sqlite/row.h"

namespace qv::query {

// Statements run together in one transaction: each entry names one of the
// texts and carries its arguments.
struct BatchedStatements {
  struct Entry {
    std::size_t statementIndex = 0;
    sqlite::Args args;
  };

  std::vector<std::string> statements;
  std::vector<Entry> entries;

  // Appends the statement (reusing an equal text) with its arguments.
  void add(std::string_view sql, sqlite::Args args = {});
};

class QueryDelegate {
 public:
  virtual ~QueryDelegate() = default;

  // A read; an INSERT, UPDATE or DELETE with RETURNING runs as a write and
  // answers its rows.
  virtual sqlite::Rows runSelect(std::string_view sql, const sqlite::Args& args) = 0;
  // The row id of the inserted row.
  virtual std::int64_t runInsert(std::string_view sql, const sqlite::Args& args) = 0;
  // UPDATE and DELETE: the number of rows the statement changed.
  virtual std::int64_t runUpdate(std::string_view sql, const sqlite::Args& args) = 0;
  // Any other statement (schema changes, PRAGMAs).
  virtual void runCustom(std::string_view sql, const sqlite::Args& args) = 0;
  // All entries in order, in one transaction; nothing is kept when one fails.
  virtual void runBatched(const BatchedStatements& batch) = 0;
};

// What an executor may ask of the layer that opened it.
class DatabaseUser {
 public:
  virtual ~DatabaseUser() = default;

  // Tables changed behind the layer's own statements (merges), after their
  // commit: the layer's watched queries on them run again.
  virtual void notifyTablesUpdated(const std::set<std::string>& tables) = 0;
  // The delegate of the layer's transaction that the current flow runs in,
  // or null outside one.
  virtual QueryDelegate* currentTransaction() const = 0;
  // Runs work while no other flow uses the database: at once inside the
  // current flow's transaction, else after the running statement or
  // transaction of any other flow has ended.
  virtual Task<void> runExclusive(std::function<void()> work) = 0;
};

class QueryExecutor {
 public:
  virtual ~QueryExecutor() = default;

  // Opens the database when it is not open yet. The executor keeps the
  // first user it sees; the user must outlive the executor's use.
  virtual Task<void> ensureOpen(DatabaseUser& user) = 0;
  virtual bool isOpen() const = 0;
  // The delegate for statements outside transactions; the executor must be
  // open (std::logic_error otherwise).
  virtual QueryDelegate& delegate() = 0;
  // Runs body with the delegate of a new transaction; commits when the body
  // completes, rolls back when it fails or is cancelled (the failure
  // propagates).
  virtual Task<void> runTransaction(std::function<Task<void>(QueryDelegate&)> body) = 0;
  // Closes the database; completes at once when it was never opened.
  virtual Task<void> close() = 0;
};

}  // namespace qv::query
