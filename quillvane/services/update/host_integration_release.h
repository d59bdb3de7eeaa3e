// The release of the desktop-integration service that the update feed
// describes in its one `hostIntegration` element, and the rules that compare
// it with the installed service. A release exists only when every field is
// valid; its action address is always https.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quillvane/services/update/appcast_document.h"
#include "quillvane/services/update/semantic_version.h"

namespace qv::update {

struct LinuxHostIntegrationRelease {
  SemanticVersion version;
  std::int64_t protocolVersion;  // above 0
  std::string actionUrl;         // https with a host
  std::optional<SemanticVersion> minimumAppVersion;
  std::optional<std::string> releaseNotes;  // trimmed, never empty
};

// None for a feed that is not XML, has no or several `hostIntegration`
// elements in `namespaceUri`, or whose element has an invalid field.
std::optional<LinuxHostIntegrationRelease> parseLinuxHostIntegrationRelease(
    std::string_view feed, std::string_view namespaceUri = kQuillvaneAppcastNamespace);
// The same, but throws AppcastFormatError saying why there is no release.
LinuxHostIntegrationRelease readLinuxHostIntegrationRelease(std::string_view feed,
                                                            std::string_view namespaceUri = kQuillvaneAppcastNamespace);

// The configured override when it is a usable address (https, or http to a
// loopback host), else the release's own action address.
std::string resolveLinuxHostIntegrationActionUrl(const std::optional<std::string>& override,
                                                 const std::string& releaseActionUrl);
// Why an override is not used (a clear sentence), or none when it is used or
// absent.
std::optional<std::string> actionUrlOverrideRefusal(const std::optional<std::string>& override);

bool linuxHostIntegrationUpdateAvailable(std::optional<std::int64_t> installedProtocol,
                                         const std::optional<std::string>& installedVersion, bool integrationMissing,
                                         const LinuxHostIntegrationRelease& release);
bool linuxHostIntegrationUpdateRequired(std::optional<std::int64_t> installedProtocol,
                                        const std::optional<std::string>& installedVersion, bool integrationMissing,
                                        const LinuxHostIntegrationRelease& release);

}  // namespace qv::update
