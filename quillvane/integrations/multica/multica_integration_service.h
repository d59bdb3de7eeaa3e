// MulticaIntegrationService: turns the profile's Multica set-up into
// title-completion suggestions. It discovers the workspaces a personal
// access token reaches and stores them as the configuration, refreshes every
// enabled workspace's issues (filtered per workspace by assignee and status)
// into the completion data repository, and publishes a connection state.
// Read-only towards Multica. Everything runs on the loop; every operation
// re-checks, after each wait, that no later one has superseded it (by the
// configuration, refresh, discovery and per-workspace generations) and
// stops silently when one has. Store operations run one at a time in the
// order they were asked for.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "base/async/completer.h"
#include "base/async/notifier.h"
#include "base/async/serial_gate.h"
#include "base/async/task.h"
#include "base/http/http_client.h"
#include "quillvane/integrations/integration_data_repository.h"
#include "quillvane/integrations/multica/multica_client.h"
#include "quillvane/integrations/multica/multica_config_store.h"
#include "quillvane/utils/app_logger.h"

namespace qv::multica {

enum class MulticaConnectionPhase { disconnected, idle, loading, connected, error };

// "MulticaConnectionPhase.connected", ...
std::string toString(MulticaConnectionPhase phase);

struct MulticaConnectionState {
  MulticaConnectionPhase phase = MulticaConnectionPhase::disconnected;
  std::optional<std::string> message;
  // Workspace id to its error or warning text, and "identity" for the
  // notice that the signed-in user is unknown; a copy taken at publication.
  std::map<std::string, std::string> workspaceErrors;

  bool operator==(const MulticaConnectionState&) const = default;
};

// Tells its listeners of every publication, equal or not.
class MulticaConnectionStateNotifier : public ChangeNotifier {
 public:
  const MulticaConnectionState& value() const { return value_; }
  void publish(MulticaConnectionState state) {
    value_ = std::move(state);
    notifyListeners();
  }

 private:
  MulticaConnectionState value_;
};

class MulticaIntegrationService {
 public:
  using HttpClientFactory = std::function<std::shared_ptr<HttpClient>()>;

  inline static const std::string kIdentityKey = "identity";

  // `log`: the container's logger (or a console one) when none is given;
  // `httpClients`: a new HttpClient for every Multica client when none.
  MulticaIntegrationService(std::shared_ptr<IntegrationDataRepository> repository, std::shared_ptr<MulticaConfigStore> store,
                            std::shared_ptr<AppLogger> log = nullptr, HttpClientFactory httpClients = {});
  ~MulticaIntegrationService();

  MulticaIntegrationService(const MulticaIntegrationService&) = delete;
  MulticaIntegrationService& operator=(const MulticaIntegrationService&) = delete;

  MulticaConfigStore& store() { return *store_; }
  MulticaConnectionStateNotifier& connectionState() { return connection_state_; }
  const std::optional<MulticaConfiguration>& configuration() const { return configuration_; }
  bool enabled() const { return enabled_; }

  Task<void> initialize();
  // Reloads the stored set-up and refreshes every enabled workspace; a
  // stored set-up that cannot be read fails it.
  Task<void> refresh();
  // Refuses (FormatError) a server URL that is no acceptable origin and an
  // empty token before anything changes.
  Task<void> discoverAndConfigure(std::string personalAccessToken, std::string serverUrl);
  Task<void> updateWorkspace(MulticaWorkspaceConfiguration workspace);
  Task<void> setEnabled(bool enabled);
  Task<void> disconnect();
  // Stops everything; idempotent. Publishes nothing afterwards.
  void dispose();

 private:
  Task<void> runInitialize();
  Task<void> loadInitial(int generation, std::exception_ptr& failure);
  template <class T>
  Task<T> queueStorage(Task<T> work);
  Task<void> refreshWorkspace(MulticaWorkspaceConfiguration workspace, std::string token,
                              std::optional<int> refreshGeneration = std::nullopt);
  Task<std::vector<MulticaIssue>> fetchWorkspaceIssues(std::shared_ptr<MulticaClient> client,
                                                       const MulticaWorkspaceConfiguration& workspace, int workspaceGeneration,
                                                       std::optional<int> refreshGeneration, std::optional<std::string>& warning);
  static std::vector<std::string> statusKeysFor(const MulticaWorkspaceConfiguration& workspace,
                                                const std::vector<MulticaIssueStatus>& statuses);
  bool isCurrentWorkspace(const std::string& id, int workspaceGeneration, const std::shared_ptr<MulticaClient>& client,
                          std::optional<int> refreshGeneration) const;
  void cancelWorkspace(const std::string& id, bool removeSuggestions);
  void cancelAll();
  void publish(MulticaConnectionPhase phase, std::optional<std::string> message, std::map<std::string, std::string> errors);
  void publishAggregateState();
  static std::string friendlyError(const MulticaClientException& error, const std::string& context);
  void warnOnce(const std::string& text);
  void recordWorkspaceFailure(const std::string& id, const std::string& name, std::exception_ptr failure);

  Task<bool> replaceConfiguration(MulticaConfiguration configuration, std::string token, int configurationGeneration,
                                  std::optional<MulticaConfiguration> previousConfiguration = std::nullopt,
                                  bool alreadyPublished = false);
  Task<void> saveIfCurrent(MulticaConfiguration configuration, std::string token, int configurationGeneration);
  Task<void> storeEnabledIfCurrent(bool enabled, int configurationGeneration);
  static bool sameWorkspaceQuery(const MulticaWorkspaceConfiguration& a, const MulticaWorkspaceConfiguration& b);
  void publishPendingConfiguration(MulticaConfiguration configuration, int generation);
  void rollbackPendingConfiguration();
  void discardPendingConfiguration();
  std::shared_ptr<MulticaClient> newClient(const std::string& token, const std::string& serverUrl,
                                           std::optional<std::string> workspaceId);

  std::shared_ptr<MulticaConfigStore> store_;
  std::shared_ptr<IntegrationDataRepository> repository_;
  std::shared_ptr<AppLogger> log_;
  HttpClientFactory http_clients_;
  MulticaConnectionStateNotifier connection_state_;

  std::optional<MulticaConfiguration> configuration_;
  std::optional<MulticaConfiguration> committed_configuration_;
  std::optional<int> pending_generation_;
  bool enabled_ = true;
  bool initialized_ = false;
  bool disposed_ = false;
  std::shared_ptr<Completer<void>> initialize_done_;
  SerialGate storage_queue_;
  std::map<std::string, std::shared_ptr<MulticaClient>> workspace_clients_;
  std::map<std::string, int> workspace_generations_;
  std::map<std::string, std::string> workspace_errors_;
  std::set<std::string> refreshed_workspaces_;
  std::shared_ptr<MulticaClient> discovery_client_;
  int discovery_generation_ = 0;
  int configuration_generation_ = 0;
  int refresh_generation_ = 0;
  std::optional<std::string> last_warning_;
};

}  // namespace qv::multica
