// JiraBloc: the Jira state holder of one session. It answers whether the
// loaded Jira configuration is usable (never failing: a false answer with
// its trace), connects and removes Jira accounts (integration users of the
// entry database), switches the integration on and off, searches every
// usable site's issues for the title completion, and forwards the project
// and issue-type operations of the settings. Every operation runs in the
// Jira session scope current when the bloc was made; once that session is
// detached each fails with "Jira session detached".
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/task.h"
#include "quillvane/bloc/user_bloc_mixin.h"
#include "quillvane/integrations/atlassian/jira_integration_api_wrapper.h"
#include "quillvane/integrations/integration_data_repository.h"

namespace qv::jira {

// One Jira issue found by the search.
struct JiraIntegrationTask {
  std::string key;
  std::string summary;

  bool operator==(const JiraIntegrationTask&) const = default;
};

// "key@summary" for each task, in order.
std::vector<std::string> jiraCompletionEntries(const std::vector<JiraIntegrationTask>& tasks);

class JiraBloc : public UserBlocMixin {
 public:
  JiraBloc(std::shared_ptr<schema::Database> database, std::shared_ptr<IntegrationDataRepository> repository);

  // The loaded configuration, else a new disabled one without sites (not stored).
  JiraIntegrationConfig jiraConfig() const;
  bool jiraConfigExists() const;
  bool isJiraIntegrationEnabled() const;

  bool isConfigValid(const std::optional<std::string>& user = std::nullopt) const;
  bool isSiteValid(const std::string& siteId) const;

  Task<bool> hasValidIntegrationUsers();
  // Brings the account's sites and projects up to date; only a failure of
  // the fallback site refresh reaches the caller.
  Task<void> setupUserIntegration(std::string email);
  Task<schema::UserEntity> connectUserViaOAuth(std::function<void(const std::string&)> onStage);
  // Wipes all Jira state when no usable account remains, else the removed
  // account's sites and tokens.
  Task<std::int64_t> deleteUser(std::string userId);
  Task<void> toggleIntegration(bool enabled);
  Task<std::shared_ptr<JiraIntegrationConfig>> issueTypes(std::string siteId, std::string projectId);
  // Every enabled, valid site's issues, each site tried 3 times (waits 2 s
  // and 5 s); a site still failing fails the search.
  Task<std::vector<JiraIntegrationTask>> getAllIssues();

  Task<void> toggleSite(std::string siteId, bool enabled);
  Task<void> toggleInProgress(std::string siteId, bool enabled);
  Task<void> toggleAssignedToMe(std::string siteId, bool enabled);
  Task<void> toggleProject(std::string siteId, QuillvaneJiraProject project, bool enabled);
  Task<void> projectEnableAll(std::string siteId);
  Task<void> projectDisableAll(std::string siteId);
  Task<void> toggleIssueType(std::string siteId, std::string projectId, std::string issueTypeId, bool enabled);
  Task<void> refreshProjects(std::string siteId);
  Task<std::shared_ptr<JiraIntegrationConfig>> getProjectConfig(std::string siteId);

 private:
  template <class T>
  Task<T> inScope(std::function<Task<T>()> body) {
    return scope_->run<T>(std::move(body));
  }

  Task<void> setUp(std::string email);
  Task<bool> checkAndRepair(std::string email);
  Task<schema::UserEntity> connect(std::function<void(const std::string&)> onStage);
  Task<std::int64_t> removeUser(std::string userId);
  Task<void> toggle(bool enabled);
  Task<std::vector<JiraIntegrationTask>> searchAllSites();
  std::vector<JiraIntegrationTask> tasksOf(const std::string& siteId, const std::vector<nlohmann::json>& issues) const;
  void clearJiraEntries();

  std::shared_ptr<AppLogger> log_;
  std::shared_ptr<JiraSessionScope> scope_;
  std::shared_ptr<IntegrationDataRepository> repository_;
};

}  // namespace qv::jira
