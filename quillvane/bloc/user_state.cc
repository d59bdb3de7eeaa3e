#include "quillvane/bloc/user_state.h"

namespace qv {

std::string toString(UserStatus status) {
  switch (status) {
    case UserStatus::unregistered:
      return "UserStatus.unregistered";
    case UserStatus::loggedIn:
      return "UserStatus.loggedIn";
    case UserStatus::loggedOut:
      return "UserStatus.loggedOut";
  }
  return "UserStatus.unregistered";
}

bool sameUserState(const UserState& current, const UserState& next) {
  if (current.index() != next.index()) return false;
  if (const auto* a = std::get_if<UserPersonalInfoWithStatus>(&current)) {
    return *a == std::get<UserPersonalInfoWithStatus>(next);
  }
  if (const auto* e = std::get_if<UserError>(&current)) return *e == std::get<UserError>(next);
  return false;
}

}  // namespace qv
