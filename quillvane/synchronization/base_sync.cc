#include "quillvane/synchronization/base_sync.h"

#include <utility>

#include "base/async/detach.h"
#include "base/async/scheduler.h"
#include "quillvane/utils/app_logger.h"
#include "quillvane/utils/unhandled_error.h"

namespace qv {

BaseSync::BaseSync(Duration period, std::string nodeId, std::shared_ptr<AppLogger> logger, MergeData mergeData,
                   CaptureChangeset captureChangeset)
    : period_(period),
      nodeId_(std::move(nodeId)),
      logger_(logger ? std::move(logger) : resolveLoggerOrFallback()),
      mergeData_(std::move(mergeData)),
      captureChangeset_(std::move(captureChangeset)) {}

Task<void> BaseSync::sync() {
  return runSerializedSync([this] { return syncImpl(); });
}

Task<void> BaseSync::runSerializedSync(Action action) {
  if (inFlightRun_) return inFlightRun_->future();
  Completer<void> done;
  inFlightRun_ = done;
  isSyncing_ = true;
  Task<void> completion = done.future();
  detach(runSync(shared_from_this(), std::move(action), std::move(done)));
  return completion;
}

Task<void> BaseSync::runSync(std::shared_ptr<BaseSync> self, Action action, Completer<void> done) {
  std::exception_ptr failure;
  try {
    co_await action();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) self->logger_->error("Error during sync: " + describeError(failure));
  self->isSyncing_ = false;
  self->inFlightRun_.reset();
  if (failure) {
    done.fail(failure);
  } else {
    done.complete();
  }
}

std::shared_ptr<SyncReportChannel> BaseSync::startSync() {
  auto channel = std::make_shared<SyncReportChannel>();
  scheduleTimer(channel);
  return channel;
}

void BaseSync::updatePeriod(Duration period) {
  if (period == period_) return;
  period_ = period;
  if (timer_) scheduleTimer(nullptr);
}

void BaseSync::cancelTimer() {
  timer_.reset();
  channel_.reset();
}

void BaseSync::scheduleTimer(std::shared_ptr<SyncReportChannel> channel) {
  timer_.reset();
  channel_ = channel;
  if (period_ == Duration::zero()) return;
  std::weak_ptr<BaseSync> weak = weak_from_this();
  timer_.emplace(Scheduler::current().schedulePeriodic(period_, [weak] { detach(runTimerPass(weak)); }));
}

Task<void> BaseSync::runTimerPass(std::weak_ptr<BaseSync> self) {
  std::shared_ptr<BaseSync> transport = self.lock();
  if (!transport) co_return;
  std::exception_ptr failure;
  try {
    co_await transport->sync();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  // The pass logged it already; a channel hears of it only while attached.
  if (std::shared_ptr<SyncReportChannel> reportTo = transport->channel_.lock()) reportTo->add(failure);
}

}  // namespace qv
