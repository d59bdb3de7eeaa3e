#include "quillvane/bloc/user_bloc.h"

#include "quillvane/services/api/api_error_mapping.h"
#include "quillvane/services/api/api_exceptions.h"
#include "quillvane/services/api/jwt_utils.h"
#include "quillvane/services/api/quillvane_api_service.h"
#include "quillvane/startup/error_kinds.h"
#include "quillvane/utils/app_logger.h"
#include "quillvane_schema/dao/user_personal_information_dao.h"
#include "quillvane_schema/database/database.h"

namespace qv {

namespace {

using schema::UserEntity;
using schema::UserPersonalInformationEntity;

UserEntity blankUser() { return UserEntity{}; }

}  // namespace

UserBloc::UserBloc(std::shared_ptr<schema::Database> database, std::shared_ptr<QuillvaneApiService> api,
                   std::optional<std::string> boundPrincipal, std::shared_ptr<AccountSession> session,
                   SystemUserIdentityFactory identityFactory, std::shared_ptr<AppLogger> log)
    : UserBlocMixin(std::move(database), std::move(identityFactory), std::move(log)),
      api_(std::move(api)),
      bound_principal_(std::move(boundPrincipal)),
      session_(std::move(session)) {}

void UserBloc::emit(UserState state) {
  if (closed_ || sameUserState(states_.value(), state)) return;
  states_.add(std::move(state));
}

SystemUserIdentityService& UserBloc::identity() {
  if (!identity_) identity_ = newIdentityService();
  return *identity_;
}

Task<std::optional<std::string>> UserBloc::resolveCanonicalIdFromAccessToken() {
  try {
    const std::optional<std::string> token = co_await api_->getAccessToken();
    if (!token || token->empty()) co_return std::nullopt;
    const auto claims = JwtUtils::decodeToken(*token, log_.get());
    const auto sub = nonEmptyTextMember(claims, "sub");
    const auto userId = nonEmptyTextMember(claims, "user_id");
    if (sub && userId && *sub != *userId) {
      log_->warning("[AUTH] canonical_id conflict: sub and user_id differ, skipping canonical_id update");
      co_return std::nullopt;
    }
    const auto candidate = sub ? sub : userId;
    if (!candidate || !bound_principal_ || *candidate != *bound_principal_) co_return std::nullopt;
    co_return candidate;
  } catch (...) {
    log_->error("[AUTH] Failed to resolve canonical_id from access token");
  }
  co_return std::nullopt;
}

Task<UserStatus> UserBloc::computeUserStatus() {
  const std::optional<std::string> principal = co_await resolveCanonicalIdFromAccessToken();
  if (!principal) co_return UserStatus::loggedOut;
  try {
    const bool valid = co_await api_->isAccessTokenValid();
    if (valid) co_return UserStatus::loggedIn;
    const UserRegistrationHistory history = co_await api_->getRegistrationHistory();
    if (history.hasCurrentTokens) co_return UserStatus::loggedIn;
    if (!history.hasPersonalInformation && !history.hasStoredCredentials && !history.hasRegistrationAttempt) {
      co_return UserStatus::unregistered;
    }
    co_return UserStatus::loggedOut;
  } catch (...) {
  }
  co_return UserStatus::unregistered;
}

Task<UserBloc::SystemUserContext> UserBloc::resolveSystemUserContext(bool syncWithAuthenticatedCanonical) {
  try {
    std::optional<std::string> principal;
    if (syncWithAuthenticatedCanonical) principal = co_await resolveCanonicalIdFromAccessToken();
    const bool link = principal && !principal->empty();
    SystemUserIdentityService& service = identity();
    SystemUserResolution resolution = co_await service.resolvePreferredSystemUser(principal, link);
    if (!resolution.user.id) throw StateError("The preferred system user has no id.");
    const std::string userId = *resolution.user.id;
    UserPersonalInformationEntity information =
        co_await service.resolveMergedPersonalInformation(resolution.aliasIds, userId);
    co_return SystemUserContext{std::move(resolution.user), std::move(information)};
  } catch (...) {
    log_->error("[USER] Failed to resolve system user");
    throw;
  }
}

Task<UserEntity> UserBloc::getUser() {
  // The session may drop this holder while the operation waits.
  auto self = shared_from_this();
  std::exception_ptr failure;
  try {
    SystemUserContext context = co_await resolveSystemUserContext();
    emit(UserLoaded{context.user});
    const UserStatus status = co_await computeUserStatus();
    emit(UserPersonalInfoWithStatus{context.user, context.personalInformation, status});
    co_return context.user;
  } catch (...) {
    failure = std::current_exception();
  }
  emit(UserError{describeFailure(failure)});
  co_return blankUser();
}

Task<void> UserBloc::updateSystemUser(std::string email, std::string firstName, bool isEmailVerified,
                                      std::string lastName, std::string username) {
  auto self = shared_from_this();
  const std::optional<std::string> principal = co_await resolveCanonicalIdFromAccessToken();
  if (!principal) throw StateError("Account profile binding is unavailable.");
  SystemUserContext context = co_await resolveSystemUserContext();
  UserEntity user = context.user;
  user.email = email;
  co_await updateUser(user);
  const std::optional<std::string> current = co_await resolveCanonicalIdFromAccessToken();
  if (current && current != user.authoritativeCanonicalId) {
    user.authoritativeCanonicalId = current;
    co_await updateUser(user);
  }
  auto& dao = database_->userPersonalInformationDao();
  const auto existing = co_await dao.getUserPersonalInformation(*user.id);
  UserPersonalInformationEntity information =
      existing ? existing->copyWith({.email = email,
                                     .isEmailVerified = isEmailVerified,
                                     .firstName = firstName,
                                     .lastName = lastName,
                                     .username = username})
               : UserPersonalInformationEntity{*user.id, email, isEmailVerified, firstName, lastName, username};
  co_await dao.insertOrUpdateUserPersonalInformation(std::move(information));
  co_await getUser();
}

Task<bool> UserBloc::updateUser(UserEntity user) {
  std::exception_ptr failure;
  try {
    const bool replaced = co_await UserBlocMixin::updateUser(user);
    if (replaced) {
      emit(UserLoaded{user});
    } else {
      emit(UserError{"Failed to update user"});
    }
    co_return replaced;
  } catch (...) {
    failure = std::current_exception();
  }
  emit(UserError{describeFailure(failure)});
  co_return false;
}

Task<void> UserBloc::updateUserProfile(std::string firstName, std::string lastName, std::string username) {
  // The session may drop this holder while the operation waits.
  auto self = shared_from_this();
  std::exception_ptr failure;
  try {
    co_await api_->updateProfile(firstName, lastName, username);
    SystemUserContext context = co_await resolveSystemUserContext();
    if (!context.user.id) throw StateError("The system user has no id.");
    auto& dao = database_->userPersonalInformationDao();
    const auto existing = co_await dao.getUserPersonalInformation(*context.user.id);
    if (existing) {
      // Built before the wait: a braced temporary inside co_await is destroyed twice (GCC 12).
      const schema::UserPersonalInformationEntity::Changes names{
          .firstName = firstName, .lastName = lastName, .username = username};
      const schema::UserPersonalInformationEntity updated = existing->copyWith(names);
      co_await dao.insertOrUpdateUserPersonalInformation(updated);
    }
    co_await getUser();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) emit(UserError{describeFailure(failure)});
}

Task<void> UserBloc::verifySystemUserEmail() {
  // The session may drop this holder while the operation waits.
  auto self = shared_from_this();
  SystemUserContext context = co_await resolveSystemUserContext(false);
  auto& dao = database_->userPersonalInformationDao();
  const auto existing = co_await dao.getUserPersonalInformation(*context.user.id);
  if (!existing) co_return;
  const schema::UserPersonalInformationEntity::Changes verified{.isEmailVerified = true};
  const schema::UserPersonalInformationEntity updated = existing->copyWith(verified);
  co_await dao.insertOrUpdateUserPersonalInformation(updated);
}

Task<void> UserBloc::consolidateUser() {
  // The session may drop this holder while the operation waits.
  auto self = shared_from_this();
  const std::optional<std::string> principal = co_await resolveCanonicalIdFromAccessToken();
  const bool link = principal && !principal->empty();
  SystemUserIdentityService& service = identity();
  const SystemUserResolution resolution = co_await service.resolvePreferredSystemUser(principal, link);
  if (resolution.changed) addUserEvent(resolution.user);
}

// ---- Sign-out

Task<bool> UserBloc::anyTokenStored() {
  // The cache was emptied by the logout, so these read the store itself.
  const auto access = co_await api_->getAccessToken();
  const auto refresh = co_await api_->getRefreshToken();
  co_return access.has_value() || refresh.has_value();
}

Task<void> UserBloc::suspendHttpSync() { return switchHttpSync(*session_, false); }

Task<void> UserBloc::wipeJiraIntegration() {
  std::exception_ptr failure;
  try {
    auto integration = session_->integrationService();
    if (!integration) co_return;
    co_await integration->wipeJiraIntegration();
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  log_->warning("[USER] Jira integration wipe failed: " + describeFailure(failure));
  std::exception_ptr fallbackFailure;
  try {
    auto jira = session_->jiraService();
    if (jira) co_await jira->wipeAllIntegrationState();
  } catch (...) {
    fallbackFailure = std::current_exception();
  }
  if (fallbackFailure) log_->warning("[USER] Jira integration state wipe failed: " + describeFailure(fallbackFailure));
}

Task<void> UserBloc::logout() {
  // The session may drop this holder while the operation waits.
  auto self = shared_from_this();
  const UserState noted = states_.value();
  emit(UserLoading{});
  std::exception_ptr failure;
  try {
    co_await api_->logout();
    const bool remaining = co_await anyTokenStored();
    if (remaining) throw StateError("Logout failed: tokens not cleared properly");
    co_await suspendHttpSync();
    co_await wipeJiraIntegration();
    if (session_->isAuthenticatedProfileSession()) {
      co_await session_->detachActiveProfile();
      co_return;
    }
    emit(UserInitial{});
    if (const auto* shown = std::get_if<UserPersonalInfoWithStatus>(&noted)) {
      emit(UserPersonalInfoWithStatus{shown->user, shown->personalInformation, UserStatus::loggedOut});
    } else {
      emit(UserPersonalInfoWithStatus{blankUser(), UserPersonalInformationEntity{}, UserStatus::loggedOut});
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) emit(UserError{describeFailure(failure)});
}

}  // namespace qv
