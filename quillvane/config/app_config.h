// The application's one configuration: read once per process from the
// configuration assets (the device configuration, whose files lie directly in
// the data root) and re-rooted per local profile by forProfile (the profile
// configuration, whose files lie in the profile's directory). Immutable once
// built; the release notes, integrations and presets are shared between a
// device configuration and every configuration derived from it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/async/task.h"
#include "base/env/environment.h"
#include "quillvane/config/asset_bundle.h"
#include "quillvane/config/autotracking_preset_configuration.h"
#include "quillvane/config/config_json.h"
#include "quillvane/config/integrations_config.h"

namespace qv {

inline constexpr char kCommonConfigAsset[] = "assets/config/common.json";
inline constexpr char kLinuxConfigAsset[] = "assets/config/linux.json";
inline constexpr char kReleaseNotesAsset[] = "assets/config/releaseNotes.json";

inline constexpr std::int64_t kDefaultSyncIntervalSeconds = 120;

// Every field of a configuration, for building one (init, tests). Null shared
// members become an empty object, an empty Jira configuration and the default
// presets.
struct AppConfigValues {
  std::filesystem::path appLocalDir;
  std::filesystem::path logFilePath;
  std::filesystem::path dbFilePath;
  std::filesystem::path metaDbFilePath;
  std::filesystem::path iconPath;
  std::string website;
  std::string getQuillvaneLink;
  std::string supportMail;
  std::string infoMail;
  std::shared_ptr<const ConfigJson> releaseNotes;
  std::string appcastUrl;
  std::optional<std::string> hostIntegrationActionUrlOverride;
  std::string reachoutBaseUrl;
  std::int64_t syncIntervalSeconds = kDefaultSyncIntervalSeconds;
  std::shared_ptr<const IntegrationsConfig> integrations;
  CodexHostsConfig codex;
  AiProviderHostsConfig aiProviders;
  std::string backendAccountBaseUrl;
  std::string backendPortalBaseUrl;
  std::string backendSyncBaseUrl;
  std::shared_ptr<const QuillvaneAutotrackingPresetConfiguration> autotrackingPresets;
};

// Replacements for the addresses a configuration points at, so a test can
// aim every service at a loopback fake; an absent member keeps its value.
struct AppConfigBaseUrls {
  std::optional<std::string> website = std::nullopt;
  std::optional<std::string> appcastUrl = std::nullopt;
  std::optional<std::string> hostIntegrationActionUrlOverride = std::nullopt;
  std::optional<std::string> reachoutBaseUrl = std::nullopt;
  std::optional<std::string> backendAccountBaseUrl = std::nullopt;
  std::optional<std::string> backendPortalBaseUrl = std::nullopt;
  std::optional<std::string> backendSyncBaseUrl = std::nullopt;
  std::optional<std::string> jiraBaseUrl = std::nullopt;
  std::optional<std::string> jiraAuthBaseUrl = std::nullopt;
  std::optional<std::string> jiraOauthProxyDomain = std::nullopt;
  std::optional<std::string> jiraRedirectUri = std::nullopt;
  // Host and port; spoken over http only when the host is a literal loopback address.
  std::optional<std::string> openAiApiHost = std::nullopt;
  std::optional<std::string> anthropicApiHost = std::nullopt;
};

class AppConfig {
 public:
  explicit AppConfig(AppConfigValues values);

  // The device configuration from the three assets, creating the data root
  // when it is missing. `assets` and `environment` must outlive the task.
  // `executableDirectory` places the icon inside a snap. Throws
  // HomeDirectoryUnavailableError, the bundle's read error,
  // AppConfigFormatError, AppConfigTypeError or FileError (data root).
  static Task<AppConfig> init(const AssetBundle& assets, const Environment& environment,
                              std::filesystem::path executableDirectory = runningExecutableDirectory());

  // The home directory: SNAP_REAL_HOME when the variable exists (even empty),
  // else HOME; throws HomeDirectoryUnavailableError when HOME is not set.
  static std::string getLinuxHomeDir(const Environment& environment);
  // Whether the process runs as a snap package (SNAP is set).
  static bool isSnap(const Environment& environment);

  // The configuration of one profile: its directory is
  // <data root>/profiles/<profile id>, and the three files lie directly in it
  // under their base names; every other field is shared. Creates nothing.
  // Throws InvalidProfileIdError for an id that is not a profile id.
  AppConfig forProfile(std::string_view profileId) const;

  AppConfig withBaseUrls(const AppConfigBaseUrls& urls) const;

  const std::filesystem::path& appLocalDir() const { return values_.appLocalDir; }
  const std::filesystem::path& logFilePath() const { return values_.logFilePath; }
  const std::filesystem::path& dbFilePath() const { return values_.dbFilePath; }
  const std::filesystem::path& metaDbFilePath() const { return values_.metaDbFilePath; }
  const std::filesystem::path& iconPath() const { return values_.iconPath; }

  const std::string& website() const { return values_.website; }
  const std::string& getQuillvaneLink() const { return values_.getQuillvaneLink; }
  const std::string& supportMail() const { return values_.supportMail; }
  const std::string& infoMail() const { return values_.infoMail; }
  // The release-notes asset as read: version text to a list of entry texts.
  const ConfigJson& releaseNotes() const { return *values_.releaseNotes; }

  const std::string& appcastUrl() const { return values_.appcastUrl; }
  const std::optional<std::string>& hostIntegrationActionUrlOverride() const {
    return values_.hostIntegrationActionUrlOverride;
  }
  const std::string& reachoutBaseUrl() const { return values_.reachoutBaseUrl; }
  std::int64_t syncIntervalSeconds() const { return values_.syncIntervalSeconds; }
  const IntegrationsConfig& integrations() const { return *values_.integrations; }
  const CodexHostsConfig& codex() const { return values_.codex; }
  const AiProviderHostsConfig& aiProviders() const { return values_.aiProviders; }
  const std::string& backendAccountBaseUrl() const { return values_.backendAccountBaseUrl; }
  const std::string& backendPortalBaseUrl() const { return values_.backendPortalBaseUrl; }
  const std::string& backendSyncBaseUrl() const { return values_.backendSyncBaseUrl; }
  const QuillvaneAutotrackingPresetConfiguration& autotrackingPresets() const { return *values_.autotrackingPresets; }

  // The shared members themselves, for holders that keep them beyond this object.
  const std::shared_ptr<const ConfigJson>& sharedReleaseNotes() const { return values_.releaseNotes; }
  const std::shared_ptr<const IntegrationsConfig>& sharedIntegrations() const { return values_.integrations; }
  const std::shared_ptr<const QuillvaneAutotrackingPresetConfiguration>& sharedAutotrackingPresets() const {
    return values_.autotrackingPresets;
  }

 private:
  AppConfigValues values_;
};

// The presets of the two parsed assets: their "Debug" keys dropped, the Linux
// asset merged over the common one, then its "autotracking" object read; the
// defaults when there is none. Throws AppConfigFormatError
// ("Invalid Autotracking configuration for linux: ...").
std::shared_ptr<const QuillvaneAutotrackingPresetConfiguration> resolveAutotrackingPresets(const ConfigJson& commonAsset,
                                                                                          const ConfigJson& linuxAsset);

}  // namespace qv
