// The session's sync governor in the container: its construction over the
// session's services, its faces for the profile runtime (coordinator and
// sync state), the historical worker's sync request and the teardown stop.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/async/task.h"
#include "quillvane/di/di_registrations.h"
#include "quillvane/services/runtime/runtime_collaborators.h"

namespace qv {

class AppLogger;
class SynchronizationBloc;
class SynchronizationGovernor;

// Row 30: one governor per session, registered as itself and as the
// account's NetworkSyncStateRefresher. Needs the sync settings.
void registerSyncGovernor(const SessionServicesContext& context);

// The governor as the runtime's sync coordinator: initializeDeferred is
// deferredInit, sync is triggerSync.
std::shared_ptr<RuntimeSyncCoordinator> runtimeSyncCoordinatorOf(std::shared_ptr<SynchronizationGovernor> governor);

// The sync settings as the runtime's sync state: a local recovery hold
// holds the start-up; a counted sync event re-reads the Epoch store.
std::shared_ptr<RuntimeSyncState> runtimeSyncStateOf(std::shared_ptr<SynchronizationBloc> settings,
                                                     std::function<std::shared_ptr<RuntimeEpochStore>()> epochStore,
                                                     std::shared_ptr<AppLogger> logger);

// The historical worker's request: one personal pass, true when it uploaded.
std::function<Task<bool>()> personalSyncRequestOf(std::weak_ptr<SynchronizationGovernor> governor);

// Teardown: the registered governor's stop.
Task<void> stopSyncGovernor();

}  // namespace qv
