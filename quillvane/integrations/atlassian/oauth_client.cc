#include "quillvane/integrations/atlassian/oauth_client.h"

#include <cstdint>
#include <exception>

#include "base/async/detach.h"
#include "base/async/single_flight.h"
#include "base/time/iso8601.h"
#include "base/time/time_zone.h"
#include "quillvane/integrations/atlassian/external_browser.h"
#include "quillvane/integrations/atlassian/integration_exceptions.h"
#include "quillvane/services/profile/profile_scoped_secure_storage.h"

namespace qv::jira {

namespace {

constexpr char kDetached[] = "Jira OAuth client detached";

SingleFlight<std::string, AccessTokenResponse>& tokenOperations() {
  static SingleFlight<std::string, AccessTokenResponse> flights;
  return flights;
}

}  // namespace

OauthClient::OauthClient(std::shared_ptr<AppLogger> log, std::shared_ptr<JiraAuthenticator> authenticator,
                         std::shared_ptr<JiraHttpChannel> inner, std::shared_ptr<SecureStorage> storage,
                         std::string tokenKey, const Clock& clock)
    : log_(std::move(log)),
      authenticator_(std::move(authenticator)),
      inner_(std::move(inner)),
      storage_(std::move(storage)),
      token_key_(std::move(tokenKey)),
      clock_(clock) {}

void OauthClient::checkRetired() const {
  if (retired_) throw JiraStateError(kDetached);
}

// The device-wide name of the entry: a profile's scoped key where there is
// one, so every client of that entry in the process meets in one flight.
std::string OauthClient::flightKey() const {
  if (auto scoped = std::dynamic_pointer_cast<ProfileScopedSecureStorage>(storage_)) {
    return scoped->scopedKeyFor(token_key_);
  }
  return std::to_string(reinterpret_cast<std::uintptr_t>(storage_.get())) + "/" + token_key_;
}

bool OauthClient::stillValid(const AccessTokenResponse& tokens) const {
  return tokens.expires * 1000 > clock_.now().millis();
}

Task<std::string> OauthClient::accessToken() {
  auto self = shared_from_this();
  checkRetired();
  std::optional<std::string> entry = co_await storage_->read(token_key_);
  checkRetired();
  if (entry) {
    const AccessTokenResponse stored = AccessTokenResponse::fromString(*entry);
    log_->trace("[JIRA][OAUTH] cached refresh digest " + tokenDigest(stored.refreshToken) +
                " exp=" + formatIso8601Local(Instant::fromMillis(stored.expires * 1000), TimeZone::local()));
    if (stillValid(stored)) co_return stored.accessToken;
  } else if (!isInteractiveJiraSignIn()) {
    throw IntegrationAuthException("Jira sign-in required.");
  }
  auto renew = [self] { return self->renewTokens(); };
  AccessTokenResponse renewed = co_await tokenOperations().run(flightKey(), std::move(renew));
  checkRetired();
  co_return renewed.accessToken;
}

Task<AccessTokenResponse> OauthClient::renewTokens() {
  auto self = shared_from_this();
  checkRetired();
  std::optional<std::string> entry = co_await storage_->read(token_key_);
  checkRetired();
  if (!entry) {
    if (!isInteractiveJiraSignIn()) throw IntegrationAuthException("Jira sign-in required.");
    co_return co_await signIn();
  }
  AccessTokenResponse stored = AccessTokenResponse::fromString(*entry);
  // Another client of the entry may have renewed it meanwhile.
  if (stillValid(stored)) co_return stored;
  co_return co_await refresh(std::move(stored));
}

Task<AccessTokenResponse> OauthClient::signIn() {
  std::string code = co_await authenticator_->getAuthToken();
  checkRetired();
  AccessTokenResponse tokens = co_await authenticator_->getAccessToken(std::move(code));
  co_return co_await keep(std::move(tokens), "[JIRA][OAUTH] obtained new access token, refresh digest ");
}

Task<AccessTokenResponse> OauthClient::refresh(AccessTokenResponse stored) {
  AccessTokenResponse tokens = co_await authenticator_->getAccessTokenFromRefresh(stored.refreshToken);
  co_return co_await keep(std::move(tokens), "[JIRA][OAUTH] refreshed access token, new refresh digest ");
}

Task<AccessTokenResponse> OauthClient::keep(AccessTokenResponse tokens, const char* traceLabel) {
  checkRetired();
  log_->trace(traceLabel + tokenDigest(tokens.refreshToken));
  co_await storage_->write(token_key_, tokens.toString());
  checkRetired();
  co_return tokens;
}

Task<HttpResponse> OauthClient::send(HttpRequest request) {
  auto self = shared_from_this();
  checkRetired();
  const std::string token = co_await accessToken();
  checkRetired();
  request.headers.set("Authorization", "Bearer " + token);
  request.headers.set("Accept", "application/json");
  co_return co_await inner_->send(std::move(request));
}

Task<void> OauthClient::clearTokens() {
  auto self = shared_from_this();
  checkRetired();
  try {
    co_await storage_->remove(token_key_);
  } catch (...) {
    log_->error("Clear Tokens failed");
  }
}

Task<void> OauthClient::retire() {
  auto self = shared_from_this();
  if (retirement_) co_return co_await retirement_->future();
  retirement_.emplace();
  Completer<void> done = *retirement_;
  retired_ = true;
  std::exception_ptr closing;
  try {
    inner_->close();
  } catch (...) {
    closing = std::current_exception();
  }
  try {
    co_await authenticator_->cancelPendingAuthentication();
  } catch (...) {
    if (!closing) closing = std::current_exception();
  }
  if (closing) {
    done.fail(closing);
    std::rethrow_exception(closing);
  }
  done.complete();
}

void OauthClient::close() {
  detach(retire(), [](std::exception_ptr) {});
}

}  // namespace qv::jira
