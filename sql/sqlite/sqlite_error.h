// The one error type of the SQLite wrapper: SQLite's extended result code and
// its message, so callers can tell a constraint from a busy or corrupt file.
#pragma once

#include <stdexcept>
#include <string>

namespace qv::sqlite {

class SqliteError : public std::runtime_error {
 public:
  // what() is the message alone, as SQLite wrote it.
  SqliteError(int extendedCode, const std::string& message, bool transactionClosed = false);

  // The extended code (SQLITE_CONSTRAINT_UNIQUE, SQLITE_BUSY_SNAPSHOT, ...).
  int code() const { return code_; }
  // The primary code (SQLITE_CONSTRAINT, SQLITE_BUSY, ...).
  int primaryCode() const { return code_ & 0xff; }

  bool isConstraint() const;
  bool isBusy() const;  // SQLITE_BUSY or SQLITE_LOCKED
  bool isCorrupt() const;  // SQLITE_CORRUPT or SQLITE_NOTADB
  bool isMisuse() const;  // includes use of a closed connection

  // For a failed COMMIT: SQLite already ended the transaction (rolled back),
  // so no ROLLBACK is needed or possible.
  bool transactionClosed() const { return transactionClosed_; }

 private:
  int code_;
  bool transactionClosed_;
};

}  // namespace qv::sqlite
