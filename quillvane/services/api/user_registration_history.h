// The local evidence of a registration, which tells a user who never
// registered from one who signed out.
#pragma once

#include <string>

namespace qv {

enum class RegistrationConfidence { high, medium, low };

struct UserRegistrationHistory {
  // An access token and a refresh token are both stored.
  bool hasCurrentTokens = false;
  // An access token or a refresh token is stored.
  bool hasStoredCredentials = false;
  // hasCurrentTokens and the registration marker is set.
  bool hasPersonalInformation = false;
  // "has_attempted_registration" reads exactly "true".
  bool hasRegistrationAttempt = false;

  bool hasEverRegistered() const;
  RegistrationConfidence confidence() const;
  // "UserRegistrationHistory(hasCurrentTokens: true, ..., confidence: RegistrationConfidence.high)"
  std::string toString() const;

  friend bool operator==(const UserRegistrationHistory&, const UserRegistrationHistory&) = default;
};

}  // namespace qv
