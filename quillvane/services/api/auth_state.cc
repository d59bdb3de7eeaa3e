#include "quillvane/services/api/auth_state.h"

#include "quillvane/services/api/api_exceptions.h"

namespace qv {

namespace {

std::string optionalText(const std::optional<std::string>& text) { return text ? *text : "null"; }

std::string optionalBool(const std::optional<bool>& value) {
  if (!value) return "null";
  return *value ? "true" : "false";
}

std::string listText(const std::optional<std::vector<std::string>>& list) {
  if (!list) return "null";
  std::string text = "[";
  for (std::size_t i = 0; i < list->size(); ++i) text += (i == 0 ? "" : ", ") + (*list)[i];
  return text + "]";
}

std::string mapText(const std::map<std::string, std::string>& map) {
  std::string text = "{";
  bool first = true;
  for (const auto& [key, value] : map) {
    text += (first ? "" : ", ") + key + ": " + value;
    first = false;
  }
  return text + "}";
}

struct Printer {
  std::string operator()(const AuthInitial&) const { return "AuthInitial()"; }
  std::string operator()(const AuthLoading& s) const { return "AuthLoading(message: " + s.message + ")"; }
  std::string operator()(const AuthUnauthenticated&) const { return "AuthUnauthenticated()"; }
  std::string operator()(const AuthAuthenticated& s) const {
    return "AuthAuthenticated(id: " + s.id + ", email: " + s.email + ", username: " + optionalText(s.username) +
           ", accessToken: [redacted], firstName: " + optionalText(s.firstName) +
           ", lastName: " + optionalText(s.lastName) + ", isEmailVerified: " + optionalBool(s.isEmailVerified) +
           ", roles: " + listText(s.roles) + ")";
  }
  std::string operator()(const AuthError& s) const {
    return "AuthError(message: " + s.message + ", error: " + (s.error ? describeFailure(s.error) : "null") +
           ", fieldErrors: " + mapText(s.fieldErrors) + ")";
  }
  std::string operator()(const AuthEmailVerificationPending& s) const {
    return "AuthEmailVerificationPending(email: " + s.email + ", message: " + s.message + ")";
  }
  std::string operator()(const AuthEmailVerificationSuccess& s) const {
    return "AuthEmailVerificationSuccess(email: " + s.email + ")";
  }
  std::string operator()(const AuthPasswordResetSuccess& s) const {
    return "AuthPasswordResetSuccess(email: " + s.email + ")";
  }
  std::string operator()(const AuthProfileAdoptionRequired& s) const {
    return std::string("AuthProfileAdoptionRequired(isBusy: ") + (s.isBusy ? "true" : "false") +
           ", errorMessage: " + optionalText(s.errorMessage) + ")";
  }
};

}  // namespace

bool sameAuthState(const AuthState& current, const AuthState& next) {
  if (current.index() != next.index()) return false;
  if (const auto* a = std::get_if<AuthAuthenticated>(&current)) return *a == std::get<AuthAuthenticated>(next);
  if (const auto* e = std::get_if<AuthError>(&current)) return *e == std::get<AuthError>(next);
  return false;
}

std::string toString(const AuthState& state) { return std::visit(Printer{}, state); }

}  // namespace qv
