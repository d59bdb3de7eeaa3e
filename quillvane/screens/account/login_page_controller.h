// The sign-in screen's state without a display: the form (validated on
// submit only), the password-visible flag, the error card's message, and the
// adoption choice shown while ApiBloc's state is AuthProfileAdoptionRequired.
// It reads ApiBloc's current state for its look and reacts to later state
// changes with the error card, a notice and navigation. While the choice is
// shown the screen refuses to close: a back request (Escape too) cancels the
// sign-in when no action runs and is ignored while one does.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/async/notifier.h"
#include "base/async/subscription.h"
#include "base/async/task.h"
#include "quillvane/services/api/auth_state.h"
#include "quillvane/widgets/inputs/text_controller.h"
#include "quillvane/widgets/snack_bar/snack_bar_queue.h"

namespace qv {

class ApiBloc;

// What a screen asks of the navigator and the page around it.
struct AccountScreenHooks {
  // Closes this screen if it is still the one shown.
  std::function<void()> closeScreen;
  // Opens a named route on top of this screen.
  std::function<void(const std::string& route)> push;
  // Replaces this screen by a named route with a text argument.
  std::function<void(const std::string& route, const std::string& argument)> replace;
  // Closes this screen, then replaces the one beneath by a named route.
  std::function<void(const std::string& route, const std::string& argument)> closeThenReplace;
  std::function<void(const std::string& message, AppSnackBarSeverity severity)> showSnackBar;
  // Completes once the frame being drawn has ended; at once when absent.
  std::function<Task<void>()> waitForEndOfFrame;
};

class LoginPageController : public ChangeNotifier {
 public:
  static constexpr char kTitle[] = "Login";
  static constexpr char kAdoptionTitle[] = "Confirm local data ownership";
  static constexpr char kAdoptionText[] =
      "Your sign-in details were accepted. This device has local data that could not be linked to your account "
      "automatically. If this data belongs to you, adopt it to use it with the account you just signed in to. "
      "Otherwise, continue without adopting to keep this data separate.";

  LoginPageController(std::shared_ptr<ApiBloc> apiBloc, AccountScreenHooks hooks);
  ~LoginPageController() override;

  TextController& email() { return *email_; }
  TextController& password() { return *password_; }
  const std::shared_ptr<TextController>& emailController() const { return email_; }
  const std::shared_ptr<TextController>& passwordController() const { return password_; }
  bool passwordVisible() const { return password_visible_; }
  const std::optional<std::string>& errorMessage() const { return error_message_; }
  // The fields' error texts of the last submit.
  const std::optional<std::string>& emailError() const { return email_error_; }
  const std::optional<std::string>& passwordError() const { return password_error_; }

  const AuthState& authState() const;
  bool isLoading() const;
  // The choice's state while it is shown, else null.
  const AuthProfileAdoptionRequired* adoptionChoice() const;

  void submitForm();
  void togglePasswordVisibility();
  void goToForgotPassword();
  void goToRegistration();
  void adoptLocalData();
  void continueWithoutAdopting();
  void cancelAdoption();
  // A back request: true when the screen refuses to close (the choice shows).
  bool refuseBackRequest();

  static std::optional<std::string> validateEmail(const std::string& text);
  static std::optional<std::string> validatePassword(const std::string& text);

 private:
  void onAuthState(const AuthState& state);
  static Task<void> runCancel(std::shared_ptr<ApiBloc> bloc, std::shared_ptr<bool> shown, AccountScreenHooks hooks);

  std::shared_ptr<ApiBloc> api_bloc_;
  AccountScreenHooks hooks_;
  std::shared_ptr<TextController> email_ = std::make_shared<TextController>();
  std::shared_ptr<TextController> password_ = std::make_shared<TextController>();
  bool password_visible_ = false;
  std::optional<std::string> error_message_;
  std::optional<std::string> email_error_;
  std::optional<std::string> password_error_;
  std::shared_ptr<bool> shown_ = std::make_shared<bool>(true);
  bool replayed_ = false;
  Subscription state_subscription_;
};

// Starts an account action without waiting; a failure is logged.
void startAccountAction(Task<void> action, const char* what);

}  // namespace qv
