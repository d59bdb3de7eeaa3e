#include "crdt/sqlite_write_target.h"

namespace qv::crdt {

ExecuteResult SqliteWriteTarget::execute(std::string_view sql, const Args& args) {
  // Through the connection's statement cache: the same few texts run over and over.
  Rows rows = connection_.query(sql, args);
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
