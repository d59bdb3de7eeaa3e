#include "base/async/task.h"

namespace qv::detail {

void resumeFrom(std::coroutine_handle<> handle) {
  const Context caller = Context::current();
  handle.resume();
  ContextAccess::setCurrent(caller);
}

}  // namespace qv::detail
