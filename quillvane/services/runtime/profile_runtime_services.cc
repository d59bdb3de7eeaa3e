#include "quillvane/services/runtime/profile_runtime_services.h"

#include <exception>
#include <utility>

#include "base/async/detach.h"

namespace qv {

namespace {

using Inputs = std::shared_ptr<const ProfileRuntimeServicesInputs>;

// One session's one-shot progress: each step of the resume action happens at
// most once however often the action runs.
struct ResumeProgress {
  bool syncEventListenerInstalled = false;
  bool syncCoordinatorStarted = false;
  bool firstSyncTriggered = false;
  bool backgroundWorkersStarted = false;
  bool dekSourceNotified = false;
  bool heldAtRegistration = false;
  // Where the listener is kept when the session record offers no place.
  Subscription ownSyncEventSubscription;
};

std::string errorText(std::exception_ptr error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "unknown error";
}

std::shared_ptr<AppLogger> loggerOf(const ProfileRuntimeServicesInputs& inputs) {
  return inputs.logger ? inputs.logger : resolveLoggerOrFallback();
}

bool sameSession(const ProfileRuntimeServicesInputs& inputs) {
  return !inputs.sameSession || inputs.sameSession();
}

std::string joinIds(const std::set<std::string>& ids) {
  std::string joined;
  for (const auto& id : ids) {
    if (!joined.empty()) joined += ",";
    joined += id;
  }
  return joined;
}

Task<LegacyOrphanedDekRepairResult> repairLegacyOrphanIfAllowed(Inputs inputs) {
  if (inputs->pendingRecoveryStore) {
    const bool blocker = co_await inputs->pendingRecoveryStore->hasRecoveryBlocker();
    if (blocker) co_return LegacyOrphanedDekRepairResult{};
  }
  if (inputs->rollbackJournalStore) {
    const bool blocked = co_await inputs->rollbackJournalStore->personalMutationBlockedByRollback();
    if (blocked) co_return LegacyOrphanedDekRepairResult{};
  }
  if (!inputs->orphanedDekRepair) co_return LegacyOrphanedDekRepairResult{};
  LegacyOrphanedDekRepairResult result = co_await inputs->orphanedDekRepair->repair();
  co_return result;
}

Task<void> handleSyncEvent(std::shared_ptr<RuntimeSyncState> syncState, RuntimeSyncCoordinator::SyncEvent event,
                           std::string nodeId) {
  co_await syncState->handleSyncEvent(event, nodeId);
}

Task<void> installSyncEventListener(Inputs inputs, std::shared_ptr<ResumeProgress> progress,
                                    std::function<bool()> isCurrent, std::string nodeId) {
  if (!isCurrent() || !inputs->syncCoordinator) co_return;
  Subscription& slot = inputs->syncEventSubscription ? *inputs->syncEventSubscription
                                                     : progress->ownSyncEventSubscription;
  slot.cancel();
  if (!isCurrent()) co_return;
  std::shared_ptr<RuntimeSyncState> syncState = inputs->syncState;
  std::shared_ptr<AppLogger> logger = loggerOf(*inputs);
  slot = inputs->syncCoordinator->subscribeEvents(
      [syncState, logger, isCurrent, nodeId](const RuntimeSyncCoordinator::SyncEvent& event) {
        if (!syncState || !isCurrent()) return;
        detach(handleSyncEvent(syncState, event, nodeId), [logger](std::exception_ptr error) {
          logger->warning("[SYNC UI] Event handling failed: " + errorText(error));
          logger->trace("[SYNC UI] Event handling stack trace");
        });
      });
}

Task<void> triggerSync(std::shared_ptr<RuntimeSyncCoordinator> coordinator) { co_await coordinator->sync(); }

Task<bool> runResumeAction(Inputs inputs, std::string nodeId, std::shared_ptr<ResumeProgress> progress,
                           std::function<bool()> isCurrent) {
  std::shared_ptr<AppLogger> logger = loggerOf(*inputs);
  if (!personalAuthorityPasses(inputs->authorityLifecycle.get())) {
    logger->warning("[AUTHORITY RECONSTRUCTION] Sync and Personal background work remain paused.");
    co_return false;
  }
  if (inputs->syncState) {
    const bool held = co_await inputs->syncState->personalSyncStartupIsHeld();
    if (held) co_return false;
  }

  const LegacyOrphanedDekRepairResult repair = co_await repairLegacyOrphanIfAllowed(inputs);
  const bool repairBlocked = repair.status == LegacyOrphanedDekRepairStatus::blocked;
  if (repairBlocked) {
    if (inputs->syncState) inputs->syncState->suspendHttpSync();
    logger->warning("[CRYPTO REPAIR] HTTP sync suspended: orphaned migration DEK could not be repaired (" +
                    joinIds(repair.orphanedDekIds) + ")");
  }
  if (!isCurrent()) co_return false;

  if (!progress->syncEventListenerInstalled) {
    co_await installSyncEventListener(inputs, progress, isCurrent, nodeId);
    if (!isCurrent()) co_return false;
    progress->syncEventListenerInstalled = true;
  }
  if (!progress->syncCoordinatorStarted) {
    if (inputs->syncCoordinator) co_await inputs->syncCoordinator->start();
    progress->syncCoordinatorStarted = true;
  }
  if (!repairBlocked && !progress->firstSyncTriggered && isCurrent()) {
    progress->firstSyncTriggered = true;
    if (inputs->syncCoordinator) {
      detach(triggerSync(inputs->syncCoordinator), [logger](std::exception_ptr error) {
        logger->warning("[DI] Initial sync trigger failed during startup: " + errorText(error));
        logger->trace("[DI] Initial sync trigger stack trace");
      });
    }
  }
  if (!isCurrent()) co_return false;

  if (progress->heldAtRegistration && !progress->dekSourceNotified) {
    if (inputs->keyManager) inputs->keyManager->personalDekSourceChanged();
    if (inputs->epochStore) inputs->epochStore->resubscribeEpochStreams(true);
    progress->dekSourceNotified = true;
    progress->heldAtRegistration = false;
  }
  if (!progress->backgroundWorkersStarted) {
    logger->trace("[DI] Starting DEK prefetch background worker");
    if (inputs->prefetchWorker) inputs->prefetchWorker->start();
    logger->trace("[DI] Starting historical re-encryption background runner");
    if (inputs->historicalReencryptionRunner) inputs->historicalReencryptionRunner->start();
    progress->backgroundWorkersStarted = true;
  }
  co_return true;
}

Task<void> deferredStart(Inputs inputs, bool heldAtRegistration, std::string nodeId) {
  if (!sameSession(*inputs)) co_return;
  std::shared_ptr<SessionRuntimeResumeRegistry> registry = inputs->resumeRegistry;
  auto self = std::make_shared<std::weak_ptr<SessionRuntimeResume>>();
  std::function<bool()> sameSessionCheck = inputs->sameSession;
  std::function<bool()> isCurrentRuntimeSession = [self, registry, sameSessionCheck] {
    std::shared_ptr<SessionRuntimeResume> resume = self->lock();
    if (!resume || resume->isCancelled()) return false;
    if (registry && registry->registeredResume() != resume) return false;
    return !sameSessionCheck || sameSessionCheck();
  };
  std::shared_ptr<AppLogger> logger = loggerOf(*inputs);
  SessionRuntimeResume::ErrorCallback onError = [logger](std::exception_ptr error) {
    logger->warning("[DI] Session runtime resume failed: " + errorText(error));
    logger->trace("[DI] Session runtime resume stack trace");
  };
  auto resume = std::make_shared<SessionRuntimeResume>(
      inputs->authorityLifecycle, inputs->syncInterval, isCurrentRuntimeSession,
      makeProfileRuntimeResumeAction(*inputs, nodeId, heldAtRegistration, isCurrentRuntimeSession), onError);
  *self = resume;
  if (registry) registry->registerResume(resume);
  co_await resume->initialize();
}

Task<void> disposeResume(std::shared_ptr<SessionRuntimeResume> resume) {
  if (!resume) co_return;
  try {
    co_await resume->dispose();
  } catch (...) {
  }
}

}  // namespace

SessionRuntimeResume::ResumeAction makeProfileRuntimeResumeAction(ProfileRuntimeServicesInputs inputs,
                                                                  std::string nodeId, bool heldAtRegistration,
                                                                  std::function<bool()> isCurrent) {
  auto shared = std::make_shared<const ProfileRuntimeServicesInputs>(std::move(inputs));
  auto progress = std::make_shared<ResumeProgress>();
  progress->heldAtRegistration = heldAtRegistration;
  return [shared, nodeId = std::move(nodeId), progress, isCurrent = std::move(isCurrent)]() -> Task<bool> {
    return runResumeAction(shared, nodeId, progress, isCurrent);
  };
}

Task<void> registerProfileRuntimeServices(ProfileRuntimeServicesInputs inputs) {
  auto shared = std::make_shared<const ProfileRuntimeServicesInputs>(std::move(inputs));
  if (shared->authenticated && shared->registerHistoricalReencryptionServices) {
    shared->registerHistoricalReencryptionServices();
  }
  if (shared->registerLocalPersonalCryptoResetOrchestrator) shared->registerLocalPersonalCryptoResetOrchestrator();
  const bool heldAtRegistration =
      shared->authorityLifecycle && !personalAuthorityPasses(shared->authorityLifecycle.get());
  if (!shared->authenticated) co_return;

  if (!shared->syncCoordinator) {
    co_await deferredStart(shared, heldAtRegistration, shared->nodeId);
    co_return;
  }
  RuntimeSyncCoordinator::DeferredStart onStart = [shared, heldAtRegistration](std::string nodeId) -> Task<void> {
    return deferredStart(shared, heldAtRegistration, std::move(nodeId));
  };
  co_await shared->syncCoordinator->initializeDeferred(shared->syncInterval, onStart);
}

Task<void> disposeSessionRuntimeResume(const SessionRuntimeResumeRegistry& registry) {
  // Read now: the registry need not outlive the call.
  return disposeResume(registry.registeredResume());
}

}  // namespace qv
