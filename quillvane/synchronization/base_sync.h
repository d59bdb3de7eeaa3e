// BaseSync: what both sync transports share. It keeps the transport's period
// and timer and runs at most one pass at a time: a call made while a pass
// runs (a timer tick included) is handed that pass's completion instead of
// starting another. Every failed pass is logged as "Error during sync: ..."
// and leaves the transport idle, so the next pass can start; a failed timer
// pass also reaches the report channel while one is attached. A period of
// zero arms no timer: passes then run only on demand. Loop thread only; a
// transport is held by shared_ptr, so a running pass keeps it alive.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/async/completer.h"
#include "base/async/stream.h"
#include "base/async/task.h"
#include "base/async/timer_handle.h"
#include "base/time/instant.h"
#include "crdt/hlc.h"
#include "quillvane_schema/sync/sync_data_structure.h"

namespace qv {

class AppLogger;
// A changeset and the modification time up to which it is complete; defined
// with the data operations that capture it.
namespace synchronization {
struct SyncCaptureResult;
}
using synchronization::SyncCaptureResult;

// Where a transport's timer delivers the errors of its failed passes.
using SyncReportChannel = EventStream<std::exception_ptr>;

class BaseSync : public std::enable_shared_from_this<BaseSync> {
 public:
  using MergeData = std::function<Task<void>(schema::SyncDataStructure)>;
  // Takes the cursor (none: from the start).
  using CaptureChangeset = std::function<Task<synchronization::SyncCaptureResult>(std::optional<crdt::Hlc>)>;
  using Action = std::function<Task<void>()>;

  // The sync container version this build reads and writes.
  static constexpr std::int64_t schemaVersion = schema::kSyncSchemaVersion;

  BaseSync(Duration period, std::string nodeId, std::shared_ptr<AppLogger> logger, MergeData mergeData,
           CaptureChangeset captureChangeset);
  virtual ~BaseSync() = default;
  BaseSync(const BaseSync&) = delete;
  BaseSync& operator=(const BaseSync&) = delete;

  // Runs the transport's pass unless one runs already; the pass starts at
  // once, the task is its completion.
  Task<void> sync();
  // Runs `action` as the transport's pass, or, while a pass is in flight,
  // gives that pass's completion and drops `action`.
  Task<void> runSerializedSync(Action action);

  // Arms the periodic timer (replacing an earlier one) and gives the
  // channel its failed passes are delivered to.
  std::shared_ptr<SyncReportChannel> startSync();
  // A new interval. A running timer is rearmed with it, without a report
  // channel: from then on its failures are only logged.
  void updatePeriod(Duration period);
  // Stops the timer; a later updatePeriod does not arm it again.
  void cancelTimer();

  Duration period() const { return period_; }
  const std::string& nodeId() const { return nodeId_; }
  bool isSyncing() const { return isSyncing_; }
  bool hasTimer() const { return timer_.has_value(); }

 protected:
  // The transport's pass.
  virtual Task<void> syncImpl() = 0;

  AppLogger& logger() const { return *logger_; }
  const MergeData& mergeData() const { return mergeData_; }
  const CaptureChangeset& captureChangeset() const { return captureChangeset_; }

 private:
  void scheduleTimer(std::shared_ptr<SyncReportChannel> channel);
  static Task<void> runSync(std::shared_ptr<BaseSync> self, Action action, Completer<void> done);
  static Task<void> runTimerPass(std::weak_ptr<BaseSync> self);

  Duration period_;
  const std::string nodeId_;
  std::shared_ptr<AppLogger> logger_;
  std::optional<TimerHandle> timer_;
  // The channel the timer reports to; its owner keeps it alive.
  std::weak_ptr<SyncReportChannel> channel_;
  MergeData mergeData_;
  CaptureChangeset captureChangeset_;
  bool isSyncing_ = false;
  std::optional<Completer<void>> inFlightRun_;
};

}  // namespace qv
