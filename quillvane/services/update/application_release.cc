#include "quillvane/services/update/application_release.h"

#include "quillvane/services/update/update_url.h"

namespace qv::update {
namespace {

std::optional<std::string> childText(const XmlElement& item, std::string_view name) {
  auto children = item.children("", name);
  if (children.empty()) return std::nullopt;
  std::string text = children.front().innerText();
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return std::nullopt;
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

std::optional<ApplicationRelease> readItem(const XmlElement& item, std::string_view namespaceUri) {
  auto enclosures = item.children("", "enclosure");
  if (enclosures.empty()) return std::nullopt;
  const XmlElement& enclosure = enclosures.front();
  if (auto os = enclosure.attribute(namespaceUri, "os"); os && *os != "linux") return std::nullopt;
  auto version = SemanticVersion::parse(enclosure.attribute(namespaceUri, "version").value_or(""));
  if (!version) return std::nullopt;
  auto listing = childText(item, "link");
  if (!listing) listing = enclosure.attribute("url");
  if (!listing || !isSecureUpdateUrl(*listing)) return std::nullopt;
  return ApplicationRelease{*version, *listing, childText(item, "title"), childText(item, "description")};
}

}  // namespace

std::optional<ApplicationRelease> newestApplicationRelease(std::string_view feed, std::string_view namespaceUri) {
  const AppcastDocument document = AppcastDocument::parse(feed);
  std::optional<ApplicationRelease> newest;
  for (const XmlElement& item : document.elements("", "item")) {
    auto release = readItem(item, namespaceUri);
    if (release && (!newest || release->version > newest->version)) newest = std::move(release);
  }
  return newest;
}

}  // namespace qv::update
