// AuthenticatedClient: the Jira REST client's API client for one base URL,
// sending through an OauthClient. Paths are joined to the base URL's path
// (a leading "/" dropped); a status outside 200 to 399 fails with
// JiraRestError carrying the status and Jira's message.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "base/async/clock.h"
#include "base/async/task.h"
#include "quillvane/config/integrations_config.h"
#include "quillvane/integrations/atlassian/oauth_client.h"

namespace qv::jira {

class JiraRestError : public std::runtime_error {
 public:
  JiraRestError(int statusCode, std::string reasonPhrase, std::string message)
      : std::runtime_error("Jira answered " + std::to_string(statusCode) + ": " + message),
        status_code_(statusCode),
        reason_phrase_(std::move(reasonPhrase)),
        message_(std::move(message)) {}

  int statusCode() const { return status_code_; }
  const std::string& reasonPhrase() const { return reason_phrase_; }
  const std::string& message() const { return message_; }

 private:
  int status_code_;
  std::string reason_phrase_;
  std::string message_;
};

// What a client stack is built with beyond its settings.
struct JiraClientEnvironment {
  std::shared_ptr<AppLogger> log;
  BrowserLauncher browser;
  const Clock* clock = nullptr;
  Duration callbackTimeout = kOauthCallbackTimeout;
};

class AuthenticatedClient {
 public:
  AuthenticatedClient(std::string baseUrl, std::shared_ptr<OauthClient> oauth);

  // A new plain HTTP client, its authenticator and OauthClient on the entry
  // "jira_access_token-" + account, and the API client on `baseUrl`.
  static std::shared_ptr<AuthenticatedClient> fromConfig(const std::string& baseUrl, const JiraAuthConfig& config,
                                                         std::shared_ptr<SecureStorage> storage,
                                                         const std::string& account,
                                                         const JiraClientEnvironment& environment);

  // GET of `path` decoded as JSON; throws JiraRestError, or the token failure.
  Task<nlohmann::json> getJson(std::string path);
  // `method` of `path` with `body` as its JSON document, members in their
  // order (none when null); the answer decoded as JSON, null for an empty
  // one (a 204).
  Task<nlohmann::json> sendJson(std::string method, std::string path, nlohmann::ordered_json body);

  Task<void> clearTokens() { return oauth_->clearTokens(); }
  Task<void> retire() { return oauth_->retire(); }

  const std::string& baseUrl() const { return base_url_; }
  const std::shared_ptr<OauthClient>& oauthClient() const { return oauth_; }

 private:
  std::string urlOf(const std::string& path) const;

  std::string base_url_;
  std::shared_ptr<OauthClient> oauth_;
};

inline constexpr char kJiraTokenKeyPrefix[] = "jira_access_token-";

}  // namespace qv::jira
