// What the account state holders call of subsystems that join the session
// later: the sync state holder's HTTP switch, the sync governor, the Jira
// wipes and the system-user identity service. Each is an absent collaborator
// until its subsystem registers an implementation in the service container;
// the holders skip an absent one (the identity service excepted, see
// SystemUserIdentityFactory).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/async/task.h"
#include "quillvane/startup/error_kinds.h"
#include "quillvane_schema/tables/user_personal_informations.h"
#include "quillvane_schema/tables/users.h"

namespace qv {

class AppLogger;

namespace schema {
class Database;
}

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

struct SystemUserResolution {
  schema::UserEntity user;
  // The ids of all system users.
  std::vector<std::string> aliasIds;
  bool changed = false;
};

// Chooses the preferred local system user (creating one when there is none)
// and merges the personal information of its aliases.
class SystemUserIdentityService {
 public:
  virtual ~SystemUserIdentityService() = default;
  virtual Task<SystemUserResolution> resolvePreferredSystemUser(
      std::optional<std::string> authoritativeCanonicalId, bool linkAllAliasesToAuthoritativeCanonical) = 0;
  // The user's row (a blank one when none) with every empty text filled from
  // the aliases' rows in order, verified when any of them is.
  virtual Task<schema::UserPersonalInformationEntity> resolveMergedPersonalInformation(
      std::vector<std::string> aliasIds, std::string userId) = 0;
};

// Makes an identity service over an entry database. Registered in the
// service container by the identity subsystem; while none is registered,
// every use fails with IdentityServiceUnavailableError.
using SystemUserIdentityFactory =
    std::function<std::shared_ptr<SystemUserIdentityService>(std::shared_ptr<schema::Database>, std::shared_ptr<AppLogger>)>;

class IdentityServiceUnavailableError : public StateError {
 public:
  IdentityServiceUnavailableError()
      : StateError("The system user identity service is not available in this session.") {}
};

}  // namespace qv
