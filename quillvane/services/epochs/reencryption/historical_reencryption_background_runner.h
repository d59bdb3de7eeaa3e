// HistoricalReencryptionBackgroundRunner: runs the historical re-encryption
// worker by itself, once at start and then every 300 s, so a signed-in
// device takes up tickets without the user. Its runs never overlap and
// never fail: every error is logged and answers the no-ticket result.
// Loop thread only; hold it in a std::shared_ptr.
#pragma once

#include <memory>
#include <optional>

#include "base/async/task.h"
#include "base/async/timer_handle.h"
#include "base/time/instant.h"
#include "quillvane/services/epochs/reencryption/historical_reencryption_worker.h"
#include "quillvane/utils/app_logger.h"

namespace qv::epochs {

class HistoricalReencryptionBackgroundRunner
    : public std::enable_shared_from_this<HistoricalReencryptionBackgroundRunner> {
 public:
  static constexpr Duration kDefaultInterval = std::chrono::seconds(300);

  HistoricalReencryptionBackgroundRunner(std::shared_ptr<HistoricalReencryptionWorker> worker,
                                         Duration interval, std::shared_ptr<AppLogger> log);

  // Arms the periodic timer and runs once now; a second call does nothing.
  void start();
  // None while a run of this runner is active.
  Task<std::optional<HistoricalReencryptionWorkerResult>> runOnce();
  // A run in flight finishes.
  void stop();

  bool isStarted() const { return timer_.has_value(); }
  bool isRunning() const { return running_; }

 private:
  static Task<void> runDetached(std::shared_ptr<HistoricalReencryptionBackgroundRunner> self);

  std::shared_ptr<HistoricalReencryptionWorker> worker_;
  Duration interval_;
  std::shared_ptr<AppLogger> log_;
  std::optional<TimerHandle> timer_;
  bool running_ = false;
};

}  // namespace qv::epochs
