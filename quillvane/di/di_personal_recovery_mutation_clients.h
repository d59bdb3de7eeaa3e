// The recovery's server-mutating clients in the session: for a signed-in
// profile with a canonical principal, a hold store and the retained source
// backup, the source-package attestation journal store and coordinator;
// with the identity preflight, the identity repair's journal store and
// coordinator.
#pragma once

namespace qv {

struct SessionServicesContext;

void registerPersonalRecoveryMutationClients(const SessionServicesContext& context);

}  // namespace qv
