// The published states of the authentication state holder (ApiBloc). All
// are plain values; AuthAuthenticated and AuthError compare equal when their
// fields are equal, every other state only to itself, so the holder's
// "publish nothing equal to the current state" rule applies to those two.
// toString gives the redacted text form: the access token never appears,
// and a failure shows only its safe text.
#pragma once

#include <exception>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qv {

struct AuthInitial {};

struct AuthLoading {
  std::string message;
};

struct AuthUnauthenticated {};

struct AuthAuthenticated {
  std::string id;
  std::string email;
  std::optional<std::string> username;
  std::string accessToken;
  std::optional<std::string> firstName;
  std::optional<std::string> lastName;
  std::optional<bool> isEmailVerified;
  std::optional<std::vector<std::string>> roles;
  friend bool operator==(const AuthAuthenticated&, const AuthAuthenticated&) = default;
};

struct AuthError {
  std::string message;
  std::exception_ptr error;
  std::map<std::string, std::string> fieldErrors;
  friend bool operator==(const AuthError&, const AuthError&) = default;
};

struct AuthEmailVerificationPending {
  std::string email;
  std::string message;
};

struct AuthEmailVerificationSuccess {
  std::string email;
};

struct AuthPasswordResetSuccess {
  std::string email;
};

struct AuthProfileAdoptionRequired {
  bool isBusy = false;
  std::optional<std::string> errorMessage;
};

using AuthState = std::variant<AuthInitial, AuthLoading, AuthUnauthenticated, AuthAuthenticated, AuthError,
                               AuthEmailVerificationPending, AuthEmailVerificationSuccess, AuthPasswordResetSuccess,
                               AuthProfileAdoptionRequired>;

// Whether publishing `next` over `current` publishes nothing.
bool sameAuthState(const AuthState& current, const AuthState& next);

// "AuthAuthenticated(id: u1, email: a@b.example, ..., accessToken: [redacted], ...)".
std::string toString(const AuthState& state);

}  // namespace qv
