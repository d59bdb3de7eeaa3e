#include "quillvane/di/di_host.h"

namespace qv {

AppConfig rerootedConfiguration(const AppConfig& config, const std::filesystem::path& dataRoot) {
  AppConfigValues values;
  values.appLocalDir = dataRoot;
  values.logFilePath = dataRoot / config.logFilePath().filename();
  values.dbFilePath = dataRoot / config.dbFilePath().filename();
  values.metaDbFilePath = dataRoot / config.metaDbFilePath().filename();
  values.iconPath = config.iconPath();
  values.website = config.website();
  values.getQuillvaneLink = config.getQuillvaneLink();
  values.supportMail = config.supportMail();
  values.infoMail = config.infoMail();
  values.releaseNotes = config.sharedReleaseNotes();
  values.appcastUrl = config.appcastUrl();
  values.hostIntegrationActionUrlOverride = config.hostIntegrationActionUrlOverride();
  values.reachoutBaseUrl = config.reachoutBaseUrl();
  values.syncIntervalSeconds = config.syncIntervalSeconds();
  values.integrations = config.sharedIntegrations();
  values.backendAccountBaseUrl = config.backendAccountBaseUrl();
  values.backendPortalBaseUrl = config.backendPortalBaseUrl();
  values.backendSyncBaseUrl = config.backendSyncBaseUrl();
  values.autotrackingPresets = config.sharedAutotrackingPresets();
  return AppConfig(std::move(values));
}

}  // namespace qv
