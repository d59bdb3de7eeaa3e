#include "base/http/redirect_policy.h"

#include <optional>

#include "base/http/curl_library.h"
#include "base/http/http_headers.h"

namespace qv::detail {
namespace {

struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
};

std::optional<std::string> part(CURLU* url, CURLUPart which, unsigned int flags = 0) {
  char* text = nullptr;
  if (curl().url_get(url, which, &text, flags) != CURLUE_OK) return std::nullopt;
  std::string value = text;
  curl().free(text);
  return value;
}

std::optional<Origin> originOf(const std::string& url) {
  CURLU* parsed = curl().url();
  std::optional<Origin> origin;
  if (curl().url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    std::optional<std::string> scheme = part(parsed, CURLUPART_SCHEME);
    std::optional<std::string> host = part(parsed, CURLUPART_HOST);
    std::optional<std::string> port = part(parsed, CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (scheme && host && port) origin = Origin{*scheme, *host, *port};
  }
  curl().url_cleanup(parsed);
  return origin;
}

}  // namespace

RedirectHop classifyRedirect(const std::string& from, const std::string& to) {
  std::optional<Origin> a = originOf(from);
  std::optional<Origin> b = originOf(to);
  if (!a || !b || (b->scheme != "http" && b->scheme != "https")) return RedirectHop::kRefused;
  // Credentials sent over TLS must never travel in the clear.
  if (a->scheme == "https" && b->scheme == "http") return RedirectHop::kRefused;
  const bool same = a->scheme == b->scheme && equalsIgnoringAsciiCase(a->host, b->host) && a->port == b->port;
  return same ? RedirectHop::kSameOrigin : RedirectHop::kOtherOrigin;
}

}  // namespace qv::detail
