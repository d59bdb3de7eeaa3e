// JiraAuthenticator: the browser sign-in of a Jira account and the token
// exchanges through the service's token-exchange proxy. One sign-in owns a
// loopback port in the whole process at a time: a newer attempt on the same
// port cancels the older one and waits for its receivers to close. Once
// detached (cancelPendingAuthentication) every use fails with
// JiraStateError "Jira authentication session detached".
#pragma once

#include <chrono>
#include <map>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/async/clock.h"
#include "base/async/completer.h"
#include "base/async/task.h"
#include "quillvane/config/integrations_config.h"
#include "quillvane/integrations/atlassian/access_token_response.h"
#include "quillvane/integrations/atlassian/external_browser.h"
#include "quillvane/integrations/atlassian/jira_http_channel.h"
#include "quillvane/utils/app_logger.h"

namespace qv::jira {

inline constexpr std::chrono::seconds kOauthCallbackTimeout{600};

class ActiveLoopbackBinding;

class JiraAuthenticator : public std::enable_shared_from_this<JiraAuthenticator> {
 public:
  JiraAuthenticator(std::shared_ptr<JiraHttpChannel> http, JiraAuthConfig config, std::shared_ptr<AppLogger> log,
                    BrowserLauncher browser, Duration callbackTimeout = kOauthCallbackTimeout);

  // The authorization code of a browser sign-in; IntegrationAuthException on
  // every failure of the attempt.
  Task<std::string> getAuthToken();
  Task<AccessTokenResponse> getAccessToken(std::string code);
  Task<AccessTokenResponse> getAccessTokenFromRefresh(std::string refreshToken);
  Task<void> cancelPendingAuthentication();

  std::string authorizeUrl() const { return config_.authBaseUrl + "/authorize"; }
  std::string tokenUrl() const { return config_.authBaseUrl + "/oauth/token"; }

  // The sign-ins of the process, by port.
  static std::map<int, std::shared_ptr<ActiveLoopbackBinding>>& activeLoopbackBindings();

 private:
  struct Redirect {
    std::string path;
    int port = 0;
  };

  void checkDetached() const;
  Redirect parseRedirect() const;
  std::string consentUrl(const std::string& state) const;
  // https to the proxy's host, http only when that host is a literal loopback host.
  std::string proxyUrl(const std::string& path,
                       const std::vector<std::pair<std::string, std::string>>& parameters) const;
  // redirect_url, the grant, token_url, then "scopes" once per scope.
  std::vector<std::pair<std::string, std::string>> exchangeParameters(const char* grantName,
                                                                      const std::string& grant) const;
  Task<AccessTokenResponse> exchange(std::string url, const char* traceLabel, const char* failureLabel);
  Task<void> endAttempt(int port, std::shared_ptr<ActiveLoopbackBinding> binding);

  std::shared_ptr<JiraHttpChannel> http_;
  JiraAuthConfig config_;
  std::shared_ptr<AppLogger> log_;
  BrowserLauncher browser_;
  Duration callback_timeout_;
  bool detached_ = false;
  std::shared_ptr<ActiveLoopbackBinding> binding_;
};

// One sign-in attempt's hold on its port: close() closes its receivers once
// and hands every later caller the same outcome; cancel() fails the attempt
// with a reason unless it has ended, then closes.
class ActiveLoopbackBinding {
 public:
  ActiveLoopbackBinding(std::function<Task<void>()> closeAction, std::function<void(std::string)> cancelAction)
      : close_action_(std::move(closeAction)), cancel_action_(std::move(cancelAction)) {}

  Task<void> close();
  Task<void> cancel(std::string reason);

 private:
  std::function<Task<void>()> close_action_;
  std::function<void(std::string)> cancel_action_;
  std::optional<Completer<void>> closed_;
};

}  // namespace qv::jira
