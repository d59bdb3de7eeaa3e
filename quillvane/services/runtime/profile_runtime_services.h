// The last service step of a session set-up: registers the profile runtime
// services and, for a signed-in session, starts the background work (sync
// coordinator with a first sync, the sync-event listener, the data-key
// prefetch worker and the historical re-encryption runner) through a
// SessionRuntimeResume, as soon as the personal authority lets it. Every
// collaborator may be absent; work that needs an absent one is skipped. Each
// piece of work starts at most once per session, and none starts for a
// session that is no longer current.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/async/subscription.h"
#include "base/async/task.h"
#include "base/time/instant.h"
#include "quillvane/services/runtime/personal_authority_lifecycle.h"
#include "quillvane/services/runtime/runtime_collaborators.h"
#include "quillvane/services/runtime/session_runtime_resume.h"
#include "quillvane/utils/app_logger.h"

namespace qv {

// Where the session being set up keeps its SessionRuntimeResume (its service
// container): the resume is current only while it is the one kept there.
class SessionRuntimeResumeRegistry {
 public:
  virtual ~SessionRuntimeResumeRegistry() = default;
  virtual void registerResume(std::shared_ptr<SessionRuntimeResume> resume) = 0;
  // The kept resume, or null; never fails.
  virtual std::shared_ptr<SessionRuntimeResume> registeredResume() const = 0;
};

struct ProfileRuntimeServicesInputs {
  // Where the session being set up keeps its SessionRuntimeResume; none keeps
  // it nowhere, and it stays current until it is cancelled.
  std::shared_ptr<SessionRuntimeResumeRegistry> resumeRegistry;
  bool authenticated = false;
  // The profile configuration's sync interval: the retry period of the resume.
  Duration syncInterval{0};
  // None falls back to the console logger.
  std::shared_ptr<AppLogger> logger;

  // None for a signed-out authority.
  std::shared_ptr<PersonalAuthorityReconstructionLifecycle> authorityLifecycle;
  std::shared_ptr<RuntimeSyncCoordinator> syncCoordinator;
  std::shared_ptr<RuntimeSyncState> syncState;
  std::shared_ptr<RuntimeEpochStore> epochStore;
  std::shared_ptr<RuntimeKeyManager> keyManager;
  std::shared_ptr<RuntimeBackgroundWorker> prefetchWorker;
  std::shared_ptr<RuntimeBackgroundWorker> historicalReencryptionRunner;
  std::shared_ptr<RuntimePendingRecoveryStore> pendingRecoveryStore;
  std::shared_ptr<RuntimeRollbackJournalStore> rollbackJournalStore;
  std::shared_ptr<RuntimeOrphanedDekRepair> orphanedDekRepair;

  // The entry database's node id, used when there is no sync coordinator to
  // hand it over.
  std::string nodeId;
  // The session record's sync-event subscription (lives for the process);
  // teardown cancels it. None: the listener is kept nowhere and not installed.
  Subscription* syncEventSubscription = nullptr;
  // Whether the session's container still holds this set-up's sync governor
  // and authority lifecycle. None counts as true.
  std::function<bool()> sameSession;

  // Registration steps built by the set-up, run in this order: the historical
  // re-encryption worker, runner and orchestrator (signed in only), then the
  // local personal crypto reset orchestrator (every session).
  std::function<void()> registerHistoricalReencryptionServices;
  std::function<void()> registerLocalPersonalCryptoResetOrchestrator;
};

// Waits until the coordinator's deferred start and the first pass of the
// resume are done. Failures of the resume go to the log, never to the caller.
Task<void> registerProfileRuntimeServices(ProfileRuntimeServicesInputs inputs);

// The resume action on its own, for one session: each call runs the steps
// that have not happened yet. `isCurrent` is re-checked after every wait.
// heldAtRegistration: the authority held the work back at registration.
SessionRuntimeResume::ResumeAction makeProfileRuntimeResumeAction(ProfileRuntimeServicesInputs inputs,
                                                                  std::string nodeId, bool heldAtRegistration,
                                                                  std::function<bool()> isCurrent);

// Teardown's step: disposes the SessionRuntimeResume the registry keeps at
// the call, when there is one; never fails.
Task<void> disposeSessionRuntimeResume(const SessionRuntimeResumeRegistry& registry);

}  // namespace qv
