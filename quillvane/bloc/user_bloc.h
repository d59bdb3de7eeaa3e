// UserBloc: the local picture of the person using the attached profile (the
// preferred system user, its personal information and a UserStatus), kept
// current by sign-in, profile edits and e-mail verification, and the
// sign-out sequence. One per session; closed at teardown, after which it
// publishes nothing.
//
// The sign-out reports success only when neither token is left in the
// store; its sync and Jira steps never stop it, and a failed Jira wipe is
// logged. Loop thread only; hold it in a std::shared_ptr.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/async/stream.h"
#include "base/async/task.h"
#include "quillvane/bloc/account_session.h"
#include "quillvane/bloc/user_bloc_mixin.h"
#include "quillvane/bloc/user_state.h"

namespace qv {

class QuillvaneApiService;

class UserBloc : public UserBlocMixin, public std::enable_shared_from_this<UserBloc> {
 public:
  // `boundPrincipal`: the account principal the registry maps to the
  // attached profile; none for a session that is not signed in.
  UserBloc(std::shared_ptr<schema::Database> database, std::shared_ptr<QuillvaneApiService> api,
           std::optional<std::string> boundPrincipal, std::shared_ptr<AccountSession> session,
           SystemUserIdentityFactory identityFactory, std::shared_ptr<AppLogger> log = nullptr);

  const UserState& state() const { return states_.value(); }
  BehaviorStream<UserState>& states() { return states_; }
  bool isClosed() const { return closed_; }
  void close() { closed_ = true; }

  // Publishes UserLoaded, then UserPersonalInfoWithStatus; on failure
  // UserError and a blank user.
  Task<schema::UserEntity> getUser();
  Task<UserStatus> computeUserStatus();
  // Writes the signed-in account's details; fails without a principal that
  // matches the bound one ("Account profile binding is unavailable.").
  Task<void> updateSystemUser(std::string email, std::string firstName, bool isEmailVerified, std::string lastName,
                              std::string username);
  Task<bool> updateUser(schema::UserEntity user);
  // Sends the names to the backend, then stores them locally.
  Task<void> updateUserProfile(std::string firstName, std::string lastName, std::string username);
  Task<void> verifySystemUserEmail();
  Task<void> consolidateUser();
  Task<void> logout();

  // The principal of the stored access token when it is the bound one.
  Task<std::optional<std::string>> resolveCanonicalIdFromAccessToken();

  const std::shared_ptr<QuillvaneApiService>& apiService() const { return api_; }

 private:
  struct SystemUserContext {
    schema::UserEntity user;
    schema::UserPersonalInformationEntity personalInformation;
  };

  void emit(UserState state);
  SystemUserIdentityService& identity();
  Task<SystemUserContext> resolveSystemUserContext(bool syncWithAuthenticatedCanonical = true);
  Task<bool> anyTokenStored();
  Task<void> suspendHttpSync();
  Task<void> wipeJiraIntegration();

  std::shared_ptr<QuillvaneApiService> api_;
  std::optional<std::string> bound_principal_;
  std::shared_ptr<AccountSession> session_;
  std::shared_ptr<SystemUserIdentityService> identity_;
  BehaviorStream<UserState> states_{UserState(UserLoading{})};
  bool closed_ = false;
};

}  // namespace qv
