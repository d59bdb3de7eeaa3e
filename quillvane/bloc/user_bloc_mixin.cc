#include "quillvane/bloc/user_bloc_mixin.h"

#include "quillvane/utils/app_logger.h"
#include "quillvane_schema/dao/users_dao.h"
#include "quillvane_schema/database/database.h"

namespace qv {

namespace {

std::unique_ptr<BehaviorStream<schema::UserEntity>>& userEventsSlot() {
  static std::unique_ptr<BehaviorStream<schema::UserEntity>> stream =
      std::make_unique<BehaviorStream<schema::UserEntity>>();
  return stream;
}

}  // namespace

UserBlocMixin::UserBlocMixin(std::shared_ptr<schema::Database> database, SystemUserIdentityFactory identityFactory,
                             std::shared_ptr<AppLogger> log)
    : database_(std::move(database)),
      identity_factory_(std::move(identityFactory)),
      log_(log ? std::move(log) : resolveLoggerOrFallback()) {}

BehaviorStream<schema::UserEntity>& UserBlocMixin::userEvents() { return *userEventsSlot(); }

void UserBlocMixin::resetUserEventsForTesting() {
  userEventsSlot() = std::make_unique<BehaviorStream<schema::UserEntity>>();
}

std::shared_ptr<SystemUserIdentityService> UserBlocMixin::newIdentityService() const {
  std::shared_ptr<SystemUserIdentityService> service;
  if (identity_factory_) service = identity_factory_(database_, log_);
  if (!service) throw IdentityServiceUnavailableError();
  return service;
}

Task<schema::UserEntity> UserBlocMixin::getUser() {
  auto identity = newIdentityService();
  const SystemUserResolution resolution = co_await identity->resolvePreferredSystemUser(std::nullopt, false);
  co_return resolution.user;
}

Task<schema::UserEntity> UserBlocMixin::getUserById(std::string id) {
  co_return co_await database_->usersDao().getUser(std::move(id));
}

Task<std::vector<schema::UserEntity>> UserBlocMixin::getIntegrationUsers() {
  co_return co_await database_->usersDao().getIntegrationUsers();
}

Task<schema::UserEntity> UserBlocMixin::addIntegrationUser(std::string email) {
  schema::UserEntity user;
  user.email = std::move(email);
  user.type = schema::UserType::integration;
  co_return co_await database_->usersDao().addUser(std::move(user));
}

Task<std::int64_t> UserBlocMixin::deleteUser(std::string id) {
  co_return co_await database_->usersDao().deleteUser(std::move(id));
}

Task<bool> UserBlocMixin::updateUser(schema::UserEntity user) {
  co_return co_await database_->usersDao().updateUser(std::move(user));
}

}  // namespace qv
