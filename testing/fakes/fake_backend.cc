#include "testing/fakes/fake_backend.h"

#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <stdexcept>
#include <thread>
#include <utility>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "base/async/clock.h"
#include "base/ids/uuid.h"
#include "quillvane/services/access/personal_access_backend_paths.h"
#include "testing/fakes/fake_base64url.h"
#include "testing/fakes/fake_digest.h"

namespace qv::test {

namespace {

}  // namespace

std::string fakeUuidV4() {
  unsigned char bytes[16];
  RAND_bytes(bytes, sizeof bytes);
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 15];
  }
  return out;
}

namespace {

std::optional<nlohmann::json> claimsOf(const std::string& token) {
  const auto first = token.find('.');
  const auto second = first == std::string::npos ? std::string::npos : token.find('.', first + 1);
  if (second == std::string::npos) return std::nullopt;
  const std::optional<std::string> bytes = fakeFromBase64Url(token.substr(first + 1, second - first - 1));
  if (!bytes) return std::nullopt;
  auto claims = nlohmann::json::parse(*bytes, nullptr, false);
  if (!claims.is_object()) return std::nullopt;
  return claims;
}

std::optional<std::string> bearerOf(const FakeHttpRequest& request) {
  const auto header = request.header("Authorization");
  constexpr std::string_view kPrefix = "Bearer ";
  if (!header || header->rfind(kPrefix, 0) != 0) return std::nullopt;
  return header->substr(kPrefix.size());
}

}  // namespace

FakeBackend::FakeBackend(std::string principal, std::optional<std::int64_t> nowSeconds)
    : principal_(std::move(principal)), now_seconds_(nowSeconds) {
  server_.on("POST", "/token/", [this](const FakeHttpRequest& request) { return answerLogin(request); });
  server_.on("POST", "/token/refresh/", [this](const FakeHttpRequest& request) { return answerRefresh(request); });
  server_.on("GET", "/me/", [this](const FakeHttpRequest& request) { return answerMe(request); });
  server_.on("POST", "/register/", [this](const FakeHttpRequest& request) { return answerResend(request); });
  server_.on("POST", "/verify-email/", [this](const FakeHttpRequest& request) { return answerVerify(request); });
  server_.on("GET", "/reset-password/", [this](const FakeHttpRequest& request) { return answerReset(request); });
  server_.on("PUT", "/user/profile/", [this](const FakeHttpRequest& request) { return answerProfileUpdate(request); });
  server_.on("GET", "/portal/project-configs/",
             [this](const FakeHttpRequest& request) { return answerProjectConfigs(request); });
  server_.on("GET", access::paths::kPersonalDataAccessState,
             [this](const FakeHttpRequest& request) { return answerDataAccessState(request); });
}

void FakeBackend::setProjectConfigs(const std::string& workspaceId, const std::string& scope, nlohmann::json body,
                                    int status) {
  std::lock_guard lock(mutex_);
  project_configs_[{workspaceId, scope}] = {status, std::move(body)};
}

FakeHttpResponse FakeBackend::answerProjectConfigs(const FakeHttpRequest& request) {
  if (!request.header("Authorization")) return FakeHttpResponse::json(401, {{"detail", "Not signed in"}});
  auto param = [&](const char* name) {
    auto found = request.params.find(name);
    return found == request.params.end() ? std::string() : found->second;
  };
  std::lock_guard lock(mutex_);
  auto found = project_configs_.find({param("workspace_id"), param("scope")});
  if (found == project_configs_.end()) return FakeHttpResponse::json(200, nlohmann::json::array());
  return FakeHttpResponse::json(found->second.status, found->second.body);
}

std::int64_t FakeBackend::now() const {
  return now_seconds_ ? *now_seconds_ : SystemClock::instance().now().seconds();
}

void FakeBackend::setRefreshDelay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  refresh_delay_ = delay;
}

void FakeBackend::setAccessTokenLifetime(std::chrono::seconds lifetime) {
  std::lock_guard lock(mutex_);
  access_lifetime_ = lifetime;
}

void FakeBackend::setExtraAccessClaims(nlohmann::json claims) {
  std::lock_guard lock(mutex_);
  extra_claims_ = std::move(claims);
}

void FakeBackend::addAccount(const std::string& email, const std::string& password, nlohmann::json user) {
  if (!user.is_object()) user = nlohmann::json::object();
  if (!user.contains("email")) user["email"] = email;
  if (!user.contains("id")) user["id"] = principal_;
  if (!user.contains("email_verified")) user["email_verified"] = true;
  std::lock_guard lock(mutex_);
  accounts_[email] = Account{password, std::move(user), nextCode()};
}

std::string FakeBackend::nextCode() {
  ++codes_;
  const std::string digits = std::to_string(100000 + (codes_ * 7919) % 900000);
  return digits;
}

std::string FakeBackend::verificationCodeFor(const std::string& email) const {
  std::lock_guard lock(mutex_);
  const auto found = accounts_.find(email);
  return found == accounts_.end() ? "" : found->second.code;
}

bool FakeBackend::isVerified(const std::string& email) const {
  std::lock_guard lock(mutex_);
  const auto found = accounts_.find(email);
  return found != accounts_.end() && found->second.user.value("email_verified", false);
}

std::vector<std::string> FakeBackend::passwordResetsRequested() const {
  std::lock_guard lock(mutex_);
  return resets_;
}

FakeHttpResponse FakeBackend::answerResend(const FakeHttpRequest& request) {
  const auto body = nlohmann::json::parse(request.body, nullptr, false);
  if (!body.is_object()) return apiError(400, "INVALID_BODY", "A JSON object is required");
  if (body.value("resend", false) != true) return answerRegister(body);
  std::lock_guard lock(mutex_);
  const auto found = accounts_.find(body.value("email", ""));
  if (found == accounts_.end()) return apiError(404, "ACCOUNT_NOT_FOUND", "No account with this email");
  found->second.code = nextCode();
  return FakeHttpResponse::json(200, {{"message", "Verification code sent to your email"}});
}

FakeHttpResponse FakeBackend::answerRegister(const nlohmann::json& body) {
  const std::string email = body.value("email", "");
  const std::string username = body.value("username", "");
  std::lock_guard lock(mutex_);
  nlohmann::json errors = nlohmann::json::object();
  if (accounts_.contains(email)) errors["email"] = {"A user with this email already exists."};
  for (const auto& [known, account] : accounts_) {
    if (!username.empty() && account.user.value("username", "") == username) {
      errors["username"] = {"A user with that username already exists."};
    }
  }
  if (!errors.empty()) return FakeHttpResponse::json(400, errors);
  nlohmann::json user{{"id", principal_},
                      {"email", email},
                      {"username", username},
                      {"first_name", body.value("first_name", "")},
                      {"last_name", body.value("last_name", "")},
                      {"email_verified", false}};
  accounts_[email] = Account{body.value("password", ""), user, nextCode()};
  nlohmann::json answer = issueTokens(true, false, email);
  answer["user"] = user;
  answer["message"] = "Registration successful. Verification code sent to your email.";
  return FakeHttpResponse::json(201, answer);
}

FakeHttpResponse FakeBackend::answerProfileUpdate(const FakeHttpRequest& request) {
  const auto token = bearerOf(request);
  const auto claims = token ? claimsOf(*token) : std::nullopt;
  if (!claims || !(*claims)["exp"].is_number_integer() || (*claims)["exp"].get<std::int64_t>() <= now()) {
    return apiError(401, "AUTH_REQUIRED", "Authentication credentials were not provided.");
  }
  const auto body = nlohmann::json::parse(request.body, nullptr, false);
  if (!body.is_object()) return apiError(400, "INVALID_BODY", "A JSON object is required");
  std::lock_guard lock(mutex_);
  auto found = accounts_.find(claims->value("email", ""));
  if (found == accounts_.end()) {
    found = std::find_if(accounts_.begin(), accounts_.end(), [&](const auto& entry) {
      return entry.second.user.value("id", "") == claims->value("sub", "");
    });
  }
  if (found == accounts_.end()) return apiError(404, "ACCOUNT_NOT_FOUND", "No account for this token");
  for (const char* member : {"first_name", "last_name", "username"}) {
    if (body.contains(member) && body[member].is_string()) found->second.user[member] = body[member];
  }
  return FakeHttpResponse::json(200, found->second.user);
}

nlohmann::json FakeBackend::userOf(const std::string& email) const {
  std::lock_guard lock(mutex_);
  const auto found = accounts_.find(email);
  return found == accounts_.end() ? nlohmann::json() : found->second.user;
}

FakeHttpResponse FakeBackend::answerVerify(const FakeHttpRequest& request) {
  const auto body = nlohmann::json::parse(request.body, nullptr, false);
  std::lock_guard lock(mutex_);
  const auto found = body.is_object() ? accounts_.find(body.value("email", "")) : accounts_.end();
  if (found == accounts_.end() || !body.contains("verification_code") ||
      body["verification_code"] != found->second.code) {
    return apiError(400, "INVALID_VERIFICATION_CODE", "Invalid or expired verification code");
  }
  found->second.user["email_verified"] = true;
  return FakeHttpResponse::json(200, {{"message", "Email verified successfully"}});
}

FakeHttpResponse FakeBackend::answerReset(const FakeHttpRequest& request) {
  const auto email = request.params.find("email");
  if (email == request.params.end() || email->second.empty()) {
    return apiError(400, "EMAIL_REQUIRED", "An email address is required");
  }
  std::lock_guard lock(mutex_);
  resets_.push_back(email->second);
  return FakeHttpResponse::json(200, {{"message", "Password reset instructions sent"}});
}

void FakeBackend::script(const std::string& method, const std::string& path, FakeHttpResponse response) {
  server_.enqueue(method, path, std::move(response));
}

void FakeBackend::always(const std::string& method, const std::string& path, FakeHttpResponse response) {
  server_.on(method, path, [response](const FakeHttpRequest&) { return response; });
}

void FakeBackend::hangOnce(const std::string& method, const std::string& path) {
  script(method, path, FakeHttpResponse::never());
}

FakeHttpResponse FakeBackend::html(int status, std::string body) {
  FakeHttpResponse response = FakeHttpResponse::text(status, std::move(body));
  response.headers = {{"Content-Type", "text/html; charset=utf-8"}};
  return response;
}

FakeHttpResponse FakeBackend::apiError(int status, const std::string& machineCode, const std::string& detail) {
  nlohmann::json body{{"detail", detail}};
  if (!machineCode.empty()) body["machine_code"] = machineCode;
  return FakeHttpResponse::json(status, body);
}

std::string FakeBackend::mintToken(const nlohmann::json& claims) {
  const nlohmann::json header{{"alg", "none"}, {"typ", "JWT"}};
  return fakeBase64Url(header.dump()) + "." + fakeBase64Url(claims.dump()) + ".signature";
}

std::string FakeBackend::mintAccessToken(const std::string& principal, std::int64_t expSeconds) {
  return mintToken({{"sub", principal}, {"exp", expSeconds}});
}

nlohmann::json FakeBackend::issueTokens(bool withRefresh, bool expired, const std::string& email) {
  ++issued_;
  nlohmann::json claims = extra_claims_.is_object() ? extra_claims_ : nlohmann::json::object();
  if (!claims.contains("sub")) claims["sub"] = principal_;
  if (!email.empty() && !claims.contains("email")) claims["email"] = email;
  claims["exp"] = expired ? now() - 3600 : now() + access_lifetime_.count() + issued_;
  last_access_ = mintToken(claims);
  nlohmann::json body{{"access", last_access_}};
  last_refresh_.clear();
  if (withRefresh) {
    last_refresh_ = "rotated-refresh-" + std::to_string(issued_);
    body["refresh"] = last_refresh_;
  }
  return body;
}

FakeHttpResponse FakeBackend::answerLogin(const FakeHttpRequest& request) {
  const auto body = nlohmann::json::parse(request.body, nullptr, false);
  std::lock_guard lock(mutex_);
  const auto email = body.is_object() ? body.value("email", "") : "";
  const auto found = accounts_.find(email);
  if (found == accounts_.end() || !body.contains("password") || body["password"] != found->second.password) {
    return apiError(401, "INVALID_CREDENTIALS", "No active account found with the given credentials");
  }
  nlohmann::json answer = issueTokens(true, false, email);
  answer["user"] = found->second.user;
  return FakeHttpResponse::json(200, answer);
}

FakeHttpResponse FakeBackend::answerRefresh(const FakeHttpRequest&) {
  std::chrono::milliseconds delay;
  {
    std::lock_guard lock(mutex_);
    delay = refresh_delay_;
  }
  const RefreshAnswer answer = answer_.load();
  FakeHttpResponse response;
  if (answer == RefreshAnswer::unauthorized) {
    response = apiError(401, "token_not_valid", "Token is invalid or expired");
  } else {
    std::lock_guard lock(mutex_);
    response = FakeHttpResponse::json(
        200, issueTokens(answer == RefreshAnswer::rotate, answer == RefreshAnswer::expiredAccess));
  }
  if (delay.count() > 0) response.delay = delay;
  return response;
}

FakeHttpResponse FakeBackend::answerMe(const FakeHttpRequest& request) {
  const auto token = bearerOf(request);
  const auto claims = token ? claimsOf(*token) : std::nullopt;
  if (!claims || !(*claims)["exp"].is_number_integer() || (*claims)["exp"].get<std::int64_t>() <= now()) {
    return apiError(401, "AUTH_REQUIRED", "Authentication credentials were not provided.");
  }
  const std::string subject = claims->value("sub", "");
  std::lock_guard lock(mutex_);
  // Accounts may share a principal; the token's "email" claim tells them apart.
  if (const auto claimed = accounts_.find(claims->value("email", "")); claimed != accounts_.end()) {
    if (claimed->second.user.value("id", "") == subject) return FakeHttpResponse::json(200, claimed->second.user);
  }
  for (const auto& [email, account] : accounts_) {
    if (account.user.value("id", "") == subject) return FakeHttpResponse::json(200, account.user);
  }
  return FakeHttpResponse::json(200, {{"id", subject}});
}

std::vector<FakeHttpRequest> FakeBackend::requestsTo(const std::string& method, const std::string& path) const {
  std::vector<FakeHttpRequest> selected;
  for (auto& request : server_.requests()) {
    if (request.method == method && request.path == path) selected.push_back(std::move(request));
  }
  return selected;
}

std::vector<std::string> FakeBackend::refreshTokensReceived() const {
  std::vector<std::string> tokens;
  for (const auto& request : requestsTo("POST", "/token/refresh/")) {
    const auto body = nlohmann::json::parse(request.body, nullptr, false);
    if (body.is_object() && body.contains("refresh") && body["refresh"].is_string()) {
      tokens.push_back(body["refresh"].get<std::string>());
    }
  }
  return tokens;
}

std::string FakeBackend::lastIssuedAccessToken() const {
  std::lock_guard lock(mutex_);
  return last_access_;
}

std::string FakeBackend::lastIssuedRefreshToken() const {
  std::lock_guard lock(mutex_);
  return last_refresh_;
}

}  // namespace qv::test

// ---- Portal key store

namespace qv::test {

using OJson = nlohmann::ordered_json;

struct FakeBackend::KeyStore {
  std::string userId;
  int nextRow = 1;
  std::vector<OJson> umk;
  std::vector<OJson> tk;
  std::vector<OJson> personalDek;
  std::vector<OJson> workspaceDek;
  std::optional<OJson> activePersonal;
  std::map<std::string, OJson> activeWorkspace;
  std::set<std::string> deniedWorkspaces;
  std::vector<OJson> umkKeypairs;
  std::vector<std::string> bodyFaults;
  bool umkPointerHidden = false;
};

namespace {

FakeHttpResponse orderedJson(int status, const OJson& body) {
  FakeHttpResponse response = FakeHttpResponse::text(status, body.dump());
  response.headers.emplace_back("Content-Type", "application/json");
  return response;
}

std::string param(const FakeHttpRequest& request, const std::string& name) {
  const auto found = request.params.find(name);
  return found == request.params.end() ? std::string() : found->second;
}

std::string text(const OJson& row, const char* key) {
  const auto found = row.find(key);
  if (found == row.end() || found->is_null()) return {};
  return found->is_string() ? found->get<std::string>() : found->dump();
}

OJson arrayOf(const std::vector<OJson>& rows) {
  OJson list = OJson::array();
  for (const auto& row : rows) list.push_back(row);
  return list;
}

// The answer of a route that needs a bearer token.
template <class Answer>
auto guarded(Answer answer) {
  return [answer](const FakeHttpRequest& request) {
    if (!bearerOf(request)) return orderedJson(401, {{"detail", "Authentication credentials were not provided."}});
    return answer(request);
  };
}

FakeHttpResponse uniqueSetRefusal(const std::string& fields) {
  return orderedJson(400, {{"non_field_errors", {"The fields " + fields + " must make a unique set."}}});
}

}  // namespace

OJson FakeBackend::withRowId(OJson row) {
  if (!row.contains("id")) row["id"] = keys_->nextRow++;
  return row;
}

FakeHttpResponse FakeBackend::checkedBody(const FakeHttpRequest& request, const std::vector<std::string>& required,
                                          const std::vector<std::string>& optional, OJson& body) {
  body = OJson::parse(request.body, nullptr, false);
  std::vector<std::string> got;
  if (body.is_object()) {
    for (const auto& item : body.items()) got.push_back(item.key());
  }
  std::vector<std::string> expected = required;
  for (const auto& key : optional) {
    if (std::find(got.begin(), got.end(), key) != got.end()) expected.push_back(key);
  }
  std::vector<std::string> sortedGot = got;
  std::vector<std::string> sortedExpected = expected;
  std::sort(sortedGot.begin(), sortedGot.end());
  std::sort(sortedExpected.begin(), sortedExpected.end());
  const bool keysFit = body.is_object() && (require_key_order_ ? got == expected : sortedGot == sortedExpected);
  if (keysFit) return FakeHttpResponse::text(0, "");
  std::string fault = request.method + " " + request.path + ": " + request.body;
  std::lock_guard lock(mutex_);
  keys_->bodyFaults.push_back(fault);
  return orderedJson(400, {{"detail", "unexpected body keys"}});
}

void FakeBackend::addUmkWrapRoutes(const std::string& wrapId) {
  const std::string path = "/portal/umk-wraps/by-wrap-id/" + wrapId + "/";
  auto keys = keys_;
  server_.on("GET", path, [this, keys, wrapId](const FakeHttpRequest&) {
    std::lock_guard lock(mutex_);
    for (const auto& row : keys->umk) {
      if (text(row, "wrap_id") == wrapId) return orderedJson(200, row);
    }
    return orderedJson(404, {{"detail", "Not found."}});
  });
  server_.on("DELETE", path, [this, keys, wrapId](const FakeHttpRequest&) {
    std::lock_guard lock(mutex_);
    for (auto it = keys->umk.begin(); it != keys->umk.end(); ++it) {
      if (text(*it, "wrap_id") != wrapId) continue;
      // The account keeps at least one Access Code or Access Password.
      const auto isAccessMethod = [](const OJson& row) {
        const std::string type = text(row, "wrap_type");
        return type == "recovery" || type == "recovery_password";
      };
      if (isAccessMethod(*it) && std::count_if(keys->umk.begin(), keys->umk.end(), isAccessMethod) == 1) {
        return orderedJson(409, {{"code", "last_personal_access_method"}});
      }
      keys->umk.erase(it);
      return FakeHttpResponse::text(204, "");
    }
    return orderedJson(404, {{"detail", "Not found."}});
  });
}

void FakeBackend::enablePortalKeys(const std::string& userId) {
  keys_ = std::make_shared<KeyStore>();
  keys_->userId = userId;
  auto keys = keys_;

  server_.on("GET", "/portal/umk-wraps/", guarded([this, keys](const FakeHttpRequest&) {
               std::lock_guard lock(mutex_);
               return orderedJson(200, arrayOf(keys->umk));
             }));
  server_.on("POST", "/portal/umk-wraps/", guarded([this, keys](const FakeHttpRequest& request) {
               OJson body;
               auto refused =
                   checkedBody(request, {"wrap_id", "wrap_type", "key_id", "ciphertext", "metadata"}, {"user_id"}, body);
               if (refused.status != 0) return refused;
               std::lock_guard lock(mutex_);
               OJson row = {{"id", keys->nextRow++}};
               for (const auto& item : body.items()) row[item.key()] = item.value();
               row["scope"] = "umk";
               row["user_id"] = keys->userId;
               keys->umk.push_back(row);
               addUmkWrapRoutes(body["wrap_id"].get<std::string>());
               return orderedJson(201, row);
             }));
  server_.on("GET", "/portal/umk-wraps/latest-key-id/", guarded([this, keys](const FakeHttpRequest&) {
               std::lock_guard lock(mutex_);
               if (keys->umk.empty() || keys->umkPointerHidden) return orderedJson(404, {{"detail", "Not found."}});
               return orderedJson(200, {{"latest_key_id", text(keys->umk.back(), "key_id")}});
             }));
  server_.on("GET", "/portal/tk-wraps/", guarded([this, keys](const FakeHttpRequest& request) {
               std::lock_guard lock(mutex_);
               OJson list = OJson::array();
               for (const auto& row : keys->tk) {
                 if (text(row, "workspace_id") == param(request, "workspace_id")) list.push_back(row);
               }
               return orderedJson(200, {{"results", list}});
             }));
  server_.on("POST", "/portal/tk-wraps/", guarded([this, keys](const FakeHttpRequest& request) {
               OJson body;
               auto refused = checkedBody(
                   request, {"wrap_id", "wrap_type", "key_id", "ciphertext", "metadata", "workspace_id"},
                   {"member_user_id"}, body);
               if (refused.status != 0) return refused;
               std::lock_guard lock(mutex_);
               OJson row = {{"id", keys->nextRow++}};
               for (const auto& item : body.items()) row[item.key()] = item.value();
               row["scope"] = "tk";
               if (!row.contains("member_user_id")) row["member_user_id"] = keys->userId;
               keys->tk.push_back(row);
               return orderedJson(201, row);
             }));
  server_.on("GET", "/portal/tk-wraps/latest-key-id/", guarded([this, keys](const FakeHttpRequest& request) {
               std::lock_guard lock(mutex_);
               const std::string workspace = param(request, "workspace_id");
               for (auto it = keys->tk.rbegin(); it != keys->tk.rend(); ++it) {
                 if (text(*it, "workspace_id") == workspace) {
                   return orderedJson(200, {{"workspace_id", workspace}, {"latest_key_id", text(*it, "key_id")}});
                 }
               }
               return orderedJson(404, {{"detail", "Not found."}});
             }));

  server_.on("GET", "/portal/personal-dek-wraps/", guarded([this, keys](const FakeHttpRequest&) {
               std::lock_guard lock(mutex_);
               return orderedJson(200, arrayOf(keys->personalDek));
             }));
  server_.on("GET", "/portal/personal-dek-wraps/by-dek/", guarded([this, keys](const FakeHttpRequest& request) {
               std::lock_guard lock(mutex_);
               OJson list = OJson::array();
               for (const auto& row : keys->personalDek) {
                 if (text(row, "dek_id") == param(request, "dek_id")) list.push_back(row);
               }
               if (list.empty()) return orderedJson(404, {{"detail", "Not found."}});
               return orderedJson(200, list);
             }));
  server_.on("POST", "/portal/personal-dek-wraps/", guarded([this, keys](const FakeHttpRequest& request) {
               OJson body;
               auto refused = checkedBody(request, {"dek_id", "umk_key_id", "ciphertext", "metadata"},
                                          {"make_active", "lineage_request"}, body);
               if (refused.status != 0) return refused;
               // An activation lineage's bootstrap commit.
               if (body.contains("lineage_request") && activation_) return answerCommit(body, true);
               std::lock_guard lock(mutex_);
               for (const auto& row : keys->personalDek) {
                 if (text(row, "dek_id") == text(body, "dek_id") && text(row, "umk_key_id") == text(body, "umk_key_id")) {
                   return uniqueSetRefusal("user, dek_id, umk_key_id");
                 }
               }
               OJson row = {{"id", keys->nextRow++}};
               for (const auto& item : body.items()) row[item.key()] = item.value();
               row["user_id"] = keys->userId;
               keys->personalDek.push_back(row);
               return orderedJson(201, row);
             }));
  server_.on("GET", "/portal/personal-dek-wraps/active/", guarded([this, keys](const FakeHttpRequest&) {
               std::lock_guard lock(mutex_);
               if (auto moved = nextPersonalPointerMoveLocked(keys->userId)) keys->activePersonal = std::move(*moved);
               if (!keys->activePersonal) return orderedJson(404, {{"detail", "Not found."}});
               return orderedJson(200, *keys->activePersonal);
             }));

  const auto workspaceRows = [this, keys](const FakeHttpRequest& request, bool byDek) {
    std::lock_guard lock(mutex_);
    OJson list = OJson::array();
    for (const auto& row : keys->workspaceDek) {
      if (text(row, "workspace_id") != param(request, "workspace_id")) continue;
      if (byDek && text(row, "dek_id") != param(request, "dek_id")) continue;
      list.push_back(row);
    }
    return list;
  };
  server_.on("GET", "/portal/workspace-dek-wraps/", guarded([workspaceRows](const FakeHttpRequest& request) {
               return orderedJson(200, {{"results", workspaceRows(request, false)}});
             }));
  server_.on("GET", "/portal/workspace-dek-wraps/by-dek/", guarded([workspaceRows](const FakeHttpRequest& request) {
               OJson list = workspaceRows(request, true);
               if (list.empty()) return orderedJson(404, {{"detail", "Not found."}});
               return orderedJson(200, {{"results", list}});
             }));
  server_.on("POST", "/portal/workspace-dek-wraps/", guarded([this, keys](const FakeHttpRequest& request) {
               OJson body;
               auto refused = checkedBody(
                   request, {"workspace_id", "dek_id", "tk_key_id", "ciphertext", "metadata"}, {}, body);
               if (refused.status != 0) return refused;
               std::lock_guard lock(mutex_);
               if (keys->deniedWorkspaces.count(text(body, "workspace_id")) != 0) {
                 return orderedJson(403, {{"detail", "You do not have permission to perform this action."}});
               }
               for (const auto& row : keys->workspaceDek) {
                 if (text(row, "workspace_id") == text(body, "workspace_id") &&
                     text(row, "dek_id") == text(body, "dek_id") && text(row, "tk_key_id") == text(body, "tk_key_id")) {
                   return uniqueSetRefusal("workspace, dek_id, tk_key_id");
                 }
               }
               OJson row = {{"id", keys->nextRow++}};
               for (const auto& item : body.items()) row[item.key()] = item.value();
               keys->workspaceDek.push_back(row);
               return orderedJson(201, row);
             }));
  server_.on("GET", "/portal/workspace-dek-wraps/active/", guarded([this, keys](const FakeHttpRequest& request) {
               std::lock_guard lock(mutex_);
               const auto found = keys->activeWorkspace.find(param(request, "workspace_id"));
               if (found == keys->activeWorkspace.end()) return orderedJson(404, {{"detail", "Not found."}});
               return orderedJson(200, found->second);
             }));
  addUmkKeypairRoutes();
  server_.on("POST", "/portal/content-keys/", guarded([this, keys](const FakeHttpRequest& request) {
               OJson body;
               auto refused = checkedBody(request, {"dek_id", "domain"}, {}, body);
               if (refused.status != 0) return refused;
               std::lock_guard lock(mutex_);
               return orderedJson(201, {{"id", keys->nextRow++},
                                        {"dek_id", text(body, "dek_id")},
                                        {"domain", text(body, "domain")},
                                        {"user_id", keys->userId}});
             }));
}

void FakeBackend::addUmkKeypairRowRoute(const std::string& rowId) {
  auto keys = keys_;
  server_.on("GET", "/portal/umk-keypairs/" + rowId + "/", guarded([this, keys, rowId](const FakeHttpRequest&) {
               std::lock_guard lock(mutex_);
               for (const auto& row : keys->umkKeypairs) {
                 if (text(row, "id") == rowId) return orderedJson(200, row);
               }
               return orderedJson(404, {{"detail", "Not found."}});
             }));
}

void FakeBackend::addUmkKeypairRoutes() {
  auto keys = keys_;
  server_.on("POST", "/portal/umk-keypairs/", guarded([this, keys](const FakeHttpRequest& request) {
               OJson body;
               auto refused = checkedBody(
                   request, {"user_id", "umk_key_id", "alg", "public_key", "private_key_wrap"}, {}, body);
               if (refused.status != 0) return refused;
               std::string rowId;
               OJson row;
               {
                 std::lock_guard lock(mutex_);
                 for (const auto& stored : keys->umkKeypairs) {
                   if (text(stored, "umk_key_id") == text(body, "umk_key_id")) {
                     return uniqueSetRefusal("user, umk_key_id");
                   }
                 }
                 row = {{"id", keys->nextRow++}};
                 for (const auto& item : body.items()) row[item.key()] = item.value();
                 row["user_id"] = keys->userId;
                 if (server_keypair_fields_) {
                   row["id"] = fakeUuidV4();
                   row["generation"] = 1;
                   row["metadata"] = {{"alg", "X25519"}};
                 }
                 keys->umkKeypairs.push_back(row);
                 rowId = text(row, "id");
               }
               addUmkKeypairRowRoute(rowId);
               return orderedJson(201, row);
             }));
  server_.on("GET", "/portal/umk-keypairs/", guarded([this, keys](const FakeHttpRequest& request) {
               std::lock_guard lock(mutex_);
               const bool filtered = request.params.count("umk_key_id") != 0;
               OJson list = OJson::array();
               for (const auto& row : keys->umkKeypairs) {
                 if (!filtered || text(row, "umk_key_id") == param(request, "umk_key_id")) list.push_back(row);
               }
               return orderedJson(200, list);
             }));
  server_.on("POST", "/portal/tk-wraps/grant-umk-keypair/", guarded([this, keys](const FakeHttpRequest& request) {
               OJson body;
               auto refused = checkedBody(
                   request, {"workspace_id", "member_user_id", "key_id", "ciphertext", "metadata"}, {}, body);
               if (refused.status != 0) return refused;
               std::lock_guard lock(mutex_);
               if (keys->deniedWorkspaces.count(text(body, "workspace_id")) != 0) {
                 return orderedJson(403, {{"detail", "You do not have permission to perform this action."}});
               }
               OJson row = {{"id", keys->nextRow++}};
               for (const auto& item : body.items()) row[item.key()] = item.value();
               row["scope"] = "tk";
               row["wrap_type"] = "umk_keypair";
               keys->tk.push_back(row);
               return orderedJson(201, row);
             }));
}

void FakeBackend::seedUmkKeypair(OJson keypair) {
  std::string rowId;
  {
    std::lock_guard lock(mutex_);
    keys_->umkKeypairs.push_back(withRowId(std::move(keypair)));
    rowId = text(keys_->umkKeypairs.back(), "id");
  }
  addUmkKeypairRowRoute(rowId);
}

std::vector<OJson> FakeBackend::storedUmkKeypairs() const {
  std::lock_guard lock(mutex_);
  return keys_->umkKeypairs;
}

const std::vector<OJson>& FakeBackend::storedKeypairsLocked() const { return keys_->umkKeypairs; }

std::vector<OJson> FakeBackend::storedUmkWraps() const {
  std::lock_guard lock(mutex_);
  return keys_->umk;
}

std::vector<OJson> FakeBackend::storedTkWraps() const {
  std::lock_guard lock(mutex_);
  return keys_->tk;
}

std::vector<std::string> FakeBackend::bodyFaults() const {
  std::lock_guard lock(mutex_);
  return keys_ ? keys_->bodyFaults : std::vector<std::string>{};
}

void FakeBackend::seedUmkWrap(OJson wrap) {
  std::string wrapId = text(wrap, "wrap_id");
  {
    std::lock_guard lock(mutex_);
    keys_->umk.push_back(withRowId(std::move(wrap)));
  }
  if (!wrapId.empty()) addUmkWrapRoutes(wrapId);
}

void FakeBackend::seedTkWrap(OJson wrap) {
  std::lock_guard lock(mutex_);
  keys_->tk.push_back(withRowId(std::move(wrap)));
}

void FakeBackend::seedPersonalDekWrap(OJson wrap) {
  std::lock_guard lock(mutex_);
  keys_->personalDek.push_back(withRowId(std::move(wrap)));
}

void FakeBackend::seedWorkspaceDekWrap(OJson wrap) {
  std::lock_guard lock(mutex_);
  keys_->workspaceDek.push_back(withRowId(std::move(wrap)));
}

void FakeBackend::setActivePersonalDek(const std::string& dekId, int generation) {
  std::lock_guard lock(mutex_);
  keys_->activePersonal =
      OJson{{"dek_id", dekId}, {"scope", "personal"}, {"user_id", keys_->userId}, {"generation", generation}};
}

void FakeBackend::setActiveWorkspaceDek(const std::string& workspaceId, const std::string& dekId, int generation) {
  std::lock_guard lock(mutex_);
  keys_->activeWorkspace[workspaceId] =
      OJson{{"dek_id", dekId}, {"scope", "workspace"}, {"workspace_id", workspaceId}, {"generation", generation}};
}

void FakeBackend::denyWorkspace(const std::string& workspaceId) {
  std::lock_guard lock(mutex_);
  keys_->deniedWorkspaces.insert(workspaceId);
}

std::vector<OJson> FakeBackend::storedPersonalDekWraps() const {
  std::lock_guard lock(mutex_);
  return keys_->personalDek;
}

}  // namespace qv::test

// ---- Historical re-encryption tickets

namespace qv::test {

struct FakeBackend::TicketStore {
  std::vector<OJson> tickets;
  std::set<std::string> deniedWorkspaces;
  std::string completionStatus = "complete";
  bool listRouted = false;
};

namespace {

constexpr char kTicketsPath[] = "/portal/historical-reencryption-tickets/";

std::string utcText(std::int64_t seconds) {
  std::time_t at = static_cast<std::time_t>(seconds);
  std::tm parts{};
  gmtime_r(&at, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

// Whole seconds since the epoch of a "YYYY-MM-DDTHH:MM:SSZ" text; 0 for
// anything else.
std::int64_t utcSeconds(const std::string& text) {
  std::tm parts{};
  if (strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &parts) == nullptr) return 0;
  return static_cast<std::int64_t>(timegm(&parts));
}

const std::vector<std::string>& ticketBodyKeys(const std::string& action) {
  static const std::map<std::string, std::vector<std::string>> kKeys = {
      {"claim", {"client_id", "client_label", "lease_seconds"}},
      {"heartbeat", {"client_id", "generation", "lease_seconds"}},
      {"progress", {"client_id", "generation", "processed", "total", "message"}},
      {"blocker", {"client_id", "generation", "blocker_code", "blocker_message"}},
      {"complete", {"client_id", "generation", "done"}},
  };
  return kKeys.at(action);
}

FakeHttpResponse conflict(const std::string& detail) { return orderedJson(409, {{"detail", detail}}); }

}  // namespace

std::string FakeBackend::ticketPath(const std::string& id, const std::string& action) {
  return std::string(kTicketsPath) + id + "/" + action + "/";
}

OJson FakeBackend::historicalTicket(const std::string& id, const std::string& userId, const std::string& workspaceId,
                                    const std::vector<std::string>& sourceDekIds, const std::string& targetDekId) {
  const bool personal = workspaceId.empty();
  OJson sources = OJson::array();
  for (const auto& dekId : sourceDekIds) sources.push_back(dekId);
  return {{"id", id},
          {"scope", personal ? "personal" : "workspace"},
          {"user_id", personal ? OJson(userId) : OJson(nullptr)},
          {"workspace_id", personal ? OJson(nullptr) : OJson(workspaceId)},
          {"source_dek_ids", sources},
          {"target_dek_id", targetDekId},
          {"status", "open"},
          {"generation", 1},
          {"progress_processed", 0},
          {"remaining_source_epoch_count", 0},
          {"current_principal_remaining", 1},
          {"workspace_remaining_total", 1},
          {"admin_migratable_remaining", 0},
          {"cleanup_eligible", false},
          {"claim_client_id", nullptr},
          {"lease_expires_at", nullptr},
          {"blocker_code", nullptr}};
}

void FakeBackend::seedTicket(OJson ticket) {
  if (!keys_) throw std::logic_error("seedTicket needs enablePortalKeys first");
  const std::string id = text(ticket, "id");
  std::shared_ptr<TicketStore> store;
  bool routeList = false;
  {
    std::lock_guard lock(mutex_);
    store = ticketStore();
    store->tickets.push_back(std::move(ticket));
    routeList = !store->listRouted;
    store->listRouted = true;
  }
  if (routeList) {
    server_.on("GET", kTicketsPath, guarded([this, store](const FakeHttpRequest& request) {
                 std::lock_guard lock(mutex_);
                 const std::string scope = param(request, "scope");
                 const std::string workspace = param(request, "workspace_id");
                 if (scope == "workspace" && store->deniedWorkspaces.count(workspace) != 0) {
                   return orderedJson(403, {{"detail", "You do not have permission to perform this action."}});
                 }
                 OJson list = OJson::array();
                 for (const auto& row : store->tickets) {
                   if (text(row, "scope") != scope) continue;
                   if (scope == "workspace" && text(row, "workspace_id") != workspace) continue;
                   list.push_back(row);
                 }
                 return orderedJson(200, {{"results", list}});
               }));
  }
  addTicketRoutes(id);
}

std::shared_ptr<FakeBackend::TicketStore> FakeBackend::ticketStore() {
  if (!tickets_) tickets_ = std::make_shared<TicketStore>();
  return tickets_;
}

void FakeBackend::addTicketRoutes(const std::string& id) {
  for (const char* action : {"claim", "heartbeat", "progress", "blocker", "complete"}) {
    const std::string name = action;
    server_.on("POST", ticketPath(id, name), guarded([this, id, name](const FakeHttpRequest& request) {
                 return answerTicketCall(request, id, name);
               }));
  }
}

FakeHttpResponse FakeBackend::answerTicketCall(const FakeHttpRequest& request, const std::string& id,
                                               const std::string& action) {
  OJson body;
  auto refused = checkedBody(request, ticketBodyKeys(action), {}, body);
  if (refused.status != 0) return refused;
  std::lock_guard lock(mutex_);
  auto store = tickets_;
  auto found = std::find_if(store->tickets.begin(), store->tickets.end(),
                            [&](const OJson& row) { return text(row, "id") == id; });
  if (found == store->tickets.end()) return orderedJson(404, {{"detail", "Not found."}});
  OJson& ticket = *found;
  if (store->deniedWorkspaces.count(text(ticket, "workspace_id")) != 0) {
    return orderedJson(403, {{"detail", "You do not have permission to perform this action."}});
  }
  const std::string client = text(body, "client_id");
  const std::string holder = text(ticket, "claim_client_id");
  const bool leaseActive = utcSeconds(text(ticket, "lease_expires_at")) > now();
  if (action == "claim") {
    const std::string status = text(ticket, "status");
    if (status == "complete" || status == "failed") return conflict("Ticket is already finished.");
    if (!holder.empty() && holder != client && leaseActive) return conflict("Ticket is already claimed.");
    ticket["claim_client_id"] = client;
    ticket["status"] = "claimed";
    ticket["generation"] = ticket["generation"].get<std::int64_t>() + 1;
    ticket["lease_expires_at"] = utcText(now() + body["lease_seconds"].get<std::int64_t>());
    return orderedJson(200, ticket);
  }
  if (holder != client || body["generation"] != ticket["generation"]) {
    return conflict("Ticket claim is no longer held by this client.");
  }
  const bool working = text(ticket, "status") == "claimed" || text(ticket, "status") == "running";
  if (action == "heartbeat") {
    if (working) ticket["status"] = "running";
    ticket["lease_expires_at"] = utcText(now() + body["lease_seconds"].get<std::int64_t>());
  } else if (action == "progress") {
    if (working) ticket["status"] = "running";
    ticket["progress_processed"] = body["processed"];
  } else if (action == "blocker") {
    ticket["status"] = "blocked";
    ticket["blocker_code"] = body["blocker_code"];
  } else {
    ticket["status"] = store->completionStatus;
  }
  return orderedJson(200, ticket);
}

void FakeBackend::setTicketCompletionStatus(const std::string& status) {
  std::lock_guard lock(mutex_);
  ticketStore()->completionStatus = status;
}

void FakeBackend::denyTicketWorkspace(const std::string& workspaceId) {
  std::lock_guard lock(mutex_);
  ticketStore()->deniedWorkspaces.insert(workspaceId);
}

std::optional<OJson> FakeBackend::storedTicket(const std::string& id) const {
  std::lock_guard lock(mutex_);
  if (!tickets_) return std::nullopt;
  for (const auto& row : tickets_->tickets) {
    if (text(row, "id") == id) return row;
  }
  return std::nullopt;
}


// ---- Personal authority

struct FakeBackend::AuthorityStore {
  std::string dekId;
  int dekGeneration = 7;
  std::string state = "existing";
  OJson setup;
  // Preflights issued and reconstructions committed, by request id.
  std::map<std::string, OJson> preflights;
  std::map<std::string, OJson> committed;
  struct Refusal {
    int status = 0;
    std::string code;
  };
  std::map<AuthorityStep, std::vector<Refusal>> refusals;
  bool dropNext = false;
  bool corruptNext = false;
  std::size_t commits = 0;
};

namespace {

// Lower-case hex SHA-256 over the canonical text: members sorted, no blanks.
// The plain JSON writer sorts by bytes, which equals the contract's UTF-16
// order for the ASCII member names of these documents.
std::string canonicalDigest(OJson document, const char* without) {
  if (without) document.erase(without);
  return fakeDigestOf(document);
}

OJson sealed(OJson document, const char* member) {
  document[member] = canonicalDigest(document, member);
  return document;
}

FakeHttpResponse reconstructionError(int status, const std::string& code, const OJson& requestId) {
  if (code.empty()) {
    FakeHttpResponse page = FakeHttpResponse::text(status, "<html><body>Server Error</body></html>");
    page.headers = {{"Content-Type", "text/html; charset=utf-8"}};
    return page;
  }
  return orderedJson(status, {{"contract", "personal_authority_pointer_reconstruction_error.v1"},
                              {"status", "rejected"},
                              {"code", code},
                              {"request_id", requestId},
                              {"retryable", false}});
}

constexpr const char* kUmkReceiptId = "11111111-2222-4333-8444-555555555555";
constexpr const char* kDekReceiptId = "66666666-7777-4888-9999-aaaaaaaaaaaa";

}  // namespace

void FakeBackend::enablePersonalAuthority(const std::string& dekId, int dekGeneration) {
  {
    std::lock_guard lock(mutex_);
    // A state set before is kept.
    if (!authority_) authority_ = std::make_shared<AuthorityStore>();
    authority_->dekId = dekId;
    authority_->dekGeneration = dekGeneration;
  }
  server_.on("POST", access::paths::kReconstructionPreflights,
             guarded([this](const FakeHttpRequest& request) { return answerPreflight(request); }));
  server_.on("POST", access::paths::kReconstructions,
             guarded([this](const FakeHttpRequest& request) { return answerReconstruction(request); }));
  server_.on("GET", access::paths::kReconstructions,
             guarded([this](const FakeHttpRequest& request) { return answerReadback(request); }));
}

void FakeBackend::setDataAccessState(const std::string& state, OJson setup) {
  std::lock_guard lock(mutex_);
  // A state alone needs none of the reconstruction's routes.
  if (!authority_) authority_ = std::make_shared<AuthorityStore>();
  authority_->state = state;
  authority_->setup = std::move(setup);
}

FakeHttpResponse FakeBackend::answerDataAccessState(const FakeHttpRequest& request) {
  const auto token = bearerOf(request);
  if (!token) return orderedJson(401, {{"detail", "Authentication credentials were not provided."}});
  const auto claims = claimsOf(*token);
  std::lock_guard lock(mutex_);
  // The key store's user, else the token's subject.
  const std::string subject = claims ? claims->value("sub", principal_) : principal_;
  // Unless a test set one, the state follows the account's keys: an account
  // with a UMK wrap on the server has data access, any other never set it up.
  std::string state = keys_ && !keys_->umk.empty() ? "existing" : "not_set_up";
  // A first set-up staged here is in progress until the account holds a UMK wrap.
  OJson setup;
  if (state == "not_set_up") {
    if (std::optional<OJson> staged = stagedSetupLocked()) {
      state = "setup_in_progress";
      setup = std::move(*staged);
    }
  }
  if (authority_) {
    state = authority_->state;
    setup = authority_->setup;
  }
  OJson body = {{"contract", "personal_data_access_state.v1"},
                {"canonical_principal_id", keys_ ? keys_->userId : subject},
                {"state", state}};
  if (state == "setup_in_progress") body["setup"] = setup;
  return orderedJson(200, body);
}

void FakeBackend::hideUmkPointer(bool hidden) {
  std::lock_guard lock(mutex_);
  keys_->umkPointerHidden = hidden;
}

void FakeBackend::refuseNext(AuthorityStep step, int status, const std::string& code) {
  std::lock_guard lock(mutex_);
  authority_->refusals[step].push_back({status, code});
}

void FakeBackend::dropNextReconstructionResponse() {
  std::lock_guard lock(mutex_);
  authority_->dropNext = true;
}

void FakeBackend::corruptNextReceiptDigest() {
  std::lock_guard lock(mutex_);
  authority_->corruptNext = true;
}

std::size_t FakeBackend::reconstructionCommits() const {
  std::lock_guard lock(mutex_);
  return authority_ ? authority_->commits : 0;
}

FakeHttpResponse FakeBackend::answerPreflight(const FakeHttpRequest& request) {
  const OJson body = OJson::parse(request.body, nullptr, false);
  if (!body.is_object() || !body.contains("request_id") || !body.contains("requested_reconstruction")) {
    return reconstructionError(400, "invalid_reconstruction_request", nullptr);
  }
  const OJson requestId = body["request_id"];
  std::lock_guard lock(mutex_);
  auto& refusals = authority_->refusals[AuthorityStep::preflight];
  if (!refusals.empty()) {
    const AuthorityStore::Refusal refusal = refusals.front();
    refusals.erase(refusals.begin());
    return reconstructionError(refusal.status, refusal.code, requestId);
  }
  if (body.value("canonical_principal_id", "") != keys_->userId) {
    return reconstructionError(400, "principal_mismatch", requestId);
  }
  const std::string mode = body["requested_reconstruction"].get<std::string>();
  const std::string umkKeyId = keys_->umk.empty() ? "" : text(keys_->umk.back(), "key_id");
  if (umkKeyId.empty()) return reconstructionError(400, "missing_umk_lineage", requestId);
  const OJson umkHead = {{"transition_receipt_id", kUmkReceiptId},
                         {"transition_receipt_digest", std::string(64, 'a')},
                         {"umk_key_id", umkKeyId},
                         {"committed_pointer_generation", 3}};
  const OJson dekHead = {{"receipt_id", kDekReceiptId},
                         {"transition_receipt_digest", std::string(64, 'b')},
                         {"dek_id", authority_->dekId},
                         {"pointer_generation", authority_->dekGeneration},
                         {"umk_transition_receipt_id", kUmkReceiptId},
                         {"umk_transition_receipt_digest", std::string(64, 'a')},
                         {"umk_key_id", umkKeyId},
                         {"umk_committed_pointer_generation", 3}};
  const bool umkMissing = mode != "dek";
  const bool dekMissing = mode != "umk";
  const OJson umkSeen = umkMissing ? OJson{{"kind", "absent"}, {"marker", "no_personal_umk_pointer"}}
                                   : OJson{{"kind", "umk"}, {"umk_key_id", umkKeyId}, {"generation", 3}};
  const OJson dekSeen = dekMissing ? OJson{{"kind", "absent"}, {"marker", "no_personal_active_dek_pointer"}}
                                   : OJson{{"kind", "dek"}, {"dek_id", authority_->dekId},
                                           {"generation", authority_->dekGeneration}};
  OJson preflight = {{"contract", "personal_authority_pointer_reconstruction_preflight.v1"},
                     {"status", "eligible"},
                     {"request_id", requestId},
                     {"canonical_principal_id", keys_->userId},
                     {"requested_reconstruction", mode},
                     {"umk_lineage_head", umkHead},
                     {"dek_lineage_head", dekHead},
                     {"pointer_observation", {{"umk", umkSeen}, {"dek", dekSeen}}},
                     {"recovery_observation", {{"kind", "none"}, {"marker", "no_active_personal_recovery"}}}};
  preflight = sealed(std::move(preflight), "proof_digest");
  authority_->preflights[requestId.get<std::string>()] = preflight;
  return orderedJson(200, preflight);
}

FakeHttpResponse FakeBackend::answerReconstruction(const FakeHttpRequest& request) {
  const OJson body = OJson::parse(request.body, nullptr, false);
  if (!body.is_object() || !body.contains("request_id") || !body["request_id"].is_string() ||
      !body.contains("request_digest")) {
    return reconstructionError(400, "invalid_reconstruction_request", nullptr);
  }
  const std::string requestId = body["request_id"].get<std::string>();
  std::unique_lock lock(mutex_);
  auto& refusals = authority_->refusals[AuthorityStep::reconstruction];
  if (!refusals.empty()) {
    const AuthorityStore::Refusal refusal = refusals.front();
    refusals.erase(refusals.begin());
    return reconstructionError(refusal.status, refusal.code, requestId);
  }
  if (body["request_digest"] != canonicalDigest(body, "request_digest")) {
    return reconstructionError(400, "invalid_reconstruction_request", requestId);
  }
  if (auto stored = authority_->committed.find(requestId); stored != authority_->committed.end()) {
    if (stored->second["request_digest"] == body["request_digest"]) return orderedJson(200, stored->second);
    return reconstructionError(409, "reconstruction_request_conflict", requestId);
  }
  auto issued = authority_->preflights.find(requestId);
  if (issued == authority_->preflights.end() || !body.contains("preflight") || body["preflight"] != issued->second) {
    return reconstructionError(400, "invalid_reconstruction_proof", requestId);
  }
  const OJson& proof = issued->second;
  const std::string mode = proof["requested_reconstruction"].get<std::string>();
  OJson created = OJson::object();
  if (mode != "dek") {
    created["umk"] = {{"kind", "umk"},
                      {"umk_key_id", proof["umk_lineage_head"]["umk_key_id"]},
                      {"generation", proof["umk_lineage_head"]["committed_pointer_generation"]}};
    keys_->umkPointerHidden = false;
  }
  if (mode != "umk") {
    created["dek"] = {{"kind", "dek"},
                      {"dek_id", proof["dek_lineage_head"]["dek_id"]},
                      {"generation", proof["dek_lineage_head"]["pointer_generation"]}};
    keys_->activePersonal = OJson{{"dek_id", authority_->dekId},
                                  {"scope", "personal"},
                                  {"user_id", keys_->userId},
                                  {"generation", authority_->dekGeneration}};
  }
  OJson receipt = {{"contract", "personal_authority_pointer_reconstruction.v1"},
                   {"reconstruction_receipt_id", "7c9e6679-7425-40de-944b-e07fc1f90ae7"},
                   {"request_id", requestId},
                   {"request_digest", body["request_digest"]},
                   {"canonical_principal_id", keys_->userId},
                   {"reconstruction_mode", mode},
                   {"proof", proof},
                   {"created_pointers", created},
                   {"committed_at", "2026-03-01T10:20:30.123456Z"}};
  receipt = sealed(std::move(receipt), "reconstruction_receipt_digest");
  if (authority_->corruptNext) {
    authority_->corruptNext = false;
    receipt["reconstruction_receipt_digest"] = std::string(64, 'f');
  }
  const OJson response = {{"contract", "personal_authority_pointer_reconstruction_response.v1"},
                          {"status", "committed"},
                          {"request_id", requestId},
                          {"request_digest", body["request_digest"]},
                          {"reconstruction_receipt", receipt}};
  authority_->committed[requestId] = response;
  ++authority_->commits;
  if (authority_->dropNext) {
    authority_->dropNext = false;
    return FakeHttpResponse::never();
  }
  return orderedJson(200, response);
}

FakeHttpResponse FakeBackend::answerReadback(const FakeHttpRequest& request) {
  const std::string requestId = param(request, "request_id");
  std::lock_guard lock(mutex_);
  auto& refusals = authority_->refusals[AuthorityStep::readback];
  if (!refusals.empty()) {
    const AuthorityStore::Refusal refusal = refusals.front();
    refusals.erase(refusals.begin());
    return reconstructionError(refusal.status, refusal.code, requestId);
  }
  auto stored = authority_->committed.find(requestId);
  if (stored == authority_->committed.end()) {
    return reconstructionError(409, "reconstruction_request_conflict", requestId);
  }
  return orderedJson(200, stored->second);
}

}  // namespace qv::test

namespace qv::test {

// ---- Personal set-up staging

struct FakeBackend::StagingStore {
  // Staging responses by request id, and the account's current one.
  std::map<std::string, OJson> byRequest;
  std::optional<std::string> current;
  std::vector<std::string> order;
  std::condition_variable stored;
  bool dropNext = false;
};

namespace {

constexpr const char* kSetupDekWrapIdNamespace = "f9cd0be2-2349-54fe-bad3-645db234d9af";

FakeHttpResponse stagingError(int status, const std::string& code) {
  return orderedJson(status, {{"detail", "Setup staging refused."}, {"code", code}});
}

}  // namespace

void FakeBackend::enableSetupStaging() {
  {
    std::lock_guard lock(mutex_);
    staging_ = std::make_shared<StagingStore>();
  }
  server_.on("POST", access::paths::kAccessSetupStaging,
             guarded([this](const FakeHttpRequest& request) { return answerStagingPost(request); }));
  server_.on("GET", access::paths::kAccessSetupStaging,
             guarded([this](const FakeHttpRequest& request) { return answerStagingGet(request); }));
}

void FakeBackend::seedCurrentStaging(OJson staging) {
  std::lock_guard lock(mutex_);
  const std::string requestId = text(staging["staging"], "request_id");
  staging_->byRequest[requestId] = std::move(staging);
  staging_->current = requestId;
}

void FakeBackend::dropNextStagingResponse() {
  std::lock_guard lock(mutex_);
  staging_->dropNext = true;
}

std::vector<std::string> FakeBackend::stagedRequestIds() const {
  std::lock_guard lock(mutex_);
  return staging_ ? staging_->order : std::vector<std::string>{};
}

bool FakeBackend::waitForStaging(std::chrono::milliseconds patience) {
  std::unique_lock lock(mutex_);
  return staging_->stored.wait_for(lock, patience, [this] { return !staging_->order.empty(); });
}

std::optional<OJson> FakeBackend::stagedSetupLocked() const {
  if (!staging_ || !staging_->current) return std::nullopt;
  const OJson& staged = staging_->byRequest.at(*staging_->current)["staging"];
  return OJson{{"umk_key_id", staged["umk_key_id"]},
               {"dek_id", staged["dek_id"]},
               {"setup_request_id", staged["request_id"]},
               {"personal_dek_wrap_id", staged["personal_dek_wrap_id"]}};
}

void FakeBackend::promoteStagedSetupLocked(const std::string& dekId) {
  if (!staging_ || !staging_->current) return;
  const OJson current = staging_->byRequest.at(*staging_->current);
  if (current["staging"].value("dek_id", "") != dekId) return;
  OJson wrap = current["artifacts"]["umk_wrap"];
  wrap["user_id"] = keys_->userId;
  if (!wrap.contains("scope")) wrap["scope"] = "umk";
  const std::string wrapId = text(wrap, "wrap_id");
  keys_->umk.push_back(withRowId(std::move(wrap)));
  if (!wrapId.empty()) addUmkWrapRoutes(wrapId);
  keys_->umkKeypairs.push_back(current["artifacts"]["umk_keypair"]);
  staging_->current.reset();
}

std::optional<OJson> FakeBackend::stagedKeypairLocked(const std::string& setupRequestId) const {
  if (!staging_) return std::nullopt;
  const auto found = staging_->byRequest.find(setupRequestId);
  if (found == staging_->byRequest.end()) return std::nullopt;
  return found->second["artifacts"]["umk_keypair"];
}

std::optional<OJson> FakeBackend::currentStaging() const {
  std::lock_guard lock(mutex_);
  if (!staging_ || !staging_->current) return std::nullopt;
  return staging_->byRequest.at(*staging_->current);
}

FakeHttpResponse FakeBackend::answerStagingPost(const FakeHttpRequest& request) {
  const OJson body = OJson::parse(request.body, nullptr, false);
  const bool shaped = body.is_object() && body.contains("request_id") && body["request_id"].is_string() &&
                      body.contains("request_digest") && body.contains("umk_wrap") && body.contains("umk_keypair") &&
                      body.contains("personal_dek_wrap");
  if (!shaped || body["request_digest"] != canonicalDigest(body, "request_digest")) {
    return stagingError(400, "invalid_setup_staging_request");
  }
  const std::string requestId = body["request_id"].get<std::string>();
  std::lock_guard lock(mutex_);
  if (auto stored = staging_->byRequest.find(requestId); stored != staging_->byRequest.end()) {
    if (stored->second["staging"]["request_digest"] == body["request_digest"]) return orderedJson(200, stored->second);
    return stagingError(409, "setup_staging_conflict");
  }
  if (staging_->current && *staging_->current != requestId) return stagingError(409, "setup_staging_conflict");

  const std::string principal = keys_->userId;
  const std::string wrapId = uuidV5(kSetupDekWrapIdNamespace, principal + "\n" + requestId);
  const std::string keypairRow = generateUuidV4();
  const OJson& umkWrap = body["umk_wrap"];
  const OJson& keypair = body["umk_keypair"];
  const OJson& dekWrap = body["personal_dek_wrap"];
  const OJson artifacts = {{"umk_wrap", umkWrap},
                           {"umk_keypair",
                            {{"id", keypairRow},
                             {"umk_key_id", keypair.value("umk_key_id", OJson())},
                             {"generation", 1},
                             {"public_key", keypair.value("public_key", OJson())},
                             {"private_key_wrap", keypair.value("private_key_wrap", OJson())},
                             {"metadata", keypair.value("metadata", OJson::object())}}},
                           {"personal_dek_wrap",
                            {{"id", wrapId},
                             {"dek_id", dekWrap.value("dek_id", OJson())},
                             {"umk_key_id", dekWrap.value("umk_key_id", OJson())},
                             {"ciphertext", dekWrap.value("ciphertext", OJson())},
                             {"metadata", dekWrap.value("metadata", OJson::object())}}}};
  OJson staging = {{"request_id", requestId},
                   {"request_digest", body["request_digest"]},
                   {"canonical_principal_id", principal},
                   {"umk_key_id", umkWrap.value("key_id", OJson())},
                   {"dek_id", dekWrap.value("dek_id", OJson())},
                   {"umk_wrap_id", generateUuidV4()},
                   {"umk_wrap_wrap_id", umkWrap.value("wrap_id", OJson())},
                   {"umk_keypair_id", keypairRow},
                   {"personal_dek_wrap_id", wrapId},
                   {"umk_wrap_digest", canonicalDigest(artifacts["umk_wrap"], nullptr)},
                   {"umk_keypair_digest", canonicalDigest(artifacts["umk_keypair"], nullptr)},
                   {"personal_dek_wrap_digest", canonicalDigest(artifacts["personal_dek_wrap"], nullptr)},
                   {"staged_at", "2026-03-01T10:20:30.123456Z"}};
  // The staged key pair is read by its row, as the staged enrollment does.
  const OJson stagedKeypair = artifacts["umk_keypair"];
  server_.on("GET", "/portal/umk-keypairs/" + keypairRow + "/",
             guarded([stagedKeypair](const FakeHttpRequest&) { return orderedJson(200, stagedKeypair); }));
  staging = sealed(std::move(staging), "staging_digest");
  const OJson response = {{"contract", "personal_access_setup_staging.v1"},
                          {"status", "staged"},
                          {"staging", staging},
                          {"artifacts", artifacts}};
  staging_->byRequest[requestId] = response;
  staging_->current = requestId;
  staging_->order.push_back(requestId);
  staging_->stored.notify_all();
  if (staging_->dropNext) {
    staging_->dropNext = false;
    return FakeHttpResponse::never();
  }
  return orderedJson(201, response);
}

FakeHttpResponse FakeBackend::answerStagingGet(const FakeHttpRequest& request) {
  std::lock_guard lock(mutex_);
  std::optional<std::string> wanted = staging_->current;
  if (request.params.count("request_id") != 0) wanted = param(request, "request_id");
  if (!wanted) return orderedJson(404, {{"detail", "Not found."}});
  const auto found = staging_->byRequest.find(*wanted);
  if (found == staging_->byRequest.end()) return orderedJson(404, {{"detail", "Not found."}});
  return orderedJson(200, found->second);
}

// ---- Personal DEK activation lineage

struct FakeBackend::ActivationStore {
  // By request id: the selection requests' digests, the selections
  // answered and the transitions committed.
  std::map<std::string, std::string> selectionDigests;
  std::map<std::string, OJson> selections;
  std::map<std::string, OJson> committed;
  std::string lastReceiptId;
  std::string lastReceiptDigest;
  struct Refusal {
    int status = 0;
    std::string code;
  };
  std::map<ActivationStep, std::vector<Refusal>> refusals;
  bool dropNext = false;
  bool alterNext = false;
  std::size_t commits = 0;
};

namespace {

constexpr const char* kLineageUmkReceiptId = "11111111-2222-4333-8444-555555555555";
constexpr const char* kFallbackUmkKeyId = "3b241101-e2bb-4255-8caf-4136c566a962";

FakeHttpResponse boundedError(int status, const std::string& code, const OJson& requestId) {
  if (code.empty()) return FakeHttpResponse::text(status, "");
  return orderedJson(status, {{"code", code},
                              {"request_id", requestId},
                              {"retryable", false},
                              {"detail", "Activation refused."}});
}

OJson lineageError() {
  return {{"contract", "personal_dek_activation_lineage_error.v1"},
          {"status", "conflict"},
          {"code", "lineage_request_conflict"},
          {"retryable", false}};
}

}  // namespace

void FakeBackend::enableDekActivationLineage() {
  {
    std::lock_guard lock(mutex_);
    activation_ = std::make_shared<ActivationStore>();
  }
  server_.on("POST", access::paths::kDekActivationSelections,
             guarded([this](const FakeHttpRequest& request) { return answerSelection(request); }));
  server_.on("POST", access::paths::kActivePersonalDekWrap, guarded([this](const FakeHttpRequest& request) {
               OJson body;
               auto refused = checkedBody(
                   request, {"dek_id", "expected_generation", "expected_source_dek_id", "lineage_request"}, {}, body);
               if (refused.status != 0) return refused;
               return answerCommit(body, false);
             }));
  server_.on("GET", access::paths::kDekActivationLineage,
             guarded([this](const FakeHttpRequest& request) { return answerActivationReadback(request); }));
}

void FakeBackend::refuseNextActivation(ActivationStep step, int status, const std::string& code) {
  std::lock_guard lock(mutex_);
  activation_->refusals[step].push_back({status, code});
}

void FakeBackend::dropNextActivationCommitResponse() {
  std::lock_guard lock(mutex_);
  activation_->dropNext = true;
}

void FakeBackend::alterNextActivationReadback() {
  std::lock_guard lock(mutex_);
  activation_->alterNext = true;
}

std::size_t FakeBackend::activationCommits() const {
  std::lock_guard lock(mutex_);
  return activation_ ? activation_->commits : 0;
}

FakeHttpResponse FakeBackend::answerSelection(const FakeHttpRequest& request) {
  const OJson body = OJson::parse(request.body, nullptr, false);
  std::lock_guard lock(mutex_);
  auto& refusals = activation_->refusals[ActivationStep::selection];
  if (!refusals.empty()) {
    const ActivationStore::Refusal refusal = refusals.front();
    refusals.erase(refusals.begin());
    return boundedError(refusal.status, refusal.code, body.is_object() ? body.value("request_id", OJson()) : OJson());
  }
  return selectFor(body);
}

FakeHttpResponse FakeBackend::selectFor(const OJson& body) {
  if (!body.is_object() || !body.contains("request_id") || !body["request_id"].is_string() ||
      !body.contains("candidate") || !body["candidate"].is_object() ||
      body.value("selection_request_digest", OJson()) != canonicalDigest(body, "selection_request_digest")) {
    return boundedError(400, "invalid_selection_request", nullptr);
  }
  const std::string requestId = body["request_id"].get<std::string>();
  if (body.value("canonical_principal_id", "") != keys_->userId) {
    return boundedError(400, "principal_mismatch", requestId);
  }
  if (auto seen = activation_->selectionDigests.find(requestId); seen != activation_->selectionDigests.end()) {
    if (seen->second == body["selection_request_digest"]) return orderedJson(200, activation_->selections[requestId]);
    return boundedError(409, "lineage_request_conflict", requestId);
  }
  const std::string mode = body.value("transition_mode", "");
  const bool bootstrap = mode == "virgin_bootstrap";
  if (!bootstrap && mode != "ordinary_rotation") return boundedError(400, "invalid_selection_request", requestId);
  const std::optional<OJson>& active = keys_->activePersonal;
  if (bootstrap == active.has_value()) return boundedError(409, "active_pointer_mismatch", requestId);

  const std::string candidateDek = text(body["candidate"], "dek_id");
  std::string umkKeyId = keys_->umk.empty() ? kFallbackUmkKeyId : text(keys_->umk.back(), "key_id");
  if (bootstrap) umkKeyId = text(body["proposed_wrap"], "umk_key_id");
  OJson selection = {{"contract", "personal_dek_activation_transition_selection.v1"},
                     {"request_id", requestId},
                     {"selection_request_digest", body["selection_request_digest"]},
                     {"canonical_principal_id", keys_->userId},
                     {"transition_mode", mode}};
  OJson evidence;
  const std::string contentKeyId = uuidV5(kSetupDekWrapIdNamespace, "content-key\n" + candidateDek);
  const std::string wrapId = uuidV5(kSetupDekWrapIdNamespace, "dek-wrap\n" + candidateDek);
  if (bootstrap) {
    selection["predecessor"] = {{"kind", "genesis"}, {"marker", "no_predecessor_receipt"}};
    selection["expected_pointer"] = {{"kind", "absent"}, {"marker", "no_personal_active_dek_pointer"}, {"generation", 0}};
    selection["candidate"] = {{"dek_id", candidateDek}, {"generation", 1}};
    evidence = {{"source_authority_establishment_receipt_id", "21111111-2222-4333-8444-555555555555"},
                {"umk_transition_receipt_id", kLineageUmkReceiptId},
                {"content_key_id", contentKeyId},
                {"dek_wrap_id", wrapId},
                {"dek_wrap_readback_digest", canonicalDigest(body["proposed_wrap"], nullptr)}};
  } else {
    const std::string sourceDek = text(*active, "dek_id");
    const std::int64_t generation = (*active)["generation"].get<std::int64_t>();
    const std::string receiptId =
        activation_->lastReceiptId.empty() ? "66666666-7777-4888-9999-aaaaaaaaaaaa" : activation_->lastReceiptId;
    const std::string receiptDigest =
        activation_->lastReceiptDigest.empty() ? std::string(64, 'b') : activation_->lastReceiptDigest;
    selection["predecessor"] = {{"kind", "receipt"}, {"receipt_id", receiptId}, {"receipt_digest", receiptDigest}};
    selection["expected_pointer"] = {{"kind", "dek"}, {"dek_id", sourceDek}, {"generation", generation}};
    selection["candidate"] = {{"dek_id", candidateDek}, {"generation", generation + 1}};
    evidence = {{"source_dek_id", sourceDek},
                {"source_generation", generation},
                {"candidate_dek_id", candidateDek},
                {"candidate_generation", generation + 1},
                {"content_key_id", contentKeyId},
                {"dek_wrap_id", wrapId},
                {"dek_wrap_readback_digest", std::string(64, 'd')},
                {"coverage_digest", std::string(64, 'e')}};
  }
  selection["umk_lineage_head"] = {{"receipt_id", kLineageUmkReceiptId},
                                   {"umk_key_id", umkKeyId},
                                   {"source_public_key_record_generation", 1},
                                   {"committed_pointer_generation", 1},
                                   {"receipt_digest", std::string(64, 'c')}};
  selection["mode_evidence"] = evidence;
  const OJson response = {{"contract", "personal_dek_activation_transition_selection_response.v1"},
                          {"status", "eligible"},
                          {"selection", selection},
                          {"selection_digest", canonicalDigest(selection, nullptr)}};
  activation_->selectionDigests[requestId] = body["selection_request_digest"].get<std::string>();
  activation_->selections[requestId] = response;
  return orderedJson(200, response);
}

FakeHttpResponse FakeBackend::answerCommit(const OJson& body, bool bootstrap) {
  std::lock_guard lock(mutex_);
  auto& refusals = activation_->refusals[ActivationStep::commit];
  if (!refusals.empty()) {
    const ActivationStore::Refusal refusal = refusals.front();
    refusals.erase(refusals.begin());
    const OJson& request = body["lineage_request"];
    return boundedError(refusal.status, refusal.code,
                        request.is_object() ? request.value("request_id", OJson()) : OJson());
  }
  return commitLocked(body, bootstrap);
}

FakeHttpResponse FakeBackend::commitLocked(const OJson& body, bool bootstrap) {
  const OJson& request = body["lineage_request"];
  if (!request.is_object() || !request.contains("request_id") || !request["request_id"].is_string() ||
      request.value("request_digest", OJson()) != canonicalDigest(request, "request_digest")) {
    return boundedError(400, "invalid_lineage_request", nullptr);
  }
  const std::string requestId = request["request_id"].get<std::string>();
  const auto invalid = [&] { return boundedError(400, "invalid_lineage_request", requestId); };
  if (auto done = activation_->committed.find(requestId); done != activation_->committed.end()) {
    if (done->second["request_digest"] != request["request_digest"]) {
      return boundedError(409, "lineage_request_conflict", requestId);
    }
    return orderedJson(200, {{"dek_id", body["dek_id"]}, {"activation_receipt", done->second["activation_receipt"]}});
  }
  const auto issued = activation_->selections.find(requestId);
  if (issued == activation_->selections.end()) return invalid();
  const OJson& selection = issued->second["selection"];
  if ((selection["transition_mode"] == "virgin_bootstrap") != bootstrap) return invalid();
  for (const char* member : {"canonical_principal_id", "transition_mode", "predecessor", "expected_pointer",
                             "candidate", "umk_lineage_head"}) {
    if (request.value(member, OJson()) != selection[member]) return invalid();
  }
  OJson evidence = selection["mode_evidence"];
  evidence["transition_selection_digest"] = issued->second["selection_digest"];
  if (request.value("mode_evidence", OJson()) != evidence) return invalid();
  const OJson& expected = selection["expected_pointer"];
  const OJson& candidate = selection["candidate"];
  if (body["dek_id"] != candidate["dek_id"]) return invalid();
  if (!bootstrap && (body["expected_generation"] != expected["generation"] ||
                     body["expected_source_dek_id"] != expected["dek_id"])) {
    return invalid();
  }
  // The pointer the selection expected must still stand.
  const std::optional<OJson>& active = keys_->activePersonal;
  const bool stands = bootstrap ? !active.has_value()
                                : active && text(*active, "dek_id") == text(expected, "dek_id") &&
                                      (*active)["generation"] == expected["generation"];
  if (!stands) return boundedError(409, "expected_pointer_moved", requestId);

  OJson receipt = {{"contract", "personal_dek_activation_transition.v1"},
                   {"receipt_id", generateUuidV4()},
                   {"request_id", requestId},
                   {"request_digest", request["request_digest"]},
                   {"canonical_principal_id", keys_->userId},
                   {"transition_mode", selection["transition_mode"]},
                   {"predecessor", selection["predecessor"]},
                   {"previous_authority",
                    bootstrap ? OJson{{"kind", "absent"}, {"marker", "virgin_no_prior_personal_dek"}}
                              : OJson{{"kind", "dek"},
                                      {"dek_id", expected["dek_id"]},
                                      {"pointer_generation", expected["generation"]}}},
                   {"candidate_authority",
                    {{"dek_id", candidate["dek_id"]}, {"pointer_generation", candidate["generation"]}}},
                   {"umk_lineage_head", selection["umk_lineage_head"]},
                   {"expected_pointer", expected},
                   {"mode_evidence", evidence},
                   {"committed_at", "2026-03-01T10:20:30.123456Z"}};
  receipt = sealed(std::move(receipt), "transition_receipt_digest");
  activation_->committed[requestId] = {{"contract", "personal_dek_activation_transition_response.v1"},
                                       {"status", "committed"},
                                       {"request_id", requestId},
                                       {"request_digest", request["request_digest"]},
                                       {"transition_mode", selection["transition_mode"]},
                                       {"activation_receipt", receipt}};
  activation_->lastReceiptId = receipt["receipt_id"].get<std::string>();
  activation_->lastReceiptDigest = receipt["transition_receipt_digest"].get<std::string>();
  keys_->activePersonal = OJson{{"dek_id", candidate["dek_id"]},
                                {"scope", "personal"},
                                {"user_id", keys_->userId},
                                {"generation", candidate["generation"]}};
  if (bootstrap) {
    OJson row = {{"id", keys_->nextRow++}};
    for (const char* member : {"dek_id", "umk_key_id", "ciphertext", "metadata"}) row[member] = body[member];
    row["user_id"] = keys_->userId;
    keys_->personalDek.push_back(row);
    // A first set-up's staged keys become the account's with its activation.
    promoteStagedSetupLocked(candidate.value("dek_id", ""));
  }
  ++activation_->commits;
  if (activation_->dropNext) {
    activation_->dropNext = false;
    return FakeHttpResponse::never();
  }
  return orderedJson(bootstrap ? 201 : 200, {{"dek_id", candidate["dek_id"]}, {"activation_receipt", receipt}});
}

FakeHttpResponse FakeBackend::answerActivationReadback(const FakeHttpRequest& request) {
  const std::string requestId = param(request, "request_id");
  std::lock_guard lock(mutex_);
  auto& refusals = activation_->refusals[ActivationStep::readback];
  if (!refusals.empty()) {
    const ActivationStore::Refusal refusal = refusals.front();
    refusals.erase(refusals.begin());
    return boundedError(refusal.status, refusal.code, requestId);
  }
  const auto done = activation_->committed.find(requestId);
  if (done == activation_->committed.end()) return orderedJson(409, lineageError());
  OJson response = done->second;
  if (activation_->alterNext) {
    activation_->alterNext = false;
    OJson receipt = response["activation_receipt"];
    receipt["committed_at"] = "2026-03-01T10:20:31.123456Z";
    response["activation_receipt"] = sealed(std::move(receipt), "transition_receipt_digest");
  }
  return orderedJson(200, response);
}

OJson FakeBackend::seedCommittedActivation(const OJson& selectionRequest) {
  std::lock_guard lock(mutex_);
  const FakeHttpResponse selected = selectFor(selectionRequest);
  if (selected.status != 200) throw std::logic_error("the fake refused the selection: " + selected.body);
  const OJson response = OJson::parse(selected.body);
  const OJson& selection = response["selection"];
  OJson request = {{"contract", "personal_dek_activation_transition_request.v1"}};
  for (const char* member : {"request_id", "canonical_principal_id", "transition_mode", "predecessor",
                             "expected_pointer", "candidate", "umk_lineage_head"}) {
    request[member] = selection[member];
  }
  request["mode_evidence"] = selection["mode_evidence"];
  request["mode_evidence"]["transition_selection_digest"] = response["selection_digest"];
  request = sealed(std::move(request), "request_digest");
  const bool bootstrap = selection["transition_mode"] == "virgin_bootstrap";
  OJson body = {{"dek_id", selection["candidate"]["dek_id"]}};
  if (bootstrap) {
    const OJson& wrap = selectionRequest["proposed_wrap"];
    body["umk_key_id"] = wrap["umk_key_id"];
    body["ciphertext"] = wrap["ciphertext"];
    body["metadata"] = wrap["metadata"];
  } else {
    body["expected_generation"] = selection["expected_pointer"]["generation"];
    body["expected_source_dek_id"] = selection["expected_pointer"]["dek_id"];
  }
  body["lineage_request"] = request;
  const FakeHttpResponse committed = commitLocked(body, bootstrap);
  if (committed.status >= 300) throw std::logic_error("the fake refused the commit: " + committed.body);
  return {{"selection_response", response}, {"request", request}};
}

}  // namespace qv::test
