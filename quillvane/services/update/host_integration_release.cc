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

LinuxHostIntegrationRelease readLinuxHostIntegrationRelease(std::string_view feed, std::string_view namespaceUri) {
  const AppcastDocument document = AppcastDocument::parse(feed);
  const auto elements = document.elements(namespaceUri, "hostIntegration");
  if (elements.size() != 1) {
    throw AppcastFormatError(elements.empty() ? "The update feed describes no desktop integration release."
                                              : "The update feed describes more than one desktop integration release.");
  }
  const XmlElement& element = elements.front();

  auto semantic = [](const std::string& text, const char* what) {
    if (text.size() > kMaxSemanticVersionLength) {
      throw AppcastFormatError(std::string("The update feed's ") + what + " is longer than " +
                               std::to_string(kMaxSemanticVersionLength) + " characters.");
    }
    auto version = SemanticVersion::parse(text);
    if (!version) throw AppcastFormatError(std::string("The update feed's ") + what + " is not a semantic version.");
    return *version;
  };
  SemanticVersion version = semantic(element.attribute("version").value_or(""), "desktop integration version");
  std::optional<SemanticVersion> minimumAppVersion;
  if (auto minimum = element.attribute("minimumAppVersion")) {
    minimumAppVersion = semantic(*minimum, "minimum application version");
  }
  auto protocol = positiveInteger(element.attribute("protocolVersion"));
  if (!protocol) throw AppcastFormatError("The update feed's desktop integration protocol is not a number above 0.");
  auto actionUrl = element.attribute("actionUrl");
  if (!actionUrl || !isHttpsWithHost(*actionUrl)) {
    throw AppcastFormatError("The update feed's desktop integration address is not an https address.");
  }

  std::optional<std::string> notes;
  if (auto descriptions = element.children(namespaceUri, "description"); descriptions.size() == 1) {
    std::string text = trim(descriptions.front().innerText());
    if (!text.empty()) notes = std::move(text);
  }
  return LinuxHostIntegrationRelease{std::move(version), *protocol, *actionUrl, minimumAppVersion, notes};
}

std::optional<LinuxHostIntegrationRelease> parseLinuxHostIntegrationRelease(std::string_view feed,
                                                                            std::string_view namespaceUri) {
  try {
    return readLinuxHostIntegrationRelease(feed, namespaceUri);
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
