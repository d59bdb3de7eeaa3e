// What the account state holders need of the session they live in: its
// current values, the sign-in activation, the current session's holders
// (a sign-in rebuilds the session, so the steps after it run on the new
// holders), the collaborators of other subsystems, and the navigator. The
// program's implementation reads the service container (DiAccountSession);
// tests give their own.
#pragma once

#include <any>
#include <memory>
#include <optional>
#include <string>

#include "base/async/task.h"
#include "quillvane/bloc/account_collaborators.h"
#include "quillvane/services/profile/bootstrap/profile_session_bootstrap.h"

namespace qv {

class ApiBloc;
class UserBloc;

class AccountSession {
 public:
  virtual ~AccountSession() = default;

  virtual std::optional<std::string> attachedProfileId() const = 0;
  virtual bool isAuthenticatedProfileSession() const = 0;
  virtual int sessionGeneration() const = 0;

  // Tears this session down and builds the account's (Di.activateAfterAuthentication).
  virtual Task<ProfileActivationResult> activateAfterAuthentication(std::string accessToken,
                                                                    std::optional<std::string> refreshToken) = 0;
  // Rebuilds the session signed out (Di.detachActiveProfile).
  virtual Task<void> detachActiveProfile() = 0;
  // The adoption choice's transitions (Di.adoptAfterExplicitConsent,
  // Di.continueWithoutAdoption, Di.cancelPendingAuthentication).
  virtual Task<ProfileActivationResult> adoptAfterExplicitConsent(std::string accessToken) = 0;
  virtual Task<ProfileActivationResult> continueWithoutAdoption(std::string accessToken) = 0;
  virtual Task<void> cancelPendingAuthentication() = 0;
  // The pending sign-in's access token; none when no sign-in is pending.
  virtual std::optional<std::string> pendingAuthenticationAccessToken() const = 0;

  // The current session's holders; fail when none is registered.
  virtual std::shared_ptr<ApiBloc> currentApiBloc() const = 0;
  virtual std::shared_ptr<UserBloc> currentUserBloc() const = 0;

  // Null while absent.
  virtual std::shared_ptr<HttpSyncControl> syncStateHolder() const = 0;
  virtual std::shared_ptr<NetworkSyncStateRefresher> syncGovernor() const = 0;
  virtual std::shared_ptr<JiraIntegrationWipe> integrationService() const = 0;
  virtual std::shared_ptr<JiraIntegrationStateWipe> jiraService() const = 0;

  // Completes once the frame being drawn has ended (at once without a UI).
  virtual Task<void> waitForEndOfFrame() = 0;
  // Pushes a named route; false when no navigator is mounted.
  virtual bool navigateTo(const std::string& routeName, std::any argument) = 0;
};

// Suspends or resumes HTTP sync on the session's sync state holder, then has
// the sync governor refresh its network state; absent collaborators and any
// failure end the step silently.
Task<void> switchHttpSync(AccountSession& session, bool resume);

}  // namespace qv
