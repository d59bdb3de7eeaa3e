#include "quillvane/integrations/multica/multica_config_store.h"

#include "quillvane/integrations/multica/multica_client.h"
#include "quillvane/startup/error_kinds.h"

namespace qv::multica {
namespace {

bool isBlank(const std::string& text) { return trimText(text).empty(); }

// A workspace entry whose "selected" filter has nothing selected.
bool selectsNothing(const nlohmann::json& entry) {
  if (!entry.is_object()) return false;
  auto filter = entry.find("status_filter");
  auto keys = entry.find("selected_status_keys");
  return filter != entry.end() && *filter == "selected" && keys != entry.end() && keys->is_array() && keys->empty();
}

}  // namespace

MulticaConfigStore::MulticaConfigStore(std::shared_ptr<PreferenceStore> preferences, std::shared_ptr<SecureStorage> secureStorage)
    : preferences_(std::move(preferences)), secure_storage_(std::move(secureStorage)) {}

Task<std::optional<MulticaConfiguration>> MulticaConfigStore::loadConfiguration() {
  std::shared_ptr<PreferenceStore> preferences = preferences_;
  const std::optional<std::string> document = preferences->getString(kMulticaConfigurationKey);
  if (document && !isBlank(*document)) {
    nlohmann::json parsed = nlohmann::json::parse(*document, nullptr, false);
    // The parser's own text quotes the document; the refusal does not.
    if (parsed.is_discarded()) throw FormatError("The stored Multica configuration is not JSON.");
    if (!parsed.is_object() || !parsed.contains("server_url") || !parsed["server_url"].is_string() ||
        !parsed.contains("workspaces") || !parsed["workspaces"].is_array()) {
      throw FormatError("Invalid Multica configuration.");
    }
    MulticaConfiguration configuration;
    configuration.serverUrl = parsed["server_url"].get<std::string>();
    bool rewrite = false;
    for (const nlohmann::json& entry : parsed["workspaces"]) {
      if (auto workspace = MulticaWorkspaceConfiguration::fromJson(entry)) configuration.workspaces.push_back(std::move(*workspace));
      rewrite = rewrite || selectsNothing(entry);
    }
    MulticaClient::validateServerUrl(configuration.serverUrl);
    if (auto user = parsed.find("current_user_id"); user != parsed.end() && user->is_string()) {
      configuration.currentUserId = user->get<std::string>();
    }
    if (rewrite) co_await preferences->setString(kMulticaConfigurationKey, configuration.toJson().dump());
    co_return configuration;
  }
  const std::string server_url = trimText(preferences->getString(kMulticaServerUrlKey).value_or(""));
  const std::string workspace_id = trimText(preferences->getString(kMulticaWorkspaceIdKey).value_or(""));
  if (server_url.empty() || workspace_id.empty()) co_return std::nullopt;
  MulticaClient::validateServerUrl(server_url);
  MulticaConfiguration legacy{server_url, {}, std::nullopt, workspace_id};
  co_await preferences->setString(kMulticaConfigurationKey, legacy.toJson().dump());
  co_return legacy.copyWith(legacy.effectiveWorkspaces());
}

Task<std::optional<MulticaCredentials>> MulticaConfigStore::loadCredentials() {
  std::optional<MulticaConfiguration> configuration = co_await loadConfiguration();
  if (!configuration) co_return std::nullopt;
  std::shared_ptr<SecureStorage> storage = secure_storage_;
  std::optional<std::string> token = co_await storage->read(kMulticaTokenKey);
  if (!token || isBlank(*token)) co_return std::nullopt;
  co_return MulticaCredentials{std::move(*configuration), std::move(*token)};
}

Task<void> MulticaConfigStore::saveConfiguration(MulticaConfiguration configuration, std::string personalAccessToken) {
  const std::string server_url = MulticaClient::validateServerUrl(configuration.serverUrl).toString();
  const std::string token = trimText(personalAccessToken);
  const std::vector<MulticaWorkspaceConfiguration> workspaces = configuration.effectiveWorkspaces();
  bool missing_identity = false;
  for (const auto& workspace : workspaces) missing_identity = missing_identity || workspace.requestIdentity().empty();
  if (workspaces.empty() || missing_identity || token.empty()) {
    throw FormatError("At least one workspace and a personal access token are required.");
  }
  const MulticaConfiguration stored{server_url, workspaces, configuration.currentUserId, std::nullopt};
  std::shared_ptr<SecureStorage> storage = secure_storage_;
  std::shared_ptr<PreferenceStore> preferences = preferences_;
  co_await storage->write(kMulticaTokenKey, token);
  co_await preferences->setString(kMulticaConfigurationKey, stored.toJson().dump());
  co_await preferences->setString(kMulticaServerUrlKey, server_url);
  co_await preferences->setString(kMulticaWorkspaceIdKey, workspaces.front().requestIdentity());
}

Task<void> MulticaConfigStore::clear() {
  std::shared_ptr<SecureStorage> storage = secure_storage_;
  std::shared_ptr<PreferenceStore> preferences = preferences_;
  co_await storage->remove(kMulticaTokenKey);
  co_await preferences->remove(kMulticaConfigurationKey);
  co_await preferences->remove(kMulticaServerUrlKey);
  co_await preferences->remove(kMulticaWorkspaceIdKey);
}

Task<bool> MulticaConfigStore::loadEnabled() { co_return preferences_->getBool(kMulticaEnabledKey).value_or(true); }

Task<void> MulticaConfigStore::setEnabled(bool enabled) {
  std::shared_ptr<PreferenceStore> preferences = preferences_;
  co_await preferences->setBool(kMulticaEnabledKey, enabled);
}

}  // namespace qv::multica
