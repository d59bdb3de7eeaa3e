#include "quillvane/integrations/multica/multica_client.h"

#include <algorithm>
#include <cctype>

#include "base/http/http_errors.h"
#include "base/http/loopback_host.h"
#include "base/text/utf8.h"
#include "quillvane/startup/error_kinds.h"

namespace qv::multica {
namespace {

constexpr const char* kAllowedPaths[] = {"/api/workspaces", "/api/me", "/api/issue-statuses", "/api/issues"};

[[noreturn]] void refuseServerUrl() { throw FormatError(kServerUrlFormatMessage); }

bool isSchemeChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'; }

bool isHostChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("-._~%!$&'()*+,;=").find(c) != std::string_view::npos;
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Unreserved characters stay, a space becomes "+", every other byte %XX.
std::string encodeQueryComponent(const std::string& value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : value) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool isWellFormedUtf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = utf8SequenceLength(text, at);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

bool isRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The trimmed text of `member` when it is a text that is non-empty after trimming.
std::optional<std::string> nonEmptyText(const nlohmann::json& object, const char* member) {
  auto found = object.find(member);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  std::string text = trimText(found->get<std::string>());
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

std::string trimText(const std::string& text) {
  // The white space of Unicode (and the byte-order mark), as UTF-8.
  static const std::vector<std::string_view> kSpaces = {
      "\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82", "\xe2\x80\x83",
      "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89", "\xe2\x80\x8a",
      "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80", "\xef\xbb\xbf"};
  std::string_view view(text);
  auto strip = [&](bool front) {
    for (;;) {
      if (view.empty()) return;
      const char c = front ? view.front() : view.back();
      if (c == ' ' || (c >= '\t' && c <= '\r')) {
        front ? view.remove_prefix(1) : view.remove_suffix(1);
        continue;
      }
      bool removed = false;
      for (std::string_view space : kSpaces) {
        if (front ? view.starts_with(space) : view.ends_with(space)) {
          front ? view.remove_prefix(space.size()) : view.remove_suffix(space.size());
          removed = true;
          break;
        }
      }
      if (!removed) return;
    }
  };
  strip(true);
  strip(false);
  return std::string(view);
}

bool looksLikeUuid(const std::string& text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

std::pair<std::string, std::string> workspaceHeader(const std::string& identity) {
  return {looksLikeUuid(identity) ? "X-Workspace-ID" : "X-Workspace-Slug", identity};
}

std::string MulticaServerUri::toString() const {
  std::string text = scheme + "://" + host;
  if (port) text += ":" + std::to_string(*port);
  return text;
}

MulticaServerUri MulticaClient::validateServerUrl(const std::string& serverUrl) {
  const std::string text = trimText(serverUrl);
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(text[0])) ||
      !std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(colon), isSchemeChar)) {
    refuseServerUrl();
  }
  MulticaServerUri uri;
  uri.scheme = lower(text.substr(0, colon));
  if (uri.scheme != "https" && uri.scheme != "http") refuseServerUrl();
  if (text.compare(colon + 1, 2, "//") != 0) refuseServerUrl();  // no authority, so no host
  const std::size_t authority_start = colon + 3;
  const std::size_t authority_end = std::min(text.find_first_of("/?#", authority_start), text.size());
  const std::string authority = text.substr(authority_start, authority_end - authority_start);
  const std::string rest = text.substr(authority_end);
  if (authority.find('@') != std::string::npos) refuseServerUrl();
  if (rest.find_first_of("?#") != std::string::npos) refuseServerUrl();
  if (!rest.empty() && rest != "/") refuseServerUrl();

  std::string port_text;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string::npos) refuseServerUrl();
    uri.host = lower(authority.substr(0, close + 1));
    const std::string after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') refuseServerUrl();
      port_text = after.substr(1);
    }
    const std::string inner = uri.host.substr(1, uri.host.size() - 2);
    if (inner.empty() || !std::all_of(inner.begin(), inner.end(), [](char c) {
          return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
        })) {
      refuseServerUrl();
    }
  } else {
    const std::size_t port_colon = authority.find(':');
    uri.host = lower(authority.substr(0, port_colon));
    if (port_colon != std::string::npos) port_text = authority.substr(port_colon + 1);
    if (!std::all_of(uri.host.begin(), uri.host.end(), isHostChar)) refuseServerUrl();
  }
  if (uri.host.empty()) refuseServerUrl();
  if (!port_text.empty()) {
    if (port_text.size() > 5 || !std::all_of(port_text.begin(), port_text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      refuseServerUrl();
    }
    const int port = std::stoi(port_text);
    if (port > 65535) refuseServerUrl();
    uri.port = port;
  }
  // The token never travels in the clear beyond this machine.
  if (uri.scheme == "http" && !isLiteralLoopbackAddress(uri.host)) refuseServerUrl();
  return uri;
}

MulticaClient::MulticaClient(std::shared_ptr<HttpClient> httpClient, std::string personalAccessToken,
                             const std::string& serverUrl, std::optional<std::string> workspaceId)
    : http_client_(std::move(httpClient)),
      personal_access_token_(std::move(personalAccessToken)),
      base_uri_(validateServerUrl(serverUrl)),
      workspace_id_(std::move(workspaceId)) {}

MulticaClient::~MulticaClient() { close(); }

void MulticaClient::close() { closed_.cancel(); }

std::string MulticaClient::requireWorkspace(const std::optional<std::string>& workspaceId) const {
  const std::optional<std::string>& chosen = workspaceId ? workspaceId : workspace_id_;
  std::string identity = chosen ? trimText(*chosen) : std::string();
  if (identity.empty()) throw MulticaClientException("A workspace is required.");
  return identity;
}

Task<nlohmann::json> MulticaClient::getJson(std::string path, std::optional<std::string> workspaceId,
                                            QueryParameters queryParameters) {
  if (std::find(std::begin(kAllowedPaths), std::end(kAllowedPaths), path) == std::end(kAllowedPaths)) {
    throw MulticaClientException("Request path is not allowed.");
  }
  std::string url = base_uri_.toString() + path;
  for (std::size_t i = 0; i < queryParameters.size(); ++i) {
    url += (i == 0 ? "?" : "&") + encodeQueryComponent(queryParameters[i].first) + "=" +
           encodeQueryComponent(queryParameters[i].second);
  }
  HttpRequest request("GET", url);
  request.followRedirects = false;
  request.maxRedirects = 0;
  request.headers.add("Authorization", "Bearer " + personal_access_token_);
  if (workspaceId) {
    auto [name, value] = workspaceHeader(*workspaceId);
    request.headers.add(name, value);
  }
  request.headers.add("Accept", "application/json");
  request.headTimeout = kSendTimeout;
  request.bodyTimeout = kReadTimeout;
  request.maxBodyBytes = kMaxResponseBytes;
  // The token is a credential: never carried anywhere else.
  request.credentialHeaders = {"Authorization"};

  std::shared_ptr<HttpClient> http = http_client_;
  HttpStreamedResponse response = co_await http->open(std::move(request), closed_.token());
  const int status = response.status();
  if (isRedirectStatus(status)) throw MulticaClientException("Redirects are not permitted.");
  std::string body;
  try {
    for (;;) {
      std::optional<std::string> chunk = co_await response.read();
      if (!chunk) break;
      if (body.size() + chunk->size() > kMaxResponseBytes) throw MulticaClientException("Response is too large.");
      body += *chunk;
    }
  } catch (const HttpResponseTooLargeError&) {
    throw MulticaClientException("Response is too large.");
  }
  if (status < 200 || status > 299) {
    throw MulticaClientException("GET " + path + " failed with status " + std::to_string(status) + ".", status);
  }
  if (!isWellFormedUtf8(body)) throw MulticaClientException(path + " response is not valid JSON.");
  nlohmann::json parsed = nlohmann::json::parse(body, nullptr, false);
  if (parsed.is_discarded()) throw MulticaClientException(path + " response is not valid JSON.");
  co_return parsed;
}

Task<std::vector<MulticaWorkspace>> MulticaClient::fetchWorkspaces() {
  nlohmann::json response = co_await getJson("/api/workspaces");
  const nlohmann::json* list = nullptr;
  if (response.is_array()) {
    list = &response;
  } else if (response.is_object() && response.contains("workspaces") && response["workspaces"].is_array()) {
    list = &response["workspaces"];
  } else {
    throw MulticaClientException("Workspace response has no workspace list.");
  }
  std::vector<MulticaWorkspace> workspaces;
  for (const nlohmann::json& element : *list) {
    if (!element.is_object()) continue;
    auto id = nonEmptyText(element, "id");
    auto slug = nonEmptyText(element, "slug");
    auto name = nonEmptyText(element, "name");
    if (id && slug && name) workspaces.push_back({*id, *slug, *name});
  }
  co_return workspaces;
}

Task<MulticaUser> MulticaClient::fetchCurrentUser() {
  nlohmann::json response = co_await getJson("/api/me");
  if (!response.is_object()) throw MulticaClientException("User response is invalid.");
  auto id = nonEmptyText(response, "id");
  if (!id) throw MulticaClientException("User response has no identity.");
  co_return MulticaUser{*id};
}

Task<std::vector<MulticaIssueStatus>> MulticaClient::fetchIssueStatuses(std::optional<std::string> workspaceId) {
  std::string identity = requireWorkspace(workspaceId);
  nlohmann::json response = co_await getJson("/api/issue-statuses", identity);
  if (!response.is_object() || !response.contains("statuses") || !response["statuses"].is_array()) {
    throw MulticaClientException("Status response has no status list.");
  }
  std::vector<MulticaIssueStatus> statuses;
  for (const nlohmann::json& element : response["statuses"]) {
    if (!element.is_object()) continue;
    auto key = nonEmptyText(element, "key");
    auto name = nonEmptyText(element, "name");
    auto category = nonEmptyText(element, "category");
    if (key && name && category) statuses.push_back({*key, *name, *category});
  }
  co_return statuses;
}

Task<MulticaIssuePage> MulticaClient::fetchIssuePage(std::string workspaceId, std::size_t offset,
                                                     std::optional<std::string> assigneeId,
                                                     const std::vector<std::string>& statusKeys) {
  QueryParameters query = {{"limit", std::to_string(kPageSize)}, {"offset", std::to_string(offset)}};
  if (assigneeId && !assigneeId->empty()) query.emplace_back("assignee_id", *assigneeId);
  if (!statusKeys.empty()) {
    std::string joined;
    for (const std::string& key : statusKeys) joined += (joined.empty() ? "" : ",") + key;
    query.emplace_back("statuses", joined);
  }
  nlohmann::json response = co_await getJson("/api/issues", workspaceId, std::move(query));
  const nlohmann::json* list = nullptr;
  std::optional<bool> has_more;
  std::optional<std::int64_t> total;
  if (response.is_array()) {
    list = &response;
  } else if (response.is_object()) {
    if (!response.contains("issues") || !response["issues"].is_array()) {
      throw MulticaClientException("Issue response has no issue list.");
    }
    list = &response["issues"];
    if (auto more = response.find("has_more"); more != response.end() && !more->is_null()) {
      if (!more->is_boolean()) throw MulticaClientException("Issue response has invalid pagination metadata.");
      has_more = more->get<bool>();
    }
    if (auto count = response.find("total"); count != response.end() && !count->is_null()) {
      if (!count->is_number_integer()) throw MulticaClientException("Issue response has invalid pagination metadata.");
      total = count->is_number_unsigned() ? static_cast<std::int64_t>(std::min<std::uint64_t>(count->get<std::uint64_t>(), INT64_MAX))
                                          : count->get<std::int64_t>();
    }
  } else {
    throw MulticaClientException("Unexpected issue response shape.");
  }
  MulticaIssuePage page;
  page.consumed = list->size();
  for (const nlohmann::json& element : *list) {
    if (!element.is_object()) continue;
    auto identifier = nonEmptyText(element, "identifier");
    auto title = element.find("title");
    if (!identifier || title == element.end() || !title->is_string()) continue;
    page.issues.push_back({*identifier, trimText(title->get<std::string>())});
  }
  if (has_more) {
    page.hasMore = *has_more;
  } else if (total) {
    page.hasMore = static_cast<std::int64_t>(offset + page.consumed) < *total;
  } else {
    page.hasMore = page.consumed == static_cast<std::size_t>(kPageSize);
  }
  co_return page;
}

Task<std::vector<MulticaIssue>> MulticaClient::fetchIssues(std::optional<std::string> assigneeId,
                                                           std::vector<std::string> statusKeys) {
  std::string identity = requireWorkspace(std::nullopt);
  std::size_t offset = 0;
  std::vector<MulticaIssue> issues;
  for (int page_number = 0; page_number < kMaxPages; ++page_number) {
    MulticaIssuePage page = co_await fetchIssuePage(identity, offset, assigneeId, statusKeys);
    issues.insert(issues.end(), std::make_move_iterator(page.issues.begin()), std::make_move_iterator(page.issues.end()));
    if (!page.hasMore) co_return issues;
    if (page.consumed == 0) throw MulticaClientException("Pagination did not advance.");
    offset += page.consumed;
  }
  throw MulticaClientException("Issue pagination exceeded its limit.");
}

}  // namespace qv::multica
