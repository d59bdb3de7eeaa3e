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

// The teardown's first step.
Task<void> detachJiraSession();

// The teardown's step for the completion data: its stream announces no more.
Task<void> disposeCompletionData(ServiceContainer& container);

}  // namespace qv
