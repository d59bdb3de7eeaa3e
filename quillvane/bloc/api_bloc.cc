#include "quillvane/bloc/api_bloc.h"

#include <glib.h>

#include "quillvane/bloc/user_bloc.h"
#include "quillvane/services/api/api_error_mapping.h"
#include "quillvane/services/api/api_exceptions.h"
#include "quillvane/services/api/jwt_utils.h"
#include "quillvane/services/api/quillvane_api_service.h"
#include "quillvane/startup/error_kinds.h"
#include "quillvane/utils/app_logger.h"

namespace qv {

namespace {

using Json = nlohmann::json;

constexpr char kCheckingMessage[] = "Checking authentication status...";
constexpr char kAccountDetailsMissing[] =
    "Could not load account details. Check your connection and try signing in again.";

// A JSON value in its text form: texts as they are, numbers as written.
std::optional<std::string> textOf(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  const auto found = object.find(key);
  if (found == object.end()) return std::nullopt;
  if (found->is_string()) return found->get<std::string>();
  if (found->is_number()) return found->dump();
  return std::nullopt;
}

std::optional<std::string> stringMember(const Json* object, const char* key) {
  if (object == nullptr || !object->is_object()) return std::nullopt;
  const auto found = object->find(key);
  if (found == object->end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

std::optional<bool> boolMember(const Json* object, const char* key) {
  if (object == nullptr || !object->is_object()) return std::nullopt;
  const auto found = object->find(key);
  if (found == object->end() || !found->is_boolean()) return std::nullopt;
  return found->get<bool>();
}

std::string trimmed(const std::string& text) {
  constexpr std::string_view kBlank = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(kBlank);
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

std::string lowerCase(const std::string& text) {
  char* lower = g_utf8_strdown(text.c_str(), static_cast<gssize>(text.size()));
  std::string result = lower != nullptr ? lower : text;
  g_free(lower);
  return result;
}

template <class... Options>
std::optional<std::string> firstPresent(const Options&... options) {
  std::optional<std::string> chosen;
  ((chosen = chosen ? chosen : options), ...);
  return chosen;
}

const Json* userDocumentOf(const Json& answer) {
  const auto found = answer.find("user");
  return found != answer.end() && found->is_object() ? &*found : nullptr;
}

std::map<std::string, std::string> fieldErrorsOf(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const ApiException& e) {
    return e.fieldErrors();
  } catch (...) {
  }
  return {};
}

// What a failed request tells beside its text: the answer's status, or that
// no answer came; a client failure wrapped with its context is looked into.
struct RequestOutcome {
  std::optional<int> status;
  bool transport = false;
};

RequestOutcome requestOutcomeOf(const std::exception_ptr& failure, int depth = 0) {
  if (!failure || depth > 8) return {};
  try {
    std::rethrow_exception(failure);
  } catch (const ApiException& e) {
    return {e.statusCode(), false};
  } catch (const ApiTransportError&) {
    return {std::nullopt, true};
  } catch (const ApiFailure& e) {
    if (e.responseStatus()) return {e.responseStatus(), false};
    return requestOutcomeOf(e.cause(), depth + 1);
  } catch (...) {
  }
  return {};
}

}  // namespace

// GCC 12 at -O1 sees the variant's copies inside the stream as reading an
// uninitialised index; they do not.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
ApiBloc::ApiBloc(std::shared_ptr<QuillvaneApiService> api, std::shared_ptr<UserBloc> userBloc,
                 std::shared_ptr<AccountSession> session, std::shared_ptr<AppLogger> log)
    : api_(std::move(api)),
      user_bloc_(std::move(userBloc)),
      session_(std::move(session)),
      log_(log ? std::move(log) : resolveLoggerOrFallback()) {}

void ApiBloc::publish(AuthState state) {
  if (closed_) throw StateError("The authentication state holder is closed.");
  if (sameAuthState(states_.value(), state)) return;
  states_.add(std::move(state));
}
#pragma GCC diagnostic pop

// ---- Failure texts

std::string ApiBloc::loginErrorMessage(const std::exception_ptr& failure) {
  constexpr char kInvalid[] = "Invalid email or password.";
  constexpr char kNetwork[] = "Login failed due to network error. Please try again.";
  // Status codes come from the answer: digits in a text (a port in a URL, a
  // request number) are not one.
  const RequestOutcome outcome = requestOutcomeOf(failure);
  if (outcome.status == 401) return kInvalid;
  for (int unavailable : {500, 502, 503, 504}) {
    if (outcome.status == unavailable) return kNetwork;
  }
  if (outcome.transport) return kNetwork;
  const std::string text = lowerCase(describeFailure(failure));
  auto contains = [&](const char* word) { return text.find(word) != std::string::npos; };
  for (const char* word : {"invalid credentials", "invalid email or password", "unauthorized"}) {
    if (contains(word)) return kInvalid;
  }
  for (const char* word : {"network", "timeout", "connection"}) {
    if (contains(word)) return kNetwork;
  }
  return "Login failed";
}

std::string ApiBloc::registrationFailureMessage(const std::exception_ptr& failure) {
  constexpr char kCheckConnection[] = "Registration could not be completed. Check your connection and try again.";
  if (!fieldErrorsOf(failure).empty()) return "Please correct the highlighted fields and try again.";
  try {
    std::rethrow_exception(failure);
  } catch (const ApiException& e) {
    if (e.statusCode() == 429) return "Too many registration attempts. Wait a moment and try again.";
    if (e.statusCode() >= 500) return "The registration service is unavailable right now. Try again later.";
  } catch (...) {
  }
  return kCheckConnection;
}

std::optional<std::string> ApiBloc::canonicalPrincipalFromToken(const std::optional<std::string>& token) {
  if (!token || token->empty()) return std::nullopt;
  const Json claims = JwtUtils::decodeToken(*token);
  const auto sub = textOf(claims, "sub").value_or("");
  const auto userId = textOf(claims, "user_id").value_or("");
  if (!sub.empty() && !userId.empty()) {
    if (sub == userId) return sub;
    return std::nullopt;
  }
  if (!sub.empty()) return sub;
  if (!userId.empty()) return userId;
  return std::nullopt;
}

// ---- Sign-in and registration

Task<void> ApiBloc::login(std::string email, std::string password) {
  // A sign-in rebuilds the session, which drops this holder while it waits.
  auto self = shared_from_this();
  publish(AuthLoading{"Logging in..."});
  std::exception_ptr failure;
  try {
    const Json answer = co_await api_->login(email, password);
    const Json* user = userDocumentOf(answer);
    const bool verified = boolMember(user, "email_verified").value_or(user == nullptr || !user->contains("email_verified"));
    const auto access = nonEmptyTextMember(answer, "access");
    const auto refresh = nonEmptyTextMember(answer, "refresh");
    if (!access || !refresh) throw ApiFailure("Login response omitted credentials.");

    std::shared_ptr<ApiBloc> current = co_await activateSignedIn(*access, *refresh);
    if (!current) co_return;
    SignInCompletion completion;
    completion.fallbackEmail = firstPresent(stringMember(user, "email"), std::optional<std::string>(email));
    completion.fallbackVerified = verified;
    if (user != nullptr) completion.fallbackUser = *user;
    co_await current->completeAuthenticatedSignIn(std::move(completion));
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  log_->error("Login failed with exception");
  if (!closed_) publish(AuthError{loginErrorMessage(failure), failure, {}});
}

Task<void> ApiBloc::registerAccount(std::string email, std::string firstName, std::string lastName,
                                    std::string password, std::string username) {
  // A sign-in rebuilds the session, which drops this holder while it waits.
  auto self = shared_from_this();
  publish(AuthLoading{"Creating your account..."});
  std::exception_ptr failure;
  try {
    const Json answer = co_await api_->registerAccount(email, firstName, lastName, password, username);
    if (boolMember(&answer, "_registration_message_only") == true) {
      publish(AuthError{kRegistrationMessageOnlyText, nullptr, {}});
      co_return;
    }
    const Json* user = userDocumentOf(answer);
    bool verified = false;
    if (user != nullptr && user->contains("email_verified")) {
      const auto flag = boolMember(user, "email_verified");
      if (!flag) throw ApiFailure("Registration response has an unreadable email_verified.");
      verified = *flag;
    }
    const auto access = nonEmptyTextMember(answer, "access");
    const auto refresh = nonEmptyTextMember(answer, "refresh");
    if (!access || !refresh) throw ApiFailure("Registration response omitted credentials.");

    std::shared_ptr<ApiBloc> current = co_await activateSignedIn(*access, *refresh);
    if (!current) co_return;
    std::shared_ptr<UserBloc> currentUser = session_->currentUserBloc();
    co_await currentUser->updateSystemUser(email, firstName, verified, lastName, username);
    if (verified) {
      AuthAuthenticated signedIn;
      signedIn.id = firstPresent(canonicalPrincipalFromToken(access), user ? textOf(*user, "id") : std::nullopt)
                        .value_or("unknown");
      signedIn.email = email;
      signedIn.username = username;
      signedIn.accessToken = *access;
      current->publish(std::move(signedIn));
      co_await current->resumeHttpSyncIfAvailable();
    } else {
      const auto message = stringMember(&answer, "message").value_or("Verification code sent to your email");
      current->publish(AuthEmailVerificationPending{email, message});
      co_await current->openVerificationOnAttachedProfile(email);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  if (!closed_) publish(AuthError{registrationFailureMessage(failure), failure, fieldErrorsOf(failure)});
  log_->error("Registration failed");
}

Task<std::shared_ptr<ApiBloc>> ApiBloc::activateSignedIn(std::string accessToken, std::string refreshToken) {
  const ProfileActivationResult result = co_await session_->activateAfterAuthentication(accessToken, refreshToken);
  if (result.state == ProfileActivationState::adoptionRequired) {
    session_->currentApiBloc()->publish(AuthProfileAdoptionRequired{false, std::nullopt});
    co_return nullptr;
  }
  std::shared_ptr<ApiBloc> current = session_->currentApiBloc();
  co_await current->apiService()->markRegistrationAttempted();
  co_return current;
}

// ---- Completing a sign-in

Task<void> ApiBloc::completeAuthenticatedSignIn(SignInCompletion completion) {
  std::optional<std::string> expectedProfile = completion.expectedProfileId;
  int expectedGeneration = completion.expectedSessionGeneration.value_or(0);
  if (!completion.expectedSessionGeneration) {
    expectedProfile = session_->attachedProfileId();
    expectedGeneration = session_->sessionGeneration();
  }
  auto self = shared_from_this();
  const auto isCurrent = [&] {
    return !closed_ && session_->attachedProfileId() == expectedProfile &&
           session_->sessionGeneration() == expectedGeneration &&
           (!completion.expectedScreenIsCurrent || completion.expectedScreenIsCurrent());
  };
  if (!isCurrent() || !session_->isAuthenticatedProfileSession()) co_return;

  publish(AuthLoading{"Opening your account..."});
  std::exception_ptr failure;
  try {
    const std::optional<std::string> token = co_await api_->getAccessToken();
    if (!token || token->empty() || !isCurrent()) co_return;
    if (completion.expectedPrincipalId && canonicalPrincipalFromToken(token) != completion.expectedPrincipalId) {
      co_return;
    }

    std::optional<Json> serverUser = completion.authoritativeServerUser;
    if (!serverUser) {
      std::exception_ptr fetchFailure;
      try {
        serverUser = co_await api_->getCurrentUser();
      } catch (...) {
        fetchFailure = std::current_exception();
      }
      if (fetchFailure) log_->warning("[AUTH] Current account details unavailable: " + describeFailure(fetchFailure));
    }
    if (!isCurrent()) co_return;
    const bool guarded = completion.expectedPrincipalId || completion.expectedEmail;
    if (guarded && !serverUser) throw ApiFailure("The account details needed to check this sign-in are unavailable.");
    if (completion.expectedPrincipalId) {
      if (textOf(*serverUser, "id") != completion.expectedPrincipalId) co_return;
    }
    if (completion.expectedEmail) {
      const auto serverEmail = stringMember(&*serverUser, "email").value_or("");
      if (lowerCase(trimmed(serverEmail)) != lowerCase(trimmed(*completion.expectedEmail))) co_return;
    }
    if (completion.expectedPrincipalId && boolMember(&*serverUser, "email_verified") != true) co_return;

    const Json* server = serverUser ? &*serverUser : nullptr;
    const Json* fallback = completion.fallbackUser ? &*completion.fallbackUser : nullptr;
    const auto* local = std::get_if<UserPersonalInfoWithStatus>(&user_bloc_->state());
    std::optional<std::string> localEmail;
    if (local) localEmail = local->personalInformation.email.empty() ? local->user.email : local->personalInformation.email;

    std::string email;
    if (const auto serverEmail = stringMember(server, "email"); serverEmail && !trimmed(*serverEmail).empty()) {
      email = trimmed(*serverEmail);
    } else {
      email = trimmed(firstPresent(stringMember(fallback, "email"), completion.fallbackEmail, localEmail).value_or(""));
    }
    std::optional<bool> verified = boolMember(server, "email_verified");
    if (!verified && boolMember(fallback, "email_verified") == false) verified = false;
    if (!verified) verified = completion.fallbackVerified;
    if (!verified && local) verified = local->personalInformation.isEmailVerified;
    const auto pick = [&](const char* key, const std::string* localValue) {
      return firstPresent(stringMember(server, key), stringMember(fallback, key),
                          local ? std::optional<std::string>(*localValue) : std::nullopt);
    };
    const auto username = pick("username", local ? &local->personalInformation.username : nullptr);
    const auto firstName = pick("first_name", local ? &local->personalInformation.firstName : nullptr);
    const auto lastName = pick("last_name", local ? &local->personalInformation.lastName : nullptr);

    if (email.empty() || !verified) {
      publish(AuthError{kAccountDetailsMissing, nullptr, {}});
      co_return;
    }
    co_await user_bloc_->updateSystemUser(email, firstName.value_or(""), *verified, lastName.value_or(""),
                                          username.value_or(""));
    if (!isCurrent()) co_return;
    if (!*verified) {
      publish(AuthEmailVerificationPending{email, "Please verify your email address before logging in."});
      co_await openVerificationOnAttachedProfile(email);
      co_return;
    }
    if (!isCurrent()) co_return;
    std::exception_ptr refreshFailure;
    try {
      co_await user_bloc_->getUser();
    } catch (...) {
      refreshFailure = std::current_exception();
    }
    if (refreshFailure) log_->warning("[AUTH] Account status refresh unavailable: " + describeFailure(refreshFailure));
    if (!isCurrent()) co_return;

    AuthAuthenticated signedIn;
    signedIn.id = firstPresent(server ? textOf(*server, "id") : std::nullopt, canonicalPrincipalFromToken(token))
                      .value_or("unknown");
    signedIn.email = email;
    signedIn.username = username;
    signedIn.accessToken = *token;
    signedIn.firstName = firstName;
    signedIn.lastName = lastName;
    signedIn.isEmailVerified = verified;
    if (server && server->contains("roles") && (*server)["roles"].is_array()) {
      std::vector<std::string> roles;
      for (const auto& role : (*server)["roles"]) {
        if (role.is_string()) roles.push_back(role.get<std::string>());
      }
      signedIn.roles = std::move(roles);
    }
    publish(std::move(signedIn));
    co_await resumeHttpSyncIfAvailable();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  log_->error("[AUTH] Account completion failed");
  if (isCurrent()) publish(AuthError{"Could not open your account profile.", failure, {}});
}

// ---- The start-up check

Task<void> ApiBloc::checkCurrentAuthState() {
  auto self = shared_from_this();
  // One refresh at most: a token that a fresh refresh still leaves invalid
  // (a wrong device clock) would otherwise loop for ever.
  bool mayRefresh = true;
  for (;;) {
    if (closed_) co_return;
    std::exception_ptr failure;
    CheckOutcome outcome;
    try {
      outcome = co_await checkOnce(mayRefresh);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      if (!closed_) publish(AuthError{"Error checking authentication status", failure, {}});
      co_return;
    }
    if (outcome.done) co_return;
    mayRefresh = false;
  }
}

Task<ApiBloc::CheckOutcome> ApiBloc::checkOnce(bool mayRefresh) {
  publish(AuthLoading{kCheckingMessage});
  const bool loggedIn = co_await api_->isLoggedIn();
  const bool valid = co_await api_->isAccessTokenValid();
  if (!loggedIn) {
    publish(AuthUnauthenticated{});
    co_return CheckOutcome{};
  }
  if (!valid) {
    if (!mayRefresh) throw ApiFailure("The refreshed access token is still not valid; check the device clock.");
    bool refreshed = false;
    try {
      co_await api_->refreshToken();
      refreshed = true;
    } catch (...) {
    }
    if (!refreshed) {
      publish(AuthUnauthenticated{});
      co_return CheckOutcome{};
    }
    co_return CheckOutcome{false};
  }
  if (!session_->isAuthenticatedProfileSession()) {
    const std::optional<std::string> token = co_await api_->getAccessToken();
    const ProfileActivationResult result = co_await session_->activateAfterAuthentication(token.value_or(""), std::nullopt);
    if (result.state == ProfileActivationState::adoptionRequired) {
      session_->currentApiBloc()->publish(AuthProfileAdoptionRequired{false, std::nullopt});
    } else {
      std::shared_ptr<ApiBloc> current = session_->currentApiBloc();
      co_await current->completeAuthenticatedSignIn();
    }
    co_return CheckOutcome{};
  }
  co_await publishSignedInProfileState();
  co_return CheckOutcome{};
}

Task<void> ApiBloc::publishSignedInProfileState() {
  const std::optional<std::string> token = co_await api_->getAccessToken();
  const auto principal = canonicalPrincipalFromToken(token);
  co_await user_bloc_->getUser();
  AuthAuthenticated signedIn;
  signedIn.accessToken = token.value_or("");
  const UserState& userState = user_bloc_->state();
  const auto idOf = [&](const schema::UserEntity& user) {
    return firstPresent(user.authoritativeCanonicalId, principal, user.id).value_or("unknown");
  };
  if (const auto* full = std::get_if<UserPersonalInfoWithStatus>(&userState)) {
    signedIn.id = idOf(full->user);
    signedIn.email = full->personalInformation.email.empty() ? full->user.email : full->personalInformation.email;
    signedIn.isEmailVerified = full->personalInformation.isEmailVerified;
    signedIn.username = full->personalInformation.username;
    signedIn.firstName = full->personalInformation.firstName;
    signedIn.lastName = full->personalInformation.lastName;
  } else if (const auto* loaded = std::get_if<UserLoaded>(&userState)) {
    signedIn.id = idOf(loaded->user);
    signedIn.email = loaded->user.email;
  } else {
    signedIn.id = "unknown";
  }
  if (signedIn.isEmailVerified == false && !signedIn.email.empty()) {
    publish(AuthEmailVerificationPending{signedIn.email, "Please verify your email address to finish signing in."});
    co_await openVerificationOnAttachedProfile(signedIn.email);
    co_return;
  }
  publish(std::move(signedIn));
  co_await resumeHttpSyncIfAvailable();
}

// ---- Resend and reset

Task<void> ApiBloc::resendVerificationCode(std::string email) {
  // A sign-in rebuilds the session, which drops this holder while it waits.
  auto self = shared_from_this();
  publish(AuthLoading{"Sending verification code..."});
  std::exception_ptr failure;
  try {
    const Json answer = co_await api_->resendVerificationCode(email);
    publish(AuthEmailVerificationPending{email,
                                         stringMember(&answer, "message").value_or("Verification code sent to your email")});
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && !closed_) publish(AuthError{"Failed to resend verification code", failure, {}});
}

Task<void> ApiBloc::requestPasswordReset(std::string email) {
  // A sign-in rebuilds the session, which drops this holder while it waits.
  auto self = shared_from_this();
  publish(AuthLoading{"Sending reset instructions..."});
  std::exception_ptr failure;
  try {
    co_await api_->requestPasswordReset(email);
    publish(AuthPasswordResetSuccess{email});
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && !closed_) publish(AuthError{"Failed to send reset instructions", failure, {}});
}

// ---- The adoption choice

Task<void> ApiBloc::adoptLegacyLocalState() { return resolveAdoptionChoice(true); }

Task<void> ApiBloc::continueWithoutAdoption() { return resolveAdoptionChoice(false); }

Task<void> ApiBloc::resolveAdoptionChoice(bool adopt) {
  const auto* choice = std::get_if<AuthProfileAdoptionRequired>(&state());
  if (choice == nullptr || choice->isBusy) co_return;
  // The choice rebuilds the session, which drops this holder while it waits.
  auto self = shared_from_this();
  publish(AuthProfileAdoptionRequired{true, std::nullopt});
  std::exception_ptr failure;
  try {
    std::optional<std::string> token = session_->pendingAuthenticationAccessToken();
    if (!token) token = co_await api_->getAccessToken();
    if (!token || token->empty()) throw StateError("Sign-in is required.");
    if (adopt) {
      co_await session_->adoptAfterExplicitConsent(*token);
    } else {
      co_await session_->continueWithoutAdoption(*token);
    }
    std::shared_ptr<ApiBloc> current = session_->currentApiBloc();
    co_await current->completeAuthenticatedSignIn();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  log_->error("[AUTH] Profile adoption choice failed: " + describeFailure(failure));
  if (!closed_) {
    publish(AuthProfileAdoptionRequired{false, "Could not open the account profile. Try again or cancel sign-in."});
  }
}

Task<bool> ApiBloc::cancelProfileAdoption() {
  const auto* choice = std::get_if<AuthProfileAdoptionRequired>(&state());
  if (choice == nullptr || choice->isBusy) co_return false;
  auto self = shared_from_this();
  publish(AuthProfileAdoptionRequired{true, std::nullopt});
  std::exception_ptr failure;
  try {
    const std::optional<std::string> pending = session_->pendingAuthenticationAccessToken();
    if (!pending) {
      co_await api_->logout();
      co_await session_->detachActiveProfile();
    } else {
      co_await session_->cancelPendingAuthentication();
    }
    if (!closed_) publish(AuthUnauthenticated{});
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return true;
  log_->error("[AUTH] Cancelling the sign-in failed: " + describeFailure(failure));
  if (!closed_) publish(AuthProfileAdoptionRequired{false, "Could not cancel sign-in. Try again."});
  co_return false;
}

// ---- E-mail verification

std::string toString(EmailVerificationRecheckResult result) {
  switch (result) {
    case EmailVerificationRecheckResult::verified:
      return "EmailVerificationRecheckResult.verified";
    case EmailVerificationRecheckResult::pending:
      return "EmailVerificationRecheckResult.pending";
    case EmailVerificationRecheckResult::stale:
      break;
  }
  return "EmailVerificationRecheckResult.stale";
}

Task<void> ApiBloc::verifyEmail(std::string email, std::string code) {
  // Opening the account rebuilds the session, which drops this holder.
  auto self = shared_from_this();
  publish(AuthLoading{"Verifying your email..."});
  std::exception_ptr failure;
  try {
    co_await api_->verifyEmail(email, code);
    const std::optional<std::string> token = co_await api_->getAccessToken();
    std::optional<std::string> claimedEmail;
    if (token && !token->empty()) claimedEmail = textOf(JwtUtils::decodeToken(*token), "email");
    bool opensAccount = claimedEmail && lowerCase(*claimedEmail) == lowerCase(email);
    if (opensAccount) opensAccount = co_await api_->isAccessTokenValid();
    if (opensAccount) {
      const ProfileActivationResult result = co_await session_->activateAfterAuthentication(*token, std::nullopt);
      if (result.state == ProfileActivationState::adoptionRequired) {
        session_->currentApiBloc()->publish(AuthProfileAdoptionRequired{false, std::nullopt});
        co_return;
      }
      if (result.state != ProfileActivationState::attached) throw StateError("Verified account profile was not attached.");
      std::shared_ptr<UserBloc> currentUser = session_->currentUserBloc();
      co_await currentUser->verifySystemUserEmail();
      SignInCompletion completion;
      completion.fallbackEmail = email;
      completion.fallbackVerified = true;
      std::shared_ptr<ApiBloc> current = session_->currentApiBloc();
      co_await current->completeAuthenticatedSignIn(std::move(completion));
      co_return;
    }
    publish(AuthEmailVerificationSuccess{email});
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  log_->error("[AUTH] Email verification failed: " + describeFailure(failure));
  if (!closed_) publish(AuthError{"Email verification failed", failure, {}});
}

Task<EmailVerificationRecheckResult> ApiBloc::recheckEmailVerificationStatus(std::string email,
                                                                             std::function<bool()> isCurrent) {
  std::string normalized = lowerCase(trimmed(email));
  if (normalized.empty()) throw std::invalid_argument("Invalid argument (email): must not be empty");
  if (recheck_) {
    if (recheck_email_ != normalized) throw StateError("A different verification status check is in progress.");
    Task<EmailVerificationRecheckResult> shared = recheck_->future();
    const EmailVerificationRecheckResult result = co_await std::move(shared);
    co_return result;
  }
  auto self = shared_from_this();
  Completer<EmailVerificationRecheckResult> completer;
  const int number = ++recheck_number_;
  recheck_ = completer;
  recheck_email_ = normalized;
  std::exception_ptr failure;
  EmailVerificationRecheckResult result = EmailVerificationRecheckResult::stale;
  try {
    result = co_await performEmailVerificationRecheck(email, std::move(isCurrent), normalized);
  } catch (...) {
    failure = std::current_exception();
  }
  clearEmailVerificationRecheck(number);
  if (failure) {
    completer.fail(failure);
    std::rethrow_exception(failure);
  }
  completer.complete(result);
  co_return result;
}

void ApiBloc::clearEmailVerificationRecheck(int check) {
  if (recheck_number_ != check) return;
  recheck_.reset();
  recheck_email_.clear();
}

Task<EmailVerificationRecheckResult> ApiBloc::performEmailVerificationRecheck(std::string email,
                                                                              std::function<bool()> isCurrent,
                                                                              std::string normalizedEmail) {
  const std::optional<std::string> profile = session_->attachedProfileId();
  const int generation = session_->sessionGeneration();
  const auto stillCurrent = [&] {
    try {
      return !closed_ && session_->attachedProfileId() == profile && session_->sessionGeneration() == generation &&
             (!isCurrent || isCurrent());
    } catch (...) {
      return false;
    }
  };
  const std::optional<std::string> token = co_await api_->getAccessToken();
  if (!stillCurrent()) co_return EmailVerificationRecheckResult::stale;
  if (!token || token->empty()) throw StateError("No authenticated account is available to check.");
  const std::optional<std::string> principal = canonicalPrincipalFromToken(token);
  if (!principal || principal->empty()) throw StateError("The authenticated account could not be identified.");
  const std::string claimedEmail = trimmed(textOf(JwtUtils::decodeToken(*token), "email").value_or(""));
  if (!claimedEmail.empty() && lowerCase(claimedEmail) != normalizedEmail) {
    throw StateError("The authenticated account does not match this screen.");
  }
  const Json user = co_await api_->getCurrentUser();
  if (!stillCurrent()) co_return EmailVerificationRecheckResult::stale;
  if (textOf(user, "id") != principal ||
      lowerCase(trimmed(stringMember(&user, "email").value_or(""))) != normalizedEmail) {
    throw StateError("The server account does not match this screen.");
  }
  const std::optional<bool> verified = boolMember(&user, "email_verified");
  if (!verified) throw FormatError("The server did not return an email verification status.");
  if (!*verified) co_return EmailVerificationRecheckResult::pending;

  SignInCompletion completion;
  completion.authoritativeServerUser = user;
  completion.expectedEmail = email;
  completion.expectedPrincipalId = principal;
  completion.expectedProfileId = profile;
  completion.expectedScreenIsCurrent = isCurrent;
  completion.expectedSessionGeneration = generation;
  completion.fallbackEmail = email;
  completion.fallbackUser = user;
  completion.fallbackVerified = true;
  co_await completeAuthenticatedSignIn(std::move(completion));
  if (!stillCurrent()) co_return EmailVerificationRecheckResult::stale;
  const auto* signedIn = std::get_if<AuthAuthenticated>(&state());
  if (signedIn != nullptr && signedIn->id == *principal && lowerCase(trimmed(signedIn->email)) == normalizedEmail &&
      signedIn->isEmailVerified == true) {
    co_return EmailVerificationRecheckResult::verified;
  }
  throw StateError("The verified account could not be opened. Try again.");
}

// ---- Helpers

Task<void> ApiBloc::openVerificationOnAttachedProfile(std::string email) {
  const auto profile = session_->attachedProfileId();
  const int generation = session_->sessionGeneration();
  co_await session_->waitForEndOfFrame();
  if (!session_->isAuthenticatedProfileSession() || session_->attachedProfileId() != profile ||
      session_->sessionGeneration() != generation) {
    co_return;
  }
  session_->navigateTo("/verify-email", std::any(email));
}

Task<void> ApiBloc::resumeHttpSyncIfAvailable() { return switchHttpSync(*session_, true); }

}  // namespace qv
