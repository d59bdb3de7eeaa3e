// QuillvaneApiService: the session's one client of the backend. It owns the
// session's access and refresh tokens (cached, and stored in the profile's
// secure storage), tells whether the access token is still usable, refreshes
// it once for any number of concurrent callers, adds the bearer headers to
// calls on the account, portal and sync bases, maps error answers to
// ApiException and offers the account endpoints.
//
// Promises beyond the bare protocol:
// - every request has a connect and a total time-out; a time-out is a
//   transport failure (ApiTransportError), also for a hung refresh, so no
//   waiter of the shared refresh waits for ever;
// - credentials go only to the configured bases, over https (plain http only
//   to loopback hosts), and are never sent along a redirect: a 3xx answer is
//   handed back as it came;
// - every answer is capped (decoded bytes, by base, see backend_base.h); a
//   longer one stops receiving and fails as a transport failure;
// - a refresh the server rejects as an invalid token (401, or an answer
//   saying "Token is invalid") clears both tokens once, so no later call
//   keeps retrying dead credentials; any other refusal keeps the session;
// - a refresh whose session was signed out or ended while it ran drops its
//   answer: nothing is cached or stored, so a sign-out stays a sign-out;
// - no log line or failure text carries a token, a password or a body.
// Loop thread only. Hold it in a std::shared_ptr: a refresh in flight keeps
// the service alive until it ends.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/async/clock.h"
#include "base/async/single_flight.h"
#include "base/async/task.h"
#include "base/http/http_message.h"
#include "quillvane/services/api/backend_base.h"
#include "quillvane/services/api/user_registration_history.h"
#include "quillvane/services/profile/secure_storage.h"

namespace qv {

class AppLogger;
class HttpClient;

// Sends one request and answers the response, whatever its status; throws
// the HTTP client's failures.
using ApiHttpSend = std::function<Task<HttpResponse>(HttpRequest)>;

// Every request through `client`, which the returned function keeps alive.
ApiHttpSend sendThrough(std::shared_ptr<HttpClient> client);

inline constexpr Duration kApiConnectTimeout = std::chrono::seconds(10);
inline constexpr Duration kApiRequestTimeout = std::chrono::seconds(60);

inline constexpr char kHasAttemptedRegistrationKey[] = "has_attempted_registration";

struct QuillvaneApiServiceSettings {
  // Whether the session belongs to a signed-in profile.
  bool authenticated = false;
  std::string accountBaseUrl;
  std::string portalBaseUrl;
  std::string syncBaseUrl;
  Duration connectTimeout = kApiConnectTimeout;
  Duration requestTimeout = kApiRequestTimeout;
  std::size_t accountAnswerLimit = kAccountAnswerLimit;
  std::size_t portalAnswerLimit = kPortalAnswerLimit;
  std::size_t syncAnswerLimit = kSyncAnswerLimit;
};

class QuillvaneApiService : public std::enable_shared_from_this<QuillvaneApiService> {
 public:
  using Json = nlohmann::json;
  using AvailabilityListener = std::function<Task<void>(bool)>;

  QuillvaneApiService(QuillvaneApiServiceSettings settings, std::shared_ptr<SecureStorage> secureStore,
                      std::shared_ptr<AppLogger> log, ApiHttpSend send, const Clock& clock = SystemClock::instance());
  QuillvaneApiService(const QuillvaneApiService&) = delete;
  QuillvaneApiService& operator=(const QuillvaneApiService&) = delete;

  // --- Tokens and state
  Task<std::optional<std::string>> getAccessToken();
  Task<std::optional<std::string>> getRefreshToken();
  // Both tokens present; no expiry test, no network.
  Task<bool> isLoggedIn();
  // The stored access token is three parts whose payload's "exp" (whole
  // seconds) lies strictly after now. A store failure propagates.
  Task<bool> isAccessTokenValid();
  // A usable access token, refreshed when needed (or asked); none when the
  // refresh failed other than in transport, whose failure propagates.
  Task<std::optional<std::string>> getValidAccessToken(bool forceRefresh = false);
  // The one shared refresh: concurrent callers wait on one request.
  Task<std::string> refreshToken();
  // Forgets and deletes both tokens (both deletions are tried), then reports
  // authentication unavailable. A refresh in flight drops its answer.
  Task<void> logout();
  // The session is being torn down: a refresh in flight drops its answer and
  // no later refresh stores anything.
  void endSession();
  Task<void> markRegistrationAttempted();
  Task<UserRegistrationHistory> getRegistrationHistory();

  bool authenticationAvailable() const { return authentication_available_; }
  void setOnAuthenticationAvailabilityChanged(AvailabilityListener listener) {
    on_availability_changed_ = std::move(listener);
  }

  // --- Authenticated requests: the raw response, whatever its status.
  // Without a usable token: ApiFailure "User not authenticated"
  // (authenticatedPortalDelete: ApiException 401).
  Task<HttpResponse> authenticatedPortalGet(std::string path);
  // The body's keys are sent in the order the object holds them.
  Task<HttpResponse> authenticatedPortalPost(std::string path, nlohmann::ordered_json body);
  Task<HttpResponse> authenticatedPortalDelete(std::string path);
  Task<HttpResponse> authenticatedSyncGet(std::string path);
  // The body's keys are sent in the order the object holds them.
  Task<HttpResponse> authenticatedSyncPost(std::string path, nlohmann::ordered_json body);
  Task<HttpResponse> authenticatedPost(std::string path, Json body);
  // The same POST with a JSON text sent byte for byte as the caller built
  // it (a Json body would go out with its keys sorted).
  Task<HttpResponse> authenticatedPostJsonText(std::string path, std::string jsonText);

  // A sync endpoint call: POST JSON to the sync base, a 2xx body decoded as
  // a JSON object, any other status mapped to ApiException; one repeat after
  // a forced refresh when answered 401 "WORKSPACE_ACCESS_DENIED".
  Task<Json> syncEndpointPost(std::string path, Json body);
  // The one-retry rule around any call.
  Task<Json> withSyncRetry(std::function<Task<Json>()> call);

  // --- Account endpoints (the decoded JSON object of the answer)
  Task<Json> login(std::string email, std::string password);
  Task<Json> registerAccount(std::string email, std::string firstName, std::string lastName, std::string password,
                             std::string username);
  Task<Json> resendVerificationCode(std::string email);
  Task<Json> verifyEmail(std::string email, std::string code);
  Task<Json> requestPasswordReset(std::string email);
  Task<Json> getCurrentUser();
  Task<Json> updateProfile(std::string firstName, std::string lastName, std::string username);

  AppLogger& log() const { return *log_; }
  const Clock& clock() const { return clock_; }

 private:
  enum class BaseRole { account, portal, sync };

  Task<std::optional<std::string>> readCached(std::optional<std::string>& cache, const char* key);
  Task<std::string> performRefresh();
  // Throws when a sign-out or the session's end came after `epoch` was taken.
  void requireCredentialEpoch(std::uint64_t epoch) const;
  std::size_t answerLimit(BaseRole role) const;
  Task<void> clearCredentialsAfterRejectedRefresh(std::exception_ptr failure);
  Task<void> setAuthenticationAvailable(bool value);

  // Sends `request` with the time-outs; maps the client's failures to
  // ApiTransportError.
  Task<HttpResponse> send(HttpRequest request);
  HttpRequest jsonRequest(BaseRole role, std::string method, std::string_view path,
                          std::optional<std::string> bodyText) const;
  Task<HttpResponse> bearerRequest(BaseRole role, std::string method, std::string path,
                                   std::optional<std::string> bodyText, bool missingTokenIsApiException = false);
  // The common steps of an account endpoint: send, decode, accepted status,
  // failure logged and wrapped with `context`.
  struct AccountCall {
    std::string method;
    std::string path;
    std::optional<Json> body;
    std::vector<int> accepted{200};
    bool bearer = false;
    std::string context;
  };
  Task<Json> accountCall(AccountCall call);
  void logAccountFailure(const std::string& context, const std::exception_ptr& failure);
  const BackendBase& base(BaseRole role) const;

  QuillvaneApiServiceSettings settings_;
  BackendBase account_base_;
  BackendBase portal_base_;
  BackendBase sync_base_;
  std::shared_ptr<SecureStorage> store_;
  std::shared_ptr<AppLogger> log_;
  ApiHttpSend send_;
  const Clock& clock_;

  std::optional<std::string> access_token_;
  std::optional<std::string> refresh_token_;
  bool authentication_available_;
  AvailabilityListener on_availability_changed_;
  // Moves on at every sign-out and at the session's end; a refresh or a
  // store read that began in an earlier epoch keeps nothing.
  std::uint64_t credential_epoch_ = 0;
  bool session_ended_ = false;
  SingleFlight<std::uint64_t, std::string> refresh_;
};

}  // namespace qv
