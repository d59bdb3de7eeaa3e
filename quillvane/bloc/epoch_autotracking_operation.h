// What an autotracking operation that changes Epochs leaves in its flow so
// the Epoch store can tell it apart: the store it runs on, whether it is
// inside its transaction, the user it started with, the Epochs it touched
// (they go into its witness row) and the effects (timer events, stream
// refreshes, the Jira hand-over) deferred until its publication finishes.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/async/context.h"
#include "base/async/task.h"

namespace qv {

class EpochsBloc;

struct EpochAutotrackingOperation {
  const EpochsBloc* store = nullptr;
  bool inTransaction = false;
  // Whether the caller's context is still the one that started the
  // operation.
  std::function<bool()> contextCheck = [] { return true; };
  // The id of the user resolved when the operation started.
  std::string userId = {};
  std::vector<std::function<Task<void>()>> deferredEffects = {};
  std::set<std::string> touchedEpochIds = {};
};

inline const ContextKey<std::shared_ptr<EpochAutotrackingOperation>> kEpochAutotrackingOperation{
    "epoch autotracking operation"};

// The operation of the running flow on `store`, or null.
inline std::shared_ptr<EpochAutotrackingOperation> currentEpochAutotrackingOperation(const EpochsBloc* store) {
  const auto* found = Context::current().find(kEpochAutotrackingOperation);
  if (!found || !*found || (*found)->store != store) return nullptr;
  return *found;
}

}  // namespace qv
