#include "crdt/query/crdt_lazy_database.h"

#include <stdexcept>
#include <utility>

namespace qv::query {

CrdtLazyDatabase::CrdtLazyDatabase(Opener opener) : opener_(std::move(opener)) {
  if (!opener_) throw std::invalid_argument("A lazy database needs an opener.");
}

Task<std::shared_ptr<QueryExecutor>> CrdtLazyDatabase::waitUntilOpened() {
  if (executor_) co_return executor_;
  auto start = [this] { return opener_(); };
  std::shared_ptr<QueryExecutor> executor = co_await opening_.run(0, start);
  if (!executor) throw std::logic_error("The opener of a lazy database gave no executor.");
  if (!executor_) executor_ = std::move(executor);
  co_return executor_;
}

Task<void> CrdtLazyDatabase::ensureOpen(DatabaseUser& user) {
  std::shared_ptr<QueryExecutor> executor = co_await waitUntilOpened();
  co_await executor->ensureOpen(user);
}

bool CrdtLazyDatabase::isOpen() const { return executor_ && executor_->isOpen(); }

QueryExecutor& CrdtLazyDatabase::opened() const {
  if (!executor_) throw std::logic_error("The lazy database is not open.");
  return *executor_;
}

QueryDelegate& CrdtLazyDatabase::delegate() { return opened().delegate(); }

Task<void> CrdtLazyDatabase::runTransaction(std::function<Task<void>(QueryDelegate&)> body) {
  co_await opened().runTransaction(std::move(body));
}

Task<void> CrdtLazyDatabase::close() {
  if (executor_) co_await executor_->close();
}

}  // namespace qv::query
