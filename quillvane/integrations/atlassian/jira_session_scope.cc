#include "quillvane/integrations/atlassian/jira_session_scope.h"

#include <exception>
#include <vector>

#include "base/async/combinators.h"

namespace qv::jira {

const ContextKey<std::shared_ptr<JiraSessionScope>>& JiraSessionScope::zoneKey() {
  static const ContextKey<std::shared_ptr<JiraSessionScope>> key("jira.sessionScope");
  return key;
}

std::shared_ptr<JiraSessionScope> JiraSessionScope::ambient() { return currentValue(zoneKey()).value_or(nullptr); }

void JiraSessionScope::check() const {
  if (retired_) throw JiraStateError("Jira session detached");
}

Task<void> JiraSessionScope::persist(Task<void> write) {
  check();
  auto self = shared_from_this();
  const std::uint64_t id = next_write_++;
  Completer<void> finished;
  pending_.emplace(id, finished);
  std::exception_ptr failure;
  try {
    co_await std::move(write);
  } catch (...) {
    failure = std::current_exception();
  }
  pending_.erase(id);
  if (failure) {
    finished.fail(failure);
    std::rethrow_exception(failure);
  }
  finished.complete();
}

namespace {

Task<void> waitForAll(std::vector<Task<void>> writes) {
  if (writes.empty()) co_return;
  co_await whenAll(std::move(writes));
}

}  // namespace

// Not a coroutine: the scope is retired when retire() is called, not when
// its task is first awaited.
Task<void> JiraSessionScope::retire() {
  retired_ = true;
  std::vector<Task<void>> writes;
  for (const auto& [id, finished] : pending_) writes.push_back(finished.future());
  return waitForAll(std::move(writes));
}

}  // namespace qv::jira
