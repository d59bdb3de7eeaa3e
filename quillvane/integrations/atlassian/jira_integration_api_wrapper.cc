#include "quillvane/integrations/atlassian/jira_integration_api_wrapper.h"

#include <algorithm>
#include <exception>
#include <stdexcept>

#include "base/async/combinators.h"
#include "quillvane/di/service_container.h"
#include "quillvane/integrations/atlassian/integration_exceptions.h"
#include "quillvane/services/profile/current_secure_storage.h"

namespace qv::jira {

namespace {

constexpr char kEnabledKey[] = "jira.enabled";
constexpr char kSitesKey[] = "jira.sites";

struct WrapperState {
  JiraWrapperHost host;
  std::shared_ptr<JiraSessionScope> currentSession = JiraSessionScope::create();
  std::map<std::string, std::shared_ptr<AuthenticatedClient>> authenticatedClients;
  std::map<std::string, std::shared_ptr<JiraSiteApi>> apiClients;
  std::vector<std::shared_ptr<AuthenticatedClient>> ownedClients;
  std::map<std::string, std::shared_ptr<void>> memos;
  EventStream<int> configUpdates;
  int changeCounter = 0;
  std::shared_ptr<JiraIntegrationConfig> jiraConfig;
  std::optional<JiraAuthConfig> jiraAuthConfig;
  std::shared_ptr<JiraConfigStore> store;
};

WrapperState& state() {
  static WrapperState instance;
  return instance;
}

std::string joined(const std::vector<std::string>& ids) {
  std::string text = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) text += (i == 0 ? "" : ", ") + ids[i];
  return text + "]";
}

std::shared_ptr<const AppConfig> containerAppConfig() {
  ServiceContainer& container = ServiceContainer::instance();
  if (!container.isRegistered<AppConfig>()) return nullptr;
  return container.resolve<AppConfig>();
}

std::shared_ptr<PreferenceStore> containerPreferences() {
  ServiceContainer& container = ServiceContainer::instance();
  if (!container.isRegistered<PreferenceStore>()) return nullptr;
  return container.resolve<PreferenceStore>();
}

std::shared_ptr<const AppConfig> requireAppConfig() {
  const auto& host = state().host;
  std::shared_ptr<const AppConfig> config = host.appConfig ? host.appConfig() : containerAppConfig();
  if (!config) throw ServiceNotRegisteredError(serviceTypeName(typeid(AppConfig)));
  return config;
}

bool isLegacyKey(const std::string& key) {
  return key == "jiraConfig" || key.starts_with("jiraConfig.projects.") || key.starts_with("jiraConfig.statuses.") ||
         key.starts_with("jiraConfig.siteVersion.");
}

}  // namespace

void JiraIntegrationAPIWrapper::installHost(JiraWrapperHost host) { state().host = std::move(host); }

std::shared_ptr<JiraSessionScope> JiraIntegrationAPIWrapper::currentSession() { return state().currentSession; }

std::shared_ptr<JiraSessionScope> JiraIntegrationAPIWrapper::session() {
  std::shared_ptr<JiraSessionScope> scope = JiraSessionScope::ambient();
  if (!scope) scope = state().currentSession;
  scope->check();
  return scope;
}

std::shared_ptr<AppLogger> JiraIntegrationAPIWrapper::log() {
  const auto& host = state().host;
  std::shared_ptr<AppLogger> logger = host.logger ? host.logger() : nullptr;
  return logger ? logger : resolveLoggerOrFallback();
}

std::shared_ptr<SecureStorage> JiraIntegrationAPIWrapper::storage() {
  const auto& host = state().host;
  return host.secureStorage ? host.secureStorage() : secureStorage();
}

std::shared_ptr<PreferenceStore> JiraIntegrationAPIWrapper::preferences() {
  const auto& host = state().host;
  std::shared_ptr<PreferenceStore> store = host.preferences ? host.preferences() : containerPreferences();
  if (!store) throw ServiceNotRegisteredError(serviceTypeName(typeid(PreferenceStore)));
  return store;
}

JiraConfigStore& JiraIntegrationAPIWrapper::store() {
  session();
  auto& record = state();
  if (!record.store) record.store = std::make_shared<JiraConfigStore>(requireAppConfig().get());
  return *record.store;
}

// Session ------------------------------------------------------------------

Task<void> JiraIntegrationAPIWrapper::attachSession(std::shared_ptr<JiraConfigStore> store) {
  co_await detachSession();
  state().currentSession = JiraSessionScope::create();
  state().store = std::move(store);
}

Task<void> JiraIntegrationAPIWrapper::detachSession() {
  auto& record = state();
  std::vector<Task<void>> retirements;
  retirements.push_back(record.currentSession->retire());
  std::vector<std::shared_ptr<AuthenticatedClient>> clients = record.ownedClients;
  for (const auto& [account, client] : record.authenticatedClients) clients.push_back(client);
  record.ownedClients.clear();
  record.authenticatedClients.clear();
  record.apiClients.clear();
  record.memos.clear();
  record.jiraConfig.reset();
  record.store.reset();
  record.jiraAuthConfig.reset();
  std::sort(clients.begin(), clients.end());
  clients.erase(std::unique(clients.begin(), clients.end()), clients.end());
  for (const auto& client : clients) retirements.push_back(client->retire());
  co_await whenAll(std::move(retirements));
}

// Clients ------------------------------------------------------------------

std::shared_ptr<AuthenticatedClient> JiraIntegrationAPIWrapper::initAuthenticatedClient(const std::string& account) {
  session();
  auto& record = state();
  record.jiraAuthConfig = requireAppConfig()->integrations().jira;
  auto client = createClient(record.jiraAuthConfig->baseUrl, account);
  record.authenticatedClients[account] = client;
  return client;
}

std::shared_ptr<AuthenticatedClient> JiraIntegrationAPIWrapper::getAuthenticatedClient(const std::string& account) {
  session();
  auto& clients = state().authenticatedClients;
  auto found = clients.find(account);
  return found == clients.end() ? nullptr : found->second;
}

std::map<std::string, std::shared_ptr<AuthenticatedClient>>& JiraIntegrationAPIWrapper::atlassianClients() {
  session();
  return state().authenticatedClients;
}

std::map<std::string, std::shared_ptr<void>>& JiraIntegrationAPIWrapper::memoizers() {
  session();
  return state().memos;
}

std::shared_ptr<AuthenticatedClient> JiraIntegrationAPIWrapper::createClient(const std::string& baseUrl,
                                                                             const std::string& account) {
  session();
  auto& record = state();
  if (!record.jiraAuthConfig) record.jiraAuthConfig = requireAppConfig()->integrations().jira;
  JiraClientEnvironment environment;
  environment.log = log();
  environment.browser = record.host.browser ? record.host.browser : desktopBrowserLauncher();
  environment.clock = record.host.clock;
  environment.callbackTimeout = record.host.callbackTimeout;
  auto client = AuthenticatedClient::fromConfig(baseUrl, *record.jiraAuthConfig, storage(), account, environment);
  record.ownedClients.push_back(client);
  return client;
}

Task<std::shared_ptr<JiraSiteApi>> JiraIntegrationAPIWrapper::jiraApi(std::string siteId) {
  std::function<Task<std::shared_ptr<JiraSiteApi>>()> body = [siteId]() -> Task<std::shared_ptr<JiraSiteApi>> {
    return [](std::string id) -> Task<std::shared_ptr<JiraSiteApi>> {
      if (auto found = state().apiClients.find(id); found != state().apiClients.end()) co_return found->second;
      std::shared_ptr<JiraSiteApi> api = co_await instantiateJiraClient(id);
      session();
      state().apiClients[id] = api;
      co_return api;
    }(siteId);
  };
  return inSession(std::move(body));
}

Task<std::shared_ptr<JiraSiteApi>> JiraIntegrationAPIWrapper::instantiateJiraClient(std::string siteId) {
  std::shared_ptr<JiraIntegrationConfig> config = co_await loadConfig();
  session();
  const JiraSite* site = config->sites.find(siteId);
  if (site == nullptr || !isSafeSiteId(siteId)) {
    log()->trace("[JIRA] No user configured for site=" + siteId);
    throw std::runtime_error("No user configured for site " + siteId);
  }
  const std::string account = site->userEmail;
  if (!state().authenticatedClients.contains(account)) initAuthenticatedClient(account);
  const std::string baseUrl = state().jiraAuthConfig->baseUrl + "/ex/jira/" + siteId;
  co_return std::make_shared<JiraSiteApi>(createClient(baseUrl, account));
}

// Tokens and identity --------------------------------------------------------

Task<bool> JiraIntegrationAPIWrapper::hasTokensForUser(std::string account) {
  std::function<Task<bool>()> body = [account]() -> Task<bool> {
    return [](std::string who) -> Task<bool> {
      try {
        std::optional<std::string> entry = co_await storage()->read(kJiraTokenKeyPrefix + who);
        co_return entry && !entry->empty();
      } catch (...) {
        co_return false;
      }
    }(account);
  };
  return inSession(std::move(body));
}

Task<void> JiraIntegrationAPIWrapper::copyOAuthTokens(std::string from, std::string to) {
  std::function<Task<void>()> body = [from, to]() -> Task<void> {
    return [](std::string source, std::string target) -> Task<void> {
      try {
        std::shared_ptr<SecureStorage> secure = storage();
        std::optional<std::string> entry = co_await secure->read(kJiraTokenKeyPrefix + source);
        if (!entry || entry->empty()) co_return;
        Task<void> write = secure->write(kJiraTokenKeyPrefix + target, *entry);
        co_await session()->persist(std::move(write));
      } catch (...) {
      }
    }(from, to);
  };
  return inSession(std::move(body));
}

Task<std::optional<std::string>> JiraIntegrationAPIWrapper::tryFetchAuthorizedEmail(std::string account) {
  std::function<Task<std::optional<std::string>>()> body = [account]() -> Task<std::optional<std::string>> {
    return [](std::string who) -> Task<std::optional<std::string>> {
      auto client = getAuthenticatedClient(who);
      if (!client) co_return std::nullopt;
      try {
        const nlohmann::json me = co_await client->getJson("me");
        if (!me.is_object()) co_return std::nullopt;
        auto email = me.find("email");
        if (email == me.end() || email->is_null()) email = me.find("emailAddress");
        if (email == me.end() || !email->is_string() || email->get<std::string>().empty()) co_return std::nullopt;
        co_return email->get<std::string>();
      } catch (...) {
        co_return std::nullopt;
      }
    }(account);
  };
  return inSession(std::move(body));
}

std::string JiraIntegrationAPIWrapper::getUserEmailForSite(const std::string& siteId) {
  session();
  const auto& config = state().jiraConfig;
  if (!config) throw std::logic_error("The Jira configuration is not loaded.");
  const JiraSite* site = config->sites.find(siteId);
  return site == nullptr ? "" : site->userEmail;
}

// Configuration --------------------------------------------------------------

std::shared_ptr<JiraIntegrationConfig> JiraIntegrationAPIWrapper::jiraConfig() {
  session();
  return state().jiraConfig;
}

Task<std::shared_ptr<JiraIntegrationConfig>> JiraIntegrationAPIWrapper::getJiraConfig() {
  std::function<Task<std::shared_ptr<JiraIntegrationConfig>>()> body = [] { return loadConfig(); };
  return inSession(std::move(body));
}

Task<std::shared_ptr<JiraIntegrationConfig>> JiraIntegrationAPIWrapper::setJiraConfig(JiraIntegrationConfig config) {
  std::function<Task<std::shared_ptr<JiraIntegrationConfig>>()> body = [config]() { return saveConfig(config); };
  return inSession(std::move(body));
}

Task<void> JiraIntegrationAPIWrapper::updateSitesConfig(std::string account) {
  std::function<Task<void>()> body = [account] { return refreshSites(account); };
  return inSession(std::move(body));
}

Task<void> JiraIntegrationAPIWrapper::saveSiteData(std::string siteId, std::vector<QuillvaneJiraProject> projects,
                                                   JiraProjectStatuses statuses) {
  std::function<Task<void>()> body = [siteId, projects, statuses] { return saveSite(siteId, projects, statuses); };
  return inSession(std::move(body));
}

Task<std::vector<std::string>> JiraIntegrationAPIWrapper::getCachedSiteIds() {
  std::function<Task<std::vector<std::string>>()> body = []() -> Task<std::vector<std::string>> {
    return []() -> Task<std::vector<std::string>> {
      session();
      co_return preferences()->getStringList(kSitesKey).value_or(std::vector<std::string>{});
    }();
  };
  return inSession(std::move(body));
}

Task<void> JiraIntegrationAPIWrapper::setCachedSiteIds(std::vector<std::string> ids) {
  std::function<Task<void>()> body = [ids] { return writeCachedSiteIds(ids); };
  return inSession(std::move(body));
}

Task<void> JiraIntegrationAPIWrapper::removeCachedSiteIds(std::vector<std::string> ids) {
  std::function<Task<void>()> body = [ids] { return dropCachedSiteIds(ids); };
  return inSession(std::move(body));
}

Task<void> JiraIntegrationAPIWrapper::deleteSiteData(std::string siteId) {
  std::function<Task<void>()> body = [siteId] { return deleteSite(siteId); };
  return inSession(std::move(body));
}

Task<void> JiraIntegrationAPIWrapper::clearJiraConfig(std::string account) {
  std::function<Task<void>()> body = [account] { return clearAccount(account); };
  return inSession(std::move(body));
}

Task<void> JiraIntegrationAPIWrapper::cleanIntegrations(std::string account) {
  std::function<Task<void>()> body = [account] { return cleanAccount(account); };
  return inSession(std::move(body));
}

Task<void> JiraIntegrationAPIWrapper::wipeAllIntegrationState() {
  std::function<Task<void>()> body = [] { return wipe(); };
  return inSession(std::move(body));
}

EventStream<int>& JiraIntegrationAPIWrapper::configUpdates() { return state().configUpdates; }

void JiraIntegrationAPIWrapper::notifyConfigChanged() {
  session();
  auto& record = state();
  record.changeCounter += 1;
  record.configUpdates.add(record.changeCounter);
}

Task<void> JiraIntegrationAPIWrapper::writeCachedSiteIds(std::vector<std::string> ids) {
  Task<void> write = preferences()->setStringList(kSitesKey, std::move(ids));
  co_await session()->persist(std::move(write));
}

Task<void> JiraIntegrationAPIWrapper::dropCachedSiteIds(std::vector<std::string> ids) {
  session();
  const std::vector<std::string> cached = preferences()->getStringList(kSitesKey).value_or(std::vector<std::string>{});
  std::set<std::string> kept(cached.begin(), cached.end());
  for (const std::string& id : ids) kept.erase(id);
  co_await writeCachedSiteIds(std::vector<std::string>(kept.begin(), kept.end()));
}

Task<void> JiraIntegrationAPIWrapper::removeLegacyKeys() {
  try {
    std::vector<std::string> legacy;
    for (const auto& [key, value] : preferences()->values()) {
      if (isLegacyKey(key)) legacy.push_back(key);
    }
    for (const std::string& key : legacy) {
      Task<void> removal = preferences()->remove(key);
      co_await session()->persist(std::move(removal));
    }
  } catch (const JiraStateError&) {
    throw;
  } catch (...) {
  }
}

Task<std::shared_ptr<JiraIntegrationConfig>> JiraIntegrationAPIWrapper::loadConfig() {
  session();
  if (state().jiraConfig) co_return state().jiraConfig;
  co_await removeLegacyKeys();
  session();
  auto config = std::make_shared<JiraIntegrationConfig>();
  config->enabled = preferences()->getBool(kEnabledKey).value_or(false);
  std::vector<std::string> candidates = preferences()->getStringList(kSitesKey).value_or(std::vector<std::string>{});
  const std::vector<std::string> listed = co_await store().listSites();
  session();
  for (const std::string& id : listed) {
    if (std::find(candidates.begin(), candidates.end(), id) == candidates.end()) candidates.push_back(id);
  }
  for (const std::string& id : candidates) {
    if (!isSafeSiteId(id) || config->sites.contains(id)) {
      log()->trace("[JIRA][VALIDATE][SITE] event=site_id_skipped");
      continue;
    }
    std::optional<JiraSiteFileData> data;
    try {
      data = co_await store().readSite(id);
    } catch (const JiraStateError&) {
      throw;
    } catch (const std::exception&) {
      // Left on disk for the user or a later version; the other sites load.
      log()->warning("[JIRA][CFG] event=site_file_unreadable site=" + id);
      continue;
    }
    session();
    if (!data) continue;
    // The file's own id is not trusted over its name.
    data->site.id = id;
    config->sites.put(std::move(data->site));
    config->projects[id] = std::move(data->projects);
    config->statuses[id] = std::move(data->statuses);
  }
  co_await writeCachedSiteIds(config->sites.ids());
  session();
  state().jiraConfig = config;
  co_return config;
}

Task<std::shared_ptr<JiraIntegrationConfig>> JiraIntegrationAPIWrapper::saveConfig(JiraIntegrationConfig config) {
  session();
  const std::vector<std::string> earlier = state().jiraConfig ? state().jiraConfig->sites.ids() : std::vector<std::string>{};
  co_await removeLegacyKeys();
  Task<void> enabling = preferences()->setBool(kEnabledKey, config.enabled);
  co_await session()->persist(std::move(enabling));
  for (const JiraSite& site : config.sites.values()) {
    JiraSiteFileData data;
    data.site = site;
    if (auto projects = config.projects.find(site.id); projects != config.projects.end()) data.projects = projects->second;
    if (auto statuses = config.statuses.find(site.id); statuses != config.statuses.end()) data.statuses = statuses->second;
    Task<void> write = store().writeSite(std::move(data));
    co_await session()->persist(std::move(write));
  }
  co_await writeCachedSiteIds(config.sites.ids());
  session();
  state().jiraConfig = std::make_shared<JiraIntegrationConfig>(config);
  log()->trace("[JIRA][CFG] setJiraConfig: sites " + joined(earlier) + " -> " + joined(config.sites.ids()));
  notifyConfigChanged();
  co_return state().jiraConfig;
}

JiraIntegrationConfig JiraIntegrationAPIWrapper::mergeJiraConfig(const JiraIntegrationConfig& current,
                                                                 const JiraIntegrationConfig& incoming) {
  JiraIntegrationConfig merged;
  merged.enabled = current.enabled;
  merged.projects = incoming.projects;
  merged.statuses = incoming.statuses;
  merged.sites = current.sites;
  for (const JiraSite& site : incoming.sites.values()) {
    JiraSite* existing = merged.sites.find(site.id);
    if (existing == nullptr) {
      merged.sites.put(site);
      continue;
    }
    existing->name = site.name;
    existing->url = site.url;
    existing->scopes = site.scopes;
    existing->avatarUrl = site.avatarUrl;
    existing->userEmail = site.userEmail;
  }
  return merged;
}

Task<void> JiraIntegrationAPIWrapper::refreshSites(std::string account) {
  session();
  auto client = getAuthenticatedClient(account);
  if (!client) throw IntegrationAuthException("No authenticated client for " + account);
  const nlohmann::json resources = co_await client->getJson("oauth/token/accessible-resources");
  session();
  if (!resources.is_array()) throw std::invalid_argument("Jira's accessible resources must be a list.");
  if (resources.empty()) throw IntegrationAuthException("No accessible resources");
  JiraSiteMap fetched;
  for (nlohmann::json entry : resources) {
    if (!entry.is_object()) throw std::invalid_argument("A Jira accessible resource must be a JSON object.");
    auto id = entry.find("id");
    if (id != entry.end() && id->is_string() && !isSafeSiteId(id->get<std::string>())) {
      log()->trace("[JIRA][VALIDATE][SITE] event=site_id_rejected");
      continue;
    }
    // A site is the fetching account's, whatever the answer claims.
    entry["userEmail"] = account;
    fetched.put(JiraSite::fromJson(entry));
  }
  log()->trace("[JIRA][CFG] _jiraWrapperUpdateSitesConfig(email=" + account + "): fetched siteIds=" +
               joined(fetched.ids()));
  std::shared_ptr<JiraIntegrationConfig> current = co_await loadConfig();
  session();
  JiraIntegrationConfig incoming;
  incoming.enabled = current->enabled;
  incoming.sites = fetched;
  incoming.projects = current->projects;
  incoming.statuses = current->statuses;
  log()->trace("[JIRA][CFG] updateSitesConfig: merging sites into existing config");
  JiraIntegrationConfig merged = mergeJiraConfig(*current, incoming);
  std::vector<std::string> ids = merged.sites.ids();
  co_await saveConfig(std::move(merged));
  co_await writeCachedSiteIds(std::move(ids));
}

Task<void> JiraIntegrationAPIWrapper::saveSite(std::string siteId, std::vector<QuillvaneJiraProject> projects,
                                               JiraProjectStatuses statuses) {
  session();
  const auto& config = state().jiraConfig;
  const JiraSite* site = config ? config->sites.find(siteId) : nullptr;
  if (site == nullptr) {
    log()->trace("[JIRA][CFG] _jiraWrapperSaveSiteData(site=" + siteId + ") failed: site not found");
    throw std::runtime_error("Site not found: " + siteId);
  }
  JiraSiteFileData data{*site, projects, statuses};
  Task<void> write = store().writeSite(std::move(data));
  co_await session()->persist(std::move(write));
  if (auto loaded = state().jiraConfig) {
    loaded->projects[siteId] = projects;
    loaded->statuses[siteId] = statuses;
  }
  log()->trace("[JIRA][CFG] _jiraWrapperSaveSiteData(site=" + siteId + ", projects=" + std::to_string(projects.size()) +
               ", statusesProjects=" + std::to_string(statuses.size()) + ")");
  notifyConfigChanged();
}

Task<void> JiraIntegrationAPIWrapper::deleteSite(std::string siteId) {
  session();
  Task<void> removal = store().deleteSite(siteId);
  co_await session()->persist(std::move(removal));
  if (auto loaded = state().jiraConfig) {
    loaded->projects.erase(siteId);
    loaded->statuses.erase(siteId);
    loaded->sites.erase(siteId);
  }
  std::vector<std::string> dropped = {siteId};
  co_await dropCachedSiteIds(std::move(dropped));
  log()->trace("[JIRA][CFG] _jiraWrapperDeleteSiteData(site=" + siteId + ")");
  notifyConfigChanged();
}

void JiraIntegrationAPIWrapper::dropSiteCaches(const std::string& siteId) {
  auto& record = state();
  record.apiClients.erase(siteId);
  record.memos.erase("fetchProjects_" + siteId);
  if (!record.jiraConfig) return;
  if (auto projects = record.jiraConfig->projects.find(siteId); projects != record.jiraConfig->projects.end()) {
    for (const QuillvaneJiraProject& project : projects->second) {
      record.memos.erase("fetchProjects_" + siteId + "_" + project.id);
    }
  }
}

Task<void> JiraIntegrationAPIWrapper::clearAccount(std::string account) {
  session();
  if (!state().jiraConfig) co_return;
  std::vector<std::string> removing;
  for (const JiraSite& site : state().jiraConfig->sites.values()) {
    if (site.userEmail == account) removing.push_back(site.id);
  }
  log()->trace("[JIRA][CFG] clearJiraConfig: user=" + account + " removing sites=" + joined(removing));
  JiraIntegrationConfig next;
  next.enabled = state().jiraConfig->enabled;
  next.sites = state().jiraConfig->sites;
  next.projects = state().jiraConfig->projects;
  next.statuses = state().jiraConfig->statuses;
  for (const std::string& id : removing) {
    next.sites.erase(id);
    next.projects.erase(id);
    next.statuses.erase(id);
    dropSiteCaches(id);
    co_await deleteSite(id);
    session();
  }
  state().authenticatedClients.erase(account);
  if (state().jiraConfig) next.enabled = state().jiraConfig->enabled;
  co_await saveConfig(std::move(next));
}

Task<void> JiraIntegrationAPIWrapper::cleanAccount(std::string account) {
  session();
  if (auto found = state().authenticatedClients.find(account); found != state().authenticatedClients.end()) {
    std::shared_ptr<AuthenticatedClient> client = found->second;
    try {
      co_await client->clearTokens();
    } catch (...) {
    }
    session();
    state().authenticatedClients.erase(account);
  }
  if (!state().jiraConfig) co_return;
  for (const JiraSite& site : state().jiraConfig->sites.values()) {
    if (site.userEmail == account) dropSiteCaches(site.id);
  }
}

Task<void> JiraIntegrationAPIWrapper::deleteEveryTokenEntry() {
  std::shared_ptr<SecureStorage> secure = storage();
  const std::map<std::string, std::string> entries = co_await secure->readAll();
  for (const auto& [key, value] : entries) {
    if (!key.starts_with(kJiraTokenKeyPrefix)) continue;
    Task<void> removal = secure->remove(key);
    co_await session()->persist(std::move(removal));
  }
}

Task<void> JiraIntegrationAPIWrapper::wipe() {
  session();
  std::vector<std::shared_ptr<AuthenticatedClient>> clients;
  for (const auto& [account, client] : state().authenticatedClients) clients.push_back(client);
  for (const auto& client : clients) {
    try {
      co_await client->clearTokens();
    } catch (...) {
    }
  }
  session();
  // Entries of accounts without a client here (an earlier run's, a
  // connection's provisional one) belong to the profile's Jira state too.
  try {
    co_await deleteEveryTokenEntry();
  } catch (const JiraStateError&) {
    throw;
  } catch (...) {
    log()->warning("[JIRA][CFG] event=wipe_token_entries_failed");
  }
  session();
  state().authenticatedClients.clear();
  state().apiClients.clear();
  state().memos.clear();
  try {
    const std::vector<std::string> ids = co_await store().listSites();
    for (const std::string& id : ids) {
      Task<void> removal = store().deleteSite(id);
      co_await session()->persist(std::move(removal));
    }
    Task<void> disabling = preferences()->setBool(kEnabledKey, false);
    co_await session()->persist(std::move(disabling));
    std::vector<std::string> none;
    co_await writeCachedSiteIds(std::move(none));
  } catch (const JiraStateError&) {
    throw;
  } catch (...) {
  }
  session();
  state().jiraConfig = std::make_shared<JiraIntegrationConfig>();
  notifyConfigChanged();
}

}  // namespace qv::jira
