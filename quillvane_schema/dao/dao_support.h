// What the entry database's data-access objects share: their error types, the
// warning sink through which they report a stored row they had to skip, and
// the conversion of query bounds to the stored whole seconds.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/time/instant.h"
#include "quillvane_schema/tables/table.h"

namespace qv::schema {

// An argument the operation cannot work with; nothing was written.
class DaoArgumentError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The operation is not possible in the state the data is in.
class DaoStateError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// A read that takes the single row found none.
class NoElementError : public DaoStateError {
 public:
  NoElementError() : DaoStateError("No element") {}
};

// A read that takes the single row found several.
class TooManyElementsError : public DaoStateError {
 public:
  TooManyElementsError() : DaoStateError("Too many elements") {}
};

// Receives one line per stored row a read had to leave out. May be empty.
using DaoWarningSink = std::function<void(const std::string&)>;

// "Skipped a stored row that cannot be read. Unreadable row of table <table>
// (id <id>): <reason>".
std::string unreadableRowWarning(const UnreadableRowError& error);

// The rows that can be read; each one that cannot goes to `warn`.
template <class R>
std::vector<R> readableRows(const Table<R>& table, const sqlite::Rows& rows, const DaoWarningSink& warn) {
  ReadableRows<R> read = table.mapReadable(rows);
  if (warn) {
    for (const UnreadableRowError& error : read.unreadable) warn(unreadableRowWarning(error));
  }
  return std::move(read.rows);
}

// The first readable row, if any.
template <class R>
std::optional<R> firstReadableRow(const Table<R>& table, const sqlite::Rows& rows, const DaoWarningSink& warn) {
  std::vector<R> read = readableRows(table, rows, warn);
  if (read.empty()) return std::nullopt;
  return std::move(read.front());
}

// A query bound in the stored unit: whole milliseconds since 1970 (rounded
// down) divided by 1000, truncated toward zero.
// The row with the bound id, when it is live. Ordinary edits and deletes
// match only live rows: a soft-deleted row stays as it was deleted, and
// writing it again would report success for a row that no longer exists and
// send the change to every peer once more.
inline constexpr const char* kLiveRowWithId = "\"id\" = ? AND \"is_deleted\" = 0";

inline std::int64_t storedSeconds(Instant instant) { return instant.millis() / 1000; }

}  // namespace qv::schema
