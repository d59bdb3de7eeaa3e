#include "quillvane/services/runtime/session_runtime_resume.h"

#include <utility>

#include "base/async/detach.h"

namespace qv {

SessionRuntimeResume::SessionRuntimeResume(
    std::shared_ptr<PersonalAuthorityReconstructionLifecycle> authorityLifecycle, Duration retryInterval,
    SessionCurrentCallback isSessionCurrentCallback, ResumeAction resumeAction, ErrorCallback onError)
    : authorityLifecycle_(std::move(authorityLifecycle)),
      retryInterval_(retryInterval),
      isSessionCurrentCallback_(std::move(isSessionCurrentCallback)),
      resumeAction_(std::move(resumeAction)),
      onError_(std::move(onError)),
      scheduler_(Scheduler::current()) {}

SessionRuntimeResume::~SessionRuntimeResume() = default;

Task<void> SessionRuntimeResume::initialize() {
  if (initialized_ || cancelled_) co_return;
  initialized_ = true;
  if (authorityLifecycle_) {
    std::weak_ptr<SessionRuntimeResume> weak = weak_from_this();
    lifecycleSubscription_ = authorityLifecycle_->addListener([weak] {
      if (auto self = weak.lock()) self->authorityChanged();
    });
  }
  co_await handleAuthorityStatus();
}

void SessionRuntimeResume::cancel() {
  if (cancelled_) return;
  cancelled_ = true;
  cancelRetryTimer();
  lifecycleSubscription_.cancel();
}

Task<void> SessionRuntimeResume::dispose() {
  cancel();
  std::shared_ptr<Completer<void>> retry = runningRetry_;
  std::shared_ptr<Completer<bool>> resume = runningResume_;
  if (retry) {
    try {
      co_await retry->future();
    } catch (...) {
    }
  }
  if (resume) {
    try {
      co_await resume->future();
    } catch (...) {
    }
  }
}

Task<void> SessionRuntimeResume::handleAuthorityStatus() {
  if (cancelled_ || !isSessionCurrent()) {
    cancelRetryTimer();
    co_return;
  }
  if (authorityPasses()) {
    cancelRetryTimer();
    co_await resumeOnce();
    if (!resumed_ && !cancelled_ && isSessionCurrent()) scheduleRetry(true);
    co_return;
  }
  if (resumed_ || !authorityAsksForRetry()) {
    cancelRetryTimer();
    co_return;
  }
  if (!runningRetry_) scheduleRetry(true);
}

void SessionRuntimeResume::scheduleRetry(bool forced) {
  if (cancelled_ || resumed_) {
    cancelRetryTimer();
    return;
  }
  if (retryInterval_ < Duration(1) || (!authorityPasses() && !authorityAsksForRetry())) {
    cancelRetryTimer();
    return;
  }
  if (hasArmedRetryTimer() && !forced) return;
  cancelRetryTimer();
  std::weak_ptr<SessionRuntimeResume> weak = weak_from_this();
  retryTimer_ = scheduler_.schedule(retryInterval_, [weak] {
    auto self = weak.lock();
    if (!self) return;
    self->retryTimer_.reset();
    self->startRetry();
  });
}

void SessionRuntimeResume::startRetry() {
  auto done = std::make_shared<Completer<void>>();
  runningRetry_ = done;
  detach(runRetry(shared_from_this(), done));
}

Task<void> SessionRuntimeResume::runRetry(std::shared_ptr<SessionRuntimeResume> self,
                                          std::shared_ptr<Completer<void>> done) {
  co_await self->retryAuthority();
  if (self->runningRetry_ == done) self->runningRetry_.reset();
  done->complete();
}

Task<void> SessionRuntimeResume::retryAuthority() {
  if (cancelled_ || resumed_ || retrying_ || !isSessionCurrent()) co_return;
  const bool rerunCheck = authorityAsksForRetry();
  if (!rerunCheck && !authorityPasses()) co_return;
  retrying_ = true;
  try {
    if (rerunCheck) {
      co_await authorityLifecycle_->run();
    } else {
      co_await handleAuthorityStatus();
    }
  } catch (...) {
    report(std::current_exception());
  }
  retrying_ = false;
  if (!cancelled_ && isSessionCurrent()) scheduleRetry(false);
}

Task<void> SessionRuntimeResume::resumeOnce() {
  if (cancelled_ || resumed_ || !isSessionCurrent() || !authorityPasses()) co_return;
  if (runningResume_) {
    std::shared_ptr<Completer<bool>> running = runningResume_;
    try {
      co_await running->future();
    } catch (...) {
      report(std::current_exception());
    }
    co_return;
  }
  auto outcome = std::make_shared<Completer<bool>>();
  runningResume_ = outcome;
  detach(runResumeAction(shared_from_this(), outcome));
  try {
    const bool answer = co_await outcome->future();
    if (!cancelled_ && isSessionCurrent() && authorityPasses()) {
      resumed_ = answer;
      if (answer) cancelRetryTimer();
    }
  } catch (...) {
    report(std::current_exception());
  }
  if (runningResume_ == outcome) runningResume_.reset();
}

Task<void> SessionRuntimeResume::runResumeAction(std::shared_ptr<SessionRuntimeResume> self,
                                                 std::shared_ptr<Completer<bool>> outcome) {
  std::exception_ptr error;
  bool answer = false;
  try {
    Task<bool> action = self->resumeAction_();
    answer = co_await std::move(action);
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    outcome->fail(error);
  } else {
    outcome->complete(answer);
  }
}

void SessionRuntimeResume::cancelRetryTimer() {
  if (retryTimer_) retryTimer_->cancel();
  retryTimer_.reset();
}

bool SessionRuntimeResume::isSessionCurrent() const {
  if (cancelled_) return false;
  if (!isSessionCurrentCallback_) return true;
  try {
    return isSessionCurrentCallback_();
  } catch (...) {
    return false;
  }
}

void SessionRuntimeResume::authorityChanged() {
  std::weak_ptr<SessionRuntimeResume> weak = weak_from_this();
  detach(handleStatusDetached(shared_from_this()), [weak](std::exception_ptr error) {
    if (auto self = weak.lock()) self->report(error);
  });
}

Task<void> SessionRuntimeResume::handleStatusDetached(std::shared_ptr<SessionRuntimeResume> self) {
  co_await self->handleAuthorityStatus();
}

bool SessionRuntimeResume::authorityPasses() const { return personalAuthorityPasses(authorityLifecycle_.get()); }

bool SessionRuntimeResume::authorityAsksForRetry() const {
  return authorityLifecycle_ && authorityLifecycle_->status().nextAction ==
                                    PersonalAuthorityNextAction::retryAfterConnectivityReturns;
}

void SessionRuntimeResume::report(std::exception_ptr error) const {
  if (onError_) onError_(error);
}

}  // namespace qv
