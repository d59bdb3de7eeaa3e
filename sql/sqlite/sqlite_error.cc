#include "sql/sqlite/sqlite_error.h"

#include <sqlite3.h>

namespace qv::sqlite {

SqliteError::SqliteError(int extendedCode, const std::string& message, bool transactionClosed)
    : std::runtime_error(message), code_(extendedCode), transactionClosed_(transactionClosed) {}

bool SqliteError::isConstraint() const { return primaryCode() == SQLITE_CONSTRAINT; }

bool SqliteError::isBusy() const {
  return primaryCode() == SQLITE_BUSY || primaryCode() == SQLITE_LOCKED;
}

bool SqliteError::isCorrupt() const {
  return primaryCode() == SQLITE_CORRUPT || primaryCode() == SQLITE_NOTADB;
}

bool SqliteError::isMisuse() const { return primaryCode() == SQLITE_MISUSE; }

}  // namespace qv::sqlite
