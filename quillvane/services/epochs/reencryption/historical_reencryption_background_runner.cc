#include "quillvane/services/epochs/reencryption/historical_reencryption_background_runner.h"

#include <string>
#include <utility>

#include "base/async/detach.h"
#include "base/async/scheduler.h"
#include "quillvane/services/epochs/protection/protected_rows.h"

namespace qv::epochs {

namespace {

// The backend client's failures when it has no valid access token.
bool isAuthenticationUnavailable(const std::string& text) {
  return text.find("User not authenticated") != std::string::npos ||
         text.find("No refresh token found") != std::string::npos;
}

}  // namespace

HistoricalReencryptionBackgroundRunner::HistoricalReencryptionBackgroundRunner(
    std::shared_ptr<HistoricalReencryptionWorker> worker, Duration interval, std::shared_ptr<AppLogger> log)
    : worker_(std::move(worker)), interval_(interval), log_(std::move(log)) {}

void HistoricalReencryptionBackgroundRunner::start() {
  if (timer_) return;
  log_->trace("[HistoricalReencryption] Starting background runner");
  // The handle is a member: destroying the runner cancels the timer.
  timer_.emplace(Scheduler::current().schedulePeriodic(interval_, [this] { detach(runDetached(shared_from_this())); }));
  detach(runDetached(shared_from_this()));
}

void HistoricalReencryptionBackgroundRunner::stop() { timer_.reset(); }

Task<void> HistoricalReencryptionBackgroundRunner::runDetached(
    std::shared_ptr<HistoricalReencryptionBackgroundRunner> self) {
  co_await self->runOnce();
}

Task<std::optional<HistoricalReencryptionWorkerResult>> HistoricalReencryptionBackgroundRunner::runOnce() {
  std::shared_ptr<HistoricalReencryptionBackgroundRunner> self = shared_from_this();
  if (running_) {
    log_->trace("[HistoricalReencryption] Background run already active");
    co_return std::nullopt;
  }
  running_ = true;
  std::optional<HistoricalReencryptionWorkerResult> result;
  std::exception_ptr failure;
  try {
    result = co_await worker_->runOnce(true);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    const std::string text = protectionFailureText(failure);
    if (isAuthenticationUnavailable(text)) {
      log_->trace("[HistoricalReencryption] Background run skipped: user is not authenticated");
    } else {
      log_->trace("[HistoricalReencryption] Background run failed: " + text);
    }
    result = HistoricalReencryptionWorkerResult::noTicket();
  } else {
    log_->trace("[HistoricalReencryption] Background run finished: " + std::string(statusName(result->status)));
  }
  running_ = false;
  co_return result;
}

}  // namespace qv::epochs
