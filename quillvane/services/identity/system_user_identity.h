// The system-user identity service as the account state holders call it:
// the preferred local system user and the merged personal information of its
// aliases. The identity subsystem implements it and registers its factory.
#pragma once

#include <functional>
#include <memory>
#include <optional>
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
