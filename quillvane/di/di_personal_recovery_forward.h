// The forward engine of a signed-in session: wherever the hold, the
// profile's secure storage, a canonical principal and the history
// resolution exist. The enrollment and lineage coordinators are passed when
// registered.
#pragma once

namespace qv {

struct SessionServicesContext;

void registerPersonalRecoveryForward(const SessionServicesContext& context);

}  // namespace qv
