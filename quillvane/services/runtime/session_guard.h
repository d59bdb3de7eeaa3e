// A guard: the asynchronous precondition of a personal-data operation. It
// completes when the operation may proceed and fails with the exception of
// the first check that refuses. A guard is a list of checks run in order;
// a check whose collaborator the session lacks is simply not in the list.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "base/async/task.h"

namespace qv {

using SessionCheck = std::function<Task<void>()>;

class SessionGuard {
 public:
  SessionGuard() = default;

  // Adds a check over a collaborator that may be absent; an absent (null)
  // one adds nothing. `assertion` is called with the collaborator.
  template <class T, class F>
  SessionGuard& whenPresent(std::shared_ptr<T> collaborator, F assertion) {
    if (!collaborator) return *this;
    checks_.push_back([collaborator = std::move(collaborator), assertion = std::move(assertion)]() -> Task<void> {
      return assertion(*collaborator);
    });
    return *this;
  }
  SessionGuard& then(SessionCheck check);

  std::size_t size() const { return checks_.size(); }

  // Runs the checks one after another; the first failure ends the run.
  Task<void> operator()() const;

  // The guard as a plain callable for services that take one; it keeps its
  // checks alive on its own.
  SessionCheck asCheck() const;

 private:
  static Task<void> runAll(std::shared_ptr<const std::vector<SessionCheck>> checks);

  std::vector<SessionCheck> checks_;
};

}  // namespace qv
