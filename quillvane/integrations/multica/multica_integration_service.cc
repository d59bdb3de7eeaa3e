#include "quillvane/integrations/multica/multica_integration_service.h"

#include <algorithm>

#include "base/async/combinators.h"
#include "base/async/errors.h"
#include "base/http/http_errors.h"
#include "quillvane/startup/error_kinds.h"

namespace qv::multica {
namespace {

constexpr char kAssignedUnavailable[] =
    "Assigned-to-me filtering is unavailable because the authenticated user identity could not be resolved.";
constexpr char kSavedCatalogWarning[] = "Fresh status metadata is unavailable; issue refresh used the saved catalog.";

std::string statusText(std::optional<int> status) { return status ? std::to_string(*status) : "null"; }

bool isStartedCategory(const std::string& category) {
  return category == "started" || category == "in_progress" || category == "in_review" || category == "blocked";
}

// Closes a client when the operation that made it ends, however it ends.
class CloseWhenDone {
 public:
  CloseWhenDone(std::shared_ptr<MulticaClient>& slot, std::shared_ptr<MulticaClient> client)
      : slot_(slot), client_(std::move(client)) {}
  ~CloseWhenDone() {
    if (slot_ == client_) {
      slot_.reset();
      client_->close();
    }
  }
  CloseWhenDone(const CloseWhenDone&) = delete;
  CloseWhenDone& operator=(const CloseWhenDone&) = delete;

 private:
  std::shared_ptr<MulticaClient>& slot_;
  std::shared_ptr<MulticaClient> client_;
};

}  // namespace

std::string toString(MulticaConnectionPhase phase) {
  static constexpr const char* kNames[] = {"disconnected", "idle", "loading", "connected", "error"};
  return std::string("MulticaConnectionPhase.") + kNames[static_cast<int>(phase)];
}

MulticaIntegrationService::MulticaIntegrationService(std::shared_ptr<IntegrationDataRepository> repository,
                                                     std::shared_ptr<MulticaConfigStore> store, std::shared_ptr<AppLogger> log,
                                                     HttpClientFactory httpClients)
    : store_(std::move(store)),
      repository_(std::move(repository)),
      log_(log ? std::move(log) : resolveLoggerOrFallback()),
      http_clients_(httpClients ? std::move(httpClients) : HttpClientFactory([] { return std::make_shared<HttpClient>(); })) {}

MulticaIntegrationService::~MulticaIntegrationService() { dispose(); }

std::shared_ptr<MulticaClient> MulticaIntegrationService::newClient(const std::string& token, const std::string& serverUrl,
                                                                    std::optional<std::string> workspaceId) {
  return std::make_shared<MulticaClient>(http_clients_(), token, serverUrl, std::move(workspaceId));
}

template <class T>
Task<T> MulticaIntegrationService::queueStorage(Task<T> work) {
  SerialGate::Guard turn = co_await storage_queue_.acquire();
  co_return co_await std::move(work);
}

// --- lifecycle --------------------------------------------------------------

Task<void> MulticaIntegrationService::initialize() {
  if (disposed_) co_return;
  if (initialize_done_) {
    Task<void> done = initialize_done_->future();
    co_await std::move(done);
    co_return;
  }
  auto done = std::make_shared<Completer<void>>();
  initialize_done_ = done;
  std::exception_ptr failure;
  try {
    co_await runInitialize();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    done->fail(failure);
    std::rethrow_exception(failure);
  }
  done->complete();
}

Task<void> MulticaIntegrationService::loadInitial(int generation, std::exception_ptr& failure) {
  try {
    std::optional<MulticaConfiguration> loaded = co_await store_->loadConfiguration();
    const bool enabled = co_await store_->loadEnabled();
    // A change asked for meanwhile owns the configuration now.
    if (disposed_ || generation != configuration_generation_) co_return;
    configuration_ = loaded;
    committed_configuration_ = loaded;
    enabled_ = enabled;
  } catch (...) {
    failure = std::current_exception();
  }
}

Task<void> MulticaIntegrationService::runInitialize() {
  if (initialized_ || disposed_) co_return;
  initialized_ = true;
  const int generation = configuration_generation_;
  log_->trace("[MULTICA] event=initialize");
  std::exception_ptr failure;
  Task<void> load = loadInitial(generation, failure);
  co_await queueStorage(std::move(load));
  if (disposed_ || generation != configuration_generation_) co_return;
  if (failure) {
    warnOnce("[MULTICA] event=configuration_load_failed");
    if (!disposed_) publish(MulticaConnectionPhase::error, "Unable to load the Multica configuration.", {});
    co_return;
  }
  if (!configuration_) {
    publish(MulticaConnectionPhase::disconnected, std::nullopt, {});
    co_return;
  }
  publish(MulticaConnectionPhase::idle, std::nullopt, {});
  co_await refresh();
}

void MulticaIntegrationService::dispose() {
  if (disposed_) return;
  disposed_ = true;
  ++configuration_generation_;
  ++refresh_generation_;
  pending_generation_.reset();
  cancelAll();
}

// --- refresh ----------------------------------------------------------------

Task<void> MulticaIntegrationService::refresh() {
  if (disposed_ || pending_generation_) co_return;
  const int generation = ++refresh_generation_;
  if (!enabled_) {
    log_->trace("[MULTICA] event=refresh_skipped reason=disabled");
    cancelAll();
    publish(configuration_ ? MulticaConnectionPhase::idle : MulticaConnectionPhase::disconnected, std::nullopt, {});
    co_return;
  }
  std::optional<MulticaCredentials> credentials = co_await store_->loadCredentials();
  if (disposed_ || generation != refresh_generation_) co_return;
  if (!credentials) {
    cancelAll();
    publish(MulticaConnectionPhase::disconnected, std::nullopt, {});
    co_return;
  }
  configuration_ = credentials->configuration;
  committed_configuration_ = credentials->configuration;
  std::vector<MulticaWorkspaceConfiguration> enabled_workspaces;
  std::set<std::string> enabled_ids;
  for (const auto& workspace : configuration_->effectiveWorkspaces()) {
    if (!workspace.enabled) continue;
    enabled_workspaces.push_back(workspace);
    enabled_ids.insert(workspace.id);
  }
  std::vector<std::string> running;
  for (const auto& [id, client] : workspace_clients_) running.push_back(id);
  for (const std::string& id : running) {
    if (!enabled_ids.contains(id)) cancelWorkspace(id, true);
  }
  repository_->retainMulticaWorkspaces(enabled_ids);
  std::erase_if(workspace_errors_, [&](const auto& entry) {
    return entry.first != kIdentityKey && !enabled_ids.contains(entry.first);
  });
  if (enabled_workspaces.empty()) {
    publish(MulticaConnectionPhase::idle, "Select at least one workspace to show Multica suggestions.", workspace_errors_);
    co_return;
  }
  publish(MulticaConnectionPhase::loading, std::nullopt, workspace_errors_);
  std::vector<Task<void>> refreshes;
  for (const auto& workspace : enabled_workspaces) {
    refreshes.push_back(refreshWorkspace(workspace, credentials->personalAccessToken, generation));
  }
  co_await whenAll(std::move(refreshes));
  if (disposed_ || generation != refresh_generation_) co_return;
  publishAggregateState();
}

Task<std::vector<MulticaIssue>> MulticaIntegrationService::fetchWorkspaceIssues(
    std::shared_ptr<MulticaClient> client, const MulticaWorkspaceConfiguration& workspace, int workspaceGeneration,
    std::optional<int> refreshGeneration, std::optional<std::string>& warning) {
  std::vector<MulticaIssueStatus> statuses = workspace.statuses;
  if (!workspace.statuses.empty() || workspace.statusFilter != MulticaStatusFilter::all) {
    bool fetched = false;
    try {
      statuses = co_await client->fetchIssueStatuses();
      fetched = true;
    } catch (...) {
    }
    if (fetched) {
      if (isCurrentWorkspace(workspace.id, workspaceGeneration, client, refreshGeneration)) workspace_errors_.erase(workspace.id);
    } else if (workspace.statusFilter != MulticaStatusFilter::all && workspace.statuses.empty()) {
      throw MulticaClientException("Status metadata required by this filter is unavailable.");
    } else {
      warning = kSavedCatalogWarning;
    }
  }
  std::vector<std::string> keys = statusKeysFor(workspace, statuses);
  if (workspace.statusFilter != MulticaStatusFilter::all && keys.empty()) {
    throw MulticaClientException("The selected status filter has no available statuses.");
  }
  std::optional<std::string> assignee;
  if (workspace.assignmentFilter == MulticaAssignmentFilter::assignedToMe) assignee = configuration_->currentUserId;
  co_return co_await client->fetchIssues(assignee, std::move(keys));
}

Task<void> MulticaIntegrationService::refreshWorkspace(MulticaWorkspaceConfiguration workspace, std::string token,
                                                       std::optional<int> refreshGeneration) {
  const std::string id = workspace.id;
  cancelWorkspace(id, false);
  const int generation = workspace_generations_[id];
  if (!configuration_) co_return;
  const bool has_user = configuration_->currentUserId && !configuration_->currentUserId->empty();
  if (workspace.assignmentFilter == MulticaAssignmentFilter::assignedToMe && !has_user) {
    repository_->removeMulticaWorkspace(id);
    workspace_errors_[id] = kAssignedUnavailable;
    co_return;
  }
  std::shared_ptr<MulticaClient> client;
  std::exception_ptr failure;
  std::optional<std::string> warning;
  std::vector<MulticaIssue> issues;
  try {
    client = newClient(token, configuration_->serverUrl, workspace.requestIdentity());
    workspace_clients_[id] = client;
    issues = co_await fetchWorkspaceIssues(client, workspace, generation, refreshGeneration, warning);
  } catch (...) {
    failure = std::current_exception();
  }
  const bool current = client && isCurrentWorkspace(id, generation, client, refreshGeneration);
  if (!failure && current) {
    std::vector<MulticaIntegrationSuggestion> suggestions;
    suggestions.reserve(issues.size());
    for (MulticaIssue& issue : issues) {
      suggestions.push_back({workspace.id, workspace.name, workspace.slug, std::move(issue.identifier), std::move(issue.title)});
    }
    repository_->updateMulticaWorkspace(id, std::move(suggestions));
    refreshed_workspaces_.insert(id);
    if (warning) {
      workspace_errors_[id] = *warning;
    } else {
      workspace_errors_.erase(id);
    }
    last_warning_.reset();
    log_->trace("[MULTICA] event=workspace_refresh_succeeded count=" + std::to_string(issues.size()));
  } else if (failure && (current || !client)) {
    recordWorkspaceFailure(id, workspace.name, failure);
  }
  if (client) {
    auto running = workspace_clients_.find(id);
    if (running != workspace_clients_.end() && running->second == client) {
      workspace_clients_.erase(running);
      client->close();
    }
  }
}

void MulticaIntegrationService::recordWorkspaceFailure(const std::string& id, const std::string& name,
                                                       std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const MulticaClientException& error) {
    workspace_errors_[id] = friendlyError(error, "refresh " + name);
    warnOnce("[MULTICA] event=workspace_refresh_failed status=" + statusText(error.statusCode()));
  } catch (const HttpTimeoutError&) {
    workspace_errors_[id] = "Multica timed out while refreshing " + name + ". Check the server connection and try again.";
    warnOnce("[MULTICA] event=workspace_refresh_timeout");
  } catch (const TimeoutError&) {
    workspace_errors_[id] = "Multica timed out while refreshing " + name + ". Check the server connection and try again.";
    warnOnce("[MULTICA] event=workspace_refresh_timeout");
  } catch (const HttpNetworkError&) {
    workspace_errors_[id] = "Unable to reach Multica while refreshing " + name + ". Check the server connection and try again.";
    warnOnce("[MULTICA] event=workspace_refresh_network_failed");
  } catch (...) {
    workspace_errors_[id] = "Unable to refresh " + name + ".";
    warnOnce("[MULTICA] event=workspace_refresh_failed");
  }
}

std::vector<std::string> MulticaIntegrationService::statusKeysFor(const MulticaWorkspaceConfiguration& workspace,
                                                                  const std::vector<MulticaIssueStatus>& statuses) {
  std::vector<std::string> keys;
  switch (workspace.statusFilter) {
    case MulticaStatusFilter::all:
      break;
    case MulticaStatusFilter::inProgress:
      for (const auto& status : statuses) {
        if (isStartedCategory(status.category)) keys.push_back(status.key);
      }
      break;
    case MulticaStatusFilter::selected:
      for (const std::string& key : workspace.selectedStatusKeys) {
        if (std::any_of(statuses.begin(), statuses.end(), [&](const auto& status) { return status.key == key; })) {
          keys.push_back(key);
        }
      }
      break;
  }
  return keys;
}

bool MulticaIntegrationService::isCurrentWorkspace(const std::string& id, int workspaceGeneration,
                                                   const std::shared_ptr<MulticaClient>& client,
                                                   std::optional<int> refreshGeneration) const {
  if (disposed_) return false;
  if (refreshGeneration && *refreshGeneration != refresh_generation_) return false;
  auto generation = workspace_generations_.find(id);
  auto running = workspace_clients_.find(id);
  return (generation == workspace_generations_.end() ? 0 : generation->second) == workspaceGeneration &&
         running != workspace_clients_.end() && running->second == client;
}

void MulticaIntegrationService::cancelWorkspace(const std::string& id, bool removeSuggestions) {
  ++workspace_generations_[id];
  if (auto running = workspace_clients_.find(id); running != workspace_clients_.end()) {
    std::shared_ptr<MulticaClient> client = running->second;
    workspace_clients_.erase(running);
    client->close();
  }
  refreshed_workspaces_.erase(id);
  if (removeSuggestions) repository_->removeMulticaWorkspace(id);
}

void MulticaIntegrationService::cancelAll() {
  ++discovery_generation_;
  if (discovery_client_) {
    std::shared_ptr<MulticaClient> client = std::move(discovery_client_);
    discovery_client_.reset();
    client->close();
  }
  std::set<std::string> ids;
  for (const auto& [id, client] : workspace_clients_) ids.insert(id);
  if (configuration_) {
    for (const auto& workspace : configuration_->effectiveWorkspaces()) ids.insert(workspace.id);
  }
  for (const std::string& id : ids) cancelWorkspace(id, true);
  repository_->updateMultica();
}

// --- published state --------------------------------------------------------

void MulticaIntegrationService::publish(MulticaConnectionPhase phase, std::optional<std::string> message,
                                        std::map<std::string, std::string> errors) {
  if (disposed_) return;
  connection_state_.publish({phase, std::move(message), std::move(errors)});
}

void MulticaIntegrationService::publishAggregateState() {
  std::vector<std::string> enabled_ids;
  if (configuration_) {
    for (const auto& workspace : configuration_->effectiveWorkspaces()) {
      if (workspace.enabled) enabled_ids.push_back(workspace.id);
    }
  }
  std::size_t failed = 0;
  std::size_t refreshed = 0;
  std::optional<std::string> first_error;
  for (const std::string& id : enabled_ids) {
    if (auto error = workspace_errors_.find(id); error != workspace_errors_.end()) {
      ++failed;
      if (!first_error) first_error = error->second;
    }
    if (refreshed_workspaces_.contains(id)) ++refreshed;
  }
  const MulticaConnectionPhase phase =
      failed > 0 && refreshed == 0 ? MulticaConnectionPhase::error : MulticaConnectionPhase::connected;
  std::optional<std::string> message;
  if (failed > 0) {
    message = refreshed > 0 ? std::to_string(failed) + " workspace" + (failed == 1 ? "" : "s") + " could not be fully refreshed."
                            : *first_error;
  }
  publish(phase, std::move(message), workspace_errors_);
}

std::string MulticaIntegrationService::friendlyError(const MulticaClientException& error, const std::string& context) {
  const std::optional<int> status = error.statusCode();
  if (status == 401 || status == 403) return "Multica rejected the personal access token. Check or replace it.";
  if (error.message().find("Redirects") != std::string::npos) {
    return "The Multica server redirected an authenticated request; redirects are refused.";
  }
  if (error.message().find("selected status filter") != std::string::npos) return "Select at least one status for " + context + ".";
  if (status == 400 || status == 422) {
    return "Multica could not apply the saved filters for " + context + ". Rediscover workspaces and try again.";
  }
  return "Unable to " + context + ".";
}

void MulticaIntegrationService::warnOnce(const std::string& text) {
  if (last_warning_ == text) return;
  last_warning_ = text;
  log_->warning(text);
}

// --- configuration changes --------------------------------------------------

Task<void> MulticaIntegrationService::discoverAndConfigure(std::string personalAccessToken, std::string serverUrl) {
  if (disposed_) co_return;
  const std::string server = MulticaClient::validateServerUrl(serverUrl).toString();
  const std::string token = trimText(personalAccessToken);
  if (token.empty()) throw FormatError("A personal access token is required.");
  const int configuration_generation = ++configuration_generation_;
  ++refresh_generation_;
  cancelAll();
  const int discovery = ++discovery_generation_;
  std::shared_ptr<MulticaClient> client = newClient(token, server, std::nullopt);
  discovery_client_ = client;
  CloseWhenDone closing(discovery_client_, client);
  publish(MulticaConnectionPhase::loading, "Discovering accessible workspaces…", {});
  auto current = [&] { return !disposed_ && discovery == discovery_generation_ && discovery_client_ == client; };

  bool listing = true;
  bool stored = false;
  std::map<std::string, std::string> errors;
  std::exception_ptr failure;
  try {
    std::vector<MulticaWorkspace> workspaces = co_await client->fetchWorkspaces();
    listing = false;
    if (!current()) co_return;
    if (workspaces.empty()) throw MulticaClientException("No accessible Multica workspaces were found.");
    std::optional<std::string> user_id;
    try {
      MulticaUser user = co_await client->fetchCurrentUser();
      user_id = user.id;
    } catch (...) {
    }
    if (!current()) co_return;
    const std::vector<MulticaWorkspaceConfiguration> known =
        configuration_ ? configuration_->effectiveWorkspaces() : std::vector<MulticaWorkspaceConfiguration>{};
    std::vector<MulticaWorkspaceConfiguration> built;
    for (std::size_t i = 0; i < workspaces.size(); ++i) {
      const MulticaWorkspace& found = workspaces[i];
      auto match = std::find_if(known.begin(), known.end(),
                                [&](const auto& workspace) { return workspace.id == found.id || workspace.slug == found.slug; });
      std::vector<MulticaIssueStatus> statuses;
      try {
        statuses = co_await client->fetchIssueStatuses(found.id);
      } catch (...) {
        errors[found.id] = "Status metadata is unavailable for this workspace.";
      }
      if (!current()) co_return;
      MulticaWorkspaceConfiguration entry;
      entry.id = found.id;
      entry.slug = found.slug;
      entry.name = found.name;
      if (match != known.end()) {
        entry.enabled = match->enabled;
        entry.assignmentFilter = match->assignmentFilter;
        entry.statusFilter = match->statusFilter;
        entry.selectedStatusKeys = match->selectedStatusKeys;
      } else {
        entry.enabled = known.empty() && i == 0;
      }
      entry.statuses = !statuses.empty() ? statuses : match != known.end() ? match->statuses : std::vector<MulticaIssueStatus>{};
      built.push_back(std::move(entry));
    }
    if (!user_id) errors[kIdentityKey] = "Authenticated user identity is unavailable. “Assigned to me” cannot be used.";
    MulticaConfiguration next{server, std::move(built), user_id, std::nullopt};
    stored = co_await replaceConfiguration(std::move(next), token, configuration_generation);
  } catch (const MulticaClientException& error) {
    if (current()) {
      warnOnce("[MULTICA] event=discovery_failed status=" + statusText(error.statusCode()));
      publish(MulticaConnectionPhase::error, friendlyError(error, "discover workspaces"), {});
    }
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (listing && current()) publish(MulticaConnectionPhase::error, std::nullopt, {});
    std::rethrow_exception(failure);
  }
  if (!stored) co_return;
  workspace_errors_ = std::move(errors);
  co_await refresh();
}

Task<void> MulticaIntegrationService::saveIfCurrent(MulticaConfiguration configuration, std::string token,
                                                    int configurationGeneration) {
  if (disposed_ || configurationGeneration != configuration_generation_) co_return;
  co_await store_->saveConfiguration(configuration, token);
  committed_configuration_ = std::move(configuration);
}

Task<bool> MulticaIntegrationService::replaceConfiguration(MulticaConfiguration configuration, std::string token,
                                                           int configurationGeneration,
                                                           std::optional<MulticaConfiguration> previousConfiguration,
                                                           bool alreadyPublished) {
  if (disposed_ || configurationGeneration != configuration_generation_) co_return false;
  const std::optional<MulticaConfiguration> previous = previousConfiguration ? previousConfiguration : configuration_;
  configuration = configuration.copyWith(configuration.effectiveWorkspaces());
  if (!alreadyPublished) publishPendingConfiguration(configuration, configurationGeneration);
  std::exception_ptr failure;
  try {
    Task<void> save = saveIfCurrent(configuration, token, configurationGeneration);
    co_await queueStorage(std::move(save));
  } catch (...) {
    failure = std::current_exception();
  }
  if (disposed_ || configurationGeneration != configuration_generation_) co_return false;
  if (failure) {
    rollbackPendingConfiguration();
    std::rethrow_exception(failure);
  }
  if (pending_generation_ == configurationGeneration) pending_generation_.reset();
  if (previous) {
    for (const auto& before : previous->effectiveWorkspaces()) {
      bool kept = false;
      if (configuration_) {
        for (const auto& now : configuration_->effectiveWorkspaces()) {
          kept = kept || (now.id == before.id && sameWorkspaceQuery(now, before));
        }
      }
      if (!kept) cancelWorkspace(before.id, true);
    }
  }
  co_return true;
}

bool MulticaIntegrationService::sameWorkspaceQuery(const MulticaWorkspaceConfiguration& a, const MulticaWorkspaceConfiguration& b) {
  return a.enabled == b.enabled && a.requestIdentity() == b.requestIdentity() && a.assignmentFilter == b.assignmentFilter &&
         a.statusFilter == b.statusFilter && a.selectedStatusKeys == b.selectedStatusKeys;
}

void MulticaIntegrationService::publishPendingConfiguration(MulticaConfiguration configuration, int generation) {
  configuration_ = std::move(configuration);
  pending_generation_ = generation;
  initialized_ = true;
  publish(MulticaConnectionPhase::loading, std::nullopt, workspace_errors_);
}

void MulticaIntegrationService::rollbackPendingConfiguration() {
  configuration_ = committed_configuration_;
  pending_generation_.reset();
  publish(MulticaConnectionPhase::error, "Unable to save the Multica configuration.", workspace_errors_);
}

void MulticaIntegrationService::discardPendingConfiguration() {
  if (!pending_generation_) return;
  configuration_ = committed_configuration_;
  pending_generation_.reset();
}

Task<void> MulticaIntegrationService::updateWorkspace(MulticaWorkspaceConfiguration workspace) {
  if (!configuration_ || disposed_) co_return;
  std::vector<MulticaWorkspaceConfiguration> workspaces = configuration_->effectiveWorkspaces();
  auto slot = std::find_if(workspaces.begin(), workspaces.end(), [&](const auto& each) { return each.id == workspace.id; });
  if (slot == workspaces.end()) co_return;
  const int generation = ++configuration_generation_;
  ++refresh_generation_;
  cancelWorkspace(workspace.id, true);
  const MulticaConfiguration before = *configuration_;
  *slot = workspace;
  MulticaConfiguration next = configuration_->copyWith(std::move(workspaces));
  publishPendingConfiguration(next, generation);
  std::optional<MulticaCredentials> credentials;
  std::exception_ptr failure;
  try {
    credentials = co_await store_->loadCredentials();
  } catch (...) {
    failure = std::current_exception();
  }
  if (disposed_ || generation != configuration_generation_) co_return;
  if (failure) {
    rollbackPendingConfiguration();
    std::rethrow_exception(failure);
  }
  if (!credentials) {
    rollbackPendingConfiguration();
    co_return;
  }
  const std::string token = credentials->personalAccessToken;
  const bool stored = co_await replaceConfiguration(std::move(next), token, generation, before, true);
  if (!stored) co_return;
  if (workspace.enabled) co_await refreshWorkspace(workspace, token);
  if (!disposed_) publishAggregateState();
}

Task<void> MulticaIntegrationService::storeEnabledIfCurrent(bool enabled, int configurationGeneration) {
  if (disposed_ || configurationGeneration != configuration_generation_) co_return;
  co_await store_->setEnabled(enabled);
  enabled_ = enabled;
}

Task<void> MulticaIntegrationService::setEnabled(bool enabled) {
  if (disposed_) co_return;
  const int generation = ++configuration_generation_;
  ++refresh_generation_;
  discardPendingConfiguration();
  if (!enabled) cancelAll();
  Task<void> storing = storeEnabledIfCurrent(enabled, generation);
  co_await queueStorage(std::move(storing));
  if (!disposed_ && generation == configuration_generation_) co_await refresh();
}

Task<void> MulticaIntegrationService::disconnect() {
  if (disposed_) co_return;
  ++configuration_generation_;
  ++refresh_generation_;
  pending_generation_.reset();
  cancelAll();
  Task<void> clearing = store_->clear();
  co_await queueStorage(std::move(clearing));
  configuration_.reset();
  committed_configuration_.reset();
  workspace_errors_.clear();
  if (!disposed_) publish(MulticaConnectionPhase::disconnected, std::nullopt, {});
}

}  // namespace qv::multica
