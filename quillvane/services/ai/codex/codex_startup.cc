#include "quillvane/services/ai/codex/codex_startup.h"

#include "base/async/combinators.h"
#include "base/async/detach.h"
#include "base/async/scheduler.h"

namespace qv::ai {

namespace {

AiNoteGenerationException unavailable() {
  return AiNoteGenerationException(AiNoteGenerationFailureKind::runtimeUnavailable);
}

}  // namespace

struct CodexStartup::State : std::enable_shared_from_this<State> {
  TimerHandle deadline;
  Completer<void> cancelled;
  std::vector<Cleanup> cleanups;
  std::vector<std::shared_ptr<Completer<void>>> started;
  Completer<AiNoteGenerationException> cleanupFailure;

  void close(Cleanup cleanup) {
    auto done = std::make_shared<Completer<void>>();
    started.push_back(done);
    detach(runCleanup(shared_from_this(), std::move(cleanup), done), [](std::exception_ptr) {});
  }

  static Task<void> runCleanup(std::shared_ptr<State> self, Cleanup cleanup, std::shared_ptr<Completer<void>> done) {
    bool failed = false;
    try {
      co_await cleanup();
    } catch (...) {
      failed = true;
    }
    if (!failed) {
      done->complete();
      co_return;
    }
    if (!self->cleanupFailure.isCompleted()) self->cleanupFailure.complete(unavailable());
    done->fail(std::make_exception_ptr(unavailable()));
  }

  void cancel() {
    if (cancelled.isCompleted()) return;
    deadline.cancel();
    cancelled.complete();
    auto all = std::move(cleanups);
    cleanups.clear();
    for (auto& cleanup : all) close(std::move(cleanup));
  }
};

CodexStartup::CodexStartup(Duration budget) : state_(std::make_shared<State>()) {
  std::weak_ptr<State> weak = state_;
  state_->deadline = Scheduler::current().schedule(budget, [weak] {
    if (auto state = weak.lock()) state->cancel();
  });
}

Task<void> CodexStartup::run(Task<void> action) {
  check();
  auto state = state_;
  auto outcome = co_await whenAny(std::move(action), state->cancelled.future());
  if (outcome.index == 1) throw unavailable();
  if (state->cancelled.isCompleted()) throw unavailable();
}

void CodexStartup::own(Cleanup cleanup) {
  if (state_->cancelled.isCompleted()) {
    state_->close(std::move(cleanup));
  } else {
    state_->cleanups.push_back(std::move(cleanup));
  }
}

void CodexStartup::check() const {
  if (isCancelled()) throw unavailable();
}
bool CodexStartup::isCancelled() const { return state_->cancelled.isCompleted(); }
void CodexStartup::cancel() { state_->cancel(); }
void CodexStartup::finish() { state_->deadline.cancel(); }

Task<void> CodexStartup::drainCleanup() {
  auto started = state_->started;
  bool failed = false;
  for (auto& done : started) {
    try {
      co_await done->future();
    } catch (...) {
      failed = true;
    }
  }
  if (failed) throw unavailable();
}

Task<AiNoteGenerationException> CodexStartup::cleanupFailure() { return state_->cleanupFailure.future(); }

Task<void> reapCodexStartupProcess(std::shared_ptr<ChildProcess> process) {
  const bool ended = co_await reapChildProcess(process, std::chrono::seconds(2));
  process->closeInput();
  if (!ended) throw unavailable();
}

}  // namespace qv::ai
