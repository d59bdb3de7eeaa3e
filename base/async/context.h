// Task-local context values (the product's "zones"). A task inherits the
// context current where it starts; withContext runs a task under a child
// context; currentValue reads the running task's binding. Each resumption
// makes the resumed task's context current again, so a value never shows up
// in a task interleaved with it. Background work sees a copy.
#pragma once

#include <utility>

#include "base/async/context_map.h"
#include "base/async/task.h"

namespace qv {

// Runs task with key bound to value on top of the context current when the
// returned task starts. Tasks started inside it inherit the binding.
template <class V, class T>
Task<T> withContext(ContextKey<V> key, V value, Task<T> task) {
  detail::TaskAccess::pinContext(task, Context::current().with(key, std::move(value)));
  co_return co_await std::move(task);
}

}  // namespace qv
