// The Jira session's part in the session set-up and teardown: the profile's
// Jira store attached before any Jira service is made, and detached first
// when the session ends.
#pragma once

#include "base/async/task.h"
#include "quillvane/di/di_registrations.h"

namespace qv {

// Attaches the Jira session on the profile's "jira" folder, registers the
// completion data and the Jira state holder, loads the configuration of a
// signed-in session, and registers the account connection and the
// sign-out's wipe, both bound to that session.
Task<void> registerJiraFoundation(SessionServicesContext& context);

// Creates and registers the IntegrationService over the session's Jira
// state holder, completion data, backend client and Multica service, also
// as the sign-out's JiraIntegrationWipe.
void registerIntegrationService(SessionServicesContext& context);

// The set-up's last step: the orchestrator, with the session's delays.
void registerIntegrationOrchestrator();

// The teardown's step for the orchestrator and the integration service
// (which disposes Multica).
Task<void> disposeIntegrations();

// The teardown's first step.
Task<void> detachJiraSession();

// The teardown's step for the completion data: its stream announces no more.
Task<void> disposeCompletionData(ServiceContainer& container);

}  // namespace qv
