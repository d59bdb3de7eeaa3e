// UserBlocMixin: plain operations on the users table shared by the user
// state holder and the Jira state holder, and the process-wide replaying
// stream of the preferred system user (userEvents), which outlives every
// session and is never closed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/async/stream.h"
#include "base/async/task.h"
#include "quillvane/bloc/account_collaborators.h"
#include "quillvane_schema/tables/users.h"

namespace qv {

namespace schema {
class Database;
}

class UserBlocMixin {
 public:
  UserBlocMixin(std::shared_ptr<schema::Database> database, SystemUserIdentityFactory identityFactory,
                std::shared_ptr<AppLogger> log);
  virtual ~UserBlocMixin() = default;

  // A new listener first receives the last published user.
  static BehaviorStream<schema::UserEntity>& userEvents();
  static void addUserEvent(schema::UserEntity user) { userEvents().add(std::move(user)); }
  // Tests only: a fresh stream with no value, as at process start.
  static void resetUserEventsForTesting();

  // The preferred system user of a new identity service, without a principal
  // and without linking.
  Task<schema::UserEntity> getUser();
  // Fails when there is no such row.
  Task<schema::UserEntity> getUserById(std::string id);
  Task<std::vector<schema::UserEntity>> getIntegrationUsers();
  // A new row of type integration with a new short id and no principal.
  Task<schema::UserEntity> addIntegrationUser(std::string email);
  // The number of rows removed.
  Task<std::int64_t> deleteUser(std::string id);
  // Whether a row was replaced.
  Task<bool> updateUser(schema::UserEntity user);

 protected:
  // Throws IdentityServiceUnavailableError while none is registered.
  std::shared_ptr<SystemUserIdentityService> newIdentityService() const;

  std::shared_ptr<schema::Database> database_;
  SystemUserIdentityFactory identity_factory_;
  std::shared_ptr<AppLogger> log_;
};

}  // namespace qv
