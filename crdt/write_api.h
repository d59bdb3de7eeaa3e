// The targets the write executors hand statements to: a database, an open
// transaction, or a batch that records statements and runs them at commit.
// Calls are synchronous; errors of the target (SQLite errors) propagate.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "sql/sqlite/row.h"

namespace qv::crdt {

using Args = sqlite::Args;
using Rows = sqlite::Rows;

// A statement ran and yielded no rows.
struct VoidResult {};

// A statement ran and yielded rows; `sql` is the text that ran.
struct QueryResult {
  Rows rows;
  std::string sql;
};

using ExecuteResult = std::variant<VoidResult, QueryResult>;

class WriteApi {
 public:
  virtual ~WriteApi() = default;
  virtual ExecuteResult execute(std::string_view sql, const Args& args) = 0;
};

// A target that can also answer rows.
class ReadWriteApi : public WriteApi {
 public:
  virtual Rows query(std::string_view sql, const Args& args) = 0;
  // What SELECT last_insert_rowid() and SELECT changes() answer, without
  // running a statement for it.
  virtual std::int64_t lastInsertRowId() = 0;
  virtual std::int64_t changes() = 0;
};

// Records statements (execute answers VoidResult at once) and runs them all
// in one transaction at commit.
class BatchApi : public WriteApi {
 public:
  virtual void commit() = 0;
};

}  // namespace qv::crdt
