// SessionRuntimeResume starts a signed-in session's background work once the
// personal authority lets it: it waits for the authority to change, retries on
// a one-shot timer of the sync interval while the authority asks to retry
// after connectivity returns or a resume did not get everything running, and
// stops silently once its session is no longer current. At most one resume
// action and one retry run at a time; after cancel() nothing new starts.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "base/async/completer.h"
#include "base/async/scheduler.h"
#include "base/async/subscription.h"
#include "base/async/task.h"
#include "base/async/timer_handle.h"
#include "base/time/instant.h"
#include "quillvane/services/runtime/personal_authority_lifecycle.h"

namespace qv {

class SessionRuntimeResume : public std::enable_shared_from_this<SessionRuntimeResume> {
 public:
  using SessionCurrentCallback = std::function<bool()>;
  // Answers true when all runtime work runs.
  using ResumeAction = std::function<Task<bool>()>;
  using ErrorCallback = std::function<void(std::exception_ptr)>;

  // Timers go to the scheduler current at creation. Create through
  // std::make_shared: waits and timers keep the object alive through it.
  SessionRuntimeResume(std::shared_ptr<PersonalAuthorityReconstructionLifecycle> authorityLifecycle,
                       Duration retryInterval, SessionCurrentCallback isSessionCurrentCallback,
                       ResumeAction resumeAction, ErrorCallback onError);
  ~SessionRuntimeResume();

  SessionRuntimeResume(const SessionRuntimeResume&) = delete;
  SessionRuntimeResume& operator=(const SessionRuntimeResume&) = delete;

  // Once, and only when not cancelled: follows the lifecycle's changes and
  // handles the current status.
  Task<void> initialize();
  // Once: no more retries, no more lifecycle changes.
  void cancel();
  // cancel(), then waits for the running retry and resume (their errors are dropped).
  Task<void> dispose();

  bool isInitialized() const { return initialized_; }
  bool isResumed() const { return resumed_; }
  bool isRetrying() const { return retrying_; }
  bool isCancelled() const { return cancelled_; }
  bool hasArmedRetryTimer() const { return retryTimer_.has_value() && retryTimer_->isActive(); }

 private:
  Task<void> handleAuthorityStatus();
  void scheduleRetry(bool forced);
  Task<void> retryAuthority();
  Task<void> resumeOnce();
  void cancelRetryTimer();
  bool isSessionCurrent() const;
  void authorityChanged();

  bool authorityPasses() const;
  bool authorityAsksForRetry() const;
  void startRetry();
  void report(std::exception_ptr error) const;
  static Task<void> runRetry(std::shared_ptr<SessionRuntimeResume> self, std::shared_ptr<Completer<void>> done);
  static Task<void> runResumeAction(std::shared_ptr<SessionRuntimeResume> self,
                                    std::shared_ptr<Completer<bool>> outcome);
  static Task<void> handleStatusDetached(std::shared_ptr<SessionRuntimeResume> self);

  std::shared_ptr<PersonalAuthorityReconstructionLifecycle> authorityLifecycle_;
  Duration retryInterval_;
  SessionCurrentCallback isSessionCurrentCallback_;
  ResumeAction resumeAction_;
  ErrorCallback onError_;
  std::optional<TimerHandle> retryTimer_;
  std::shared_ptr<Completer<void>> runningRetry_;
  std::shared_ptr<Completer<bool>> runningResume_;
  bool initialized_ = false;
  bool resumed_ = false;
  bool retrying_ = false;
  bool cancelled_ = false;

  Scheduler& scheduler_;
  Subscription lifecycleSubscription_;
};

}  // namespace qv
