// The profile screen's state without a display: what the content shows (a
// progress indicator, the error card or the profile card) from UserBloc's
// state, never blanked by a reload (UserLoading and UserInitial leave the
// content as it was), the names the identity header shows, the actions that
// fit the account's status, and the confirmed sign-out with its flag, which
// disables the signed-in actions while it runs. Never owns or closes the
// UserBloc.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/async/notifier.h"
#include "base/async/subscription.h"
#include "base/async/task.h"
#include "quillvane/bloc/user_state.h"

namespace qv {

class UserBloc;

// The header's name: first and last name, else the e-mail before "@", else
// the username, else "Your Profile".
std::string profileDisplayName(const std::string& firstName, const std::string& lastName, const std::string& email,
                               const std::string& username);
// The first character of each name upper-cased, else of the e-mail, else of
// the username, else "U". A character is a whole code point, never half of a
// surrogate pair.
std::string profileInitials(const std::string& firstName, const std::string& lastName, const std::string& email,
                            const std::string& username);
// The first character of each name upper-cased; empty names give nothing.
std::string nameInitials(const std::string& firstName, const std::string& lastName);
// The personal information's e-mail, else the user row's.
std::string shownProfileEmail(const UserPersonalInfoWithStatus& profile);

class ProfilePageController : public ChangeNotifier {
 public:
  static constexpr char kTitle[] = "Profile";

  enum class Content { progress, error, profile };
  enum class Actions { signIn, registerOrSignIn, signedIn };

  struct Hooks {
    std::function<void(const std::string& route, std::any argument)> push;
    // Replaces this screen by a named route.
    std::function<void(const std::string& route)> replace;
    // The confirmation dialog: true to sign out, false or none otherwise.
    std::function<Task<std::optional<bool>>()> confirmSignOut;
  };

  ProfilePageController(std::shared_ptr<UserBloc> userBloc, Hooks hooks);
  ~ProfilePageController() override;

  Content content() const;
  // While the content is the profile card.
  const UserPersonalInfoWithStatus* profile() const;
  const std::string& errorMessage() const;
  // The welcome card instead of the account's details.
  bool showsWelcomeCard() const;
  Actions actions() const;
  std::string displayName() const;
  std::string initials() const;
  std::string email() const;
  bool signingOut() const { return signing_out_; }

  void retry();
  void signIn();
  void registerAccount();
  void editProfile();
  void openDataAccess();
  void logout();

 private:
  void onUserState(const UserState& state);
  static Task<void> runLogout(ProfilePageController* self, std::shared_ptr<bool> shown);

  std::shared_ptr<UserBloc> user_bloc_;
  Hooks hooks_;
  UserState shown_state_;
  bool signing_out_ = false;
  bool replayed_ = false;
  std::shared_ptr<bool> shown_ = std::make_shared<bool>(true);
  Subscription state_subscription_;
};

}  // namespace qv
