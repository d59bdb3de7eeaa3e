// The wrapper's projects and issue types: memoized fetches, the batched
// issue-type refresh, the commit rules of a project update, the account
// refresh and the toggles.
#include <algorithm>
#include <exception>
#include <stdexcept>

#include "base/async/combinators.h"
#include "base/async/completer.h"
#include "base/async/detach.h"
#include "base/text/type_name.h"
#include "quillvane/integrations/atlassian/integration_exceptions.h"
#include "quillvane/integrations/atlassian/jira_error_handler.h"
#include "quillvane/integrations/atlassian/jira_integration_api_wrapper.h"
#include "quillvane/integrations/integration_text.h"

namespace qv::jira {

namespace {

constexpr std::size_t kIssueTypeBatch = 8;
constexpr char kMemoPrefix[] = "fetchProjects_";
constexpr char kNotLoaded[] = "Jira config not loaded";
constexpr char kAccountNotReady[] = "The Jira account is not ready. Reconnect the account and retry.";

template <class T>
struct RunOnceCell {
  Completer<T> completer;
};

std::string projectsKey(const std::string& siteId) { return kMemoPrefix + siteId; }
std::string issueTypesKey(const std::string& siteId, const std::string& projectId) {
  return kMemoPrefix + siteId + "_" + projectId;
}

template <class T>
Task<void> fillCell(std::string key, std::shared_ptr<RunOnceCell<T>> cell, Task<T> fetch) {
  std::exception_ptr failure;
  try {
    T value = co_await std::move(fetch);
    cell->completer.complete(std::move(value));
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  try {
    auto& memos = JiraIntegrationAPIWrapper::memoizers();
    if (auto found = memos.find(key); found != memos.end() && found->second == cell) memos.erase(found);
  } catch (...) {
    // A detached session has dropped every cell already.
  }
  cell->completer.fail(failure);
}

// The cell under `key`, started with `start()` when there is none.
template <class T, class Start>
Task<T> runOnce(std::string key, Start start) {
  auto& memos = JiraIntegrationAPIWrapper::memoizers();
  std::shared_ptr<RunOnceCell<T>> cell;
  if (auto found = memos.find(key); found != memos.end()) {
    cell = std::static_pointer_cast<RunOnceCell<T>>(found->second);
  } else {
    cell = std::make_shared<RunOnceCell<T>>();
    memos[key] = cell;
    detach(fillCell<T>(key, cell, start()), [](std::exception_ptr) {});
  }
  Task<T> result = cell->completer.future();
  co_return co_await std::move(result);
}

std::string textMember(const nlohmann::json& object, const char* name) {
  auto found = object.find(name);
  if (found == object.end() || found->is_null()) return "";
  return found->is_string() ? found->get<std::string>() : found->dump();
}

std::optional<int> httpStatusOf(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const JiraRestError& error) {
    return error.statusCode();
  } catch (const IntegrationStateException&) {
    return 404;
  } catch (const JiraConfigurationException& error) {
    return error.statusCode();
  } catch (...) {
    return std::nullopt;
  }
}

std::string kindOf(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return shortTypeName(typeid(error));
  } catch (...) {
    return "unknown";
  }
}

std::string messageOf(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "unknown error";
  }
}

std::string statusText(std::optional<int> status) { return status ? std::to_string(*status) : "unknown"; }

// The fetch's result, or none with its failure kept in `failure`; a detached
// session's failure passes on.
template <class T>
Task<std::optional<T>> attempted(Task<T> fetch, std::exception_ptr& failure) {
  try {
    co_return co_await std::move(fetch);
  } catch (const JiraStateError&) {
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  co_return std::nullopt;
}

// Logs a failed project or issue-type fetch and gives its HTTP status.
std::optional<int> loggedFetchFailure(AppLogger& log, const std::string& what, std::exception_ptr failure) {
  const std::optional<int> status = httpStatusOf(failure);
  log.warning("[JIRA][CFG] " + what + " fetch failed HTTP=" + statusText(status) + " kind=" + kindOf(failure));
  return status;
}

std::string joinedIds(const std::vector<std::string>& ids) {
  std::string text = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) text += (i == 0 ? "" : ", ") + ids[i];
  return text + "]";
}

const char* flagText(bool value) { return value ? "true" : "false"; }

template <class T>
Task<void> discarded(Task<T> work) {
  co_await std::move(work);
}

}  // namespace

// Fetches --------------------------------------------------------------------

Task<std::vector<QuillvaneJiraProject>> JiraIntegrationAPIWrapper::fetchProjects(std::string siteId) {
  std::function<Task<std::vector<QuillvaneJiraProject>>()> body = [siteId] {
    return runOnce<std::vector<QuillvaneJiraProject>>(projectsKey(siteId), [siteId] { return searchProjects(siteId); });
  };
  return inSession(std::move(body));
}

Task<std::vector<QuillvaneJiraIssue>> JiraIntegrationAPIWrapper::fetchIssueTypes(std::string siteId,
                                                                                std::string projectId) {
  std::function<Task<std::vector<QuillvaneJiraIssue>>()> body = [siteId, projectId] {
    return runOnce<std::vector<QuillvaneJiraIssue>>(issueTypesKey(siteId, projectId),
                                                    [siteId, projectId] { return searchIssueTypes(siteId, projectId); });
  };
  return inSession(std::move(body));
}

Task<std::vector<QuillvaneJiraProject>> JiraIntegrationAPIWrapper::searchProjects(std::string siteId) {
  session();
  const auto config = jiraConfig();
  const JiraSite* site = config ? config->sites.find(siteId) : nullptr;
  auto client = getAuthenticatedClient(site ? site->userEmail : "");
  if (!client) throw JiraConfigurationException(kAccountNotReady);
  log()->trace("[JIRA][HTTP] making an HTTP call to searchProjects");
  std::shared_ptr<JiraSiteApi> api = co_await jiraApi(siteId);
  std::function<Task<nlohmann::json>()> call = [api] { return api->client()->getJson("rest/api/3/project/search"); };
  const nlohmann::json page = co_await jiraErrorHandler<nlohmann::json>(client, std::move(call));
  session();
  std::vector<QuillvaneJiraProject> projects;
  const auto values = page.is_object() ? page.find("values") : page.end();
  if (values == page.end() || !values->is_array()) co_return projects;
  for (const nlohmann::json& entry : *values) {
    if (!entry.is_object()) continue;
    QuillvaneJiraProject project;
    project.id = textMember(entry, "id");
    project.key = textMember(entry, "key");
    project.name = textMember(entry, "name");
    project.enabled = true;
    projects.push_back(std::move(project));
  }
  co_return projects;
}

Task<std::vector<QuillvaneJiraIssue>> JiraIntegrationAPIWrapper::searchIssueTypes(std::string siteId,
                                                                                 std::string projectId) {
  session();
  const auto config = jiraConfig();
  const JiraSite* site = config ? config->sites.find(siteId) : nullptr;
  auto client = getAuthenticatedClient(site ? site->userEmail : "");
  if (!client) throw std::runtime_error("No authenticated Jira client for site " + siteId);
  log()->trace("[JIRA][HTTP] making an HTTP call to getAllStatuses");
  std::shared_ptr<JiraSiteApi> api = co_await jiraApi(siteId);
  const std::string path = "rest/api/3/project/" + integrations::uriComponent(projectId) + "/statuses";
  std::function<Task<nlohmann::json>()> call = [api, path] { return api->client()->getJson(path); };
  const nlohmann::json answer = co_await jiraErrorHandler<nlohmann::json>(client, std::move(call));
  session();
  if (!answer.is_array()) throw std::invalid_argument("Jira's project statuses must be a list.");
  std::vector<QuillvaneJiraIssue> issueTypes;
  for (const nlohmann::json& entry : answer) {
    QuillvaneJiraIssue issueType = QuillvaneJiraIssue::fromJson(entry);
    issueType.enabled = true;
    issueTypes.push_back(std::move(issueType));
  }
  co_return issueTypes;
}

Task<JiraProjectStatuses> JiraIntegrationAPIWrapper::fetchIssueTypesInBatches(std::string siteId,
                                                                             std::vector<QuillvaneJiraProject> projects) {
  log()->trace("[JIRA] fetching issue types concurrently site=" + siteId + " totalProjects=" +
               std::to_string(projects.size()) + " maxConcurrent=" + std::to_string(kIssueTypeBatch));
  JiraProjectStatuses statuses;
  for (std::size_t first = 0; first < projects.size(); first += kIssueTypeBatch) {
    const std::size_t end = std::min(projects.size(), first + kIssueTypeBatch);
    std::vector<Task<std::vector<QuillvaneJiraIssue>>> batch;
    for (std::size_t i = first; i < end; ++i) batch.push_back(fetchIssueTypes(siteId, projects[i].id));
    std::vector<std::vector<QuillvaneJiraIssue>> lists = co_await whenAll(std::move(batch));
    for (std::size_t i = first; i < end; ++i) statuses[projects[i].id] = std::move(lists[i - first]);
  }
  co_return statuses;
}

// Project update ---------------------------------------------------------------

Task<std::shared_ptr<JiraIntegrationConfig>> JiraIntegrationAPIWrapper::updateProjectConfig(std::string siteId) {
  std::function<Task<std::shared_ptr<JiraIntegrationConfig>>()> body = [siteId] { return refreshProjectConfig(siteId); };
  return inSession(std::move(body));
}

Task<std::shared_ptr<JiraIntegrationConfig>> JiraIntegrationAPIWrapper::refreshProjectConfig(std::string siteId) {
  session();
  const auto before = jiraConfig();
  if (!before) throw IntegrationAuthException("No config found");
  const auto earlier = before->projects.find(siteId);
  const std::size_t previous = earlier == before->projects.end() ? 0 : earlier->second.size();

  std::exception_ptr failure;
  std::optional<std::vector<QuillvaneJiraProject>> fetched = co_await attempted(fetchProjects(siteId), failure);
  if (!fetched) {
    const std::optional<int> status = loggedFetchFailure(*log(), "project", failure);
    try {
      std::rethrow_exception(failure);
    } catch (const JiraConfigurationException&) {
      throw;
    } catch (...) {
      throw JiraConfigurationException("Could not load Jira projects", status);
    }
  }
  std::vector<QuillvaneJiraProject> projects = std::move(*fetched);
  const std::string label = "[JIRA][CFG] _jiraWrapperUpdateProjectConfig(site=" + siteId + ")";
  log()->trace(label + ": projects prev=" + std::to_string(previous) + " new=" + std::to_string(projects.size()));

  if (projects.empty()) {
    auto loaded = jiraConfig();
    if (!loaded) throw IntegrationAuthException("No config found");
    if (previous == 0) {
      log()->trace(label + ": no projects; skipping commit");
      loaded->projects[siteId] = {};
      loaded->statuses[siteId] = {};
    } else {
      log()->trace(label + ": API returned 0 projects; keeping previous " + std::to_string(previous));
    }
    co_return loaded;
  }

  std::optional<JiraProjectStatuses> statuses = co_await attempted(fetchIssueTypesInBatches(siteId, projects), failure);
  if (!statuses) {
    throw JiraConfigurationException("Could not load Jira issue types",
                                     loggedFetchFailure(*log(), "issue type", failure));
  }
  const std::size_t projectCount = projects.size();
  const std::size_t statusCount = statuses->size();
  co_await saveSite(siteId, std::move(projects), std::move(*statuses));
  log()->trace(label + " applied: projects=" + std::to_string(projectCount) +
               ", statusesProjects=" + std::to_string(statusCount) + ")");
  co_return jiraConfig();
}

// Account refresh --------------------------------------------------------------

Task<void> JiraIntegrationAPIWrapper::updateSitesProjects(std::string account) {
  std::function<Task<void>()> body = [account] { return refreshSitesProjects(account); };
  return inSession(std::move(body));
}

Task<void> JiraIntegrationAPIWrapper::refreshSitesProjects(std::string account) {
  log()->trace("[JIRA] _jiraWrapperUpdateSitesProjects(email=" + account + ")");
  if (!getAuthenticatedClient(account)) initAuthenticatedClient(account);
  std::exception_ptr failure;
  try {
    co_await refreshSites(account);
  } catch (const JiraStateError&) {
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  std::shared_ptr<JiraIntegrationConfig> config = co_await loadConfig();
  if (failure) {
    bool denied = false;
    try {
      std::rethrow_exception(failure);
    } catch (const IntegrationAuthException& error) {
      denied = std::string(error.what()) == "access_denied";
    } catch (...) {
    }
    if (denied) {
      log()->trace("[JIRA] Access denied for " + account + "; disabling integration");
      config->enabled = false;
      std::shared_ptr<AppLogger> logger = log();
      // Not awaited; a failed save still leaves a line behind.
      detach(discarded(saveConfig(*config)), [logger](std::exception_ptr error) {
        logger->warning("[JIRA][CFG] event=disable_after_access_denied_failed error=" + messageOf(error));
      });
    } else {
      log()->trace("[JIRA] updateSitesConfig failed: " + messageOf(failure));
    }
  }
  config = jiraConfig();
  if (!config) throw std::runtime_error(kNotLoaded);
  const std::vector<std::string> siteIds = config->sites.ids();
  log()->trace("[JIRA] updateSitesProjects: scheduling project refresh for sites=" + joinedIds(siteIds));
  std::vector<Task<void>> sites;
  for (const std::string& siteId : siteIds) {
    log()->trace("[JIRA] updateSitesProjects: _jiraWrapperUpdateProjectConfig(site=" + siteId + ")");
    sites.push_back(refreshSiteProjects(siteId, account));
  }
  co_await whenAll(std::move(sites));
}

Task<void> JiraIntegrationAPIWrapper::refreshSiteProjects(std::string siteId, std::string account) {
  std::exception_ptr failure;
  try {
    std::shared_ptr<JiraIntegrationConfig> config = co_await refreshProjectConfig(siteId);
    fillInIssueTypes(*config, account);
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  try {
    auto& memos = memoizers();
    memos.erase(projectsKey(siteId));
    if (auto config = jiraConfig()) {
      if (auto projects = config->projects.find(siteId); projects != config->projects.end()) {
        for (const QuillvaneJiraProject& project : projects->second) memos.erase(issueTypesKey(siteId, project.id));
      }
    }
  } catch (...) {
  }
  try {
    log()->trace("[JIRA] updateProjectConfig failed for site=" + siteId + ": " + messageOf(failure));
  } catch (...) {
  }
}

void JiraIntegrationAPIWrapper::fillInIssueTypes(const JiraIntegrationConfig& config, const std::string& account) {
  for (const JiraSite& site : config.sites.values()) {
    if (site.userEmail != account) continue;
    const auto projects = config.projects.find(site.id);
    if (projects == config.projects.end()) continue;
    const auto statuses = config.statuses.find(site.id);
    for (const QuillvaneJiraProject& project : projects->second) {
      if (statuses != config.statuses.end()) {
        const auto issueTypes = statuses->second.find(project.id);
        if (issueTypes != statuses->second.end() && !issueTypes->second.empty()) continue;
      }
      log()->trace("[JIRA] updateSitesProjects: _jiraWrapperUpdateIssueTypes(site=" + site.id + ", project=" +
                   project.id + ")");
      detach(discarded(updateIssueTypes(site.id, project.id)), [](std::exception_ptr) {});
    }
  }
}

// One site's configuration -------------------------------------------------------

Task<std::shared_ptr<JiraIntegrationConfig>> JiraIntegrationAPIWrapper::getProjectConfig(std::string siteId) {
  std::function<Task<std::shared_ptr<JiraIntegrationConfig>>()> body = [siteId] { return loadProjectConfig(siteId); };
  return inSession(std::move(body));
}

Task<std::shared_ptr<JiraIntegrationConfig>> JiraIntegrationAPIWrapper::loadProjectConfig(std::string siteId) {
  log()->trace("[JIRA] getProjectConfig");
  if (auto config = jiraConfig()) {
    const auto projects = config->projects.find(siteId);
    if (projects != config->projects.end() && !projects->second.empty()) {
      config->statuses.try_emplace(siteId);
      co_return config;
    }
  }
  std::shared_ptr<JiraIntegrationConfig> updated = co_await refreshProjectConfig(siteId);
  updated->projects.try_emplace(siteId);
  updated->statuses.try_emplace(siteId);
  co_return updated;
}

Task<std::vector<QuillvaneJiraIssue>> JiraIntegrationAPIWrapper::updateIssueTypes(std::string siteId,
                                                                                 std::string projectId) {
  std::function<Task<std::vector<QuillvaneJiraIssue>>()> body = [siteId, projectId] {
    return storedOrFetchedIssueTypes(siteId, projectId);
  };
  return inSession(std::move(body));
}

Task<std::vector<QuillvaneJiraIssue>> JiraIntegrationAPIWrapper::storedOrFetchedIssueTypes(std::string siteId,
                                                                                          std::string projectId) {
  if (auto config = jiraConfig()) {
    const auto projects = config->projects.find(siteId);
    const auto statuses = config->statuses.find(siteId);
    if (projects != config->projects.end() && !projects->second.empty() && statuses != config->statuses.end()) {
      const auto stored = statuses->second.find(projectId);
      if (stored != statuses->second.end() && !stored->second.empty()) co_return stored->second;
    }
  }
  co_return co_await fetchIssueTypes(siteId, projectId);
}

void JiraIntegrationAPIWrapper::clearProjectCache(const std::string& siteId) { memoizers().erase(projectsKey(siteId)); }

// Toggles ----------------------------------------------------------------------

Task<void> JiraIntegrationAPIWrapper::toggleSite(std::string siteId, bool enabled) {
  std::function<Task<void>()> body = [siteId, enabled] { return toggleSiteFlag(siteId, &JiraSite::enabled, enabled); };
  return inSession(std::move(body));
}

Task<void> JiraIntegrationAPIWrapper::toggleInProgress(std::string siteId, bool enabled) {
  std::function<Task<void>()> body = [siteId, enabled] { return toggleSiteFlag(siteId, &JiraSite::inProgress, enabled); };
  return inSession(std::move(body));
}

Task<void> JiraIntegrationAPIWrapper::toggleAssignedToMe(std::string siteId, bool enabled) {
  std::function<Task<void>()> body = [siteId, enabled] {
    return toggleSiteFlag(siteId, &JiraSite::assignedToMe, enabled);
  };
  return inSession(std::move(body));
}

Task<void> JiraIntegrationAPIWrapper::toggleSiteFlag(std::string siteId, bool JiraSite::*flag, bool value) {
  const auto config = jiraConfig();
  if (!config) throw std::runtime_error(kNotLoaded);
  const JiraSite* site = config->sites.find(siteId);
  if (site == nullptr) throw std::runtime_error("Site not found: " + siteId);
  JiraSite changed = *site;
  changed.*flag = value;
  JiraIntegrationConfig next;
  next.enabled = config->enabled;
  next.sites = config->sites;
  next.sites.put(std::move(changed));
  next.projects = config->projects;
  next.statuses = config->statuses;
  if (flag == &JiraSite::enabled) {
    log()->trace("[JIRA][CFG] _jiraWrapperToggleSite(site=" + siteId + ", enabled=" + flagText(value) + ")");
  }
  co_await saveConfig(std::move(next));
}

Task<void> JiraIntegrationAPIWrapper::toggleProject(std::string siteId, QuillvaneJiraProject project, bool enabled) {
  std::function<Task<void>()> body = [siteId, project, enabled]() -> Task<void> {
    return [](std::string site, QuillvaneJiraProject chosen, bool value) -> Task<void> {
      const auto config = jiraConfig();
      if (!config) throw std::runtime_error(kNotLoaded);
      const auto stored = config->projects.find(site);
      if (stored == config->projects.end()) throw std::runtime_error("No projects stored for site " + site);
      std::vector<QuillvaneJiraProject> projects = stored->second;
      auto position = std::find_if(projects.begin(), projects.end(),
                                   [&](const QuillvaneJiraProject& p) { return p.id == chosen.id; });
      if (position != projects.end()) *position = QuillvaneJiraProject{chosen.id, chosen.key, chosen.name, std::nullopt, value};
      log()->trace("[JIRA][CFG] _jiraWrapperToggleProject(site=" + site + ", project=" + chosen.id +
                   ", enabled=" + flagText(value) + ")");
      const auto statuses = config->statuses.find(site);
      JiraProjectStatuses map = statuses == config->statuses.end() ? JiraProjectStatuses{} : statuses->second;
      co_await saveSite(site, std::move(projects), std::move(map));
    }(siteId, project, enabled);
  };
  return inSession(std::move(body));
}

Task<void> JiraIntegrationAPIWrapper::projectEnableAll(std::string siteId) {
  std::function<Task<void>()> body = [siteId] { return setAllProjects(siteId, true); };
  return inSession(std::move(body));
}

Task<void> JiraIntegrationAPIWrapper::projectDisableAll(std::string siteId) {
  std::function<Task<void>()> body = [siteId] { return setAllProjects(siteId, false); };
  return inSession(std::move(body));
}

Task<void> JiraIntegrationAPIWrapper::setAllProjects(std::string siteId, bool enabled) {
  const auto config = jiraConfig();
  if (!config) throw std::runtime_error(kNotLoaded);
  const auto stored = config->projects.find(siteId);
  if (stored == config->projects.end()) throw std::runtime_error("No projects stored for site " + siteId);
  std::vector<QuillvaneJiraProject> projects = stored->second;
  for (QuillvaneJiraProject& project : projects) project.enabled = enabled;
  log()->trace(std::string("[JIRA][CFG] ") + (enabled ? "_jiraWrapperProjectEnableAll" : "_jiraWrapperProjectDisableAll") +
               "(site=" + siteId + ", count=" + std::to_string(projects.size()) + ")");
  const auto statuses = config->statuses.find(siteId);
  JiraProjectStatuses map = statuses == config->statuses.end() ? JiraProjectStatuses{} : statuses->second;
  co_await saveSite(siteId, std::move(projects), std::move(map));
}

Task<void> JiraIntegrationAPIWrapper::toggleIssueType(std::string siteId, std::string projectId,
                                                      std::string issueTypeId, bool enabled) {
  std::function<Task<void>()> body = [siteId, projectId, issueTypeId, enabled]() -> Task<void> {
    return [](std::string site, std::string project, std::string type, bool value) -> Task<void> {
      const auto config = jiraConfig();
      if (!config) throw std::runtime_error(kNotLoaded);
      const auto statuses = config->statuses.find(site);
      JiraProjectStatuses map = statuses == config->statuses.end() ? JiraProjectStatuses{} : statuses->second;
      const auto issueTypes = map.find(project);
      if (issueTypes == map.end()) throw std::runtime_error("No issue types stored for project " + project);
      auto first = std::find_if(issueTypes->second.begin(), issueTypes->second.end(),
                                [&](const QuillvaneJiraIssue& issueType) { return issueType.id == type; });
      if (first == issueTypes->second.end()) throw std::runtime_error("No issue type " + type + " in project " + project);
      QuillvaneJiraIssue changed = *first;
      changed.enabled = value;
      for (QuillvaneJiraIssue& issueType : issueTypes->second) {
        if (issueType.id == type) issueType = changed;
      }
      log()->trace("[JIRA][CFG] _jiraWrapperToggleIssueType(site=" + site + ", project=" + project +
                   ", issueType=" + type + ", enabled=" + flagText(value) + ")");
      const auto projects = config->projects.find(site);
      std::vector<QuillvaneJiraProject> list =
          projects == config->projects.end() ? std::vector<QuillvaneJiraProject>{} : projects->second;
      co_await saveSite(site, std::move(list), std::move(map));
    }(siteId, projectId, issueTypeId, enabled);
  };
  return inSession(std::move(body));
}

}  // namespace qv::jira
