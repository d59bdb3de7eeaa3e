// JiraIntegrationAPIWrapper: the process-wide Jira state and operations,
// never instantiated. Every operation resolves the Jira session (the scope
// the calling work carries, else the current one) and checks it, so between
// detachSession and the next attachSession, and for work of an older
// session, each fails with JiraStateError "Jira session detached". It holds
// the account clients (one per Jira account), the per-site API objects, the
// loaded configuration and its change announcements; every write goes
// through the scope's persist, so a detach waits for it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/async/clock.h"
#include "base/async/stream.h"
#include "base/async/task.h"
#include "quillvane/config/app_config.h"
#include "quillvane/integrations/atlassian/authenticated_client.h"
#include "quillvane/integrations/atlassian/jira_config_models.h"
#include "quillvane/integrations/atlassian/jira_config_store.h"
#include "quillvane/integrations/atlassian/jira_session_scope.h"
#include "quillvane/services/profile/preference_store.h"
#include "quillvane/services/profile/secure_storage.h"
#include "quillvane/utils/app_logger.h"

namespace qv::jira {

// The Jira REST API object of one site, over its site client.
class JiraSiteApi {
 public:
  explicit JiraSiteApi(std::shared_ptr<AuthenticatedClient> client) : client_(std::move(client)) {}
  const std::shared_ptr<AuthenticatedClient>& client() const { return client_; }

 private:
  std::shared_ptr<AuthenticatedClient> client_;
};

// Where the wrapper takes what lies outside it; an empty member takes the
// program's own (the service container's configuration, logger and live
// preferences, the current secure storage, the desktop browser, the system
// clock).
struct JiraWrapperHost {
  std::function<std::shared_ptr<const AppConfig>()> appConfig;
  std::function<std::shared_ptr<AppLogger>()> logger;
  std::function<std::shared_ptr<SecureStorage>()> secureStorage;
  std::function<std::shared_ptr<PreferenceStore>()> preferences;
  BrowserLauncher browser;
  const Clock* clock = nullptr;
  Duration callbackTimeout = kOauthCallbackTimeout;
};

class JiraIntegrationAPIWrapper {
 public:
  JiraIntegrationAPIWrapper() = delete;

  static void installHost(JiraWrapperHost host);

  // Session.
  static Task<void> attachSession(std::shared_ptr<JiraConfigStore> store);
  static Task<void> detachSession();
  static std::shared_ptr<JiraSessionScope> currentSession();

  // Clients.
  static std::shared_ptr<AuthenticatedClient> initAuthenticatedClient(const std::string& account);
  static std::shared_ptr<AuthenticatedClient> getAuthenticatedClient(const std::string& account);
  static std::map<std::string, std::shared_ptr<AuthenticatedClient>>& atlassianClients();
  static Task<std::shared_ptr<JiraSiteApi>> jiraApi(std::string siteId);

  // Tokens and identity.
  static Task<bool> hasTokensForUser(std::string account);
  static Task<void> copyOAuthTokens(std::string from, std::string to);
  static Task<std::optional<std::string>> tryFetchAuthorizedEmail(std::string account);
  static std::string getUserEmailForSite(const std::string& siteId);

  // Configuration.
  static std::shared_ptr<JiraIntegrationConfig> jiraConfig();
  static Task<std::shared_ptr<JiraIntegrationConfig>> getJiraConfig();
  static Task<std::shared_ptr<JiraIntegrationConfig>> setJiraConfig(JiraIntegrationConfig config);
  static JiraIntegrationConfig mergeJiraConfig(const JiraIntegrationConfig& current,
                                               const JiraIntegrationConfig& incoming);
  static Task<void> updateSitesConfig(std::string account);
  static Task<void> saveSiteData(std::string siteId, std::vector<QuillvaneJiraProject> projects,
                                 JiraProjectStatuses statuses);
  static Task<std::vector<std::string>> getCachedSiteIds();
  static Task<void> setCachedSiteIds(std::vector<std::string> ids);
  static Task<void> removeCachedSiteIds(std::vector<std::string> ids);
  static Task<void> deleteSiteData(std::string siteId);
  static Task<void> clearJiraConfig(std::string account);
  static Task<void> cleanIntegrations(std::string account);
  static Task<void> wipeAllIntegrationState();
  static void notifyConfigChanged();
  static EventStream<int>& configUpdates();

  // The run-once fetch cells of the session, by name.
  static std::map<std::string, std::shared_ptr<void>>& memoizers();

  // Projects and issue types. A fetch runs once per Jira session and site
  // (or site and project): concurrent and later callers share its result;
  // a failed fetch drops its cell so the next call asks Jira again.
  static Task<std::vector<QuillvaneJiraProject>> fetchProjects(std::string siteId);
  static Task<std::vector<QuillvaneJiraIssue>> fetchIssueTypes(std::string siteId, std::string projectId);
  // Refetches the site's projects and their issue types (8 at a time) and
  // stores them, all enabled; throws JiraConfigurationException.
  static Task<std::shared_ptr<JiraIntegrationConfig>> updateProjectConfig(std::string siteId);
  // Refreshes the account's sites, then every site's projects concurrently;
  // per-site failures are contained, access denied switches Jira off.
  static Task<void> updateSitesProjects(std::string account);
  static Task<std::shared_ptr<JiraIntegrationConfig>> getProjectConfig(std::string siteId);
  // The stored issue types when there are some, else the fetch; stores nothing.
  static Task<std::vector<QuillvaneJiraIssue>> updateIssueTypes(std::string siteId, std::string projectId);
  static void clearProjectCache(const std::string& siteId);
  static Task<void> toggleSite(std::string siteId, bool enabled);
  static Task<void> toggleInProgress(std::string siteId, bool enabled);
  static Task<void> toggleAssignedToMe(std::string siteId, bool enabled);
  static Task<void> toggleProject(std::string siteId, QuillvaneJiraProject project, bool enabled);
  static Task<void> projectEnableAll(std::string siteId);
  static Task<void> projectDisableAll(std::string siteId);
  static Task<void> toggleIssueType(std::string siteId, std::string projectId, std::string issueTypeId, bool enabled);

  // Issue search: the first page of the site's issues of its enabled
  // projects and issue types, under its filters; a site without an account
  // client has none.
  static Task<std::vector<nlohmann::json>> getAllIssuesForSite(std::string siteId);
  // Worklogs: adds `worklog` to the issue when it has no "id", else updates
  // the worklog of that id; the worklog Jira answered. Both fail with
  // IntegrationAuthException "No authenticated client for <email>" when
  // the account has no client.
  static Task<nlohmann::ordered_json> syncWorklog(nlohmann::ordered_json worklog, std::string siteId,
                                                  std::string issueKey, std::string userEmail);
  static Task<void> deleteWorklog(std::string siteId, std::string issueKey, std::string worklogId,
                                  std::string userEmail);

  // Throw "Jira config not loaded" without a loaded configuration.
  static std::vector<std::string> getEnabledProjects(const std::string& siteId);
  static std::vector<std::string> getEnabledIssueTypes(const std::string& siteId, const std::string& projectId);

 private:
  static std::shared_ptr<JiraSessionScope> session();
  template <class T>
  static Task<T> inSession(std::function<Task<T>()> body) {
    return session()->run<T>(std::move(body));
  }

  static std::shared_ptr<AuthenticatedClient> createClient(const std::string& baseUrl, const std::string& account);
  static Task<std::shared_ptr<JiraSiteApi>> instantiateJiraClient(std::string siteId);
  static Task<std::shared_ptr<JiraIntegrationConfig>> loadConfig();
  static Task<std::shared_ptr<JiraIntegrationConfig>> saveConfig(JiraIntegrationConfig config);
  static Task<void> refreshSites(std::string account);
  static Task<void> saveSite(std::string siteId, std::vector<QuillvaneJiraProject> projects,
                             JiraProjectStatuses statuses);
  static Task<void> deleteSite(std::string siteId);
  static Task<void> writeCachedSiteIds(std::vector<std::string> ids);
  static Task<void> dropCachedSiteIds(std::vector<std::string> ids);
  static Task<void> clearAccount(std::string account);
  static Task<void> cleanAccount(std::string account);
  static Task<void> wipe();
  static Task<void> removeLegacyKeys();
  static Task<void> deleteEveryTokenEntry();
  static void dropSiteCaches(const std::string& siteId);

  // Projects (jira_projects.cc).
  static Task<std::vector<QuillvaneJiraProject>> searchProjects(std::string siteId);
  static Task<std::vector<QuillvaneJiraIssue>> searchIssueTypes(std::string siteId, std::string projectId);
  static Task<JiraProjectStatuses> fetchIssueTypesInBatches(std::string siteId,
                                                            std::vector<QuillvaneJiraProject> projects);
  static Task<std::shared_ptr<JiraIntegrationConfig>> refreshProjectConfig(std::string siteId);
  static Task<void> refreshSitesProjects(std::string account);
  static Task<void> refreshSiteProjects(std::string siteId, std::string account);
  static void fillInIssueTypes(const JiraIntegrationConfig& config, const std::string& account);
  static Task<std::shared_ptr<JiraIntegrationConfig>> loadProjectConfig(std::string siteId);
  static Task<std::vector<QuillvaneJiraIssue>> storedOrFetchedIssueTypes(std::string siteId, std::string projectId);
  static Task<void> toggleSiteFlag(std::string siteId, bool JiraSite::*flag, bool value);
  static Task<void> setAllProjects(std::string siteId, bool enabled);
  static Task<std::vector<nlohmann::json>> searchIssues(std::string siteId);
  static Task<nlohmann::ordered_json> sendWorklog(nlohmann::ordered_json worklog, std::string siteId,
                                                  std::string issueKey, std::string userEmail);
  static Task<void> removeWorklog(std::string siteId, std::string issueKey, std::string worklogId,
                                  std::string userEmail);

  static JiraConfigStore& store();
  static std::shared_ptr<PreferenceStore> preferences();
  static std::shared_ptr<SecureStorage> storage();
  static std::shared_ptr<AppLogger> log();
};

}  // namespace qv::jira
