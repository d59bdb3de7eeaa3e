#include "crdt/crdt_write_executor.h"

#include "crdt/rewrite_errors.h"

namespace qv::crdt {

CrdtWriteExecutor::CrdtWriteExecutor(WriteApi& writer, ReadWriteApi* reader, TrackedTables tables, Hlc hlc)
    : writer_(writer), reader_(reader), tables_(std::move(tables)), hlc_(std::move(hlc)), stamp_(hlc_) {}

ExecuteResult CrdtWriteExecutor::execute(std::string_view sql, const Args& args) {
  RewrittenStatement statement = rewriteStatement(sql, args, stamp_, tables_);
  if (statement.sql.empty()) return VoidResult{};
  ExecuteResult result;
  if (statement.returnsRows) {
    Rows rows = reader(statement.sql).query(statement.sql, statement.args);
    result = QueryResult{std::move(rows), std::move(statement.sql)};
  } else {
    result = writer_.execute(statement.sql, statement.args);
  }
  if (statement.changedTable) addChangedTable(*statement.changedTable);
  return result;
}

Rows CrdtWriteExecutor::query(std::string_view sql, const Args& args) {
  const std::string text = prepareQueryText(sql);
  return reader(text).query(text, args);
}

void CrdtWriteExecutor::setHlc(Hlc hlc) {
  stamp_ = Stamp(hlc);
  hlc_ = std::move(hlc);
}

ReadWriteApi& CrdtWriteExecutor::reader(std::string_view sql) const {
  if (reader_ == nullptr) {
    throw UnsupportedStatementError("A batch cannot answer rows, so it cannot run: " + std::string(sql));
  }
  return *reader_;
}

CrdtExecutor::CrdtExecutor(ReadWriteApi& database, TrackedTables tables, Hlc hlc)
    : CrdtWriteExecutor(database, &database, std::move(tables), std::move(hlc)) {}

SqlCrdtTransactionExecutor::SqlCrdtTransactionExecutor(ReadWriteApi& transaction, TrackedTables tables, Hlc hlc)
    : CrdtWriteExecutor(transaction, &transaction, std::move(tables), std::move(hlc)),
      transaction_(transaction) {}

void SqlCrdtTransactionExecutor::advancePast(const Hlc& merged, const Clock& clock) {
  const Hlc& later = merged > hlc() ? merged : hlc();
  setHlc(later.increment(clock));
}

void SqlCrdtTransactionExecutor::addChangedTables(const std::set<std::string>& tables) {
  for (const std::string& table : tables) addChangedTable(table);
}

BatchExecutor::BatchExecutor(BatchApi& batch, TrackedTables tables, Hlc hlc)
    : CrdtWriteExecutor(batch, nullptr, std::move(tables), std::move(hlc)), batch_(batch) {}

}  // namespace qv::crdt
