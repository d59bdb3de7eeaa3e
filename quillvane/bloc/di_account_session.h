// The account holders' view of the program's session: the session record
// and the service container behind Di.
#pragma once

#include "quillvane/bloc/account_session.h"

namespace qv {

class DiAccountSession final : public AccountSession {
 public:
  std::optional<std::string> attachedProfileId() const override;
  bool isAuthenticatedProfileSession() const override;
  int sessionGeneration() const override;
  Task<ProfileActivationResult> activateAfterAuthentication(std::string accessToken,
                                                            std::optional<std::string> refreshToken) override;
  Task<void> detachActiveProfile() override;
  Task<ProfileActivationResult> adoptAfterExplicitConsent(std::string accessToken) override;
  Task<ProfileActivationResult> continueWithoutAdoption(std::string accessToken) override;
  Task<void> cancelPendingAuthentication() override;
  std::optional<std::string> pendingAuthenticationAccessToken() const override;
  std::shared_ptr<ApiBloc> currentApiBloc() const override;
  std::shared_ptr<UserBloc> currentUserBloc() const override;
  std::shared_ptr<HttpSyncControl> syncStateHolder() const override;
  std::shared_ptr<NetworkSyncStateRefresher> syncGovernor() const override;
  std::shared_ptr<JiraIntegrationWipe> integrationService() const override;
  std::shared_ptr<JiraIntegrationStateWipe> jiraService() const override;
  Task<void> waitForEndOfFrame() override;
  bool navigateTo(const std::string& routeName, std::any argument) override;
};

}  // namespace qv
