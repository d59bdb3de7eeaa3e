// SqliteQueryExecutor: the query executor of the typed SQL layer over a plain
// SQLite database (no CRDT columns, no stamping, no read filter), for the
// databases that never leave the device. Transactions begin immediately.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "crdt/query/query_executor.h"
#include "sql/sqlite/connection.h"

namespace qv::query {

class SqliteQueryExecutor final : public QueryExecutor {
 public:
  explicit SqliteQueryExecutor(std::filesystem::path path);
  static std::shared_ptr<SqliteQueryExecutor> inMemory();
  ~SqliteQueryExecutor() override;

  Task<void> ensureOpen(DatabaseUser& user) override;
  bool isOpen() const override;
  QueryDelegate& delegate() override;
  Task<void> runTransaction(std::function<Task<void>(QueryDelegate&)> body) override;
  Task<void> close() override;

  // The open connection, or null.
  sqlite::Connection* connection() const { return connection_.get(); }

 private:
  class Statements;

  explicit SqliteQueryExecutor(std::optional<std::filesystem::path> path);

  std::optional<std::filesystem::path> path_;  // none: in memory
  std::unique_ptr<sqlite::Connection> connection_;
  std::unique_ptr<Statements> statements_;
};

}  // namespace qv::query
