#include "quillvane/di/di_jira.h"

#include <memory>

#include "quillvane/bloc/account_collaborators.h"
#include "quillvane/integrations/atlassian/atlassian_auth_service.h"
#include "quillvane/integrations/atlassian/jira_bloc.h"
#include "quillvane/integrations/atlassian/jira_integration_api_wrapper.h"
#include "quillvane/integrations/integration_data_repository.h"

namespace qv {

namespace {

using jira::JiraIntegrationAPIWrapper;

// The sign-out's wipe, run in the Jira session of the set-up that made it.
class ScopedJiraStateWipe final : public JiraIntegrationStateWipe {
 public:
  explicit ScopedJiraStateWipe(std::shared_ptr<jira::JiraSessionScope> scope) : scope_(std::move(scope)) {}

  Task<void> wipeAllIntegrationState() override {
    std::function<Task<void>()> wipe = [] { return JiraIntegrationAPIWrapper::wipeAllIntegrationState(); };
    return scope_->run(std::move(wipe));
  }

 private:
  std::shared_ptr<jira::JiraSessionScope> scope_;
};

}  // namespace

Task<void> registerJiraFoundation(SessionServicesContext& context) {
  auto store = std::make_shared<jira::JiraConfigStore>(context.configuration.get());
  co_await JiraIntegrationAPIWrapper::attachSession(std::move(store));
  auto completionData = std::make_shared<IntegrationDataRepository>();
  context.container->registerInstance(completionData);
  context.container->registerInstance(std::make_shared<jira::JiraBloc>(context.database, completionData));
  if (context.authenticated) co_await JiraIntegrationAPIWrapper::getJiraConfig();
  std::shared_ptr<jira::JiraSessionScope> scope = JiraIntegrationAPIWrapper::currentSession();
  context.container->registerInstance<jira::AtlassianAuthService>(
      std::make_shared<jira::DefaultAtlassianAuthService>(scope));
  context.container->registerInstance<JiraIntegrationStateWipe>(std::make_shared<ScopedJiraStateWipe>(scope));
}

Task<void> detachJiraSession() { return JiraIntegrationAPIWrapper::detachSession(); }

Task<void> disposeCompletionData(ServiceContainer& container) {
  if (container.isRegistered<IntegrationDataRepository>()) container.resolve<IntegrationDataRepository>()->dispose();
  co_return;
}

}  // namespace qv
