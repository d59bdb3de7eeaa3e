// The Multica section of the integrations page apart from its widgets. It
// holds no Multica logic: it shows the service's state and calls its
// operations. The two fields' texts are the section's own until a discovery
// hands them to the service; the token's copy is wiped when the section
// goes away. The expanded workspace sections survive every rebuild.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/async/notifier.h"
#include "base/async/subscription.h"
#include "base/async/task.h"
#include "quillvane/integrations/multica/multica_integration_service.h"

namespace qv::multica {

inline constexpr char kMulticaDisabledText[] = "Multica integration is currently disabled.";
inline constexpr char kMulticaIntroText[] = "Use issue identifiers and titles from selected Multica workspaces in autocomplete.";
inline constexpr char kMulticaDiscoverFailed[] = "Unable to discover Multica workspaces.";
inline constexpr char kMulticaSettingFailed[] = "Unable to change the Multica setting.";
inline constexpr char kMulticaWorkspaceFailed[] = "Unable to update the Multica workspace.";
inline constexpr char kMulticaNoIdentity[] = "Authenticated user identity is unavailable.";
inline constexpr char kMulticaNoStatuses[] = "Status metadata is unavailable.";

class MulticaSectionController : public ChangeNotifier {
 public:
  explicit MulticaSectionController(std::shared_ptr<MulticaIntegrationService> service);
  ~MulticaSectionController() override;

  // Shows a 4-second notice on the page.
  std::function<void(std::string)> showSnackBar;
  // The fields' texts were replaced (stored credentials, a disconnect).
  std::function<void()> fieldsReplaced;

  // First shown: the state subscription and the load of the stored credentials.
  Task<void> load();
  // The section is gone: the subscription ends, the fields' texts are wiped.
  void detachView();

  MulticaIntegrationService& service() { return *service_; }
  bool enabled() const { return service_->enabled(); }
  bool loadingState() const { return service_->connectionState().value().phase == MulticaConnectionPhase::loading; }
  const MulticaConnectionState& state() const { return service_->connectionState().value(); }
  const std::optional<MulticaConfiguration>& configuration() const { return service_->configuration(); }
  const std::optional<std::string>& error() const { return error_; }
  bool updatingEnabled() const { return updating_enabled_; }
  std::string discoverLabel() const;

  const std::string& serverUrl() const { return server_url_; }
  const std::string& token() const { return token_; }
  void setServerUrl(std::string text) { server_url_ = std::move(text); }
  void setToken(std::string text);

  bool workspaceExpanded(const std::string& id) const { return expanded_workspaces_.contains(id); }
  void setWorkspaceExpanded(const std::string& id, bool expanded);
  bool statusesExpanded(const std::string& id) const { return expanded_statuses_.contains(id); }
  void setStatusesExpanded(const std::string& id, bool expanded);
  // "<n> selected", "In progress" or "All statuses".
  static std::string statusesLine(const MulticaWorkspaceConfiguration& workspace);
  static bool statusTicked(const MulticaWorkspaceConfiguration& workspace, const std::string& key);
  bool assignedToMeAvailable() const;

  Task<void> discover();
  Task<void> setEnabled(bool enabled);
  Task<void> refresh();
  Task<void> disconnect();
  Task<void> setWorkspaceEnabled(MulticaWorkspaceConfiguration workspace, bool enabled);
  Task<void> setAssignedToMe(MulticaWorkspaceConfiguration workspace, bool ticked);
  Task<void> setInProgress(MulticaWorkspaceConfiguration workspace, bool ticked);
  Task<void> setStatus(MulticaWorkspaceConfiguration workspace, std::string key, bool ticked);

 private:
  Task<void> updateWorkspace(MulticaWorkspaceConfiguration workspace);
  void report(const std::string& message);
  void wipeToken();
  bool gone() const { return !*alive_; }

  std::shared_ptr<MulticaIntegrationService> service_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  Subscription state_subscription_;
  std::string server_url_;
  std::string token_;
  std::set<std::string> expanded_workspaces_;
  std::set<std::string> expanded_statuses_;
  std::optional<std::string> error_;
  bool updating_enabled_ = false;
};

}  // namespace qv::multica
