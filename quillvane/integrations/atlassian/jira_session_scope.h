// JiraSessionScope: ties the Jira state to one attached session. Work started
// inside run() carries the scope as a task-local value (continuations
// included), so it finds its own session even after another was attached.
// Once retired, check(), run() and persist() fail with JiraStateError "Jira
// session detached"; retire() waits for the writes persist() had started.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "base/async/completer.h"
#include "base/async/context.h"
#include "base/async/task.h"
#include "quillvane/integrations/atlassian/integration_exceptions.h"

namespace qv::jira {

class JiraSessionScope : public std::enable_shared_from_this<JiraSessionScope> {
 public:
  static std::shared_ptr<JiraSessionScope> create() { return std::shared_ptr<JiraSessionScope>(new JiraSessionScope()); }

  // The scope carried by the running task, null outside every run().
  static std::shared_ptr<JiraSessionScope> ambient();

  void check() const;
  bool isRetired() const { return retired_; }

  template <class T>
  Task<T> run(std::function<Task<T>()> body) {
    check();
    if (auto outer = ambient(); outer && outer.get() != this) outer->check();
    Task<T> task = body();
    return withContext(zoneKey(), shared_from_this(), std::move(task));
  }

  // Runs the write and keeps it among the pending writes until it ends.
  Task<void> persist(Task<void> write);

  // Retired at once; completes when every write pending at this moment has
  // ended, failing with the first failure among them.
  Task<void> retire();

 private:
  JiraSessionScope() = default;
  static const ContextKey<std::shared_ptr<JiraSessionScope>>& zoneKey();

  bool retired_ = false;
  std::uint64_t next_write_ = 0;
  std::map<std::uint64_t, Completer<void>> pending_;
};

}  // namespace qv::jira
