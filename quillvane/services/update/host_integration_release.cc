#include "quillvane/services/update/host_integration_release.h"

#include <charconv>

#include "quillvane/services/update/update_url.h"

namespace qv::update {
namespace {

std::string trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(kSpace) - first + 1));
}

std::optional<std::int64_t> positiveInteger(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (error != std::errc() || end != text->data() + text->size() || value <= 0) return std::nullopt;
  return value;
}

bool isHttpsWithHost(const std::string& url) {
  auto parts = parseAbsoluteUrl(url);
  return parts && parts->scheme == "https" && !parts->host.empty();
}

bool protocolMismatch(std::optional<std::int64_t> installedProtocol, const LinuxHostIntegrationRelease& release) {
  return installedProtocol && *installedProtocol != release.protocolVersion;
}

}  // namespace

std::optional<LinuxHostIntegrationRelease> parseLinuxHostIntegrationRelease(std::string_view feed,
                                                                            std::string_view namespaceUri) {
  try {
    const AppcastDocument document = AppcastDocument::parse(feed);
    const auto elements = document.elements(namespaceUri, "hostIntegration");
    if (elements.size() != 1) return std::nullopt;
    const XmlElement& element = elements.front();

    auto version = SemanticVersion::parse(element.attribute("version").value_or(""));
    if (!version) return std::nullopt;
    std::optional<SemanticVersion> minimumAppVersion;
    if (auto minimum = element.attribute("minimumAppVersion")) {
      minimumAppVersion = SemanticVersion::parse(*minimum);
      if (!minimumAppVersion) return std::nullopt;
    }
    auto protocol = positiveInteger(element.attribute("protocolVersion"));
    if (!protocol) return std::nullopt;
    auto actionUrl = element.attribute("actionUrl");
    if (!actionUrl || !isHttpsWithHost(*actionUrl)) return std::nullopt;

    std::optional<std::string> notes;
    if (auto descriptions = element.children(namespaceUri, "description"); descriptions.size() == 1) {
      std::string text = trim(descriptions.front().innerText());
      if (!text.empty()) notes = std::move(text);
    }
    return LinuxHostIntegrationRelease{*version, *protocol, *actionUrl, minimumAppVersion, notes};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> actionUrlOverrideRefusal(const std::optional<std::string>& override) {
  if (!override || override->empty()) return std::nullopt;
  auto parts = parseAbsoluteUrl(*override);
  if (!parts || parts->host.empty()) {
    return std::string("The desktop integration action address override is not an absolute address and is ignored.");
  }
  if (!isSecureUpdateUrl(*override)) {
    return std::string(
        "The desktop integration action address override is ignored: it must use https (plain http only for "
        "loopback hosts).");
  }
  return std::nullopt;
}

std::string resolveLinuxHostIntegrationActionUrl(const std::optional<std::string>& override,
                                                 const std::string& releaseActionUrl) {
  if (override && !override->empty() && !actionUrlOverrideRefusal(override)) return *override;
  return releaseActionUrl;
}

bool linuxHostIntegrationUpdateAvailable(std::optional<std::int64_t> installedProtocol,
                                         const std::optional<std::string>& installedVersion, bool integrationMissing,
                                         const LinuxHostIntegrationRelease& release) {
  if (integrationMissing) return true;
  if (protocolMismatch(installedProtocol, release)) return true;
  auto installed = installedVersion ? SemanticVersion::parse(*installedVersion) : std::nullopt;
  if (!installed) return false;
  return release.version > *installed;
}

bool linuxHostIntegrationUpdateRequired(std::optional<std::int64_t> installedProtocol,
                                        const std::optional<std::string>& installedVersion, bool integrationMissing,
                                        const LinuxHostIntegrationRelease& release) {
  if (!linuxHostIntegrationUpdateAvailable(installedProtocol, installedVersion, integrationMissing, release)) {
    return false;
  }
  if (integrationMissing || protocolMismatch(installedProtocol, release)) return true;
  // Available without those means the installed version parsed and is older.
  const SemanticVersion installed = *SemanticVersion::parse(*installedVersion);
  // A patch release is offered, not required.
  return !(release.version.major() == installed.major() && release.version.minor() == installed.minor() &&
           release.version.patch() > installed.patch());
}

}  // namespace qv::update
