// One SQLite database connection (a file or an in-memory database), owned by
// this object: closed by close() or the destructor, and every use after close
// fails with SqliteError (SQLITE_MISUSE). Arguments are positional `Value`s;
// errors are SqliteError. Not for use from two threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "sql/sqlite/row.h"
#include "sql/sqlite/sqlite_error.h"
#include "sql/sqlite/statement.h"
#include "sql/sqlite/transaction.h"

struct sqlite3;

namespace qv::sqlite {

struct OpenOptions {
  enum class Mode { readWriteCreate, readWrite, readOnly };
  Mode mode = Mode::readWriteCreate;
  // How long a statement waits for another connection's lock before it
  // fails with SQLITE_BUSY.
  std::chrono::milliseconds busyTimeout{5000};
  // The connection and its statements are used by one thread at a time (a
  // value with one owner): SQLite then takes no lock of its own around each
  // call, which costs more than reading a column.
  bool oneThreadAtATime = false;
};

// One statement of a batch.
struct BatchStatement {
  std::string sql;
  Args args;
};

// One column as PRAGMA table_info describes it.
struct ColumnInfo {
  std::string name;
  std::string type;
  bool notNull = false;
  std::optional<std::string> defaultValue;  // the default's SQL text
  int primaryKeyIndex = 0;  // 1-based place in the primary key, 0 when not part of it

  friend bool operator==(const ColumnInfo&, const ColumnInfo&) = default;
};

// A scalar SQL function: the arguments in, one value out. An exception becomes
// the SQL error of the statement that called it.
using ScalarFunction = std::function<Value(std::span<const Value> args)>;
// A collation: negative, zero or positive like strcmp. It must not throw (an
// exception counts as "equal").
using Collation = std::function<int(std::string_view a, std::string_view b)>;

class Connection {
 public:
  // Paths beginning with "file:" are SQLite URIs; ":memory:" is a private
  // in-memory database.
  static Connection open(const std::filesystem::path& path, OpenOptions options = {});
  static Connection openInMemory();

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // An open transaction is rolled back. Statements still alive keep SQLite's
  // memory until they go, but refuse every use. Closing twice is harmless.
  void close();
  bool isOpen() const;
  // The path as given to open, or ":memory:".
  const std::string& path() const;

  // Statements. execute and query take exactly one statement; query answers
  // every row (also of INSERT ... RETURNING). executeScript runs several
  // statements separated by ";" and takes no arguments.
  void execute(std::string_view sql, const Args& args = {});
  Rows query(std::string_view sql, const Args& args = {});
  std::optional<Row> queryOne(std::string_view sql, const Args& args = {});
  void executeScript(std::string_view sql);
  Statement prepare(std::string_view sql) { return Statement(*this, sql); }

  std::int64_t lastInsertRowId() const;
  // Rows changed by the most recent INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  bool inTransaction() const;

  // Runs fn (taking no argument or this connection) in a transaction: BEGIN
  // IMMEDIATE and COMMIT, or, when a transaction is already open, a savepoint
  // inside it. An exception from fn rolls back (only the savepoint when
  // nested) and propagates. Answers fn's result.
  template <class F>
  auto transaction(F&& fn);
  // Runs fn inside SAVEPOINT name: released on success, rolled back to and
  // released on an exception, which propagates.
  template <class F>
  auto savepoint(std::string_view name, F&& fn);
  // Runs the statements in order in one transaction (a savepoint when one is
  // open); the first failure undoes them all and propagates.
  void executeBatch(const std::vector<BatchStatement>& statements);

  // PRAGMA user_version.
  int userVersion();
  void setUserVersion(int version);
  // Switches a file database to write-ahead logging; answers whether WAL is
  // on afterwards (an in-memory database stays in memory mode).
  bool enableWal();
  // A compacted copy of the database at path, which must not exist yet.
  void vacuumInto(const std::filesystem::path& path);
  // A page-by-page copy through the online backup API, written beside path
  // and renamed over it: an existing file is replaced only by a whole copy.
  void backupTo(const std::filesystem::path& path);

  // Registration replaces an earlier function or collation of the same name
  // (and, for functions, argument count; -1 takes any number).
  void registerFunction(std::string_view name, int argumentCount, bool deterministic,
                        ScalarFunction fn);
  void registerCollation(std::string_view name, Collation compare);

  bool tableExists(std::string_view table);
  // The table's columns in declaration order; empty for an unknown table.
  std::vector<ColumnInfo> columnsOf(std::string_view table);

  // The native handle, for what the wrapper does not offer.
  sqlite3* raw() const;

 private:
  friend class Statement;
  friend class Transaction;

  explicit Connection(std::shared_ptr<detail::Handle> handle);

  std::shared_ptr<detail::Handle> handle_;
};

template <class F>
auto Connection::transaction(F&& fn) {
  Transaction tx(*this);
  auto call = [&]() -> decltype(auto) {
    if constexpr (std::is_invocable_v<F&, Connection&>) {
      return fn(*this);
    } else {
      return fn();
    }
  };
  using R = decltype(call());
  if constexpr (std::is_void_v<R>) {
    call();
    tx.commit();
  } else {
    std::remove_cvref_t<R> result = call();
    tx.commit();
    return result;
  }
}

template <class F>
auto Connection::savepoint(std::string_view name, F&& fn) {
  Transaction tx(*this, name);
  auto call = [&]() -> decltype(auto) {
    if constexpr (std::is_invocable_v<F&, Connection&>) {
      return fn(*this);
    } else {
      return fn();
    }
  };
  using R = decltype(call());
  if constexpr (std::is_void_v<R>) {
    call();
    tx.commit();
  } else {
    std::remove_cvref_t<R> result = call();
    tx.commit();
    return result;
  }
}

}  // namespace qv::sqlite
