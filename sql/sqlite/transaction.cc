#include "sql/sqlite/transaction.h"

#include <sqlite3.h>

#include "sql/sqlite/connection.h"
#include "sql/sqlite/detail.h"

namespace qv::sqlite {

Transaction::Transaction(Connection& connection) : handle_(connection.handle_) {
  sqlite3* db = handle_->require();
  if (sqlite3_get_autocommit(db) != 0) {
    detail::exec(db, "BEGIN IMMEDIATE");
    active_ = true;
  } else {
    begin("qv_tx_" + std::to_string(handle_->nextSavepoint++));
  }
}

Transaction::Transaction(Connection& connection, std::string_view savepointName)
    : handle_(connection.handle_) {
  begin(std::string(savepointName));
}

void Transaction::begin(std::string savepoint) {
  savepoint_ = detail::quoteIdentifier(savepoint);
  detail::exec(handle_->require(), ("SAVEPOINT " + savepoint_).c_str());
  active_ = true;
}

Transaction::~Transaction() {
  if (!active_) return;
  try {
    rollback();
  } catch (...) {
    // Unwinding already carries the error that matters.
  }
}

void Transaction::commit() {
  if (!active_) throw SqliteError(SQLITE_MISUSE, "The transaction has already ended.");
  sqlite3* db = handle_->require();
  const std::string sql = isSavepoint() ? "RELEASE " + savepoint_ : "COMMIT";
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) {
    active_ = false;
    return;
  }
  SqliteError failure = detail::errorFrom(db, rc);
  if (isSavepoint()) {
    // rollback() leaves active_ false whether or not it succeeds.
    try {
      rollback();
    } catch (...) {
    }
    throw failure;
  }
  active_ = false;
  bool closed = sqlite3_get_autocommit(db) != 0;
  if (!closed) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  throw SqliteError(failure.code(), failure.what(), closed);
}

void Transaction::rollback() {
  if (!active_) throw SqliteError(SQLITE_MISUSE, "The transaction has already ended.");
  active_ = false;
  sqlite3* db = handle_->db;
  if (db == nullptr) return;  // closing the connection rolled it back
  if (!isSavepoint()) {
    // SQLite may have rolled back by itself after an I/O or memory error.
    if (sqlite3_get_autocommit(db) == 0) detail::exec(db, "ROLLBACK");
    return;
  }
  detail::exec(db, ("ROLLBACK TO " + savepoint_).c_str());
  detail::exec(db, ("RELEASE " + savepoint_).c_str());
}

}  // namespace qv::sqlite
