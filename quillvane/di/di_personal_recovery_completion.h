// The two ends of a local Personal recovery that keep its candidate: the
// completion with the server (a signed-in session with a canonical principal,
// the forward engine, the resolved-history store and the source backup) and
// the completion on this device alone (the hold, the rollback journal store,
// the remote-binding evidence, the resolved-history store and the source
// backup; the server's absence check only when signed in).
#pragma once

#include <functional>
#include <memory>

#include "quillvane/services/recovery/personal_recovery_completion_service.h"

namespace qv {

class SynchronizationBloc;
struct SessionServicesContext;

void registerPersonalRecoveryCompletion(const SessionServicesContext& context);

// The recovery entry points of the session's sync settings; the restoring
// ones run `beforeRestore` first when given.
recovery::PersonalRecoverySyncSettings recoverySyncSettingsOver(std::shared_ptr<SynchronizationBloc> settings,
                                                                std::function<Task<void>()> beforeRestore = {});

}  // namespace qv
