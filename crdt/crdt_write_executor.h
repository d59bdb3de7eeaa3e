// The write executors of the CRDT layer. Each rewrites the statements given
// to it (statement_rewriter.h) with its one clock value, runs them on its
// target and remembers the tracked tables it stamped. One per statement,
// transaction or batch; used by one flow at a time.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "base/async/clock.h"
#include "crdt/hlc.h"
#include "crdt/statement_rewriter.h"
#include "crdt/tracked_tables.h"
#include "crdt/write_api.h"

namespace qv::crdt {

class CrdtWriteExecutor {
 public:
  CrdtWriteExecutor(const CrdtWriteExecutor&) = delete;
  CrdtWriteExecutor& operator=(const CrdtWriteExecutor&) = delete;
  virtual ~CrdtWriteExecutor() = default;

  // Rewrites and runs one statement. A statement with RETURNING answers its
  // rows as QueryResult; others answer what the target answers. A stamped
  // INSERT, UPDATE or DELETE adds its table to changedTables() once it ran.
  ExecuteResult execute(std::string_view sql, const Args& args = {});
  // Runs a statement as written apart from placeholder numbering: no stamps,
  // no read filter, no changed table.
  Rows query(std::string_view sql, const Args& args = {});

  const Hlc& hlc() const { return hlc_; }
  // Names as written in the statements, without schema.
  const std::set<std::string>& changedTables() const { return changedTables_; }
  const TrackedTables& trackedTables() const { return tables_; }

 protected:
  // `reader` may be null for a target that cannot answer rows.
  CrdtWriteExecutor(WriteApi& writer, ReadWriteApi* reader, TrackedTables tables, Hlc hlc);

  void setHlc(Hlc hlc);
  void addChangedTable(const std::string& table) { changedTables_.insert(table); }

 private:
  ReadWriteApi& reader(std::string_view sql) const;

  WriteApi& writer_;
  ReadWriteApi* reader_;
  TrackedTables tables_;
  Hlc hlc_;
  Stamp stamp_;
  std::set<std::string> changedTables_;
};

// One statement on the database, stamped with the store's next clock value.
class CrdtExecutor final : public CrdtWriteExecutor {
 public:
  CrdtExecutor(ReadWriteApi& database, TrackedTables tables, Hlc hlc);
};

// The statements of one open transaction. Its clock value moves forward when
// a changeset is merged inside the transaction, so later writes are newer
// than everything merged.
class SqlCrdtTransactionExecutor final : public CrdtWriteExecutor {
 public:
  SqlCrdtTransactionExecutor(ReadWriteApi& transaction, TrackedTables tables, Hlc hlc);

  // The open transaction, for merges that write their rows directly.
  ReadWriteApi& transaction() const { return transaction_; }
  // The clock value becomes the increment of the later of `merged` and the
  // current value. Throws ClockDriftException or OverflowException.
  void advancePast(const Hlc& merged, const Clock& clock = SystemClock::instance());
  void addChangedTables(const std::set<std::string>& tables);

 private:
  ReadWriteApi& transaction_;
};

// Statements recorded into one batch with one clock value and run together at
// commit(). A batch cannot answer rows: RETURNING and query() are refused.
class BatchExecutor final : public CrdtWriteExecutor {
 public:
  BatchExecutor(BatchApi& batch, TrackedTables tables, Hlc hlc);

  void commit() { batch_.commit(); }

 private:
  BatchApi& batch_;
};

}  // namespace qv::crdt
