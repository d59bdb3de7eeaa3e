// The registration screen's state without a display: six fields, each
// checked as soon as the person has edited it (every one after a submit),
// the backend's field errors shown in place of a field's own message until
// that field is edited, the general error above the submit button until any
// field is edited, and the two visibility flags. The loading flag mirrors
// ApiBloc's state. Lengths count UTF-16 code units; nothing is trimmed
// before the checks, the names and addresses are trimmed when sent.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/notifier.h"
#include "base/async/subscription.h"
#include "base/async/task.h"
#include "quillvane/services/api/auth_state.h"
#include "quillvane/screens/account/login_page_controller.h"
#include "quillvane/widgets/inputs/text_controller.h"

namespace qv {

class ApiBloc;

// One run of the general error: bold for "Sign in" and "Forgot password".
struct RegistrationErrorSpan {
  std::string text;
  bool bold = false;
  friend bool operator==(const RegistrationErrorSpan&, const RegistrationErrorSpan&) = default;
};

class RegistrationPageController : public ChangeNotifier {
 public:
  static constexpr char kTitle[] = "Register an Account";
  // The field keys in screen order; the last is the confirmation's.
  static constexpr std::array<const char*, 6> kFieldKeys = {"email",     "username", "first_name",
                                                            "last_name", "password", "confirm_password"};

  RegistrationPageController(std::shared_ptr<ApiBloc> apiBloc, AccountScreenHooks hooks);
  ~RegistrationPageController() override;

  // The text of a field key of kFieldKeys.
  TextController& field(const std::string& key);
  const std::shared_ptr<TextController>& fieldController(const std::string& key) const;
  // What shows under the field: the backend's error for its key, else its
  // own message once edited or submitted.
  std::optional<std::string> fieldMessage(const std::string& key) const;
  const std::map<std::string, std::string>& fieldErrors() const { return field_errors_; }
  const std::optional<std::string>& generalError() const { return general_error_; }
  std::vector<RegistrationErrorSpan> generalErrorSpans() const;

  bool isLoading() const { return loading_; }
  bool passwordVisible() const { return password_visible_; }
  bool confirmationVisible() const { return confirmation_visible_; }
  void togglePasswordVisibility();
  void toggleConfirmationVisibility();

  void submitForm();
  void goToSignIn();
  // Where the view scrolls the first field showing a message into view.
  void setShowField(std::function<void(const std::string& key)> showField) { show_field_ = std::move(showField); }
  // The first field (screen order) that shows a message, if any.
  std::optional<std::string> firstInvalidField() const;

  static std::optional<std::string> validateEmail(const std::string& text);
  static std::optional<std::string> validateUsername(const std::string& text);
  static std::optional<std::string> validatePassword(const std::string& text);
  static std::optional<std::string> validateConfirmPassword(const std::string& text, const std::string& password);
  static std::vector<RegistrationErrorSpan> registrationErrorSpans(const std::string& message);

 private:
  std::optional<std::string> ownMessage(const std::string& key) const;
  void onEdited(const std::string& key);
  void clearFieldError(const std::string& key);
  void passwordChanged();
  void onAuthState(const AuthState& state);
  void showFirstInvalidFieldAfterFrame();
  static Task<void> afterFrame(AccountScreenHooks hooks, std::shared_ptr<bool> shown, std::function<void()> step);

  std::shared_ptr<ApiBloc> api_bloc_;
  AccountScreenHooks hooks_;
  std::map<std::string, std::shared_ptr<TextController>> fields_;
  std::map<std::string, bool> checked_;
  std::vector<Subscription> field_subscriptions_;
  std::map<std::string, std::string> field_errors_;
  std::optional<std::string> general_error_;
  bool loading_ = false;
  bool password_visible_ = false;
  bool confirmation_visible_ = false;
  std::function<void(const std::string& key)> show_field_;
  std::shared_ptr<bool> shown_ = std::make_shared<bool>(true);
  bool replayed_ = false;
  Subscription state_subscription_;
};

}  // namespace qv
