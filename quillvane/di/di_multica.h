// Multica's part in the session set-up and teardown: one configuration store
// over the profile's live preferences and scoped secure storage, one service
// over the completion data repository and that store.
#pragma once

#include "base/async/task.h"
#include "quillvane/di/di_registrations.h"

namespace qv {

// Registers the MulticaIntegrationService (and the repository, when the
// session has none yet).
void registerMulticaIntegration(SessionServicesContext& context);

// The teardown's step: disposes the registered service.
Task<void> disposeMulticaIntegration();

}  // namespace qv
