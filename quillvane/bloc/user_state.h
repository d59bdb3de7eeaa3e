// The published states of the user state holder (UserBloc) and the user's
// status. UserPersonalInfoWithStatus and UserError compare equal when their
// fields are equal, every other state only to itself.
#pragma once

#include <string>
#include <variant>

#include "quillvane_schema/tables/user_personal_informations.h"
#include "quillvane_schema/tables/users.h"

namespace qv {

enum class UserStatus { unregistered, loggedIn, loggedOut };

// "UserStatus.loggedIn".
std::string toString(UserStatus status);

struct UserInitial {};
struct UserLoading {};
struct UserLoaded {
  schema::UserEntity user;
};
struct UserPersonalInfoWithStatus {
  schema::UserEntity user;
  schema::UserPersonalInformationEntity personalInformation;
  UserStatus status = UserStatus::unregistered;
  friend bool operator==(const UserPersonalInfoWithStatus&, const UserPersonalInfoWithStatus&) = default;
};
struct UserError {
  std::string message;
  friend bool operator==(const UserError&, const UserError&) = default;
};

using UserState = std::variant<UserInitial, UserLoading, UserLoaded, UserPersonalInfoWithStatus, UserError>;

bool sameUserState(const UserState& current, const UserState& next);

}  // namespace qv
