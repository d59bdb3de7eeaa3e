#include "quillvane/services/api/quillvane_api_service.h"
#include "quillvane/services/api/request_cancellation.h"

#include <glib.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "base/async/combinators.h"
#include "base/async/errors.h"
#include "base/http/http_client.h"
#include "base/http/http_errors.h"
#include "quillvane/services/api/api_error_mapping.h"
#include "quillvane/services/api/api_exceptions.h"
#include "quillvane/services/api/jwt_utils.h"
#include "quillvane/startup/error_kinds.h"
#include "quillvane/utils/app_logger.h"

namespace qv {

namespace {

constexpr char kAccessTokenKey[] = "access_token";
constexpr char kRefreshTokenKey[] = "refresh_token";

std::optional<std::string> dumpedBody(const std::optional<nlohmann::json>& body) {
  if (!body) return std::nullopt;
  return body->dump();
}
constexpr char kInvalidTokenText[] = "Token is invalid";

Task<HttpResponse> sendVia(std::shared_ptr<HttpClient> client, HttpRequest request) {
  co_return co_await client->send(std::move(request), currentRequestCancellation());
}

std::string withoutQuery(const std::string& url) { return url.substr(0, url.find_first_of("?#")); }

std::string queryEscaped(const std::string& value) {
  char* escaped = g_uri_escape_string(value.c_str(), nullptr, FALSE);
  std::string text = escaped;
  g_free(escaped);
  return text;
}

// The server's own words, to tell an invalid refresh token from other refusals.
std::string detailOf(const std::optional<std::string>& body) {
  if (!body) return "";
  const auto json = nlohmann::json::parse(*body, nullptr, false);
  if (!json.is_object()) return "";
  for (const char* member : {"detail", "message"}) {
    const auto found = json.find(member);
    if (found != json.end() && found->is_string()) return found->get<std::string>();
  }
  return "";
}

enum class Rejection { none, unauthorized, invalid };

// 401 (also "no refresh token stored"), or a refusal whose words say "Token
// is invalid": the refresh token will never work again. Any other refusal (a
// 400 or 403 for a reason of its own, a rate limit, a server fault) says
// nothing of the token, and the session stays.
Rejection rejectionOf(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const ApiException& e) {
    if (e.statusCode() == 401) return Rejection::unauthorized;
    const bool refusal = e.statusCode() == 400 || e.statusCode() == 403;
    if (refusal && detailOf(e.body()).find(kInvalidTokenText) != std::string::npos) return Rejection::invalid;
  } catch (const std::exception& e) {
    if (std::string(e.what()).find(kInvalidTokenText) != std::string::npos) return Rejection::invalid;
  } catch (...) {
  }
  return Rejection::none;
}

bool asksForFreshToken(const ApiException& e) {
  if (e.machineCode()) return *e.machineCode() == "WORKSPACE_ACCESS_DENIED";
  if (!e.body()) return false;
  return machineCodeOfBody(*e.body()) == "WORKSPACE_ACCESS_DENIED";
}

Task<nlohmann::json> syncPostOnce(std::shared_ptr<QuillvaneApiService> service, std::string path,
                                  nlohmann::json body) {
  const HttpResponse response = co_await service->authenticatedSyncPost(std::move(path), std::move(body));
  if (response.status >= 200 && response.status < 300) co_return decodeJsonObjectBody(response);
  std::rethrow_exception(handleApiErrorResponse(response));
}

}  // namespace

ApiHttpSend sendThrough(std::shared_ptr<HttpClient> client) {
  return [client](HttpRequest request) { return sendVia(client, std::move(request)); };
}

QuillvaneApiService::QuillvaneApiService(QuillvaneApiServiceSettings settings,
                                         std::shared_ptr<SecureStorage> secureStore, std::shared_ptr<AppLogger> log,
                                         ApiHttpSend send, const Clock& clock)
    : settings_(std::move(settings)),
      account_base_("account", settings_.accountBaseUrl),
      portal_base_("portal", settings_.portalBaseUrl),
      sync_base_("sync", settings_.syncBaseUrl),
      store_(std::move(secureStore)),
      log_(std::move(log)),
      send_(std::move(send)),
      clock_(clock),
      authentication_available_(settings_.authenticated) {}

// ---- Tokens and state

Task<std::optional<std::string>> QuillvaneApiService::readCached(std::optional<std::string>& cache,
                                                                 const char* key) {
  if (cache) co_return cache;
  const std::uint64_t epoch = credential_epoch_;
  std::optional<std::string> stored = co_await store_->read(key);
  // A sign-out while the store answered: what it read is gone.
  if (epoch != credential_epoch_) co_return std::nullopt;
  if (stored) cache = stored;
  co_return stored;
}

Task<std::optional<std::string>> QuillvaneApiService::getAccessToken() {
  return readCached(access_token_, kAccessTokenKey);
}

Task<std::optional<std::string>> QuillvaneApiService::getRefreshToken() {
  return readCached(refresh_token_, kRefreshTokenKey);
}

Task<bool> QuillvaneApiService::isLoggedIn() {
  const auto access = co_await getAccessToken();
  const auto refresh = co_await getRefreshToken();
  co_return access.has_value() && refresh.has_value();
}

Task<bool> QuillvaneApiService::isAccessTokenValid() {
  const std::optional<std::string> token = co_await getAccessToken();
  if (!token) co_return false;
  try {
    co_return clock_.now() < JwtUtils::expiryOrThrow(*token);
  } catch (...) {
    log_->trace("API Error: " + describeFailure(std::current_exception()));
  }
  co_return false;
}

Task<std::optional<std::string>> QuillvaneApiService::getValidAccessToken(bool forceRefresh) {
  if (!forceRefresh) {
    const bool valid = co_await isAccessTokenValid();
    if (valid) co_return co_await getAccessToken();
  }
  std::exception_ptr failure;
  try {
    std::string token = co_await refreshToken();
    co_return token;
  } catch (...) {
    failure = std::current_exception();
  }
  log_->trace("API Error: " + describeFailure(failure));
  if (isTransportFailure(failure)) std::rethrow_exception(failure);
  co_return std::nullopt;
}

Task<std::string> QuillvaneApiService::refreshToken() {
  auto self = shared_from_this();
  auto start = [self]() { return self->performRefresh(); };
  // Keyed by the epoch: after a sign-out a caller starts afresh instead of
  // joining a refresh whose answer will be dropped.
  Task<std::string> shared = refresh_.run(credential_epoch_, std::move(start));
  co_return co_await std::move(shared);
}

void QuillvaneApiService::requireCredentialEpoch(std::uint64_t epoch) const {
  if (epoch != credential_epoch_ || session_ended_) {
    throw ApiFailure("The session was signed out or ended during the token refresh; its answer was dropped.");
  }
}

Task<std::string> QuillvaneApiService::performRefresh() {
  const std::uint64_t epoch = credential_epoch_;
  std::exception_ptr failure;
  try {
    requireCredentialEpoch(epoch);
    const std::optional<std::string> refresh = co_await getRefreshToken();
    requireCredentialEpoch(epoch);
    if (!refresh) throw ApiException(401);
    const Json body{{"refresh", *refresh}};
    HttpRequest request = jsonRequest(BaseRole::account, "POST", "/token/refresh/", body.dump());
    const HttpResponse response = co_await send(std::move(request));
    requireCredentialEpoch(epoch);
    const Json answer = decodeJsonBody(response);
    if (response.status != 200) std::rethrow_exception(handleApiErrorResponse(response));
    const auto access = answer.is_object() ? nonEmptyTextMember(answer, "access") : std::nullopt;
    if (!access) throw ApiFailure("Refresh response missing access token");
    access_token_ = *access;
    co_await store_->write(kAccessTokenKey, *access);
    requireCredentialEpoch(epoch);
    const auto rotated = nonEmptyTextMember(answer, "refresh");
    if (rotated) {
      refresh_token_ = *rotated;
      co_await store_->write(kRefreshTokenKey, *rotated);
      requireCredentialEpoch(epoch);
    }
    co_await setAuthenticationAvailable(true);
    log_->trace(std::string("[Auth] Token refresh succeeded (access_present=true, refresh_rotated=") +
                (rotated ? "true" : "false") + ")");
    co_return *access;
  } catch (...) {
    failure = std::current_exception();
  }
  co_await clearCredentialsAfterRejectedRefresh(failure);
  log_->info("[Auth] Token refresh failed");
  if (isTransportFailure(failure)) std::rethrow_exception(failure);
  std::rethrow_exception(formatApiException("Token refresh failed", failure));
}

Task<void> QuillvaneApiService::clearCredentialsAfterRejectedRefresh(std::exception_ptr failure) {
  const Rejection rejection = rejectionOf(failure);
  if (rejection == Rejection::none || session_ended_) co_return;
  log_->info(rejection == Rejection::unauthorized ? "[Auth] Clearing credentials after refresh HTTP 401"
                                                  : "[Auth] Clearing credentials after invalid refresh");
  std::exception_ptr logoutFailure;
  try {
    co_await logout();
  } catch (...) {
    logoutFailure = std::current_exception();
  }
  if (logoutFailure) log_->warning("[Auth] Clearing credentials failed: " + describeFailure(logoutFailure));
}

void QuillvaneApiService::endSession() {
  session_ended_ = true;
  ++credential_epoch_;
}

Task<void> QuillvaneApiService::logout() {
  ++credential_epoch_;
  access_token_.reset();
  refresh_token_.reset();
  // Both deletions are tried, so one failing store call never leaves the
  // other token behind unasked.
  std::exception_ptr failure;
  for (const char* key : {kAccessTokenKey, kRefreshTokenKey}) {
    try {
      co_await store_->remove(key);
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
  co_await setAuthenticationAvailable(false);
}

Task<void> QuillvaneApiService::markRegistrationAttempted() {
  co_await store_->write(kHasAttemptedRegistrationKey, "true");
}

Task<UserRegistrationHistory> QuillvaneApiService::getRegistrationHistory() {
  UserRegistrationHistory history;
  try {
    const bool loggedIn = co_await isLoggedIn();
    const auto storedAccess = co_await store_->read(kAccessTokenKey);
    const auto storedRefresh = co_await store_->read(kRefreshTokenKey);
    const auto marker = co_await store_->read(kHasAttemptedRegistrationKey);
    const bool attempted = marker == "true";
    history.hasCurrentTokens = loggedIn;
    history.hasStoredCredentials = storedAccess.has_value() || storedRefresh.has_value();
    history.hasRegistrationAttempt = attempted;
    history.hasPersonalInformation = loggedIn && attempted;
  } catch (...) {
    history = UserRegistrationHistory();
  }
  co_return history;
}

Task<void> QuillvaneApiService::setAuthenticationAvailable(bool value) {
  if (value == authentication_available_) co_return;
  authentication_available_ = value;
  AvailabilityListener listener = on_availability_changed_;
  if (!listener) co_return;
  std::exception_ptr failure;
  try {
    Task<void> notified = listener(value);
    co_await std::move(notified);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    log_->warning(std::string("[Auth] Authentication state listener failed after transition to ") +
                  (value ? "true" : "false") + ": " + describeFailure(failure));
    log_->trace("[Auth] Authentication state listener stack trace");
  }
}

// ---- Requests

const BackendBase& QuillvaneApiService::base(BaseRole role) const {
  switch (role) {
    case BaseRole::account:
      return account_base_;
    case BaseRole::portal:
      return portal_base_;
    case BaseRole::sync:
      return sync_base_;
  }
  return account_base_;
}

std::size_t QuillvaneApiService::answerLimit(BaseRole role) const {
  switch (role) {
    case BaseRole::account:
      return settings_.accountAnswerLimit;
    case BaseRole::portal:
      return settings_.portalAnswerLimit;
    case BaseRole::sync:
      return settings_.syncAnswerLimit;
  }
  return settings_.accountAnswerLimit;
}

HttpRequest QuillvaneApiService::jsonRequest(BaseRole role, std::string method, std::string_view path,
                                             std::optional<std::string> bodyText) const {
  HttpRequest request(std::move(method), base(role).urlFor(path));
  request.maxBodyBytes = answerLimit(role);
  request.headers.set("Content-Type", "application/json");
  if (bodyText) request.body = std::move(*bodyText);
  return request;
}

Task<HttpResponse> QuillvaneApiService::send(HttpRequest request) {
  request.timeout = settings_.requestTimeout;
  request.connectTimeout = settings_.connectTimeout;
  // A redirect would carry the credentials elsewhere; its answer comes back as it is.
  request.followRedirects = false;
  const std::string url = withoutQuery(request.url);
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(settings_.requestTimeout);
  try {
    Task<HttpResponse> sending = send_(std::move(request));
    co_return co_await withTimeout(std::move(sending), settings_.requestTimeout);
  } catch (const HttpTimeoutError&) {
    throw ApiTransportError(ApiTransportError::Kind::timeout, "Network timeout: the request to " + url +
                                                                  " took longer than " +
                                                                  std::to_string(limit.count()) + " ms.");
  } catch (const TimeoutError&) {
    throw ApiTransportError(ApiTransportError::Kind::timeout, "Network timeout: the request to " + url +
                                                                  " took longer than " +
                                                                  std::to_string(limit.count()) + " ms.");
  } catch (const HttpNetworkError& e) {
    throw ApiTransportError(ApiTransportError::Kind::connection, std::string("Network connection failed: ") + e.what());
  } catch (const HttpResponseTooLargeError& e) {
    throw ApiTransportError(ApiTransportError::Kind::tooLarge, std::string("Network connection cut off: ") + e.what());
  }
}

Task<HttpResponse> QuillvaneApiService::bearerRequest(BaseRole role, std::string method, std::string path,
                                                      std::optional<std::string> bodyText,
                                                      bool missingTokenIsApiException) {
  // Checked before any token is fetched: a refused target gets no refresh either.
  HttpRequest request = jsonRequest(role, std::move(method), path, std::move(bodyText));
  const std::optional<std::string> token = co_await getValidAccessToken();
  if (!token) {
    if (missingTokenIsApiException) throw ApiException(401);
    throw ApiFailure("User not authenticated");
  }
  request.headers.set("Authorization", "Bearer " + *token);
  co_return co_await send(std::move(request));
}

Task<HttpResponse> QuillvaneApiService::authenticatedPortalGet(std::string path) {
  return bearerRequest(BaseRole::portal, "GET", std::move(path), std::nullopt);
}

Task<HttpResponse> QuillvaneApiService::authenticatedPortalPost(std::string path, nlohmann::ordered_json body) {
  return bearerRequest(BaseRole::portal, "POST", std::move(path), body.dump());
}

Task<HttpResponse> QuillvaneApiService::authenticatedPortalDelete(std::string path) {
  return bearerRequest(BaseRole::portal, "DELETE", std::move(path), std::nullopt, true);
}

Task<HttpResponse> QuillvaneApiService::authenticatedSyncGet(std::string path) {
  return bearerRequest(BaseRole::sync, "GET", std::move(path), std::nullopt);
}

Task<HttpResponse> QuillvaneApiService::authenticatedSyncPost(std::string path, nlohmann::ordered_json body) {
  return bearerRequest(BaseRole::sync, "POST", std::move(path), body.dump());
}

Task<HttpResponse> QuillvaneApiService::authenticatedPost(std::string path, Json body) {
  return bearerRequest(BaseRole::account, "POST", std::move(path), body.dump());
}

Task<HttpResponse> QuillvaneApiService::authenticatedPostJsonText(std::string path, std::string jsonText) {
  return bearerRequest(BaseRole::account, "POST", std::move(path), std::move(jsonText));
}

// ---- The one-retry rule of the sync calls

Task<nlohmann::json> QuillvaneApiService::syncEndpointPost(std::string path, Json body) {
  auto self = shared_from_this();
  std::function<Task<Json>()> call = [self, path, body]() { return syncPostOnce(self, path, body); };
  co_return co_await withSyncRetry(std::move(call));
}

Task<nlohmann::json> QuillvaneApiService::withSyncRetry(std::function<Task<Json>()> call) {
  std::exception_ptr first;
  try {
    co_return co_await call();
  } catch (...) {
    first = std::current_exception();
  }
  bool retry = false;
  try {
    std::rethrow_exception(first);
  } catch (const ApiException& e) {
    if (e.statusCode() == 401 && e.machineCode() == "AUTH_REQUIRED") {
      log_->warning(
          "AuthService: Received 401 AUTH_REQUIRED from sync/portal call; not retrying. This usually means the "
          "Authorization header is missing or the session was cleared.");
    } else {
      retry = e.statusCode() == 401 && asksForFreshToken(e);
    }
  } catch (...) {
  }
  if (!retry) std::rethrow_exception(first);

  log_->trace("AuthService: Detected WORKSPACE_ACCESS_DENIED, refreshing token and retrying...");
  std::exception_ptr refreshFailure;
  try {
    const std::optional<std::string> token = co_await getValidAccessToken(true);
    if (!token) throw ApiException(401);
  } catch (...) {
    refreshFailure = std::current_exception();
  }
  if (refreshFailure) {
    log_->error("AuthService: Token refresh failed during retry");
    std::rethrow_exception(refreshFailure);
  }
  log_->trace("AuthService: Refresh completed for 401 retry");
  co_return co_await call();
}

// ---- Account endpoints

Task<nlohmann::json> QuillvaneApiService::accountCall(AccountCall call) {
  std::exception_ptr failure;
  try {
    HttpResponse response;
    if (call.bearer) {
      response = co_await bearerRequest(BaseRole::account, call.method, call.path, dumpedBody(call.body));
    } else {
      HttpRequest request = jsonRequest(BaseRole::account, call.method, call.path, dumpedBody(call.body));
      response = co_await send(std::move(request));
    }
    Json answer = decodeJsonBody(response);
    if (std::find(call.accepted.begin(), call.accepted.end(), response.status) == call.accepted.end()) {
      std::rethrow_exception(handleApiErrorResponse(response));
    }
    if (!answer.is_object()) throw ApiDecodingFailure("The response body is not a JSON object.");
    if (call.path == "/register/" && response.status == 200 && call.body && !call.body->value("resend", false)) {
      const bool issued = nonEmptyTextMember(answer, "access") && nonEmptyTextMember(answer, "refresh");
      if (!issued) answer["_registration_message_only"] = true;
    }
    co_return answer;
  } catch (...) {
    failure = std::current_exception();
  }
  logAccountFailure(call.context, failure);
  std::rethrow_exception(formatApiException(call.context, failure));
}

void QuillvaneApiService::logAccountFailure(const std::string& context, const std::exception_ptr& failure) {
  if (context == "Login failed") {
    log_->trace("[Auth] Login failed");
  } else if (context == "Registration failed") {
    log_->error("API Error");
  } else if (context == "Failed to resend verification code" || context == "Email verification failed") {
    log_->trace("API Error");
  } else {
    log_->trace("API Error: " + describeFailure(failure));
  }
}

Task<nlohmann::json> QuillvaneApiService::login(std::string email, std::string password) {
  AccountCall call{"POST", "/token/", Json{{"email", email}, {"password", password}}, {200}, false, "Login failed"};
  Json answer = co_await accountCall(std::move(call));
  log_->trace(std::string("[Auth] Login response received (access_present=") +
              (nonEmptyTextMember(answer, "access") ? "true" : "false") +
              ", refresh_present=" + (nonEmptyTextMember(answer, "refresh") ? "true" : "false") + ")");
  co_return answer;
}

Task<nlohmann::json> QuillvaneApiService::registerAccount(std::string email, std::string firstName,
                                                          std::string lastName, std::string password,
                                                          std::string username) {
  Json body{{"email", email},           {"username", username},   {"password", password},
            {"first_name", firstName},  {"last_name", lastName},  {"resend", false},
            {"verification_path", "/registration"}};
  AccountCall call{"POST", "/register/", std::move(body), {200, 201}, false, "Registration failed"};
  co_return co_await accountCall(std::move(call));
}

Task<nlohmann::json> QuillvaneApiService::resendVerificationCode(std::string email) {
  AccountCall call{"POST", "/register/", Json{{"email", email}, {"resend", true}}, {200}, false,
                   "Failed to resend verification code"};
  co_return co_await accountCall(std::move(call));
}

Task<nlohmann::json> QuillvaneApiService::verifyEmail(std::string email, std::string code) {
  AccountCall call{"POST", "/verify-email/", Json{{"email", email}, {"verification_code", code}}, {200}, false,
                   "Email verification failed"};
  co_return co_await accountCall(std::move(call));
}

Task<nlohmann::json> QuillvaneApiService::requestPasswordReset(std::string email) {
  const std::string path =
      "/reset-password/?email=" + queryEscaped(email) + "&verification_path=" + queryEscaped("/reset-password");
  AccountCall call{"GET", path, std::nullopt, {200}, false, "Password reset request failed"};
  co_return co_await accountCall(std::move(call));
}

Task<nlohmann::json> QuillvaneApiService::getCurrentUser() {
  AccountCall call{"GET", "/me/", std::nullopt, {200}, true, "Failed to fetch current user"};
  co_return co_await accountCall(std::move(call));
}

Task<nlohmann::json> QuillvaneApiService::updateProfile(std::string firstName, std::string lastName,
                                                        std::string username) {
  AccountCall call{"PUT", "/user/profile/",
                   Json{{"first_name", firstName}, {"last_name", lastName}, {"username", username}},
                   {200},
                   true,
                   "Profile update failed"};
  co_return co_await accountCall(std::move(call));
}

}  // namespace qv
