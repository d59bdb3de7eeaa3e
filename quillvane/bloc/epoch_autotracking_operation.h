// What an autotracking operation that changes Epochs leaves in its flow so
// the Epoch store can tell it apart: the store it runs on, whether it is
// inside its transaction, and the effects (timer events and the like)
// deferred until its publication finishes.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "base/async/context.h"
#include "base/async/task.h"

namespace qv {

class EpochsBloc;

struct EpochAutotrackingOperation {
  const EpochsBloc* store = nullptr;
  bool inTransaction = false;
  // Whether the flow that reads is still the operation's own.
  std::function<bool()> contextCheck = [] { return true; };
  std::vector<std::function<Task<void>()>> deferredEffects = {};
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
