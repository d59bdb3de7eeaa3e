// The lower half of the Jira section apart from its widgets: the sites and
// their filters, each site's projects and each project's issue types. Every
// change goes through the bloc's toggles, which store it at once; this
// keeps only display state (which sections are expanded, the loads of
// projects and issue types) and tells its listeners after each change.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/async/notifier.h"
#include "base/async/task.h"
#include "quillvane/integrations/atlassian/jira_bloc.h"

namespace qv::jira {

inline constexpr char kJiraProjectsFailed[] = "Could not load Jira projects. Please retry.";

// A load that a section starts when first shown.
struct JiraLoad {
  enum class Phase { loading, failed, done };
  Phase phase = Phase::loading;
  // The failure's text while failed.
  std::string error;
};

class JiraSiteSettingsController : public ChangeNotifier {
 public:
  explicit JiraSiteSettingsController(std::shared_ptr<JiraBloc> bloc);
  ~JiraSiteSettingsController() override { detachView(); }

  // Shows a 4-second snack bar on the page.
  std::function<void(std::string)> showSnackBar;
  void detachView() { *alive_ = false; }

  JiraIntegrationConfig config() const { return bloc_->jiraConfig(); }

  // One flag for every site section.
  bool sitesExpanded() const { return sites_expanded_; }
  void setSitesExpanded(bool expanded);
  bool projectsExpanded(const std::string& siteId) const;
  void setProjectsExpanded(const std::string& siteId, bool expanded);
  bool projectExpanded(const std::string& siteId, const std::string& projectId) const;
  void setProjectExpanded(const std::string& siteId, const std::string& projectId, bool expanded);

  // Starts the site's project load unless one ran; none before.
  void showProjects(const std::string& siteId);
  std::optional<JiraLoad> projectLoad(const std::string& siteId) const;
  // The site's projects by name in UTF-16 code unit order.
  std::vector<QuillvaneJiraProject> projects(const std::string& siteId) const;
  // "No projects found for the " + the site's name.
  static std::string noProjectsText(const std::string& siteName);
  static std::string loadingProjectsText(const std::string& siteName);

  // Starts the project's issue-type load unless one ran.
  void showIssueTypes(const std::string& siteId, const std::string& projectId);
  std::optional<JiraLoad> issueTypeLoad(const std::string& siteId, const std::string& projectId) const;
  // The issue types of the configuration the load kept, in stored order.
  std::vector<QuillvaneJiraIssue> issueTypes(const std::string& siteId, const std::string& projectId) const;

  Task<void> toggleSite(std::string siteId, bool enabled);
  Task<void> toggleAssignedToMe(std::string siteId, bool enabled);
  Task<void> toggleInProgress(std::string siteId, bool enabled);
  Task<void> toggleProject(std::string siteId, QuillvaneJiraProject project, bool enabled);
  // "Retry" and "Refresh projects".
  Task<void> retryProjects(std::string siteId);
  Task<void> selectAll(std::string siteId);
  Task<void> deselectAll(std::string siteId);
  Task<void> toggleIssueType(std::string siteId, std::string projectId, QuillvaneJiraIssue issueType);

 private:
  using IssueKey = std::pair<std::string, std::string>;
  Task<void> loadProjects(std::string siteId, bool refresh);
  Task<void> loadIssueTypes(std::string siteId, std::string projectId);
  // Runs a stored change; a failure is told and the redraw shows the stored state.
  Task<void> change(std::function<Task<void>()> write);
  bool gone() const { return !*alive_; }

  std::shared_ptr<JiraBloc> bloc_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  bool sites_expanded_ = false;
  std::set<std::string> projects_expanded_;
  std::set<IssueKey> projects_open_;
  std::map<std::string, JiraLoad> project_loads_;
  std::map<std::string, int> project_load_generation_;
  std::map<IssueKey, JiraLoad> issue_loads_;
  std::map<IssueKey, std::shared_ptr<JiraIntegrationConfig>> kept_configs_;
};

// The text a failed project load shows.
std::string jiraProjectLoadError(std::exception_ptr failure);

}  // namespace qv::jira
