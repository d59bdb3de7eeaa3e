// ApiBloc: the authentication state of the session and the account
// operations that change it (sign-in, registration, the completion of a
// sign-in on the account's profile, the start-up check, resending the
// verification code, password reset). A sign-in rebuilds the session, so
// every step after the activation runs on the current session's holders.
//
// The start-up check refreshes at most once: a token that is still not
// valid after a successful refresh ends in AuthError rather than another
// round. Publishing on a closed holder throws StateError. Loop thread only;
// hold it in a std::shared_ptr.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/async/completer.h"
#include "base/async/stream.h"
#include "base/async/task.h"
#include "quillvane/bloc/account_session.h"
#include "quillvane/services/api/auth_state.h"
#include "quillvane/services/api/auth_state_source.h"

namespace qv {

class AppLogger;
class QuillvaneApiService;
class UserBloc;

inline constexpr char kRegistrationMessageOnlyText[] =
    "The password entered here was not saved. If you received a team invitation, select Sign in, then Forgot "
    "password to set a password. Otherwise, check your email or sign in.";

// The guards and fallbacks of a sign-in completion; every member optional.
struct SignInCompletion {
  std::optional<nlohmann::json> authoritativeServerUser;
  std::optional<std::string> expectedEmail;
  std::optional<std::string> expectedPrincipalId;
  std::optional<std::string> expectedProfileId;
  std::function<bool()> expectedScreenIsCurrent;
  std::optional<int> expectedSessionGeneration;
  std::optional<std::string> fallbackEmail;
  std::optional<nlohmann::json> fallbackUser;
  std::optional<bool> fallbackVerified;
};

// The outcome of an e-mail verification status check.
enum class EmailVerificationRecheckResult { verified, pending, stale };

// "EmailVerificationRecheckResult.verified".
std::string toString(EmailVerificationRecheckResult result);

class ApiBloc : public AuthStateSource, public std::enable_shared_from_this<ApiBloc> {
 public:
  ApiBloc(std::shared_ptr<QuillvaneApiService> api, std::shared_ptr<UserBloc> userBloc,
          std::shared_ptr<AccountSession> session, std::shared_ptr<AppLogger> log = nullptr);

  const AuthState& state() const override { return states_.value(); }
  BehaviorStream<AuthState>& states() override { return states_; }
  // Publishes nothing equal to the current state; StateError once closed.
  void publish(AuthState state);
  bool isClosed() const { return closed_; }
  void close() { closed_ = true; }

  Task<void> login(std::string email, std::string password);
  Task<void> registerAccount(std::string email, std::string firstName, std::string lastName, std::string password,
                             std::string username);
  Task<void> completeAuthenticatedSignIn(SignInCompletion completion = {});
  Task<void> checkCurrentAuthState();
  Task<void> resendVerificationCode(std::string email);
  Task<void> requestPasswordReset(std::string email);

  // The adoption choice: each acts only on AuthProfileAdoptionRequired that
  // is not busy and reports through the states; the cancel answers whether
  // the sign-in was abandoned.
  Task<void> adoptLegacyLocalState();
  Task<void> continueWithoutAdoption();
  Task<bool> cancelProfileAdoption();

  // Sends the code and opens the account when its token is the address's.
  Task<void> verifyEmail(std::string email, std::string code);
  // Asks the backend whether the address is verified and opens the account
  // when it is. One check at a time: a caller for the same address (ignoring
  // case and surrounding blanks) shares the running one, another fails.
  // `isCurrent` tells whether the asking screen still wants the answer.
  Task<EmailVerificationRecheckResult> recheckEmailVerificationStatus(std::string email,
                                                                      std::function<bool()> isCurrent);

  const std::shared_ptr<QuillvaneApiService>& apiService() const { return api_; }
  const std::shared_ptr<UserBloc>& userBloc() const { return user_bloc_; }

  // The failure texts of sign-in and registration.
  static std::string loginErrorMessage(const std::exception_ptr& failure);
  static std::string registrationFailureMessage(const std::exception_ptr& failure);
  // The token's principal: "sub" and "user_id" agreeing, or the one present.
  static std::optional<std::string> canonicalPrincipalFromToken(const std::optional<std::string>& token);

 private:
  struct CheckOutcome {
    bool done = true;
  };
  Task<CheckOutcome> checkOnce(bool mayRefresh);
  // The activation of a sign-in; the current session's holder, with the
  // registration marked, or null after publishing that adoption is required.
  Task<std::shared_ptr<ApiBloc>> activateSignedIn(std::string accessToken, std::string refreshToken);
  Task<void> publishSignedInProfileState();
  Task<void> openVerificationOnAttachedProfile(std::string email);
  Task<void> resumeHttpSyncIfAvailable();
  Task<void> resolveAdoptionChoice(bool adopt);
  Task<EmailVerificationRecheckResult> performEmailVerificationRecheck(std::string email,
                                                                       std::function<bool()> isCurrent,
                                                                       std::string normalizedEmail);
  void clearEmailVerificationRecheck(int check);

  std::shared_ptr<QuillvaneApiService> api_;
  std::shared_ptr<UserBloc> user_bloc_;
  std::shared_ptr<AccountSession> session_;
  std::shared_ptr<AppLogger> log_;
  BehaviorStream<AuthState> states_{AuthState(AuthInitial{})};
  bool closed_ = false;
  // The status check in flight, its address (trimmed, lower case) and number.
  std::optional<Completer<EmailVerificationRecheckResult>> recheck_;
  std::string recheck_email_;
  int recheck_number_ = 0;
};

}  // namespace qv
