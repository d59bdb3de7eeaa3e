#include "quillvane/integrations/atlassian/jira_bloc.h"
#include "quillvane/integrations/integration_service.h"

#include <algorithm>

#include "base/async/detach.h"
#include "quillvane/di/service_container.h"
#include "quillvane/integrations/atlassian/atlassian_auth_service.h"
#include "quillvane/utils/retry_with_backoff.h"

namespace qv::jira {

namespace {

using Wrapper = JiraIntegrationAPIWrapper;

constexpr char kConfigTag[] = "[JIRA][VALIDATE][CONFIG] ";
constexpr char kSiteTag[] = "[JIRA][VALIDATE][SITE] ";

std::shared_ptr<JiraSessionScope> scopeAtConstruction() {
  std::shared_ptr<JiraSessionScope> scope = JiraSessionScope::ambient();
  if (!scope) scope = Wrapper::currentSession();
  scope->check();
  return scope;
}

bool hasUsableEmail(const std::vector<schema::UserEntity>& users) {
  return std::any_of(users.begin(), users.end(), [](const schema::UserEntity& user) { return !user.email.empty(); });
}

template <class T>
std::shared_ptr<T> registered() {
  ServiceContainer& container = ServiceContainer::instance();
  return container.isRegistered<T>() ? container.resolve<T>() : nullptr;
}

Task<void> syncQuietly(std::shared_ptr<IntegrationService> service) {
  try {
    co_await service->sync();
  } catch (...) {
  }
}

// The text under `name` of an object, else none.
const std::string* textOf(const nlohmann::json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(name);
  return found != object.end() && found->is_string() ? found->get_ptr<const std::string*>() : nullptr;
}

}  // namespace

std::vector<std::string> jiraCompletionEntries(const std::vector<JiraIntegrationTask>& tasks) {
  std::vector<std::string> entries;
  entries.reserve(tasks.size());
  for (const JiraIntegrationTask& task : tasks) entries.push_back(task.key + "@" + task.summary);
  return entries;
}

JiraBloc::JiraBloc(std::shared_ptr<schema::Database> database, std::shared_ptr<IntegrationDataRepository> repository)
    : UserBlocMixin(std::move(database), {}, resolveLoggerOrFallback()),
      log_(resolveLoggerOrFallback()),
      scope_(scopeAtConstruction()),
      repository_(std::move(repository)) {}

// Configuration -----------------------------------------------------------------

JiraIntegrationConfig JiraBloc::jiraConfig() const {
  scope_->check();
  std::shared_ptr<JiraIntegrationConfig> loaded = Wrapper::jiraConfig();
  return loaded ? *loaded : JiraIntegrationConfig{};
}

bool JiraBloc::jiraConfigExists() const {
  scope_->check();
  return Wrapper::jiraConfig() != nullptr;
}

bool JiraBloc::isJiraIntegrationEnabled() const {
  scope_->check();
  std::shared_ptr<JiraIntegrationConfig> loaded = Wrapper::jiraConfig();
  return loaded && loaded->enabled;
}

bool JiraBloc::isConfigValid(const std::optional<std::string>& user) const {
  scope_->check();
  std::shared_ptr<JiraIntegrationConfig> config = Wrapper::jiraConfig();
  if (!config) {
    log_->trace(std::string(kConfigTag) + "Invalid: jiraConfig is null");
    return false;
  }
  log_->trace(std::string(kConfigTag) + "Checking config (user: " + user.value_or("<any>") + ")");
  if (config->sites.empty()) {
    log_->trace(std::string(kConfigTag) + "Invalid: no sites in config");
    return false;
  }
  bool anyValid = false;
  bool userHasSites = false;
  bool userHasValidEnabledSite = false;
  for (const JiraSite& site : std::vector<JiraSite>(config->sites.values())) {
    const bool valid = isSiteValid(site.id);
    const std::string email = site.userEmail.empty() ? "<none>" : site.userEmail;
    log_->trace(std::string(kConfigTag) + "Site " + site.id + " (user " + email + "): " + (valid ? "valid" : "invalid"));
    if (user && site.userEmail == *user) {
      if (!site.enabled) {
        log_->trace(std::string(kConfigTag) + "Site " + site.id + " (user " + *user +
                    ") is disabled; skipping completeness check");
        userHasSites = true;
        continue;
      }
      if (!valid) {
        log_->trace(std::string(kConfigTag) + "Invalid: user \"" + *user + "\" has an incomplete site \"" + site.id + "\"");
        return false;
      }
      userHasSites = true;
      userHasValidEnabledSite = true;
    }
    anyValid = anyValid || valid;
  }
  if (!user || userHasValidEnabledSite) {
    if (!anyValid) {
      log_->trace(std::string(kConfigTag) + "Invalid: no valid sites across all users");
      return false;
    }
    log_->trace(std::string(kConfigTag) + "Valid configuration");
    return true;
  }
  if (userHasSites) {
    log_->trace(std::string(kConfigTag) + "User \"" + *user + "\" has no enabled sites; treating as valid opt-out");
    return true;
  }
  log_->trace(std::string(kConfigTag) + "Invalid: no sites configured for user \"" + *user + "\"");
  return false;
}

bool JiraBloc::isSiteValid(const std::string& siteId) const {
  scope_->check();
  const std::string quoted = "\"" + siteId + "\"";
  log_->trace(std::string(kSiteTag) + "Checking site " + quoted);
  auto invalid = [&](const std::string& reason) {
    log_->trace(std::string(kSiteTag) + "Invalid: " + reason);
    return false;
  };
  std::shared_ptr<JiraIntegrationConfig> config = Wrapper::jiraConfig();
  const JiraSite* site = config ? config->sites.find(siteId) : nullptr;
  if (site == nullptr) return invalid("site " + quoted + " not present in config");
  if (!site->enabled) return invalid("site " + quoted + " is disabled");
  if (config->projects.empty()) return invalid("no projects defined in config");
  const auto projects = config->projects.find(siteId);
  if (projects == config->projects.end()) return invalid("no projects mapped for site " + quoted);
  std::vector<const QuillvaneJiraProject*> enabled;
  for (const QuillvaneJiraProject& project : projects->second) {
    if (project.enabled) enabled.push_back(&project);
  }
  if (enabled.empty()) return invalid("no enabled projects for site " + quoted);
  if (config->statuses.empty()) return invalid("no statuses defined in config");
  const auto statuses = config->statuses.find(siteId);
  if (statuses == config->statuses.end() || statuses->second.empty()) {
    return invalid("no statuses mapped for site " + quoted);
  }
  const bool someIssueType = std::any_of(enabled.begin(), enabled.end(), [&](const QuillvaneJiraProject* project) {
    const auto types = statuses->second.find(project->id);
    return types != statuses->second.end() &&
           std::any_of(types->second.begin(), types->second.end(),
                       [](const QuillvaneJiraIssue& type) { return type.enabled; });
  });
  if (!someIssueType) return invalid("no enabled issue types for any enabled project on site " + quoted);
  log_->trace(std::string(kSiteTag) + "Valid: site " + quoted);
  return true;
}

// Accounts ----------------------------------------------------------------------

Task<bool> JiraBloc::hasValidIntegrationUsers() {
  std::function<Task<bool>()> body = [this]() -> Task<bool> {
    return [](JiraBloc* self) -> Task<bool> { co_return hasUsableEmail(co_await self->getIntegrationUsers()); }(this);
  };
  return inScope(std::move(body));
}

Task<void> JiraBloc::setupUserIntegration(std::string email) {
  std::function<Task<void>()> body = [this, email] { return setUp(email); };
  return inScope(std::move(body));
}

Task<void> JiraBloc::setUp(std::string email) {
  if (email.empty()) co_return;
  std::shared_ptr<JiraIntegrationConfig> config;
  try {
    config = co_await Wrapper::getJiraConfig();
  } catch (const JiraStateError&) {
    throw;
  } catch (...) {
  }
  scope_->check();
  if (config && !config->enabled) {
    log_->trace("[JIRA] setupUserIntegration: integration disabled; skipping");
    co_return;
  }
  if (!Wrapper::getAuthenticatedClient(email)) Wrapper::initAuthenticatedClient(email);
  bool valid = false;
  bool checked = false;
  try {
    valid = co_await checkAndRepair(email);
    checked = true;
  } catch (const JiraStateError&) {
    throw;
  } catch (...) {
  }
  scope_->check();
  if (!checked) {
    log_->trace("[JIRA] setupUserIntegration: error while checking validity for " + email +
                "; attempting light refresh");
    co_await Wrapper::updateSitesConfig(email);
    scope_->check();
  }
  if (!valid || !isJiraIntegrationEnabled()) co_return;
  try {
    if (auto service = registered<IntegrationService>()) detach(syncQuietly(service), [](std::exception_ptr) {});
  } catch (...) {
  }
}

Task<bool> JiraBloc::checkAndRepair(std::string email) {
  if (!isConfigValid(email)) co_await Wrapper::updateSitesConfig(email);
  scope_->check();
  bool valid = isConfigValid();
  if (!valid && isJiraIntegrationEnabled()) {
    co_await Wrapper::updateSitesProjects(email);
    scope_->check();
    valid = isConfigValid();
  }
  if (!valid) repository_->updateJira({});
  co_return valid;
}

Task<schema::UserEntity> JiraBloc::connectUserViaOAuth(std::function<void(const std::string&)> onStage) {
  std::function<Task<schema::UserEntity>()> body = [this, onStage] { return connect(onStage); };
  return inScope(std::move(body));
}

Task<schema::UserEntity> JiraBloc::connect(std::function<void(const std::string&)> onStage) {
  std::shared_ptr<AtlassianAuthService> auth = ServiceContainer::instance().resolve<AtlassianAuthService>();
  const ConnectedIdentity identity = co_await auth->connect(std::move(onStage));
  scope_->check();
  schema::UserEntity user = co_await addIntegrationUser(identity.identity);
  scope_->check();
  co_await setUp(user.email);
  co_return user;
}

Task<std::int64_t> JiraBloc::deleteUser(std::string userId) {
  std::function<Task<std::int64_t>()> body = [this, userId] { return removeUser(userId); };
  return inScope(std::move(body));
}

Task<std::int64_t> JiraBloc::removeUser(std::string userId) {
  const schema::UserEntity user = co_await getUserById(userId);
  scope_->check();
  const std::int64_t removed = co_await UserBlocMixin::deleteUser(userId);
  scope_->check();
  const std::vector<schema::UserEntity> remaining = co_await getIntegrationUsers();
  scope_->check();
  if (!hasUsableEmail(remaining)) {
    co_await Wrapper::wipeAllIntegrationState();
  } else if (!user.email.empty()) {
    co_await Wrapper::cleanIntegrations(user.email);
    co_await Wrapper::clearJiraConfig(user.email);
  }
  scope_->check();
  clearJiraEntries();
  co_return removed;
}

Task<void> JiraBloc::toggleIntegration(bool enabled) {
  std::function<Task<void>()> body = [this, enabled] { return toggle(enabled); };
  return inScope(std::move(body));
}

Task<void> JiraBloc::toggle(bool enabled) {
  log_->trace("[JIRA] toggling Jira Integration");
  std::shared_ptr<JiraIntegrationConfig> loaded = co_await Wrapper::getJiraConfig();
  JiraIntegrationConfig changed = *loaded;
  changed.enabled = enabled;
  co_await Wrapper::setJiraConfig(std::move(changed));
  scope_->check();
  if (!enabled) {
    clearJiraEntries();
    co_return;
  }
  const std::vector<schema::UserEntity> users = co_await getIntegrationUsers();
  scope_->check();
  for (const schema::UserEntity& user : users) {
    if (!user.email.empty() && !Wrapper::getAuthenticatedClient(user.email)) Wrapper::initAuthenticatedClient(user.email);
  }
}

void JiraBloc::clearJiraEntries() {
  try {
    repository_->updateJira({});
  } catch (...) {
  }
}

// Issues ------------------------------------------------------------------------

Task<std::vector<JiraIntegrationTask>> JiraBloc::getAllIssues() {
  std::function<Task<std::vector<JiraIntegrationTask>>()> body = [this] { return searchAllSites(); };
  return inScope(std::move(body));
}

Task<std::vector<JiraIntegrationTask>> JiraBloc::searchAllSites() {
  log_->trace("[JIRA] getAllIssues executing");
  std::shared_ptr<JiraIntegrationConfig> config = co_await Wrapper::getJiraConfig();
  scope_->check();
  std::vector<std::string> siteIds;
  for (const JiraSite& site : config->sites.values()) {
    if (site.enabled && isSiteValid(site.id)) siteIds.push_back(site.id);
  }
  std::vector<JiraIntegrationTask> tasks;
  for (const std::string& siteId : siteIds) {
    auto fetch = [siteId] { return Wrapper::getAllIssuesForSite(siteId); };
    const std::vector<nlohmann::json> issues = co_await retryWithBackoff(fetch);
    scope_->check();
    std::vector<JiraIntegrationTask> found = tasksOf(siteId, issues);
    tasks.insert(tasks.end(), found.begin(), found.end());
  }
  co_return tasks;
}

std::vector<JiraIntegrationTask> JiraBloc::tasksOf(const std::string& siteId,
                                                   const std::vector<nlohmann::json>& issues) const {
  std::vector<JiraIntegrationTask> tasks;
  for (const nlohmann::json& issue : issues) {
    const std::string* key = textOf(issue, "key");
    const nlohmann::json* fields = issue.is_object() && issue.contains("fields") ? &issue["fields"] : nullptr;
    const std::string* summary = fields ? textOf(*fields, "summary") : nullptr;
    const bool projectOk = fields && fields->contains("project") && textOf((*fields)["project"], "id") != nullptr;
    bool typeOk = fields && fields->contains("issuetype") && (*fields)["issuetype"].is_object();
    if (typeOk) {
      const nlohmann::json& type = (*fields)["issuetype"];
      typeOk = !type.contains("name") || type["name"].is_string();
    }
    // One odd issue must not leave the whole completion stale.
    if (key == nullptr || summary == nullptr || !projectOk || !typeOk) {
      log_->trace("[JIRA] getAllIssues: skipping an issue without key, summary, project id or issue type site=" +
                  siteId + (key ? " key=" + *key : ""));
      continue;
    }
    tasks.push_back({*key, *summary});
  }
  return tasks;
}

Task<std::shared_ptr<JiraIntegrationConfig>> JiraBloc::issueTypes(std::string siteId, std::string projectId) {
  std::function<Task<std::shared_ptr<JiraIntegrationConfig>>()> body =
      [siteId, projectId]() -> Task<std::shared_ptr<JiraIntegrationConfig>> {
    return [](std::string site, std::string project) -> Task<std::shared_ptr<JiraIntegrationConfig>> {
      co_await Wrapper::updateIssueTypes(site, project);
      co_return Wrapper::jiraConfig();
    }(siteId, projectId);
  };
  return inScope(std::move(body));
}

// Forwarded project operations -------------------------------------------------

Task<void> JiraBloc::toggleSite(std::string siteId, bool enabled) {
  std::function<Task<void>()> body = [siteId, enabled] { return Wrapper::toggleSite(siteId, enabled); };
  return inScope(std::move(body));
}

Task<void> JiraBloc::toggleInProgress(std::string siteId, bool enabled) {
  std::function<Task<void>()> body = [siteId, enabled] { return Wrapper::toggleInProgress(siteId, enabled); };
  return inScope(std::move(body));
}

Task<void> JiraBloc::toggleAssignedToMe(std::string siteId, bool enabled) {
  std::function<Task<void>()> body = [siteId, enabled] { return Wrapper::toggleAssignedToMe(siteId, enabled); };
  return inScope(std::move(body));
}

Task<void> JiraBloc::toggleProject(std::string siteId, QuillvaneJiraProject project, bool enabled) {
  std::function<Task<void>()> body = [siteId, project, enabled] {
    return Wrapper::toggleProject(siteId, project, enabled);
  };
  return inScope(std::move(body));
}

Task<void> JiraBloc::projectEnableAll(std::string siteId) {
  std::function<Task<void>()> body = [siteId] { return Wrapper::projectEnableAll(siteId); };
  return inScope(std::move(body));
}

Task<void> JiraBloc::projectDisableAll(std::string siteId) {
  std::function<Task<void>()> body = [siteId] { return Wrapper::projectDisableAll(siteId); };
  return inScope(std::move(body));
}

Task<void> JiraBloc::toggleIssueType(std::string siteId, std::string projectId, std::string issueTypeId, bool enabled) {
  std::function<Task<void>()> body = [siteId, projectId, issueTypeId, enabled] {
    return Wrapper::toggleIssueType(siteId, projectId, issueTypeId, enabled);
  };
  return inScope(std::move(body));
}

Task<void> JiraBloc::refreshProjects(std::string siteId) {
  std::function<Task<void>()> body = [siteId]() -> Task<void> {
    return [](std::string site) -> Task<void> {
      Wrapper::clearProjectCache(site);
      co_await Wrapper::updateProjectConfig(site);
    }(siteId);
  };
  return inScope(std::move(body));
}

Task<std::shared_ptr<JiraIntegrationConfig>> JiraBloc::getProjectConfig(std::string siteId) {
  std::function<Task<std::shared_ptr<JiraIntegrationConfig>>()> body =
      [siteId]() -> Task<std::shared_ptr<JiraIntegrationConfig>> {
    return [](std::string site) -> Task<std::shared_ptr<JiraIntegrationConfig>> {
      co_await Wrapper::getProjectConfig(site);
      co_return Wrapper::jiraConfig();
    }(siteId);
  };
  return inScope(std::move(body));
}

}  // namespace qv::jira
