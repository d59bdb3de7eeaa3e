// Minimal write targets over one SQLite connection: the database itself (or
// the transaction open on it) and a batch that runs its statements in one
// transaction at commit. The CRDT store adds commit recovery on top.
#pragma once

#include <vector>

#include "crdt/write_api.h"
#include "sql/sqlite/connection.h"

namespace qv::crdt {

class SqliteWriteTarget final : public ReadWriteApi {
 public:
  explicit SqliteWriteTarget(sqlite::Connection& connection) : connection_(connection) {}

  // VoidResult when the statement yields no rows, else its rows.
  ExecuteResult execute(std::string_view sql, const Args& args) override;
  Rows query(std::string_view sql, const Args& args) override;
  std::int64_t lastInsertRowId() override { return connection_.lastInsertRowId(); }
  std::int64_t changes() override { return connection_.changes(); }

 private:
  sqlite::Connection& connection_;
};

class SqliteBatchTarget final : public BatchApi {
 public:
  explicit SqliteBatchTarget(sqlite::Connection& connection) : connection_(connection) {}

  // Records the statement; nothing runs until commit().
  ExecuteResult execute(std::string_view sql, const Args& args) override;
  // Runs the recorded statements in one transaction (a savepoint inside an
  // open one); the first failure undoes them all. The batch is empty after.
  void commit() override;

  const std::vector<sqlite::BatchStatement>& statements() const { return statements_; }

 private:
  sqlite::Connection& connection_;
  std::vector<sqlite::BatchStatement> statements_;
};

}  // namespace qv::crdt
