#include "quillvane/config/app_config.h"

#include <system_error>
#include <utility>
#include <vector>

#include "base/fs/file_error.h"
#include "quillvane/config/app_config_errors.h"
#include "quillvane/config/profile_id.h"
#include "base/fs/private_paths.h"

namespace qv {

namespace {

constexpr char kAutotrackingErrorPrefix[] = "Invalid Autotracking configuration for linux: ";

ConfigJson parseAssetObject(const std::string& text, std::string_view assetName) {
  ConfigJson parsed;
  try {
    parsed = ConfigJson::parse(text);
  } catch (const nlohmann::json::parse_error& error) {
    throw AppConfigFormatError("The configuration asset " + std::string(assetName) +
                               " is not valid JSON: " + error.what());
  }
  if (!parsed.is_object()) {
    throw AppConfigTypeError("The configuration asset " + std::string(assetName) + " must hold a JSON object.");
  }
  return parsed;
}

[[noreturn]] void throwWrongType(std::string_view keyPath, std::string_view expected) {
  throw AppConfigTypeError("The configuration value \"" + std::string(keyPath) + "\" must be " +
                           std::string(expected) + ".");
}

const ConfigJson& requireMember(const ConfigJson& object, const std::string& key, std::string_view keyPath) {
  auto found = object.find(key);
  if (found == object.end()) {
    throw AppConfigTypeError("The configuration value \"" + std::string(keyPath) + "\" is missing.");
  }
  return *found;
}

std::string requireString(const ConfigJson& object, const std::string& key, std::string_view keyPath) {
  const ConfigJson& value = requireMember(object, key, keyPath);
  if (!value.is_string()) throwWrongType(keyPath, "a string");
  return value.get<std::string>();
}

std::string requireString(const ConfigJson& object, const std::string& key) {
  return requireString(object, key, key);
}

// Absent and null read as none; any other non-string is a type error.
std::optional<std::string> optionalString(const ConfigJson& object, const std::string& key) {
  auto found = object.find(key);
  if (found == object.end() || found->is_null()) return std::nullopt;
  if (!found->is_string()) throwWrongType(key, "a string or null");
  return found->get<std::string>();
}

const ConfigJson& requireObject(const ConfigJson& object, const std::string& key, std::string_view keyPath) {
  const ConfigJson& value = requireMember(object, key, keyPath);
  if (!value.is_object()) throwWrongType(keyPath, "a JSON object");
  return value;
}

std::vector<std::string> requireStringList(const ConfigJson& object, const std::string& key,
                                           std::string_view keyPath) {
  const ConfigJson& value = requireMember(object, key, keyPath);
  if (!value.is_array()) throwWrongType(keyPath, "a list of strings");
  std::vector<std::string> list;
  for (const ConfigJson& item : value) {
    if (!item.is_string()) throwWrongType(keyPath, "a list of strings");
    list.push_back(item.get<std::string>());
  }
  return list;
}

std::int64_t syncIntervalFrom(const ConfigJson& settings) {
  auto found = settings.find("syncIntervalSeconds");
  if (found == settings.end() || found->is_null()) return kDefaultSyncIntervalSeconds;
  if (!found->is_number_integer()) throwWrongType("syncIntervalSeconds", "an integer or null");
  return found->get<std::int64_t>();
}

std::shared_ptr<const IntegrationsConfig> integrationsFrom(const ConfigJson& settings) {
  const ConfigJson& integrations = requireObject(settings, "integrations", "integrations");
  const ConfigJson& jira = requireObject(integrations, "jira", "integrations.jira");
  auto text = [&jira](const char* key) { return requireString(jira, key, std::string("integrations.jira.") + key); };
  JiraAuthConfig config;
  config.baseUrl = text("baseUrl");
  config.authBaseUrl = text("authBaseUrl");
  config.clientId = text("clientId");
  config.redirectUri = text("redirectUri");
  config.scopes = requireStringList(jira, "scopes", "integrations.jira.scopes");
  config.oauthProxyDomain = text("oauthProxyDomain");
  config.oauthProxyTokenPath = text("oauthProxyTokenPath");
  config.oauthProxyRefreshPath = text("oauthProxyRefreshPath");
  return std::make_shared<const IntegrationsConfig>(IntegrationsConfig{std::move(config)});
}

CodexHostsConfig codexFrom(const ConfigJson& settings) {
  const ConfigJson& codex = requireObject(settings, "codex", "codex");
  return {requireString(codex, "chatGptHost", "codex.chatGptHost"), requireString(codex, "authHost", "codex.authHost")};
}

AiProviderHostsConfig aiProvidersFrom(const ConfigJson& settings) {
  const ConfigJson& hosts = requireObject(settings, "aiProviders", "aiProviders");
  return {requireString(hosts, "openAiApiHost", "aiProviders.openAiApiHost"),
          requireString(hosts, "anthropicApiHost", "aiProviders.anthropicApiHost")};
}

// A missing file name leaves the directory itself, as plain path joining does.
std::filesystem::path fileIn(const std::filesystem::path& directory, const ConfigJson& settings,
                             const std::string& key) {
  return directory / optionalString(settings, key).value_or("");
}

void ensureDirectory(const std::filesystem::path& directory) {
  std::error_code error;
  if (std::filesystem::is_directory(directory, error)) return;
  // The data folder holds tokens' neighbours and the databases: owner only.
  createPrivateDirectories(directory);
}

std::filesystem::path iconPathFor(const Environment& environment, const std::filesystem::path& executableDirectory) {
  const std::filesystem::path icon = std::filesystem::path("assets") / "img" / "icon.png";
  if (!AppConfig::isSnap(environment)) return icon;
  // Inside a snap the working directory is not the bundle, so the path is absolute.
  return executableDirectory / "data" / icon;
}

}  // namespace

AppConfig::AppConfig(AppConfigValues values) : values_(std::move(values)) {
  if (!values_.releaseNotes) values_.releaseNotes = std::make_shared<const ConfigJson>(ConfigJson::object());
  if (!values_.integrations) values_.integrations = std::make_shared<const IntegrationsConfig>();
  if (!values_.autotrackingPresets) values_.autotrackingPresets = QuillvaneAutotrackingPresetConfiguration::defaults();
}

std::string AppConfig::getLinuxHomeDir(const Environment& environment) {
  std::optional<std::string> home = environment.get("HOME");
  if (!home) throw HomeDirectoryUnavailableError();
  if (std::optional<std::string> snapRealHome = environment.get("SNAP_REAL_HOME")) return *snapRealHome;
  return *home;
}

bool AppConfig::isSnap(const Environment& environment) { return environment.get("SNAP").has_value(); }

Task<AppConfig> AppConfig::init(const AssetBundle& assets, const Environment& environment,
                                std::filesystem::path executableDirectory) {
  const std::filesystem::path home = getLinuxHomeDir(environment);
  AppConfigValues values;
  values.iconPath = iconPathFor(environment, executableDirectory);

  const std::string commonText = co_await assets.readText(kCommonConfigAsset);
  const ConfigJson commonAsset = parseAssetObject(commonText, kCommonConfigAsset);
  const std::string linuxText = co_await assets.readText(kLinuxConfigAsset);
  const ConfigJson linuxAsset = parseAssetObject(linuxText, kLinuxConfigAsset);
  values.autotrackingPresets = resolveAutotrackingPresets(commonAsset, linuxAsset);

  const ConfigJson common = normalizeDebugOverrides(deepMerge(commonAsset, ConfigJson::object()));
  const ConfigJson linux_settings = normalizeDebugOverrides(deepMerge(linuxAsset, ConfigJson::object()));

  const std::string releaseNotesText = co_await assets.readText(kReleaseNotesAsset);
  values.releaseNotes = std::make_shared<const ConfigJson>(parseAssetObject(releaseNotesText, kReleaseNotesAsset));

  // An absolute "appLocalDir" replaces the home directory, as path joining does.
  values.appLocalDir = home / optionalString(linux_settings, "appLocalDir").value_or("");
  ensureDirectory(values.appLocalDir);

  values.integrations = integrationsFrom(common);
  values.codex = codexFrom(common);
  values.aiProviders = aiProvidersFrom(common);
  values.dbFilePath = fileIn(values.appLocalDir, common, "dbFileName");
  values.metaDbFilePath = fileIn(values.appLocalDir, common, "metaDbFileName");
  values.logFilePath = fileIn(values.appLocalDir, common, "logFileName");

  values.website = requireString(common, "website");
  values.getQuillvaneLink = requireString(common, "getQuillvaneLink");
  values.supportMail = requireString(common, "supportMail");
  values.infoMail = requireString(common, "infoMail");
  values.appcastUrl = requireString(common, "appcastUrl");
  values.hostIntegrationActionUrlOverride = optionalString(common, "hostIntegrationActionUrlOverride");
  values.reachoutBaseUrl = requireString(common, "reachoutBaseUrl");
  values.syncIntervalSeconds = syncIntervalFrom(common);
  values.backendAccountBaseUrl = requireString(common, "backendAccountBaseUrl");
  values.backendPortalBaseUrl = requireString(common, "backendPortalBaseUrl");
  values.backendSyncBaseUrl = requireString(common, "backendSyncBaseUrl");
  co_return AppConfig(std::move(values));
}

AppConfig AppConfig::forProfile(std::string_view profileId) const {
  requireValidProfileId(profileId);
  AppConfigValues values = values_;
  values.appLocalDir = values_.appLocalDir / "profiles" / std::string(profileId);
  values.dbFilePath = values.appLocalDir / values_.dbFilePath.filename();
  values.metaDbFilePath = values.appLocalDir / values_.metaDbFilePath.filename();
  values.logFilePath = values.appLocalDir / values_.logFilePath.filename();
  return AppConfig(std::move(values));
}

AppConfig AppConfig::withBaseUrls(const AppConfigBaseUrls& urls) const {
  AppConfigValues values = values_;
  auto replace = [](std::string& field, const std::optional<std::string>& replacement) {
    if (replacement) field = *replacement;
  };
  replace(values.website, urls.website);
  replace(values.appcastUrl, urls.appcastUrl);
  if (urls.hostIntegrationActionUrlOverride) {
    values.hostIntegrationActionUrlOverride = urls.hostIntegrationActionUrlOverride;
  }
  replace(values.reachoutBaseUrl, urls.reachoutBaseUrl);
  replace(values.backendAccountBaseUrl, urls.backendAccountBaseUrl);
  replace(values.backendPortalBaseUrl, urls.backendPortalBaseUrl);
  replace(values.backendSyncBaseUrl, urls.backendSyncBaseUrl);
  replace(values.aiProviders.openAiApiHost, urls.openAiApiHost);
  replace(values.aiProviders.anthropicApiHost, urls.anthropicApiHost);
  if (urls.jiraBaseUrl || urls.jiraAuthBaseUrl || urls.jiraOauthProxyDomain || urls.jiraRedirectUri) {
    IntegrationsConfig integrations = *values_.integrations;
    replace(integrations.jira.baseUrl, urls.jiraBaseUrl);
    replace(integrations.jira.authBaseUrl, urls.jiraAuthBaseUrl);
    replace(integrations.jira.oauthProxyDomain, urls.jiraOauthProxyDomain);
    replace(integrations.jira.redirectUri, urls.jiraRedirectUri);
    values.integrations = std::make_shared<const IntegrationsConfig>(std::move(integrations));
  }
  return AppConfig(std::move(values));
}

std::shared_ptr<const QuillvaneAutotrackingPresetConfiguration> resolveAutotrackingPresets(
    const ConfigJson& commonAsset, const ConfigJson& linuxAsset) {
  const ConfigJson merged = deepMerge(normalizeDebugOverrides(commonAsset), normalizeDebugOverrides(linuxAsset));
  auto autotracking = merged.find("autotracking");
  if (autotracking == merged.end()) return QuillvaneAutotrackingPresetConfiguration::defaults();
  if (!autotracking->is_object()) {
    throw AppConfigFormatError(std::string(kAutotrackingErrorPrefix) +
                               "the top-level \"autotracking\" value must be a JSON object.");
  }
  try {
    return QuillvaneAutotrackingPresetConfiguration::fromJson(*autotracking);
  } catch (const AutotrackingPresetFormatError& error) {
    throw AppConfigFormatError(kAutotrackingErrorPrefix + std::string(error.what()));
  } catch (const std::invalid_argument& error) {
    throw AppConfigFormatError(kAutotrackingErrorPrefix + std::string(error.what()));
  } catch (const std::out_of_range& error) {
    throw AppConfigFormatError(kAutotrackingErrorPrefix + std::string(error.what()));
  }
}

}  // namespace qv
