// Reads the desktop-integration release from the update feed. Remembers the
// release of its latest successful fetch and nothing else: a fetch first
// forgets it, and a failed or unusable fetch leaves none. When fetches
// overlap, only the one started last may remember its release. Loop thread
// only; keep it in a shared_ptr while a fetch runs.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/async/task.h"
#include "base/http/http_client.h"
#include "quillvane/services/update/host_integration_release.h"

namespace qv::update {

// What a checker works with; all empty when there is nothing to offer.
struct UpdateVersionInfo {
  std::optional<std::string> appStoreListingUrl;
  std::optional<std::string> appStoreVersion;
  std::optional<std::string> releaseNotes;

  bool empty() const { return !appStoreVersion.has_value(); }
};

class LinuxHostIntegrationAppcastStore : public std::enable_shared_from_this<LinuxHostIntegrationAppcastStore> {
 public:
  LinuxHostIntegrationAppcastStore(std::shared_ptr<HttpClient> http, std::string feedUrl,
                                   std::optional<std::string> actionUrlOverride, std::string appVersion,
                                   std::string namespaceUri = kQuillvaneAppcastNamespace);

  // Never throws: every failure gives empty information.
  Task<UpdateVersionInfo> getVersionInfo();
  // The same over a feed body fetched by the caller (one fetch serves both
  // checks at start).
  Task<UpdateVersionInfo> getVersionInfoFromFeed(std::string feed);
  // A fetch made elsewhere failed: no release, and `failure` for the log.
  void forgetRelease(std::string failure) { recordFailure(++generation_, std::move(failure)); }

  const std::optional<LinuxHostIntegrationRelease>& release() const { return release_; }
  // The address the notice opens for the remembered release; empty when none.
  std::string resolvedActionUrl() const;
  // Why the configured override is not used, or none.
  const std::optional<std::string>& overrideRefusal() const { return override_refusal_; }
  // The last fetch's failure, for the log; none after a usable fetch.
  const std::optional<std::string>& lastFailure() const { return last_failure_; }

 private:
  Task<UpdateVersionInfo> readFeed(std::uint64_t generation, std::string feed);
  void recordFailure(std::uint64_t generation, std::string failure);

  std::shared_ptr<HttpClient> http_;
  std::string feed_url_;
  std::optional<std::string> action_url_override_;
  std::optional<std::string> override_refusal_;
  std::string app_version_;
  std::string namespace_uri_;
  std::optional<LinuxHostIntegrationRelease> release_;
  std::optional<std::string> last_failure_;
  std::uint64_t generation_ = 0;
};

}  // namespace qv::update
