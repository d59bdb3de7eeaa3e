#include "quillvane/integrations/atlassian/atlassian_auth_service.h"

#include <chrono>

#include "base/async/context.h"
#include "quillvane/integrations/atlassian/external_browser.h"
#include "quillvane/integrations/atlassian/jira_integration_api_wrapper.h"
#include "quillvane/integrations/atlassian/jira_urls.h"

namespace qv::jira {

namespace {

using Wrapper = JiraIntegrationAPIWrapper;

// Looks like an e-mail address without being anyone's.
constexpr char kProvisionalSuffix[] = "@provisional.invalid";

std::string provisionalAccount() {
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return "oauth_" + std::to_string(micros) + kProvisionalSuffix;
}

// The host of the first site reached through `account`, "" when none.
std::string firstSiteHost(const std::string& account) {
  try {
    auto config = Wrapper::jiraConfig();
    if (!config) return "";
    for (const JiraSite& site : config->sites.values()) {
      if (site.userEmail == account) return hostOfUrl(site.url);
    }
  } catch (...) {
  }
  return "";
}

// The provisional client has done its part once the tokens are copied: it
// is retired and its entry removed, so no stray token stays in the keyring.
Task<void> retireProvisional(std::string provisional) {
  auto& clients = Wrapper::atlassianClients();
  std::shared_ptr<AuthenticatedClient> client;
  if (auto found = clients.find(provisional); found != clients.end()) {
    client = found->second;
    clients.erase(found);
  }
  if (!client) co_return;
  try {
    co_await client->clearTokens();
  } catch (...) {
  }
  try {
    co_await client->retire();
  } catch (...) {
  }
}

Task<ConnectedIdentity> connectInScope(std::function<void(const std::string&)> onStage) {
  const std::string provisional = provisionalAccount();
  if (!Wrapper::getAuthenticatedClient(provisional)) Wrapper::initAuthenticatedClient(provisional);
  if (onStage) onStage("oauth");
  co_await Wrapper::updateSitesConfig(provisional);
  std::optional<std::string> email = co_await Wrapper::tryFetchAuthorizedEmail(provisional);
  std::string identity;
  if (email) {
    identity = *email;
  } else {
    identity = firstSiteHost(provisional);
    if (identity.empty()) identity = provisional;
  }
  if (onStage) onStage("fetching");
  co_await Wrapper::copyOAuthTokens(provisional, identity);
  if (!Wrapper::getAuthenticatedClient(identity)) Wrapper::initAuthenticatedClient(identity);
  co_await Wrapper::updateSitesConfig(identity);
  if (identity != provisional) {
    co_await retireProvisional(provisional);
  } else {
    try {
      Wrapper::atlassianClients().erase(provisional);
    } catch (...) {
    }
  }
  co_return ConnectedIdentity{identity};
}

}  // namespace

Task<ConnectedIdentity> DefaultAtlassianAuthService::connect(std::function<void(const std::string&)> onStage) {
  std::function<Task<ConnectedIdentity>()> body = [onStage] { return connectInScope(onStage); };
  Task<ConnectedIdentity> connecting = scope_->run(std::move(body));
  return withContext(kInteractiveJiraSignIn, true, std::move(connecting));
}

Task<void> runInteractively(Task<void> task) { return withContext(kInteractiveJiraSignIn, true, std::move(task)); }

}  // namespace qv::jira
