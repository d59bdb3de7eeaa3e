#include "quillvane/services/update/quillvane_upgrader.h"

#include "base/async/background.h"
#include "quillvane/services/update/feed_fetch.h"

namespace qv::update {

QuillvaneUpgrader::QuillvaneUpgrader(std::shared_ptr<HttpClient> http, AppcastConfiguration configuration,
                                     std::string installedVersion, UrlOpener openUrl)
    : http_(std::move(http)),
      configuration_(std::move(configuration)),
      installed_version_(std::move(installedVersion)),
      open_url_(std::move(openUrl)) {}

Task<void> QuillvaneUpgrader::initialize() {
  auto self = shared_from_this();
  self->offered_.reset();
  std::string feed = co_await fetchUpdateFeed(*self->http_, self->configuration_.feedUrl());
  co_await self->initializeFromFeed(std::move(feed));
}

Task<void> QuillvaneUpgrader::initializeFromFeed(std::string feed) {
  auto self = shared_from_this();
  self->offered_.reset();
  // Parsing a feed of a few MiB must not stall the loop.
  auto parse = [feed = std::move(feed)] { return newestApplicationRelease(feed); };
  auto newest = co_await runInBackground(std::move(parse));
  auto installed = SemanticVersion::parse(self->installed_version_);
  if (newest && installed && newest->version > *installed) self->offered_ = std::move(newest);
}

Task<void> QuillvaneUpgrader::sendUserToAppStore() {
  if (!offered_ || !open_url_) co_return;
  const std::string url = offered_->listingUrl;
  co_await open_url_(url);
}

}  // namespace qv::update
