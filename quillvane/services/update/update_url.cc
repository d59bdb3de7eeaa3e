#include "quillvane/services/update/update_url.h"

#include <glib.h>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "base/http/loopback_host.h"

namespace qv::update {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kClientContext = {{
    {"platform", "linux"},
    {"app_version", "unknown"},
    {"distribution", "direct"},
    {"debug", "0"},
}};

std::string lowerAscii(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(g_ascii_tolower(c)); });
  return out;
}

std::string decodedName(std::string_view parameter) {
  std::string name(parameter.substr(0, parameter.find('=')));
  std::replace(name.begin(), name.end(), '+', ' ');
  std::unique_ptr<char, decltype(&g_free)> decoded(g_uri_unescape_string(name.c_str(), nullptr), &g_free);
  return decoded ? std::string(decoded.get()) : name;
}

bool isClientContextName(const std::string& name) {
  return std::any_of(kClientContext.begin(), kClientContext.end(), [&](const auto& entry) { return entry.first == name; });
}

std::string withoutQuery(std::string_view url) {
  return std::string(url.substr(0, std::min(url.find('?'), url.find('#'))));
}

}  // namespace

std::optional<UrlParts> parseAbsoluteUrl(std::string_view text) {
  std::string owned(text);
  GError* error = nullptr;
  GUri* uri = g_uri_parse(owned.c_str(), G_URI_FLAGS_NONE, &error);
  if (uri == nullptr) {
    g_clear_error(&error);
    return std::nullopt;
  }
  UrlParts parts;
  parts.scheme = lowerAscii(g_uri_get_scheme(uri));
  if (const char* host = g_uri_get_host(uri)) parts.host = host;
  g_uri_unref(uri);
  return parts;
}

std::string appcastUrlWithClientContext(std::string_view url) {
  const std::size_t hash = url.find('#');
  const std::string_view fragment = hash == std::string_view::npos ? std::string_view() : url.substr(hash);
  const std::string_view beforeFragment = url.substr(0, hash);
  const std::size_t question = beforeFragment.find('?');
  const std::string_view base = beforeFragment.substr(0, question);
  const std::string_view query =
      question == std::string_view::npos ? std::string_view() : beforeFragment.substr(question + 1);

  std::vector<std::string> parameters;
  std::size_t start = 0;
  while (start <= query.size() && !query.empty()) {
    std::size_t end = std::min(query.find('&', start), query.size());
    std::string_view parameter = query.substr(start, end - start);
    if (!parameter.empty() && !isClientContextName(decodedName(parameter))) parameters.emplace_back(parameter);
    start = end + 1;
  }
  for (const auto& [name, value] : kClientContext) parameters.push_back(std::string(name) + "=" + std::string(value));

  std::string out(base);
  for (std::size_t i = 0; i < parameters.size(); ++i) {
    out += i == 0 ? '?' : '&';
    out += parameters[i];
  }
  out += fragment;
  return out;
}

bool isSecureUpdateUrl(std::string_view url) {
  auto parts = parseAbsoluteUrl(url);
  if (!parts || parts->host.empty()) return false;
  if (parts->scheme == "https") return true;
  return parts->scheme == "http" && isLoopbackHost(parts->host);
}

void requireSecureUpdateUrl(std::string_view url, std::string_view what) {
  if (isSecureUpdateUrl(url)) return;
  throw InsecureUpdateUrlError(std::string(what) + " must be an https address (plain http only for loopback hosts): " +
                               withoutQuery(url));
}

}  // namespace qv::update
