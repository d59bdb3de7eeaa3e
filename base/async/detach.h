// detach: starts a task that nobody awaits. It runs at once, inside detach(),
// until its first wait, under the caller's context. An exception escaping it
// goes to onError (an empty onError writes it to standard error); it never
// ends the process. A detached task cannot be cancelled from outside: make it
// watch a flag or a generation. Its frame is freed when it finishes.
#pragma once

#include <exception>
#include <functional>

#include "base/async/task.h"

namespace qv {

void detach(Task<void> task, std::function<void(std::exception_ptr)> onError = {});

}  // namespace qv
