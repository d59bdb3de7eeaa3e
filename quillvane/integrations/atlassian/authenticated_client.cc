#include "quillvane/integrations/atlassian/authenticated_client.h"

namespace qv::jira {

namespace {

// Jira's "message", else its "errorMessage", else the whole body.
std::string jiraMessage(const std::string& body) {
  try {
    const nlohmann::json json = nlohmann::json::parse(body);
    if (json.is_object()) {
      for (const char* member : {"message", "errorMessage"}) {
        auto found = json.find(member);
        if (found != json.end() && found->is_string()) return found->get<std::string>();
      }
    }
  } catch (const nlohmann::json::exception&) {
  }
  return body;
}

}  // namespace

AuthenticatedClient::AuthenticatedClient(std::string baseUrl, std::shared_ptr<OauthClient> oauth)
    : base_url_(std::move(baseUrl)), oauth_(std::move(oauth)) {}

std::shared_ptr<AuthenticatedClient> AuthenticatedClient::fromConfig(const std::string& baseUrl,
                                                                     const JiraAuthConfig& config,
                                                                     std::shared_ptr<SecureStorage> storage,
                                                                     const std::string& account,
                                                                     const JiraClientEnvironment& environment) {
  auto http = std::make_shared<JiraHttpChannel>();
  auto authenticator =
      std::make_shared<JiraAuthenticator>(http, config, environment.log, environment.browser, environment.callbackTimeout);
  const Clock& clock = environment.clock != nullptr ? *environment.clock : SystemClock::instance();
  auto oauth = std::make_shared<OauthClient>(environment.log, std::move(authenticator), std::move(http),
                                             std::move(storage), kJiraTokenKeyPrefix + account, clock);
  return std::make_shared<AuthenticatedClient>(baseUrl, std::move(oauth));
}

std::string AuthenticatedClient::urlOf(const std::string& path) const {
  std::string relative = path;
  if (!relative.empty() && relative.front() == '/') relative.erase(0, 1);
  std::string base = base_url_;
  if (base.empty() || base.back() != '/') base += '/';
  return base + relative;
}

Task<nlohmann::json> AuthenticatedClient::getJson(std::string path) {
  HttpRequest request("GET", urlOf(path));
  request.timeout = std::chrono::seconds(60);
  request.maxBodyBytes = 16 << 20;
  std::shared_ptr<OauthClient> oauth = oauth_;
  HttpResponse response = co_await oauth->send(std::move(request));
  if (response.status < 200 || response.status > 399) {
    throw JiraRestError(response.status, "", jiraMessage(response.body));
  }
  try {
    co_return nlohmann::json::parse(response.body);
  } catch (const nlohmann::json::parse_error&) {
    throw JiraRestError(response.status, "", "Jira answered no JSON.");
  }
}

Task<nlohmann::json> AuthenticatedClient::sendJson(std::string method, std::string path, nlohmann::ordered_json body) {
  HttpRequest request(method, urlOf(path));
  request.timeout = std::chrono::seconds(60);
  request.maxBodyBytes = 16 << 20;
  request.headers.set("Accept", "application/json");
  if (!body.is_null()) {
    request.headers.set("Content-Type", "application/json");
    request.body = body.dump();
  }
  std::shared_ptr<OauthClient> oauth = oauth_;
  HttpResponse response = co_await oauth->send(std::move(request));
  if (response.status < 200 || response.status > 399) {
    throw JiraRestError(response.status, "", jiraMessage(response.body));
  }
  if (response.body.empty()) co_return nlohmann::json();
  try {
    co_return nlohmann::json::parse(response.body);
  } catch (const nlohmann::json::parse_error&) {
    throw JiraRestError(response.status, "", "Jira answered no JSON.");
  }
}

}  // namespace qv::jira
