// The facade's review gate: review operations run one at a time, and the
// pool work one of them started holds the gate until that work returns,
// also when its caller was cancelled while it ran. The next operation's
// loop work would otherwise meet it on the same files. Loop thread only.
#pragma once

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/async/background.h"
#include "base/async/completer.h"
#include "base/async/detach.h"
#include "base/async/serial_gate.h"
#include "base/async/task.h"

namespace qv::autotracking {

class ReviewGate {
 public:
  // The turn, once every earlier turn has ended and no pool work any of
  // them started is still running.
  Task<SerialGate::Guard> enter() {
    SerialGate::Guard guard = co_await gate_.acquire();
    if (poolWorkDone_) {
      Task<void> finishing = poolWorkDone_->future();
      co_await std::move(finishing);
    }
    co_return guard;
  }

  // fn() on the background pool, for the holder of a turn.
  template <class F>
  Task<std::invoke_result_t<F&>> offLoop(F fn) {
    using R = std::invoke_result_t<F&>;
    // The result goes through a pointer: a completer copies its value to
    // each waiter, and a day's review is large.
    Completer<std::shared_ptr<R>> result;
    Completer<void> done;
    poolWorkDone_ = done;
    // Detached, so that it outlives a cancelled caller: the next turn waits
    // for `done`, not for the caller.
    auto run = [](F fn, Completer<std::shared_ptr<R>> result, Completer<void> done) -> Task<void> {
      try {
        auto work = [fn = std::move(fn)]() mutable { return std::make_shared<R>(fn()); };
        std::shared_ptr<R> value = co_await runInBackground(std::move(work));
        result.complete(std::move(value));
      } catch (...) {
        result.fail(std::current_exception());
      }
      done.complete();
    };
    detach(run(std::move(fn), result, done));
    Task<std::shared_ptr<R>> waiting = result.future();
    std::shared_ptr<R> value = co_await std::move(waiting);
    co_return std::move(*value);
  }

 private:
  SerialGate gate_;
  // Completed when the latest pool work has returned.
  std::optional<Completer<void>> poolWorkDone_;
};

}  // namespace qv::autotracking
