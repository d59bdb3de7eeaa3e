// Appcast feeds for the update checks' tests, written as the feed server
// would serve them.
#pragma once

#include <optional>
#include <string>

namespace qv::update::testing {

struct HostElement {
  std::string version = "1.2.4";
  std::string protocolVersion = "3";
  std::string actionUrl = "https://docs.quillvane.example/integration";
  std::optional<std::string> minimumAppVersion;
  std::optional<std::string> notes;

  HostElement withProtocol(std::string value) const { auto e = *this; e.protocolVersion = std::move(value); return e; }
  HostElement withActionUrl(std::string value) const { auto e = *this; e.actionUrl = std::move(value); return e; }
  HostElement withMinimum(std::string value) const { auto e = *this; e.minimumAppVersion = std::move(value); return e; }
  HostElement withNotes(std::string value) const { auto e = *this; e.notes = std::move(value); return e; }
};

inline HostElement host(std::string version = "1.2.4") {
  HostElement e;
  e.version = std::move(version);
  return e;
}

inline std::string hostIntegrationElement(const HostElement& e) {
  std::string out = "<qv:hostIntegration version=\"" + e.version + "\" protocolVersion=\"" + e.protocolVersion +
                    "\" actionUrl=\"" + e.actionUrl + "\"";
  if (e.minimumAppVersion) out += " minimumAppVersion=\"" + *e.minimumAppVersion + "\"";
  out += ">";
  if (e.notes) out += "<qv:description>" + *e.notes + "</qv:description>";
  return out + "</qv:hostIntegration>";
}

inline std::string appItem(const std::string& version, const std::string& link) {
  return "<item><title>Quillvane " + version + "</title><link>" + link +
         "</link><description>Fixes.</description><enclosure url=\"" + link + "/download\" qv:version=\"" + version +
         "\" qv:os=\"linux\" type=\"application/octet-stream\"/></item>";
}

inline std::string appcast(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
         "<rss version=\"2.0\" xmlns:qv=\"https://schemas.quillvane.app/appcast/1\"><channel><title>Quillvane</title>" +
         body + "</channel></rss>";
}

}  // namespace qv::update::testing
