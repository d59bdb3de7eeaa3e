// A prepared statement of one Connection: prepared once, then bound, stepped
// and reset as often as needed. Arguments are positional: ?, ?N and $N all
// take the N-th argument. Using it after its connection closed is an error.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sql/sqlite/row.h"

struct sqlite3_stmt;
struct sqlite3_mutex;

namespace qv::sqlite {

class Connection;
namespace detail {
struct Handle;
}

class Statement {
 public:
  // Prepares exactly one statement; more than one in sql is an error.
  Statement(Connection& connection, std::string_view sql);
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  const std::string& sql() const { return sql_; }
  bool isReadOnly() const;

  // Arguments. Binding rewinds a statement that is mid-run. bindAll replaces
  // every binding and needs exactly as many arguments as the highest
  // parameter number.
  int parameterCount() const { return argumentCount_; }
  void bind(int number, const Value& value);
  void bindAll(const Args& args);
  void clearBindings();

  // Runs to the next row: true when a row is available.
  bool step();
  // Runs to completion, discarding rows.
  void run();
  // Rewinds for another run; the bindings stay.
  void reset();

  // The current row, after step() answered true.
  int columnCount() const;
  const std::string& columnName(int index) const;
  Value column(int index) const;
  Value column(std::string_view name) const;
  Row row() const;
  // Every remaining row.
  Rows rows();

  // Typed reads of the current row for loops over many rows: no Value is
  // built, and the connection's mutex is taken once for the row rather than
  // on every call. One per row, after step() answered true, gone before the
  // next step; a text or blob view lasts until then. Reads throw
  // std::out_of_range for a column past the end and std::bad_variant_access
  // when the stored type differs, as Row's typed reads do.
  class ColumnReader {
   public:
    explicit ColumnReader(const Statement& statement);
    ~ColumnReader();
    ColumnReader(const ColumnReader&) = delete;
    ColumnReader& operator=(const ColumnReader&) = delete;

    bool isNull(int index) const;
    bool isInt(int index) const;
    std::int64_t getInt(int index) const;
    std::string_view getText(int index) const;
    std::span<const std::uint8_t> getBlob(int index) const;
    // One type check each: the text or nothing for NULL (another type
    // throws), and the integer where the column holds one.
    std::optional<std::string_view> getOptionalText(int index) const;
    std::optional<std::int64_t> integerIfAny(int index) const;

   private:
    int typeOf(int index) const;
    // A column known to hold text.
    std::string_view textAt(int index) const;

    sqlite3_stmt* statement_;
    sqlite3_mutex* mutex_;
    int count_;
  };

 private:
  friend class Connection;

  // A statement from the connection's cache, returned to it on destruction.
  static Statement cached(Connection& connection, std::string_view sql);
  Statement() = default;

  void prepare(std::string_view sql);
  void release() noexcept;
  sqlite3_stmt* require() const;
  int parameterNumber(int index) const;
  const std::shared_ptr<const std::vector<std::string>>& columnNames() const;

  std::shared_ptr<detail::Handle> handle_;
  sqlite3_stmt* statement_ = nullptr;
  std::string sql_;
  int argumentCount_ = 0;
  // The argument (0-based) each parameter index reads, read once at prepare:
  // asking SQLite for the names on every bind costs more than the bind.
  std::vector<int> arguments_;
  bool cached_ = false;
  mutable std::shared_ptr<const std::vector<std::string>> columns_;
};

}  // namespace qv::sqlite
