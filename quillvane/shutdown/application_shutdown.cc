#include "quillvane/shutdown/application_shutdown.h"

#include <optional>
#include <utility>

#include "base/async/completer.h"
#include "base/async/detach.h"

namespace qv {

struct ApplicationShutdown::State {
  ShutdownAction action;
  FailureCallback onFailure;
  EndProcess endProcess;
  Completer<void> settled;
  Completer<void> closeRequested;
  ValueNotifier<ApplicationShutdownProgress> progress{ApplicationShutdownProgress::idle};
  std::optional<Completer<bool>> result;
  std::exception_ptr failure;
};

ApplicationShutdown::ApplicationShutdown(ShutdownAction action, FailureCallback onFailure, EndProcess endProcess)
    : state_(std::make_shared<State>()) {
  state_->action = std::move(action);
  state_->onFailure = std::move(onFailure);
  state_->endProcess = std::move(endProcess);
}

ApplicationShutdown::~ApplicationShutdown() = default;

Task<bool> ApplicationShutdown::request() {
  markCloseRequested();
  if (state_->failure && state_->endProcess) {
    // The user asked again after "could not close": nothing more can be saved.
    try {
      state_->endProcess(state_->failure);
    } catch (...) {
    }
  }
  if (!state_->result) {
    state_->result.emplace();
    detach(run(state_), [](std::exception_ptr) {});
  }
  return state_->result->future();
}

void ApplicationShutdown::markCloseRequested() {
  if (state_->closeRequested.isCompleted()) return;
  state_->closeRequested.complete();
  state_->progress.setValue(ApplicationShutdownProgress::closing);
}

void ApplicationShutdown::startupSettled() {
  if (!state_->settled.isCompleted()) state_->settled.complete();
}

bool ApplicationShutdown::isCloseRequested() const { return state_->closeRequested.isCompleted(); }

Task<void> ApplicationShutdown::closeRequested() const { return state_->closeRequested.future(); }

ValueNotifier<ApplicationShutdownProgress>& ApplicationShutdown::progress() { return state_->progress; }

Task<void> ApplicationShutdown::run(std::shared_ptr<State> state) {
  co_await state->settled.future();
  std::exception_ptr failure;
  try {
    if (!state->action) throw std::logic_error("No shutdown action is set.");
    co_await state->action();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) {
    state->result->complete(true);
    co_return;
  }
  state->failure = failure;
  state->progress.setValue(ApplicationShutdownProgress::failed);
  if (state->onFailure) {
    try {
      state->onFailure(failure);
    } catch (...) {
      // The failure screen shows regardless of what the reporter did.
    }
  }
  state->result->complete(false);
}

}  // namespace qv
