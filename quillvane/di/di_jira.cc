#include "quillvane/di/di_jira.h"

#include <memory>

#include "quillvane/bloc/account_collaborators.h"
#include "quillvane/integrations/atlassian/atlassian_auth_service.h"
#include "quillvane/integrations/atlassian/jira_bloc.h"
#include "quillvane/integrations/atlassian/jira_integration_api_wrapper.h"
#include "quillvane/bloc/api_bloc.h"
#include "quillvane/di/di.h"
#include "quillvane/integrations/integration_data_repository.h"
#include "quillvane/integrations/integration_orchestrator.h"
#include "quillvane/integrations/integration_service.h"
#include "quillvane/integrations/multica/multica_integration_service.h"
#include "quillvane/services/api/quillvane_api_service.h"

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

void registerIntegrationService(SessionServicesContext& context) {
  auto service = std::make_shared<IntegrationService>(
      Di::find<jira::JiraBloc>(), Di::find<IntegrationDataRepository>(), Di::find<QuillvaneApiService>(),
      context.logger, Di::find<multica::MulticaIntegrationService>());
  context.container->registerInstance(service);
  context.container->registerInstance<JiraIntegrationWipe>(service);
}

void registerIntegrationOrchestrator() {
  auto apiBloc = Di::find<ApiBloc>();
  auto jiraBloc = Di::find<jira::JiraBloc>();
  auto service = Di::find<IntegrationService>();
  if (!apiBloc || !jiraBloc || !service) return;
  Di::container().registerInstance(IntegrationOrchestrator::create(
      *apiBloc, std::move(jiraBloc), std::move(service), IntegrationOrchestrator::sessionRetryDelays(),
      IntegrationOrchestrator::kSessionInitialDelay, resolveLoggerOrFallback()));
}

Task<void> disposeIntegrations() {
  if (auto orchestrator = Di::find<IntegrationOrchestrator>()) co_await orchestrator->dispose();
  if (auto service = Di::find<IntegrationService>()) service->dispose();
  // Without an integration service Multica is disposed on its own.
  if (auto multica = Di::find<multica::MulticaIntegrationService>()) multica->dispose();
}

Task<void> detachJiraSession() { return JiraIntegrationAPIWrapper::detachSession(); }

Task<void> disposeCompletionData(ServiceContainer& container) {
  if (container.isRegistered<IntegrationDataRepository>()) container.resolve<IntegrationDataRepository>()->dispose();
  co_return;
}

}  // namespace qv
