// What the account state holders call of subsystems that join the session
// later: the sync state holder's HTTP switch, the sync governor, the Jira
// wipes and the system-user identity service (whose interface the identity
// service owns). Each is an absent collaborator until its subsystem
// registers an implementation in the service container; the holders skip an
// absent one (the identity service excepted, see SystemUserIdentityFactory).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/async/task.h"
#include "quillvane/services/identity/system_user_identity.h"

namespace qv {

// The HTTP part of the sync state holder.
class HttpSyncControl {
 public:
  virtual ~HttpSyncControl() = default;
  // Fails when HTTP sync is not allowed.
  virtual Task<void> resumeHttpSync() = 0;
  virtual Task<void> suspendHttpSync() = 0;
};

// The sync governor's reaction to a changed HTTP sync state.
class NetworkSyncStateRefresher {
 public:
  virtual ~NetworkSyncStateRefresher() = default;
  virtual Task<void> refreshNetworkSyncState() = 0;
};

// The integration service's wipe of the stored Jira integration; may fail.
class JiraIntegrationWipe {
 public:
  virtual ~JiraIntegrationWipe() = default;
  virtual Task<void> wipeJiraIntegration() = 0;
};

// The Jira service's wipe of all its state in the current Jira session scope.
class JiraIntegrationStateWipe {
 public:
  virtual ~JiraIntegrationStateWipe() = default;
  virtual Task<void> wipeAllIntegrationState() = 0;
};

}  // namespace qv
