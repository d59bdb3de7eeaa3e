#include "quillvane/screens/integrations/jira_site_settings_controller.h"

#include <algorithm>
#include <utility>

#include "base/async/detach.h"
#include "base/text/utf16_order.h"
#include "quillvane/integrations/atlassian/integration_exceptions.h"
#include "quillvane/screens/integrations/jira_integration_controller.h"

namespace qv::jira {

std::string jiraProjectLoadError(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const JiraConfigurationException& error) {
    std::string text = error.message();
    if (error.statusCode()) text += " (HTTP " + std::to_string(*error.statusCode()) + ")";
    return text;
  } catch (...) {
    return kJiraProjectsFailed;
  }
}

namespace {

std::string describe(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace

JiraSiteSettingsController::JiraSiteSettingsController(std::shared_ptr<JiraBloc> bloc) : bloc_(std::move(bloc)) {}

void JiraSiteSettingsController::setSitesExpanded(bool expanded) {
  sites_expanded_ = expanded;
  notifyListeners();
}

bool JiraSiteSettingsController::projectsExpanded(const std::string& siteId) const {
  return projects_expanded_.contains(siteId);
}

void JiraSiteSettingsController::setProjectsExpanded(const std::string& siteId, bool expanded) {
  if (expanded) {
    projects_expanded_.insert(siteId);
  } else {
    projects_expanded_.erase(siteId);
  }
  notifyListeners();
}

bool JiraSiteSettingsController::projectExpanded(const std::string& siteId, const std::string& projectId) const {
  return projects_open_.contains({siteId, projectId});
}

void JiraSiteSettingsController::setProjectExpanded(const std::string& siteId, const std::string& projectId,
                                                    bool expanded) {
  if (expanded) {
    projects_open_.insert({siteId, projectId});
  } else {
    projects_open_.erase({siteId, projectId});
  }
  notifyListeners();
}

std::string JiraSiteSettingsController::noProjectsText(const std::string& siteName) {
  return "No projects found for the " + siteName;
}

std::string JiraSiteSettingsController::loadingProjectsText(const std::string& siteName) {
  return "Loading projects for " + siteName;
}

void JiraSiteSettingsController::showProjects(const std::string& siteId) {
  if (project_loads_.contains(siteId)) return;
  detach(loadProjects(siteId, false), [](std::exception_ptr) {});
}

std::optional<JiraLoad> JiraSiteSettingsController::projectLoad(const std::string& siteId) const {
  auto found = project_loads_.find(siteId);
  if (found == project_loads_.end()) return std::nullopt;
  return found->second;
}

std::vector<QuillvaneJiraProject> JiraSiteSettingsController::projects(const std::string& siteId) const {
  const JiraIntegrationConfig current = bloc_->jiraConfig();
  auto found = current.projects.find(siteId);
  if (found == current.projects.end()) return {};
  std::vector<QuillvaneJiraProject> sorted = found->second;
  std::stable_sort(sorted.begin(), sorted.end(), [](const QuillvaneJiraProject& a, const QuillvaneJiraProject& b) {
    return compareUtf16(a.name, b.name) < 0;
  });
  return sorted;
}

Task<void> JiraSiteSettingsController::loadProjects(std::string siteId, bool refresh) {
  auto alive = alive_;
  const int generation = ++project_load_generation_[siteId];
  project_loads_[siteId] = JiraLoad{};
  notifyListeners();
  std::exception_ptr failure;
  try {
    if (refresh) co_await bloc_->refreshProjects(siteId);
    co_await bloc_->getProjectConfig(siteId);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!*alive || project_load_generation_[siteId] != generation) co_return;
  if (failure) {
    project_loads_[siteId] = JiraLoad{JiraLoad::Phase::failed, jiraProjectLoadError(failure)};
  } else {
    project_loads_[siteId] = JiraLoad{JiraLoad::Phase::done, ""};
  }
  notifyListeners();
}

Task<void> JiraSiteSettingsController::retryProjects(std::string siteId) {
  projects_expanded_.insert(siteId);
  co_await loadProjects(siteId, true);
}

void JiraSiteSettingsController::showIssueTypes(const std::string& siteId, const std::string& projectId) {
  if (issue_loads_.contains({siteId, projectId})) return;
  detach(loadIssueTypes(siteId, projectId), [](std::exception_ptr) {});
}

std::optional<JiraLoad> JiraSiteSettingsController::issueTypeLoad(const std::string& siteId,
                                                                  const std::string& projectId) const {
  auto found = issue_loads_.find({siteId, projectId});
  if (found == issue_loads_.end()) return std::nullopt;
  return found->second;
}

std::vector<QuillvaneJiraIssue> JiraSiteSettingsController::issueTypes(const std::string& siteId,
                                                                       const std::string& projectId) const {
  auto kept = kept_configs_.find({siteId, projectId});
  if (kept == kept_configs_.end() || !kept->second) return {};
  auto site = kept->second->statuses.find(siteId);
  if (site == kept->second->statuses.end()) return {};
  auto project = site->second.find(projectId);
  if (project == site->second.end()) return {};
  return project->second;
}

Task<void> JiraSiteSettingsController::loadIssueTypes(std::string siteId, std::string projectId) {
  auto alive = alive_;
  const IssueKey key{siteId, projectId};
  issue_loads_[key] = JiraLoad{};
  notifyListeners();
  std::shared_ptr<JiraIntegrationConfig> loaded;
  std::exception_ptr failure;
  try {
    loaded = co_await bloc_->issueTypes(siteId, projectId);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!*alive) co_return;
  if (failure) {
    issue_loads_[key] = JiraLoad{JiraLoad::Phase::failed, "Error: " + describe(failure)};
  } else {
    if (!kept_configs_.contains(key)) kept_configs_[key] = loaded;
    issue_loads_[key] = JiraLoad{JiraLoad::Phase::done, ""};
  }
  notifyListeners();
}

Task<void> JiraSiteSettingsController::change(std::function<Task<void>()> write) {
  auto alive = alive_;
  bool failed = false;
  try {
    co_await write();
  } catch (...) {
    failed = true;
  }
  if (!*alive) co_return;
  // The control snaps back to the stored value on this redraw.
  if (failed && showSnackBar) showSnackBar(kJiraSettingFailed);
  notifyListeners();
}

Task<void> JiraSiteSettingsController::toggleSite(std::string siteId, bool enabled) {
  std::function<Task<void>()> write = [this, siteId, enabled] { return bloc_->toggleSite(siteId, enabled); };
  co_await change(std::move(write));
}

Task<void> JiraSiteSettingsController::toggleAssignedToMe(std::string siteId, bool enabled) {
  std::function<Task<void>()> write = [this, siteId, enabled] { return bloc_->toggleAssignedToMe(siteId, enabled); };
  co_await change(std::move(write));
}

Task<void> JiraSiteSettingsController::toggleInProgress(std::string siteId, bool enabled) {
  std::function<Task<void>()> write = [this, siteId, enabled] { return bloc_->toggleInProgress(siteId, enabled); };
  co_await change(std::move(write));
}

Task<void> JiraSiteSettingsController::toggleProject(std::string siteId, QuillvaneJiraProject project, bool enabled) {
  std::function<Task<void>()> write = [this, siteId, project, enabled] {
    return bloc_->toggleProject(siteId, project, enabled);
  };
  co_await change(std::move(write));
}

Task<void> JiraSiteSettingsController::selectAll(std::string siteId) {
  std::function<Task<void>()> write = [this, siteId] { return bloc_->projectEnableAll(siteId); };
  projects_expanded_.insert(siteId);
  co_await change(std::move(write));
}

Task<void> JiraSiteSettingsController::deselectAll(std::string siteId) {
  std::function<Task<void>()> write = [this, siteId] { return bloc_->projectDisableAll(siteId); };
  projects_expanded_.insert(siteId);
  co_await change(std::move(write));
}

Task<void> JiraSiteSettingsController::toggleIssueType(std::string siteId, std::string projectId,
                                                       QuillvaneJiraIssue issueType) {
  auto alive = alive_;
  std::function<Task<void>()> write = [this, siteId, projectId, issueType] {
    return bloc_->toggleIssueType(siteId, projectId, issueType.id, !issueType.enabled);
  };
  co_await change(std::move(write));
  if (!*alive) co_return;
  kept_configs_[{siteId, projectId}] = std::make_shared<JiraIntegrationConfig>(bloc_->jiraConfig());
  notifyListeners();
}

}  // namespace qv::jira
