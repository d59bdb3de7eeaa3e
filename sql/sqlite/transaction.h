// A scoped transaction of one Connection: BEGIN IMMEDIATE at construction, or
// a savepoint when a transaction is already open (or a name is given).
// commit() makes it permanent; destruction without commit() rolls it back.
// Transactions nest strictly: the inner one ends before the outer one.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace qv::sqlite {

class Connection;
namespace detail {
struct Handle;
}

class Transaction {
 public:
  explicit Transaction(Connection& connection);
  // Always a savepoint with this name.
  Transaction(Connection& connection, std::string_view savepointName);
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  // COMMIT or RELEASE. A failed COMMIT is rolled back before its SqliteError
  // propagates, so the connection is left with no open transaction.
  void commit();
  // ROLLBACK, or ROLLBACK TO and RELEASE for a savepoint.
  void rollback();

  bool isSavepoint() const { return !savepoint_.empty(); }
  bool isActive() const { return active_; }

 private:
  void begin(std::string savepoint);

  std::shared_ptr<detail::Handle> handle_;
  std::string savepoint_;  // quoted; empty for a top-level transaction
  bool active_ = false;
};

}  // namespace qv::sqlite
