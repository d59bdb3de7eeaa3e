#include "crdt/sqlite_write_target.h"

namespace qv::crdt {

ExecuteResult SqliteWriteTarget::execute(std::string_view sql, const Args& args) {
  sqlite::Statement statement = connection_.prepare(sql);
  statement.bindAll(args);
  Rows rows = statement.rows();
  if (rows.empty()) return VoidResult{};
  return QueryResult{std::move(rows), std::string(sql)};
}

Rows SqliteWriteTarget::query(std::string_view sql, const Args& args) { return connection_.query(sql, args); }

ExecuteResult SqliteBatchTarget::execute(std::string_view sql, const Args& args) {
  statements_.push_back(sqlite::BatchStatement{std::string(sql), args});
  return VoidResult{};
}

void SqliteBatchTarget::commit() {
  std::vector<sqlite::BatchStatement> statements = std::move(statements_);
  statements_.clear();
  connection_.executeBatch(statements);
}

}  // namespace qv::crdt
