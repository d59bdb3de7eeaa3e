// The local Personal re-key's place in the session: its sync control over the
// session's sync settings and governor, and its registration among the
// profile runtime services.
#pragma once

#include <functional>
#include <memory>

#include "base/async/task.h"
#include "quillvane/services/recovery/local_personal_crypto_reset_orchestrator.h"

namespace qv {

class SynchronizationBloc;
struct SessionServicesContext;

// The re-key's view of `settings`; `stopGovernor` may be empty.
recovery::LocalPersonalRekeySyncControl rekeySyncControlOver(std::shared_ptr<SynchronizationBloc> settings,
                                                             std::function<Task<void>()> stopGovernor);

// Sweeps the stale temporary directories of a crash, then builds the
// orchestrator from the session's services and registers it.
void registerLocalPersonalCryptoResetOrchestrator(const SessionServicesContext& context);

}  // namespace qv
