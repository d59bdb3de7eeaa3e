#include "quillvane/services/keys/prefetch/dek_prefetch_service.h"

#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include "base/async/detach.h"
#include "base/async/scheduler.h"
#include "quillvane/services/profile/local_recovery_pending_exception.h"
#include "quillvane_crypto/records/enums.h"

namespace qv::keys {
namespace {

using crypto::DekResolutionStatus;

constexpr char kPersonal[] = "personal";
constexpr char kWorkspace[] = "workspace";
constexpr std::int64_t kBaseBackoffMs = 30'000;
constexpr std::int64_t kMaxBackoffMs = 960'000;

// In declared order: a stored error is matched against them first to last.
constexpr std::array<DekResolutionStatus, 7> kStatuses = {
    DekResolutionStatus::ok,          DekResolutionStatus::sourceUnavailable, DekResolutionStatus::remoteUnavailable,
    DekResolutionStatus::accessKeyLocked, DekResolutionStatus::missingWrap, DekResolutionStatus::invalidWrap,
    DekResolutionStatus::missingDekId,
};

// "missingWrap" for DekResolutionStatus::missingWrap.
std::string statusName(DekResolutionStatus status) {
  const std::string qualified = crypto::toString(status);
  return qualified.substr(qualified.find('.') + 1);
}

std::string errorText(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& exception) {
    return exception.what();
  } catch (...) {
    return "unknown error";
  }
}

// A member of a sync row as text; absent when missing or null.
std::optional<std::string> textOf(const nlohmann::json& row, const char* key) {
  if (!row.is_object()) return std::nullopt;
  const auto found = row.find(key);
  if (found == row.end() || found->is_null()) return std::nullopt;
  return found->is_string() ? found->get<std::string>() : found->dump();
}

std::string workspaceText(const std::optional<std::string>& workspaceId) { return workspaceId.value_or("null"); }

Task<void> runHolding(std::shared_ptr<DekPrefetchService> self) { co_await self->runWorker(); }

}  // namespace

std::int64_t DekPrefetchService::calculateBackoffMs(std::int64_t failures) {
  if (failures < 1) return 0;
  // 30 s · 2^5 is the cap already; larger counts never shift further.
  if (failures > 6) return kMaxBackoffMs;
  return std::min(kBaseBackoffMs << (failures - 1), kMaxBackoffMs);
}

DekPrefetchService::DekPrefetchService(DekPrefetchCollaborators collaborators)
    : log_(collaborators.log ? std::move(collaborators.log) : resolveLoggerOrFallback()),
      metaDatabase_(std::move(collaborators.metaDatabase)),
      queue_(metaDatabase_->dekPrefetchQueueDao()),
      keys_(std::move(collaborators.keys)),
      hasLocalEpochReferences_(std::move(collaborators.hasLocalEpochReferences)),
      personalMutationGuard_(std::move(collaborators.personalMutationGuard)),
      personalDekSourceAvailable_(std::move(collaborators.personalDekSourceAvailable)),
      clock_(*collaborators.clock) {}

DekPrefetchService::~DekPrefetchService() = default;

void DekPrefetchService::trace(const std::string& line) const { log_->trace(line); }

bool DekPrefetchService::personalSourceAvailable() const {
  return !personalDekSourceAvailable_ || personalDekSourceAvailable_();
}

// --- Queueing

Task<bool> DekPrefetchService::enqueuePersonalDek(std::string dekId, int priority) {
  if (!personalSourceAvailable()) co_return false;
  try {
    co_return co_await enqueueChecked(dekId, priority);
  } catch (...) {
    trace("[Queue] Failed to enqueue personal DEK " + dekId + ": " + errorText(std::current_exception()));
  }
  co_return false;
}

Task<bool> DekPrefetchService::enqueueChecked(std::string dekId, int priority) {
  if (personalMutationGuard_) co_await personalMutationGuard_();
  const bool queued = co_await queue_.enqueue(kPersonal, std::nullopt, dekId, priority);
  if (queued) trace("[Queue] Enqueued personal DEK: " + dekId + " (priority: " + std::to_string(priority) + ")");
  co_return queued;
}

Task<bool> DekPrefetchService::enqueueWorkspaceDek(std::string workspaceId, std::string dekId, int priority) {
  try {
    const bool queued = co_await queue_.enqueue(kWorkspace, workspaceId, dekId, priority);
    if (queued) {
      trace("[Queue] Enqueued workspace DEK: " + dekId + " for workspace: " + workspaceId +
            " (priority: " + std::to_string(priority) + ")");
    }
    co_return queued;
  } catch (...) {
    trace("[Queue] Failed to enqueue workspace DEK " + dekId + ": " + errorText(std::current_exception()));
  }
  co_return false;
}

Task<void> DekPrefetchService::enqueueFromEpochsDelta(std::vector<nlohmann::json> rows) {
  std::set<std::string> queued;
  for (const nlohmann::json& row : rows) {
    const std::optional<std::string> dekId = textOf(row, "dek_id");
    if (!dekId || dekId->empty() || queued.contains(*dekId)) continue;
    const std::optional<std::string> visibility = textOf(row, "visibility");
    const std::optional<std::string> workspaceId = textOf(row, "workspace_id");
    bool added = false;
    if (visibility == "private") {
      if (keys_->holdsPersonalDek(*dekId)) continue;
      added = co_await enqueuePersonalDek(*dekId, kSyncDeltaPriority);
    } else if (visibility == "team" && workspaceId) {
      if (keys_->holdsWorkspaceDek(*dekId)) continue;
      added = co_await enqueueWorkspaceDek(*workspaceId, *dekId, kSyncDeltaPriority);
    }
    if (added) queued.insert(*dekId);
  }
  if (!queued.empty()) trace("[Queue] Enqueued " + std::to_string(queued.size()) + " DEKs from sync delta");
}

// --- What the key manager asks

Task<void> DekPrefetchService::recordPersonalResolutionFailure(std::string dekId, DekResolutionStatus status,
                                                               int priority) {
  if (status == DekResolutionStatus::sourceUnavailable || !personalSourceAvailable()) co_return;
  co_await enqueuePersonalDek(dekId, priority);
  std::optional<DekPrefetchQueueData> entry = co_await queue_.getEntry(dekId);
  if (entry) co_await recordFailure(std::move(*entry), statusName(status));
}

Task<std::optional<DekResolutionStatus>> DekPrefetchService::deferredPersonalResolutionStatus(std::string dekId) {
  if (!personalSourceAvailable()) co_return DekResolutionStatus::sourceUnavailable;
  const std::optional<DekPrefetchQueueData> entry = co_await queue_.getEntry(std::move(dekId));
  if (!entry || !entry->nextAttemptAt || nowMillis() >= *entry->nextAttemptAt) co_return std::nullopt;
  for (const DekResolutionStatus status : kStatuses) {
    if (entry->lastError == statusName(status)) co_return status;
  }
  // The failure was an exception's text.
  co_return DekResolutionStatus::remoteUnavailable;
}

Task<void> DekPrefetchService::recordFailure(DekPrefetchQueueData entry, std::string error) {
  const std::int64_t failures = entry.failureCount + 1;
  const std::int64_t delay = calculateBackoffMs(failures);
  const std::int64_t now = nowMillis();
  if (entry.lastError != error) {
    trace("[Worker] DEK " + entry.dekId + " entered retry state: " + error + ", failures=" + std::to_string(failures) +
          ", next attempt in " + std::to_string(delay) + "ms");
  }
  co_await queue_.markAttempt(entry.scope, entry.workspaceId, entry.dekId, failures, now + delay, error);
}

// --- The worker

void DekPrefetchService::setPersonalSourceAvailable(bool available) {
  const bool previous = lastPersonalSourceAvailable_.value_or(personalSourceAvailable());
  lastPersonalSourceAvailable_ = available;
  if (!available || previous) return;
  std::weak_ptr<DekPrefetchService> weak = weak_from_this();
  auto wake = [](std::shared_ptr<DekPrefetchService> self) -> Task<void> {
    co_await self->queue_.wakePersonal();
    if (self->isWorkerStarted()) self->runWorkerDetached();
  };
  detach(wake(shared_from_this()), [log = log_](std::exception_ptr error) {
    log->trace("[Worker] Error in worker iteration: " + errorText(error));
  });
}

void DekPrefetchService::startWorker() {
  if (workerTimer_) {
    trace("[Worker] Already running");
    return;
  }
  trace("[Worker] Starting background prefetch worker");
  std::weak_ptr<DekPrefetchService> weak = weak_from_this();
  workerTimer_.emplace(Scheduler::current().schedulePeriodic(kWorkerPeriod, [weak] {
    if (std::shared_ptr<DekPrefetchService> self = weak.lock()) self->runWorkerDetached();
  }));
  runWorkerDetached();
}

void DekPrefetchService::stopWorker() {
  if (workerTimer_) workerTimer_->cancel();
  workerTimer_.reset();
  trace("[Worker] Stopped background prefetch worker");
}

void DekPrefetchService::runWorkerDetached() { detach(runHolding(shared_from_this())); }

Task<void> DekPrefetchService::runWorker() {
  if (workerRunning_) {
    trace("[Worker] Already running, skipping iteration");
    co_return;
  }
  workerRunning_ = true;
  const Instant started = clock_.now();
  try {
    const bool includePersonal = personalSourceAvailable();
    const std::vector<DekPrefetchQueueData> ready = co_await queue_.dequeueReady(nowMillis(), includePersonal);
    if (!ready.empty()) {
      trace("[Worker] Processing " + std::to_string(ready.size()) + " ready DEKs");
      std::size_t processed = 0;
      for (const DekPrefetchQueueData& entry : ready) {
        if (clock_.now() - started > kIterationBudget) {
          trace("[Worker] Time budget exceeded, stopping iteration");
          break;
        }
        co_await processPrefetchEntry(entry);
        ++processed;
      }
      trace("[Worker] Processed " + std::to_string(processed) + " DEKs");
    }
  } catch (...) {
    trace("[Worker] Error in worker iteration: " + errorText(std::current_exception()));
  }
  workerRunning_ = false;
}

// A pending local recovery means "wait"; any other refusal ends the pass.
Task<bool> DekPrefetchService::personalWorkHeld() {
  if (!personalMutationGuard_) co_return false;
  try {
    co_await personalMutationGuard_();
  } catch (const LocalRecoveryPendingException&) {
    co_return true;
  }
  co_return false;
}

Task<void> DekPrefetchService::guard(const DekPrefetchQueueData& entry) {
  if (entry.scope == kPersonal && personalMutationGuard_) co_await personalMutationGuard_();
}

Task<void> DekPrefetchService::resolved(const DekPrefetchQueueData& entry) {
  co_await queue_.markResolved(entry.scope, entry.workspaceId, entry.dekId);
}

bool DekPrefetchService::heldInMemory(const DekPrefetchQueueData& entry) const {
  if (entry.scope == kPersonal) return keys_->holdsPersonalDek(entry.dekId);
  return entry.workspaceId && keys_->holdsWorkspaceDek(entry.dekId);
}

schema::EpochEntity DekPrefetchService::probeFor(const DekPrefetchQueueData& entry) const {
  schema::EpochEntity probe;
  probe.id = "prefetch-temp-" + entry.dekId;
  probe.start = clock_.now();
  probe.isEncrypted = false;
  probe.dekId = entry.dekId;
  probe.visibility = entry.scope == kPersonal ? "private" : "team";
  if (entry.scope != kPersonal) probe.workspaceId = entry.workspaceId;
  return probe;
}

Task<void> DekPrefetchService::processPrefetchEntry(DekPrefetchQueueData entry) {
  const bool personal = entry.scope == kPersonal;
  if (personal) {
    if (!personalSourceAvailable()) co_return;
    const bool held = co_await personalWorkHeld();
    if (held) co_return;
  }
  std::exception_ptr failure;
  try {
    co_await processUnlessHeld(entry);
  } catch (const LocalRecoveryPendingException&) {
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  const std::string text = errorText(failure);
  trace("[Worker] Error processing prefetch entry: " + text);
  if (personal && !personalSourceAvailable()) co_return;
  co_await recordFailure(std::move(entry), text);
}

Task<void> DekPrefetchService::processUnlessHeld(DekPrefetchQueueData entry) {
  const bool personal = entry.scope == kPersonal;
  trace("[Worker] Prefetching DEK: " + entry.dekId + " (scope: " + entry.scope + ")");
  if (heldInMemory(entry)) {
    trace("[Worker] DEK " + entry.dekId + " already in cache, removing from queue");
    co_await guard(entry);
    co_await resolved(entry);
    co_return;
  }
  const bool referenced = co_await hasLocalEpochReferences_(entry.scope, entry.workspaceId, entry.dekId);
  if (!referenced) {
    trace("[Worker] DEK " + entry.dekId + " no longer has local epoch references, removing from queue");
    co_await guard(entry);
    co_await resolved(entry);
    co_return;
  }
  const bool valid = personal || (entry.scope == kWorkspace && entry.workspaceId);
  if (!valid) {
    trace("[Worker] Invalid queue entry: scope=" + entry.scope + ", workspaceId=" + workspaceText(entry.workspaceId));
    co_await resolved(entry);
    co_return;
  }
  if (personal) co_await guard(entry);
  schema::EpochEntity probe = probeFor(entry);
  const crypto::DekResolutionResult result = co_await keys_->resolveDekForEpoch(std::move(probe));
  if (result.status == DekResolutionStatus::ok && result.key) {
    trace("[Worker] Successfully prefetched DEK: " + entry.dekId);
    co_await guard(entry);
    co_await resolved(entry);
    co_return;
  }
  if (personal && (result.status == DekResolutionStatus::sourceUnavailable || !personalSourceAvailable())) co_return;
  // Workspace failures back off too, so an unreachable key is not asked for
  // again on every pass.
  co_await guard(entry);
  co_await recordFailure(std::move(entry), statusName(result.status));
}

}  // namespace qv::keys
