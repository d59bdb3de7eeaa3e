// The application's own update check over the appcast feed: fetch, pick the
// newest Linux release, compare it with the installed version. Nothing from
// the feed is downloaded or run; an offered release is only opened in the
// browser. Loop thread only; keep it in a shared_ptr while a fetch runs.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/async/task.h"
#include "base/http/http_client.h"
#include "quillvane/services/update/appcast_configuration.h"
#include "quillvane/services/update/application_release.h"

namespace qv::update {

// Opens an address in the user's browser (the URL launcher in the program).
using UrlOpener = std::function<Task<void>(std::string url)>;

class QuillvaneUpgrader : public std::enable_shared_from_this<QuillvaneUpgrader> {
 public:
  QuillvaneUpgrader(std::shared_ptr<HttpClient> http, AppcastConfiguration configuration, std::string installedVersion,
                    UrlOpener openUrl);

  // Fetches the feed and decides what to offer. Throws the fetch's or the
  // parser's error and then offers nothing.
  Task<void> initialize();
  // The same over a feed body the caller fetched.
  Task<void> initializeFromFeed(std::string feed);

  bool isUpdateAvailable() const { return offered_.has_value(); }
  const std::optional<ApplicationRelease>& offeredRelease() const { return offered_; }
  const std::string& installedVersion() const { return installed_version_; }

  // Opens the offered release's listing address; nothing when none is offered.
  Task<void> sendUserToAppStore();

 private:
  std::shared_ptr<HttpClient> http_;
  AppcastConfiguration configuration_;
  std::string installed_version_;
  UrlOpener open_url_;
  std::optional<ApplicationRelease> offered_;
};

}  // namespace qv::update
