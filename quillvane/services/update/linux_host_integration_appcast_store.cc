#include "quillvane/services/update/linux_host_integration_appcast_store.h"

#include "base/async/background.h"
#include "quillvane/services/update/feed_fetch.h"

namespace qv::update {

LinuxHostIntegrationAppcastStore::LinuxHostIntegrationAppcastStore(std::shared_ptr<HttpClient> http,
                                                                   std::string feedUrl,
                                                                   std::optional<std::string> actionUrlOverride,
                                                                   std::string appVersion, std::string namespaceUri)
    : http_(std::move(http)),
      feed_url_(std::move(feedUrl)),
      action_url_override_(std::move(actionUrlOverride)),
      override_refusal_(actionUrlOverrideRefusal(action_url_override_)),
      app_version_(std::move(appVersion)),
      namespace_uri_(std::move(namespaceUri)) {}

std::string LinuxHostIntegrationAppcastStore::resolvedActionUrl() const {
  if (!release_) return {};
  return resolveLinuxHostIntegrationActionUrl(action_url_override_, release_->actionUrl);
}

Task<UpdateVersionInfo> LinuxHostIntegrationAppcastStore::getVersionInfo() {
  auto self = shared_from_this();
  self->release_.reset();
  const std::uint64_t generation = ++self->generation_;
  try {
    std::string feed = co_await fetchUpdateFeed(*self->http_, self->feed_url_);
    co_return co_await self->readFeed(generation, std::move(feed));
  } catch (const std::exception& error) {
    self->recordFailure(generation, error.what());
  }
  co_return UpdateVersionInfo{};
}

Task<UpdateVersionInfo> LinuxHostIntegrationAppcastStore::getVersionInfoFromFeed(std::string feed) {
  auto self = shared_from_this();
  self->release_.reset();
  const std::uint64_t generation = ++self->generation_;
  try {
    co_return co_await self->readFeed(generation, std::move(feed));
  } catch (const std::exception& error) {
    self->recordFailure(generation, error.what());
  }
  co_return UpdateVersionInfo{};
}

void LinuxHostIntegrationAppcastStore::recordFailure(std::uint64_t generation, std::string failure) {
  if (generation != generation_) return;
  release_.reset();
  last_failure_ = std::move(failure);
}

Task<UpdateVersionInfo> LinuxHostIntegrationAppcastStore::readFeed(std::uint64_t generation, std::string feed) {
  // Parsing a feed of a few MiB must not stall the loop.
  auto parse = [feed = std::move(feed), ns = namespace_uri_] { return readLinuxHostIntegrationRelease(feed, ns); };
  LinuxHostIntegrationRelease release = co_await runInBackground(std::move(parse));
  // A newer fetch owns the remembered release now.
  if (generation != generation_) co_return UpdateVersionInfo{};
  if (release.minimumAppVersion) {
    auto installed = SemanticVersion::parse(app_version_);
    if (!installed || *installed < *release.minimumAppVersion) {
      last_failure_ = "The desktop integration release needs a newer Quillvane first.";
      co_return UpdateVersionInfo{};
    }
  }
  release_ = std::move(release);
  last_failure_.reset();
  co_return UpdateVersionInfo{resolvedActionUrl(), release_->version.text(), release_->releaseNotes};
}

}  // namespace qv::update
