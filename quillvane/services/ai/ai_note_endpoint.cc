#include "quillvane/services/ai/ai_note_endpoint.h"

#include <gio/gio.h>

#include <optional>
#include <string>

#include "base/text/unicode_case.h"

namespace qv::ai {

namespace {

struct UriParts {
  std::optional<std::string> scheme;
  std::optional<std::string> userinfo;
  std::optional<std::string> host;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

std::optional<std::string> owned(gchar* text) {
  if (text == nullptr) return std::nullopt;
  std::string copy(text);
  g_free(text);
  return copy;
}

// Kept encoded: the rules judge the text as written.
std::optional<UriParts> splitUri(std::string_view uri) {
  const std::string text(uri);
  gchar *scheme = nullptr, *userinfo = nullptr, *host = nullptr, *path = nullptr, *query = nullptr,
        *fragment = nullptr;
  gint port = -1;
  GError* error = nullptr;
  const GUriFlags flags = static_cast<GUriFlags>(G_URI_FLAGS_ENCODED | G_URI_FLAGS_PARSE_RELAXED);
  if (!g_uri_split(text.c_str(), flags, &scheme, &userinfo, &host, &port, &path, &query, &fragment, &error)) {
    g_clear_error(&error);
    return std::nullopt;
  }
  UriParts parts;
  parts.scheme = owned(scheme);
  parts.userinfo = owned(userinfo);
  parts.host = owned(host);
  parts.path = owned(path).value_or("");
  parts.query = owned(query);
  parts.fragment = owned(fragment);
  return parts;
}

bool isLoopbackLiteral(const std::string& host) {
  GInetAddress* address = g_inet_address_new_from_string(host.c_str());
  if (address == nullptr) return false;
  const bool loopback = g_inet_address_get_is_loopback(address);
  g_object_unref(address);
  return loopback;
}

}  // namespace

bool isValidAiNoteEndpoint(std::string_view uri) {
  const std::optional<UriParts> parts = splitUri(uri);
  if (!parts || !parts->scheme) return false;
  const std::string scheme = toLowerUnicode(*parts->scheme);
  if (scheme != "https" && scheme != "http") return false;
  if (!parts->host || parts->host->empty() || parts->userinfo) return false;
  if (parts->query || parts->fragment) return false;
  return scheme == "https" || isLoopbackLiteral(*parts->host);
}

bool isAiNoteOpenAiRequestRoute(std::string_view uri) {
  const std::optional<UriParts> parts = splitUri(uri);
  if (!parts) return false;
  std::string_view path = parts->path;
  if (path.ends_with('/')) path.remove_suffix(1);
  return path.ends_with("/responses") || path.ends_with("/chat/completions");
}

bool isParsableAiNoteUri(std::string_view uri) { return splitUri(uri).has_value(); }

}  // namespace qv::ai
