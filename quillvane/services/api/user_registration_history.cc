#include "quillvane/services/api/user_registration_history.h"

namespace qv {

namespace {

const char* boolText(bool value) { return value ? "true" : "false"; }

const char* confidenceName(RegistrationConfidence confidence) {
  switch (confidence) {
    case RegistrationConfidence::high:
      return "high";
    case RegistrationConfidence::medium:
      return "medium";
    case RegistrationConfidence::low:
      return "low";
  }
  return "low";
}

}  // namespace

bool UserRegistrationHistory::hasEverRegistered() const {
  return hasCurrentTokens || hasStoredCredentials || hasPersonalInformation || hasRegistrationAttempt;
}

RegistrationConfidence UserRegistrationHistory::confidence() const {
  if (hasCurrentTokens || (hasPersonalInformation && hasRegistrationAttempt)) return RegistrationConfidence::high;
  if (hasStoredCredentials || hasRegistrationAttempt) return RegistrationConfidence::medium;
  return RegistrationConfidence::low;
}

std::string UserRegistrationHistory::toString() const {
  return std::string("UserRegistrationHistory(hasCurrentTokens: ") + boolText(hasCurrentTokens) +
         ", hasStoredCredentials: " + boolText(hasStoredCredentials) +
         ", hasPersonalInformation: " + boolText(hasPersonalInformation) +
         ", hasRegistrationAttempt: " + boolText(hasRegistrationAttempt) +
         ", hasEverRegistered: " + boolText(hasEverRegistered()) +
         ", confidence: RegistrationConfidence." + confidenceName(confidence()) + ")";
}

}  // namespace qv
