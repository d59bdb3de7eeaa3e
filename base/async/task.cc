#include "base/async/task.h"

#include <utility>

namespace qv::detail {
namespace {

// The coroutine the innermost running resumeFrom resumes next.
struct Trampoline {
  std::coroutine_handle<> next;
};

thread_local Trampoline* active_trampoline = nullptr;

class TrampolineScope {
 public:
  TrampolineScope() : saved_(std::exchange(active_trampoline, &trampoline_)) {}
  ~TrampolineScope() { active_trampoline = saved_; }
  TrampolineScope(const TrampolineScope&) = delete;
  TrampolineScope& operator=(const TrampolineScope&) = delete;

  void run(std::coroutine_handle<> first) {
    trampoline_.next = first;
    while (std::coroutine_handle<> next = std::exchange(trampoline_.next, {})) next.resume();
  }

 private:
  Trampoline trampoline_;
  Trampoline* saved_;
};

}  // namespace

void resumeFrom(std::coroutine_handle<> handle) {
  const Context caller = Context::current();
  {
    TrampolineScope scope;
    scope.run(handle);
  }
  ContextAccess::setCurrent(caller);
}

void continueWith(std::coroutine_handle<> next) {
  if (active_trampoline != nullptr) {
    active_trampoline->next = next;
    return;
  }
  // Resumed by someone else's plain resume(): run the chain from here.
  TrampolineScope scope;
  scope.run(next);
}

}  // namespace qv::detail
