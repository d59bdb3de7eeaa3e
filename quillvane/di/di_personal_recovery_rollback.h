// The rollback of a pending local recovery: wherever a canonical principal,
// the history comparison, the hold, the rollback journal and the rollback
// artifact store exist, after the local-only completion (whose eligibility
// opens the local-only road). The server inspection and the re-staging join
// for a signed-in session.
#pragma once

namespace qv {

struct SessionServicesContext;

void registerPersonalRecoveryRollbackOrchestrator(const SessionServicesContext& context);

}  // namespace qv
