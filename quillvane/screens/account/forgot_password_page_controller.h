// The password-reset screen's state without a display: the address field
// (validated on submit only) and three faces read from ApiBloc's state alone:
// ready, loading (AuthLoading) and sent (AuthPasswordResetSuccess, whose
// address the success card shows). Reacts to a later success or error with a
// notice.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/async/notifier.h"
#include "base/async/subscription.h"
#include "quillvane/services/api/auth_state.h"
#include "quillvane/screens/account/login_page_controller.h"
#include "quillvane/widgets/inputs/text_controller.h"

namespace qv {

class ApiBloc;

class ForgotPasswordPageController : public ChangeNotifier {
 public:
  static constexpr char kTitle[] = "Reset Password";
  static constexpr char kSentPrefix[] = "Password reset instructions have been sent to ";

  ForgotPasswordPageController(std::shared_ptr<ApiBloc> apiBloc, AccountScreenHooks hooks);

  TextController& email() { return *email_; }
  const std::shared_ptr<TextController>& emailController() const { return email_; }
  const std::optional<std::string>& emailError() const { return email_error_; }

  bool isLoading() const;
  // The address of a sent request while the screen shows the sent face.
  std::optional<std::string> sentTo() const;
  bool fieldEnabled() const { return !isLoading() && !sentTo(); }
  bool buttonEnabled() const { return fieldEnabled(); }
  // "Send Reset Instructions", "Instructions Sent", or empty while loading.
  std::string buttonLabel() const;

  void submitForm();
  void backToSignIn();

  static std::optional<std::string> validateEmail(const std::string& text);

 private:
  void onAuthState(const AuthState& state);

  std::shared_ptr<ApiBloc> api_bloc_;
  AccountScreenHooks hooks_;
  std::shared_ptr<TextController> email_ = std::make_shared<TextController>();
  std::optional<std::string> email_error_;
  bool replayed_ = false;
  Subscription state_subscription_;
};

}  // namespace qv
