// For the inspection tests: a profile re-keyed over real files and the
// session's keyring, whose retained backup holds the system user "u1" and
// its private Epochs, with the real backup service, the real system user
// service and a signed-in client of the loopback backend.
#pragma once

#include <memory>
#include <string>

#include "quillvane/services/access/testing/portal_api_world.h"
#include "quillvane/services/identity/system_user_identity_service.h"
#include "quillvane/services/recovery/local_recovery_source_backup_service.h"
#include "quillvane/services/recovery/personal_identity_ownership_preflight_client.h"
#include "quillvane/services/recovery/testing/rekey_world.h"
#include "quillvane_schema/dao/users_dao.h"

namespace qv::recovery::test {

class InspectionWorld {
 public:
  // `rekeyed`: false leaves the profile without any hold.
  explicit InspectionWorld(bool rekeyed = true) {
    world.unlock();
    schema::UserEntity user;
    user.id = "u1";
    user.type = schema::UserType::system;
    user.authoritativeCanonicalId = kPrincipal;
    runTask(world.database->usersDao().addUser(user));
    if (!rekeyed) return;
    world.addSealed("p-0", 0);
    world.addSealed("p-1", 10, /*deleted=*/true);
    LocalPersonalRekeyPreparation preparation = runTask(world.orchestrator->preparePersonalRekey());
    runTask(world.orchestrator->completePersonalRekey(std::move(preparation)));
  }

  // A private Epoch of `userId` added to the live database after the re-key.
  void addLiveAlias(const std::string& userId, int minutes) {
    schema::EpochEntity epoch = RekeyWorld::plainEpoch("live-" + userId, 1000 + minutes);
    epoch.userId = userId;
    runTask(world.database->epochsDao().addEpoch(epoch));
  }

  std::shared_ptr<PersonalIdentityOwnershipPreflightClient> preflight() {
    return std::make_shared<PersonalIdentityOwnershipPreflightClient>(api.api(), kPrincipal,
                                                                      world.profileDir() / "local.sqlite", users,
                                                                      backup);
  }

  qv::test::FakeBackend& backend() { return api.backend(); }

  RekeyWorld world;
  access::test::PortalApiWorld api{kPrincipal};
  std::shared_ptr<LocalRecoverySourceBackupService> backup = std::make_shared<LocalRecoverySourceBackupService>(
      world.hold, world.dataRoot() / "backups", world.temporary());
  std::shared_ptr<SystemUserIdentityServiceImpl> users =
      std::make_shared<SystemUserIdentityServiceImpl>(world.database, world.logger);
};

}  // namespace qv::recovery::test
