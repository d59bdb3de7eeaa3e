#include "quillvane/services/api/backend_base.h"

#include <glib.h>

#include "quillvane/services/api/api_exceptions.h"
#include "base/http/loopback_host.h"

namespace qv {

BackendBase::BackendBase(std::string role, std::string url)
    : role_(std::move(role)), url_(std::move(url)), origin_(originOf(url_)) {}

BackendBase::Origin BackendBase::originOf(const std::string& url) {
  Origin origin;
  GError* error = nullptr;
  GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, &error);
  if (uri == nullptr) {
    g_clear_error(&error);
    return origin;
  }
  char* scheme = g_ascii_strdown(g_uri_get_scheme(uri), -1);
  origin.scheme = scheme;
  g_free(scheme);
  if (const char* host = g_uri_get_host(uri)) {
    char* lower = g_ascii_strdown(host, -1);
    origin.host = lower;
    g_free(lower);
  }
  origin.port = g_uri_get_port(uri);
  if (origin.port < 0) origin.port = origin.scheme == "https" ? 443 : 80;
  // User information in a base would be sent along with every request.
  origin.valid = !origin.host.empty() && g_uri_get_userinfo(uri) == nullptr;
  g_uri_unref(uri);
  return origin;
}

std::string BackendBase::urlFor(std::string_view path) const {
  const bool secure = origin_.valid && (origin_.scheme == "https" ||
                                        (origin_.scheme == "http" && isLoopbackHost(origin_.host)));
  if (!secure) {
    throw InsecureBackendUrlError("The " + role_ +
                                  " base URL must be an https address (plain http only for loopback hosts).");
  }
  if (path.empty() || path.front() != '/' || path.starts_with("//")) {
    throw InsecureBackendUrlError("A request path of the " + role_ + " base must begin with a single \"/\".");
  }
  std::string joined = url_ + std::string(path);
  const Origin target = originOf(joined);
  if (!target.valid || target.scheme != origin_.scheme || target.host != origin_.host ||
      target.port != origin_.port) {
    throw InsecureBackendUrlError("A request path would leave the " + role_ + " base.");
  }
  return joined;
}

}  // namespace qv
