// MulticaClient: the read-only client of a Multica server, reached with a
// personal access token. Only GETs, only to four fixed paths, never a
// redirect; every answer's head must come within 15 s and its whole body
// within 15 s more, and no body may pass 2 MiB. A time-out (HttpTimeoutError)
// and a transport failure of the HTTP client (HttpNetworkError, and
// HttpCancelledError once closed) reach the caller as they are; every other
// failure is a MulticaClientException. The token goes only into the
// Authorization header and only over https, or plain http to a literal
// loopback address.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/async/task.h"
#include "base/http/cancellation.h"
#include "base/http/http_client.h"
#include "base/time/instant.h"
#include "quillvane/integrations/multica/multica_models.h"

namespace qv::multica {

// A server origin: scheme, host and, when given, port; no path.
struct MulticaServerUri {
  std::string scheme;
  std::string host;  // IPv6 in brackets
  std::optional<int> port;

  // "<scheme>://<host>[:<port>]", without a trailing slash.
  std::string toString() const;
};

inline constexpr char kServerUrlFormatMessage[] = "Enter an HTTP(S) server origin without a path, query, or fragment.";

class MulticaClient {
 public:
  static constexpr Duration kSendTimeout = std::chrono::seconds(15);
  static constexpr Duration kReadTimeout = std::chrono::seconds(15);
  static constexpr std::size_t kMaxResponseBytes = 2097152;
  static constexpr int kPageSize = 100;
  static constexpr int kMaxPages = 1000;

  // Throws FormatError for a server URL that is no acceptable origin.
  MulticaClient(std::shared_ptr<HttpClient> httpClient, std::string personalAccessToken, const std::string& serverUrl,
                std::optional<std::string> workspaceId = std::nullopt);
  ~MulticaClient();

  MulticaClient(const MulticaClient&) = delete;
  MulticaClient& operator=(const MulticaClient&) = delete;

  // The origin of `serverUrl`; FormatError with kServerUrlFormatMessage.
  static MulticaServerUri validateServerUrl(const std::string& serverUrl);

  const MulticaServerUri& baseUri() const { return base_uri_; }
  const std::optional<std::string>& workspaceId() const { return workspace_id_; }

  Task<std::vector<MulticaWorkspace>> fetchWorkspaces();
  Task<MulticaUser> fetchCurrentUser();
  Task<std::vector<MulticaIssueStatus>> fetchIssueStatuses(std::optional<std::string> workspaceId = std::nullopt);
  Task<std::vector<MulticaIssue>> fetchIssues(std::optional<std::string> assigneeId, std::vector<std::string> statusKeys);

  // Aborts what is on its way (it fails with HttpCancelledError) and every
  // later call; idempotent.
  void close();

 private:
  using QueryParameters = std::vector<std::pair<std::string, std::string>>;

  Task<nlohmann::json> getJson(std::string path, std::optional<std::string> workspaceId = std::nullopt,
                               QueryParameters queryParameters = {});
  Task<MulticaIssuePage> fetchIssuePage(std::string workspaceId, std::size_t offset, std::optional<std::string> assigneeId,
                                        const std::vector<std::string>& statusKeys);
  std::string requireWorkspace(const std::optional<std::string>& workspaceId) const;

  std::shared_ptr<HttpClient> http_client_;
  std::string personal_access_token_;
  MulticaServerUri base_uri_;
  std::optional<std::string> workspace_id_;
  CancellationSource closed_;
};

// The request header that names a workspace: "X-Workspace-ID" for an
// identity in UUID shape, else "X-Workspace-Slug".
std::pair<std::string, std::string> workspaceHeader(const std::string& identity);
bool looksLikeUuid(const std::string& text);

}  // namespace qv::multica
