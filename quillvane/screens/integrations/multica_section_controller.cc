#include "quillvane/screens/integrations/multica_section_controller.h"

#include <algorithm>
#include <utility>

#include <openssl/crypto.h>

#include "quillvane/startup/error_kinds.h"

namespace qv::multica {

MulticaSectionController::MulticaSectionController(std::shared_ptr<MulticaIntegrationService> service)
    : service_(std::move(service)) {}

MulticaSectionController::~MulticaSectionController() { detachView(); }

void MulticaSectionController::detachView() {
  *alive_ = false;
  state_subscription_ = Subscription();
  wipeToken();
  server_url_.clear();
}

void MulticaSectionController::wipeToken() {
  if (!token_.empty()) OPENSSL_cleanse(token_.data(), token_.size());
  token_.clear();
}

void MulticaSectionController::setToken(std::string text) {
  wipeToken();
  token_ = std::move(text);
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
}

void MulticaSectionController::report(const std::string& message) {
  if (!gone() && showSnackBar) showSnackBar(message);
}

Task<void> MulticaSectionController::load() {
  auto alive = alive_;
  state_subscription_ = service_->connectionState().addListener([this, alive] {
    if (*alive) notifyListeners();
  });
  std::optional<MulticaCredentials> credentials;
  try {
    co_await service_->initialize();
    if (!*alive) co_return;
    credentials = co_await service_->store().loadCredentials();
  } catch (...) {
    // Unreadable credentials leave both fields empty.
    credentials.reset();
  }
  if (!*alive) co_return;
  if (credentials) {
    server_url_ = credentials->configuration.serverUrl;
    setToken(std::move(credentials->personalAccessToken));
    if (fieldsReplaced) fieldsReplaced();
  }
  notifyListeners();
}

std::string MulticaSectionController::discoverLabel() const {
  return configuration() ? "Rediscover workspaces" : "Discover workspaces";
}

void MulticaSectionController::setWorkspaceExpanded(const std::string& id, bool expanded) {
  if (expanded) {
    expanded_workspaces_.insert(id);
  } else {
    expanded_workspaces_.erase(id);
  }
  notifyListeners();
}

void MulticaSectionController::setStatusesExpanded(const std::string& id, bool expanded) {
  if (expanded) {
    expanded_statuses_.insert(id);
  } else {
    expanded_statuses_.erase(id);
  }
  notifyListeners();
}

std::string MulticaSectionController::statusesLine(const MulticaWorkspaceConfiguration& workspace) {
  switch (workspace.statusFilter) {
    case MulticaStatusFilter::selected:
      return std::to_string(workspace.selectedStatusKeys.size()) + " selected";
    case MulticaStatusFilter::inProgress:
      return "In progress";
    case MulticaStatusFilter::all:
      break;
  }
  return "All statuses";
}

bool MulticaSectionController::statusTicked(const MulticaWorkspaceConfiguration& workspace, const std::string& key) {
  if (workspace.statusFilter != MulticaStatusFilter::selected) return false;
  const auto& keys = workspace.selectedStatusKeys;
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

bool MulticaSectionController::assignedToMeAvailable() const {
  return configuration() && configuration()->currentUserId && !configuration()->currentUserId->empty();
}

Task<void> MulticaSectionController::discover() {
  auto alive = alive_;
  error_.reset();
  notifyListeners();
  std::optional<std::string> error;
  try {
    co_await service_->discoverAndConfigure(token_, server_url_);
  } catch (const FormatError& failure) {
    error = failure.what();
  } catch (...) {
    error = kMulticaDiscoverFailed;
  }
  if (!*alive || !error) co_return;
  error_ = std::move(error);
  notifyListeners();
}

Task<void> MulticaSectionController::setEnabled(bool enabled) {
  auto alive = alive_;
  updating_enabled_ = true;
  notifyListeners();
  bool failed = false;
  try {
    co_await service_->setEnabled(enabled);
  } catch (...) {
    failed = true;
  }
  if (!*alive) co_return;
  if (failed) report(kMulticaSettingFailed);
  updating_enabled_ = false;
  notifyListeners();
}

Task<void> MulticaSectionController::refresh() {
  auto alive = alive_;
  try {
    co_await service_->refresh();
  } catch (...) {
    // The service tells its own failures through the connection state.
  }
  if (*alive) notifyListeners();
}

Task<void> MulticaSectionController::disconnect() {
  auto alive = alive_;
  bool failed = false;
  try {
    co_await service_->disconnect();
  } catch (...) {
    // The fields keep their texts.
    failed = true;
  }
  if (!*alive || failed) co_return;
  server_url_.clear();
  wipeToken();
  if (fieldsReplaced) fieldsReplaced();
  notifyListeners();
}

Task<void> MulticaSectionController::updateWorkspace(MulticaWorkspaceConfiguration workspace) {
  auto alive = alive_;
  bool failed = false;
  try {
    co_await service_->updateWorkspace(std::move(workspace));
  } catch (...) {
    failed = true;
  }
  if (!*alive) co_return;
  if (failed) report(kMulticaWorkspaceFailed);
  notifyListeners();
}

Task<void> MulticaSectionController::setWorkspaceEnabled(MulticaWorkspaceConfiguration workspace, bool enabled) {
  MulticaWorkspaceConfiguration::Changes changes;
  changes.enabled = enabled;
  co_await updateWorkspace(workspace.copyWith(changes));
}

Task<void> MulticaSectionController::setAssignedToMe(MulticaWorkspaceConfiguration workspace, bool ticked) {
  MulticaWorkspaceConfiguration::Changes changes;
  changes.assignmentFilter = ticked ? MulticaAssignmentFilter::assignedToMe : MulticaAssignmentFilter::all;
  co_await updateWorkspace(workspace.copyWith(changes));
}

Task<void> MulticaSectionController::setInProgress(MulticaWorkspaceConfiguration workspace, bool ticked) {
  MulticaWorkspaceConfiguration::Changes changes;
  changes.statusFilter = ticked ? MulticaStatusFilter::inProgress : MulticaStatusFilter::all;
  changes.selectedStatusKeys = std::vector<std::string>{};
  co_await updateWorkspace(workspace.copyWith(changes));
}

Task<void> MulticaSectionController::setStatus(MulticaWorkspaceConfiguration workspace, std::string key, bool ticked) {
  std::vector<std::string> keys;
  if (workspace.statusFilter == MulticaStatusFilter::selected) keys = workspace.selectedStatusKeys;
  keys.erase(std::remove(keys.begin(), keys.end(), key), keys.end());
  if (ticked) keys.push_back(key);
  MulticaWorkspaceConfiguration::Changes changes;
  changes.statusFilter = keys.empty() ? MulticaStatusFilter::all : MulticaStatusFilter::selected;
  changes.selectedStatusKeys = std::move(keys);
  co_await updateWorkspace(workspace.copyWith(changes));
}

}  // namespace qv::multica
