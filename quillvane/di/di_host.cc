#include "quillvane/di/di_host.h"

#include "base/async/combinators.h"
#include "base/async/completer.h"
#include "base/async/sleep.h"

namespace qv {

namespace {

Task<void> frameOrLimit(PostFrameCallbackAdder addPostFrameCallback, Duration limit) {
  Completer<void> drawn;
  addPostFrameCallback([drawn]() mutable {
    if (!drawn.isCompleted()) drawn.complete();
  });
  Task<void> frame = drawn.future();
  Task<void> timeout = sleepFor(limit);
  co_await whenAny(std::move(frame), std::move(timeout));
}

}  // namespace

std::function<Task<void>()> endOfFrameWaiter(PostFrameCallbackAdder addPostFrameCallback, Duration limit) {
  return [addPostFrameCallback = std::move(addPostFrameCallback), limit] {
    return frameOrLimit(addPostFrameCallback, limit);
  };
}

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
