// CrdtLazyDatabase: a query executor that makes its real executor on first
// use. Concurrent first uses wait for one run of the opener; once it has
// given an executor, every call forwards to it. A failed opening is not kept:
// its waiters get the failure, and the next use runs the opener again.
#pragma once

#include <functional>
#include <memory>

#include "base/async/single_flight.h"
#include "crdt/query/query_executor.h"

namespace qv::query {

class CrdtLazyDatabase final : public QueryExecutor {
 public:
  using Opener = std::function<Task<std::shared_ptr<QueryExecutor>>()>;

  explicit CrdtLazyDatabase(Opener opener);

  // Runs the opener unless it succeeded before, then opens its executor.
  Task<void> ensureOpen(DatabaseUser& user) override;
  bool isOpen() const override;
  // Both need an opened executor (std::logic_error otherwise).
  QueryDelegate& delegate() override;
  Task<void> runTransaction(std::function<Task<void>(QueryDelegate&)> body) override;
  // Closes the executor when one was made; completes at once otherwise.
  Task<void> close() override;

  // The executor the opener gave; null until then.
  const std::shared_ptr<QueryExecutor>& openedExecutor() const { return executor_; }
  // Waits for (or starts) the opening and answers its executor.
  Task<std::shared_ptr<QueryExecutor>> waitUntilOpened();

 private:
  QueryExecutor& opened() const;

  Opener opener_;
  std::shared_ptr<QueryExecutor> executor_;
  SingleFlight<int, std::shared_ptr<QueryExecutor>> opening_;
};

}  // namespace qv::query
