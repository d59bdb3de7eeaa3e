// The rollback of a pending local recovery: wherever a canonical principal,
// the history comparison, the hold, the rollback journal and the rollback
// artifact store exist. The server inspection and the re-staging join for a
// signed-in session; the local-only road opens when the local-only
// completion is registered and finds the profile eligible.
#pragma once

namespace qv {

struct SessionServicesContext;

void registerPersonalRecoveryRollbackOrchestrator(const SessionServicesContext& context);

}  // namespace qv
