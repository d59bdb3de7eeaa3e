// The wrapper's issue search for the title completion: one GET of
// "search/jql" per site, first page only.
#include <stdexcept>

#include "quillvane/integrations/atlassian/jira_error_handler.h"
#include "quillvane/integrations/atlassian/jira_integration_api_wrapper.h"
#include "quillvane/integrations/atlassian/jira_issue_query.h"
#include "quillvane/integrations/integration_text.h"

namespace qv::jira {

namespace {

constexpr char kSearchConfigNotLoaded[] = "Jira config not loaded";
constexpr char kSearchFields[] = "summary,project,issuetype";

}  // namespace

Task<std::vector<nlohmann::json>> JiraIntegrationAPIWrapper::getAllIssuesForSite(std::string siteId) {
  std::function<Task<std::vector<nlohmann::json>>()> body = [siteId] { return searchIssues(siteId); };
  return inSession(std::move(body));
}

Task<std::vector<nlohmann::json>> JiraIntegrationAPIWrapper::searchIssues(std::string siteId) {
  const std::string account = getUserEmailForSite(siteId);
  std::shared_ptr<AuthenticatedClient> client = getAuthenticatedClient(account);
  if (!client) {
    log()->debug("[INTEGRATION] No authenticated client for site=" + siteId +
                 " (email mapping missing). Returning 0 issues.");
    co_return std::vector<nlohmann::json>{};
  }
  std::function<Task<nlohmann::json>()> call = [siteId]() -> Task<nlohmann::json> {
    return [](std::string site) -> Task<nlohmann::json> {
      log()->trace("[JIRA][HTTP] making an HTTP call to searchAndReconsileIssuesUsingJql");
      const auto config = jiraConfig();
      const JiraSite* found = config ? config->sites.find(site) : nullptr;
      if (found == nullptr) throw std::runtime_error("Site not found: " + site);
      const bool assignedToMe = found->assignedToMe;
      const bool inProgress = found->inProgress;
      const std::vector<std::string> projects = getEnabledProjects(site);
      std::vector<std::string> issueTypes;
      for (const std::string& project : projects) {
        const std::vector<std::string> names = getEnabledIssueTypes(site, project);
        issueTypes.insert(issueTypes.end(), names.begin(), names.end());
      }
      const std::string jql = constructJqlQuery(projects, issueTypes, assignedToMe, inProgress);
      std::shared_ptr<JiraSiteApi> api = co_await jiraApi(site);
      const std::string path = "rest/api/3/search/jql?jql=" + integrations::uriComponent(jql) +
                               "&fields=" + integrations::uriComponent(kSearchFields);
      co_return co_await api->client()->getJson(path);
    }(siteId);
  };
  const nlohmann::json answer = co_await jiraErrorHandler<nlohmann::json>(client, std::move(call));
  session();
  if (!answer.is_object()) throw std::invalid_argument("Jira's issue search must answer a JSON object.");
  std::vector<nlohmann::json> issues;
  if (auto found = answer.find("issues"); found != answer.end() && !found->is_null()) {
    if (!found->is_array()) throw std::invalid_argument("Jira's \"issues\" must be a list.");
    issues.assign(found->begin(), found->end());
  }
  log()->debug("[INTEGRATION] Issues fetched site=" + siteId + " count=" + std::to_string(issues.size()));
  co_return issues;
}

std::vector<std::string> JiraIntegrationAPIWrapper::getEnabledProjects(const std::string& siteId) {
  const auto config = jiraConfig();
  if (!config) throw std::runtime_error(kSearchConfigNotLoaded);
  std::vector<std::string> ids;
  const auto projects = config->projects.find(siteId);
  if (projects == config->projects.end()) return ids;
  for (const QuillvaneJiraProject& project : projects->second) {
    if (project.enabled) ids.push_back(project.id);
  }
  return ids;
}

std::vector<std::string> JiraIntegrationAPIWrapper::getEnabledIssueTypes(const std::string& siteId,
                                                                         const std::string& projectId) {
  const auto config = jiraConfig();
  if (!config) throw std::runtime_error(kSearchConfigNotLoaded);
  const auto statuses = config->statuses.find(siteId);
  if (statuses == config->statuses.end()) throw std::runtime_error("No issue types stored for site " + siteId);
  std::vector<std::string> names;
  const auto issueTypes = statuses->second.find(projectId);
  if (issueTypes == statuses->second.end()) return names;
  for (const QuillvaneJiraIssue& issueType : issueTypes->second) {
    if (issueType.enabled) names.push_back(issueType.name);
  }
  return names;
}

}  // namespace qv::jira
