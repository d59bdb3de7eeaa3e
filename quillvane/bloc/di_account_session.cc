#include "quillvane/bloc/di_account_session.h"

#include "quillvane/bloc/api_bloc.h"
#include "quillvane/bloc/user_bloc.h"
#include "quillvane/di/di.h"
#include "quillvane/di/di_session.h"
#include "quillvane/services/navigation/navigation_service.h"

namespace qv {

std::optional<std::string> DiAccountSession::attachedProfileId() const { return Di::activeProfileId(); }

bool DiAccountSession::isAuthenticatedProfileSession() const { return Di::isAuthenticated(); }

int DiAccountSession::sessionGeneration() const { return Di::sessionGeneration().value(); }

Task<ProfileActivationResult> DiAccountSession::activateAfterAuthentication(std::string accessToken,
                                                                            std::optional<std::string> refreshToken) {
  return Di::activateAfterAuthentication(std::move(accessToken), std::move(refreshToken));
}

Task<void> DiAccountSession::detachActiveProfile() { return Di::detachActiveProfile(); }

Task<ProfileActivationResult> DiAccountSession::adoptAfterExplicitConsent(std::string accessToken) {
  return Di::adoptAfterExplicitConsent(std::move(accessToken));
}

Task<ProfileActivationResult> DiAccountSession::continueWithoutAdoption(std::string accessToken) {
  return Di::continueWithoutAdoption(std::move(accessToken));
}

Task<void> DiAccountSession::cancelPendingAuthentication() { return Di::cancelPendingAuthentication(); }

std::optional<std::string> DiAccountSession::pendingAuthenticationAccessToken() const {
  return Di::pendingAuthenticationAccessToken();
}

std::shared_ptr<ApiBloc> DiAccountSession::currentApiBloc() const { return Di::container().resolve<ApiBloc>(); }

std::shared_ptr<UserBloc> DiAccountSession::currentUserBloc() const { return Di::container().resolve<UserBloc>(); }

std::shared_ptr<HttpSyncControl> DiAccountSession::syncStateHolder() const { return Di::find<HttpSyncControl>(); }

std::shared_ptr<NetworkSyncStateRefresher> DiAccountSession::syncGovernor() const {
  return Di::find<NetworkSyncStateRefresher>();
}

std::shared_ptr<JiraIntegrationWipe> DiAccountSession::integrationService() const {
  return Di::find<JiraIntegrationWipe>();
}

std::shared_ptr<JiraIntegrationStateWipe> DiAccountSession::jiraService() const {
  return Di::find<JiraIntegrationStateWipe>();
}

Task<void> DiAccountSession::waitForEndOfFrame() {
  if (DiSession::state().uiMounted && Di::host().waitForEndOfFrame) co_await Di::host().waitForEndOfFrame();
}

bool DiAccountSession::navigateTo(const std::string& routeName, std::any argument) {
  auto navigation = Di::find<NavigationService>();
  if (!navigation || navigation->navigator() == nullptr) return false;
  // The push happens at once; the result of the screen is not needed.
  Task<std::any> popped = navigation->navigateTo(routeName, std::move(argument));
  static_cast<void>(popped);
  return true;
}

}  // namespace qv
