// Test-only pieces for the account state holders: a session that records
// what the holders ask of it and rebuilds itself on a sign-in, an identity
// service over the real users table, and a scripted backend transport.
#pragma once

#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/run.h"
#include "base/http/http_message.h"
#include "quillvane/bloc/account_session.h"
#include "quillvane/bloc/api_bloc.h"
#include "quillvane/bloc/user_bloc.h"
#include "quillvane/services/api/quillvane_api_service.h"
#include "quillvane/services/api/testing/scripted_backend.h"
#include "quillvane/utils/app_logger.h"
#include "quillvane/services/api/testing/recording_log_sink.h"
#include "quillvane_schema/dao/user_personal_information_dao.h"
#include "quillvane_schema/dao/users_dao.h"
#include "quillvane_schema/database/autotracking_native_config.h"
#include "quillvane_schema/database/database.h"
#include "testing/fakes/in_memory_secure_storage.h"
#include "testing/fakes/temp_dir.h"

namespace qv::test {

// The identity contract over the users table: a system user is made when
// none exists; linking binds every system user to the principal; the
// preferred user is the first bound to the principal, else the first.
class TableIdentityService final : public SystemUserIdentityService {
 public:
  explicit TableIdentityService(std::shared_ptr<schema::Database> database) : database_(std::move(database)) {}

  Task<SystemUserResolution> resolvePreferredSystemUser(std::optional<std::string> principal, bool link) override {
    auto& users = database_->usersDao();
    auto system = co_await users.getSystemUsers();
    if (system.empty()) {
      schema::UserEntity created;
      created.authoritativeCanonicalId = principal;
      created = co_await users.addUser(created);
      co_return SystemUserResolution{created, {*created.id}, true};
    }
    bool changed = false;
    if (principal && link) {
      for (auto& user : system) {
        if (user.authoritativeCanonicalId == principal) continue;
        user.authoritativeCanonicalId = principal;
        co_await users.updateUser(user);
        changed = true;
      }
    }
    SystemUserResolution resolution;
    resolution.user = system.front();
    for (const auto& user : system) {
      resolution.aliasIds.push_back(*user.id);
      if (principal && user.authoritativeCanonicalId == principal && resolution.user.authoritativeCanonicalId != principal) {
        resolution.user = user;
      }
    }
    resolution.changed = changed;
    co_return resolution;
  }

  Task<schema::UserPersonalInformationEntity> resolveMergedPersonalInformation(std::vector<std::string> aliases,
                                                                               std::string userId) override {
    auto& dao = database_->userPersonalInformationDao();
    auto own = co_await dao.getUserPersonalInformation(userId);
    schema::UserPersonalInformationEntity merged = own ? *own : schema::UserPersonalInformationEntity{};
    merged.userId = userId;
    for (const auto& alias : aliases) {
      auto other = co_await dao.getUserPersonalInformation(alias);
      if (!other) continue;
      if (merged.email.empty()) merged.email = other->email;
      if (merged.firstName.empty()) merged.firstName = other->firstName;
      if (merged.lastName.empty()) merged.lastName = other->lastName;
      if (merged.username.empty()) merged.username = other->username;
      merged.isEmailVerified = merged.isEmailVerified || other->isEmailVerified;
    }
    co_return merged;
  }

 private:
  std::shared_ptr<schema::Database> database_;
};

inline SystemUserIdentityFactory tableIdentity() {
  return [](std::shared_ptr<schema::Database> database, std::shared_ptr<AppLogger>) {
    return std::make_shared<TableIdentityService>(std::move(database));
  };
}

// Records every step a holder asks of the session, in order; a sign-in
// activation builds a new set of holders (as the container's rebuild does).
class RecordingAccountSession final : public AccountSession,
                                      public HttpSyncControl,
                                      public JiraIntegrationWipe,
                                      public JiraIntegrationStateWipe,
                                      public std::enable_shared_from_this<RecordingAccountSession> {
 public:
  std::optional<std::string> profile = "p-local";
  bool authenticated = false;
  int generation = 1;
  std::vector<std::string> steps;
  bool jiraWipeFails = false;
  bool syncPresent = true;
  std::shared_ptr<ApiBloc> apiBloc;
  std::shared_ptr<UserBloc> userBloc;
  // Builds the holders of the signed-in session; set by the fixture.
  std::function<void(const std::string& access, const std::optional<std::string>& refresh)> rebuildSignedIn;
  ProfileActivationState activationAnswer = ProfileActivationState::attached;
  // The pending sign-in's access token, as Di records it.
  std::optional<std::string> pendingAccess;
  // The adoption choice's transitions and the detach fail.
  bool transitionFails = false;

  std::optional<std::string> attachedProfileId() const override { return profile; }
  bool isAuthenticatedProfileSession() const override { return authenticated; }
  int sessionGeneration() const override { return generation; }
  Task<ProfileActivationResult> activateAfterAuthentication(std::string access,
                                                            std::optional<std::string> refresh) override {
    steps.push_back("activate");
    if (apiBloc) apiBloc->close();
    if (userBloc) userBloc->close();
    ++generation;
    if (activationAnswer == ProfileActivationState::adoptionRequired) {
      authenticated = false;
      if (rebuildSignedIn) rebuildSignedIn(access, refresh);
      co_return ProfileActivationResult::adoptionRequired("p-local");
    }
    profile = "p-alice";
    authenticated = true;
    if (rebuildSignedIn) rebuildSignedIn(access, refresh);
    ++generation;
    co_return ProfileActivationResult::attached("p-alice");
  }
  Task<void> detachActiveProfile() override {
    steps.push_back("detach");
    if (transitionFails) throw std::runtime_error("transition refused");
    co_return;
  }
  Task<ProfileActivationResult> adoptAfterExplicitConsent(std::string access) override {
    steps.push_back("adopt " + access);
    co_return co_await attachAfterChoice(access);
  }
  Task<ProfileActivationResult> continueWithoutAdoption(std::string access) override {
    steps.push_back("continue " + access);
    co_return co_await attachAfterChoice(access);
  }
  Task<void> cancelPendingAuthentication() override {
    steps.push_back("cancel pending");
    if (transitionFails) throw std::runtime_error("transition refused");
    pendingAccess.reset();
    co_return;
  }
  std::optional<std::string> pendingAuthenticationAccessToken() const override { return pendingAccess; }
  std::shared_ptr<ApiBloc> currentApiBloc() const override { return apiBloc; }
  std::shared_ptr<UserBloc> currentUserBloc() const override { return userBloc; }
  std::shared_ptr<HttpSyncControl> syncStateHolder() const override {
    if (!syncPresent) return nullptr;
    return std::const_pointer_cast<RecordingAccountSession>(shared_from_this());
  }
  std::shared_ptr<NetworkSyncStateRefresher> syncGovernor() const override { return nullptr; }
  std::shared_ptr<JiraIntegrationWipe> integrationService() const override {
    return std::const_pointer_cast<RecordingAccountSession>(shared_from_this());
  }
  std::shared_ptr<JiraIntegrationStateWipe> jiraService() const override {
    return std::const_pointer_cast<RecordingAccountSession>(shared_from_this());
  }
  Task<void> waitForEndOfFrame() override { co_return; }
  // The rebuild of an adoption choice: the signed-in session's holders.
  Task<ProfileActivationResult> attachAfterChoice(const std::string& access) {
    if (transitionFails) throw std::runtime_error("transition refused");
    if (apiBloc) apiBloc->close();
    if (userBloc) userBloc->close();
    profile = "p-alice";
    authenticated = true;
    pendingAccess.reset();
    if (rebuildSignedIn) rebuildSignedIn(access, std::nullopt);
    ++generation;
    co_return ProfileActivationResult::attached("p-alice");
  }
  bool navigateTo(const std::string& routeName, std::any argument) override {
    steps.push_back("navigate " + routeName + " " + std::any_cast<std::string>(argument));
    return true;
  }

  Task<void> resumeHttpSync() override {
    steps.push_back("resume sync");
    co_return;
  }
  Task<void> suspendHttpSync() override {
    steps.push_back("suspend sync");
    co_return;
  }
  Task<void> wipeJiraIntegration() override {
    steps.push_back("wipe jira");
    if (jiraWipeFails) throw std::runtime_error("jira scope gone");
    co_return;
  }
  Task<void> wipeAllIntegrationState() override {
    steps.push_back("wipe jira state");
    co_return;
  }
};

// An entry database in a temporary directory, closed at the end.
class TempEntryDatabase {
 public:
  TempEntryDatabase()
      : database_(schema::Database::withConfig(
            std::make_shared<const schema::AutotrackingNativeSqliteConfig>(dir_.path() / "entries.sqlite"))) {}
  ~TempEntryDatabase() {
    try {
      runTask(database_->close());
    } catch (...) {
    }
  }
  const std::shared_ptr<schema::Database>& get() const { return database_; }

 private:
  TempDir dir_;
  std::shared_ptr<schema::Database> database_;
};

}  // namespace qv::test
