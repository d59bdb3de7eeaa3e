// The resolved-history and rollback artifact stores of the session wherever
// the hold and the profile's secure storage exist, and for a signed-in
// profile whose history comparison is attached the history resolution
// service, under the controller type the resolution panel resolves.
#pragma once

namespace qv {

struct SessionServicesContext;

void registerPersonalRecoveryResolution(const SessionServicesContext& context);

}  // namespace qv
