#include "base/async/context_map.h"

#include <atomic>

namespace qv {
namespace {

// Per thread, because background workers run with a copy of their caller's
// context; on the loop thread it is rewritten at every task resumption. It
// only shares the bindings of the running task, scope or background job,
// which own them; no value lives here on its own.
thread_local Context current_context;

}  // namespace

std::uint64_t detail::nextContextKeyId() {
  static std::atomic<std::uint64_t> counter{0};
  return ++counter;
}

const Context& Context::current() { return current_context; }

void Context::setCurrent(const Context& context) { current_context = context; }

}  // namespace qv
