// OauthClient: the HTTP client of one Jira account's requests. It keeps the
// account's tokens in its token entry of the session's secure storage,
// refreshes them once expired (no margin), signs in through the browser when
// there are none and the flow is interactive, and puts the bearer token on
// every request. One token operation (sign-in or refresh) runs per token
// entry at a time in the process; concurrent needs share it, so a rotating
// refresh token is never spent twice. Once retired every use fails with
// JiraStateError "Jira OAuth client detached".
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/async/clock.h"
#include "base/async/completer.h"
#include "base/async/task.h"
#include "base/http/http_message.h"
#include "quillvane/integrations/atlassian/jira_authenticator.h"
#include "quillvane/services/profile/secure_storage.h"
#include "quillvane/utils/app_logger.h"

namespace qv::jira {

class OauthClient : public std::enable_shared_from_this<OauthClient> {
 public:
  OauthClient(std::shared_ptr<AppLogger> log, std::shared_ptr<JiraAuthenticator> authenticator,
              std::shared_ptr<JiraHttpChannel> inner, std::shared_ptr<SecureStorage> storage, std::string tokenKey,
              const Clock& clock);

  // The response whatever its status.
  Task<HttpResponse> send(HttpRequest request);
  Task<void> clearTokens();
  // Runs once; later calls get the first call's outcome.
  Task<void> retire();
  // Starts retire() without waiting.
  void close();

  const std::string& tokenKey() const { return token_key_; }
  bool isRetired() const { return retired_; }

 private:
  void checkRetired() const;
  Task<std::string> accessToken();
  // Inside the entry's single flight: the entry read again, then a sign-in
  // or a refresh when it still needs one.
  Task<AccessTokenResponse> renewTokens();
  Task<AccessTokenResponse> signIn();
  Task<AccessTokenResponse> refresh(AccessTokenResponse stored);
  // Writes the new tokens to the entry, with the trace of their digest.
  Task<AccessTokenResponse> keep(AccessTokenResponse tokens, const char* traceLabel);
  bool stillValid(const AccessTokenResponse& tokens) const;
  std::string flightKey() const;

  std::shared_ptr<AppLogger> log_;
  std::shared_ptr<JiraAuthenticator> authenticator_;
  std::shared_ptr<JiraHttpChannel> inner_;
  std::shared_ptr<SecureStorage> storage_;
  std::string token_key_;
  const Clock& clock_;
  bool retired_ = false;
  std::optional<Completer<void>> retirement_;
};

}  // namespace qv::jira
