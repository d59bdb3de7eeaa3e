// The competing-candidate resolution of a signed-in session: wherever the
// hold, the profile's secure storage, a canonical principal, the inspection
// client, the history comparison, the resolved-history store, the key wrap
// client and the key manager exist.
#pragma once

namespace qv {

struct SessionServicesContext;

void registerPersonalRecoveryCandidates(const SessionServicesContext& context);

}  // namespace qv
