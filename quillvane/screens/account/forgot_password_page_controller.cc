#include "quillvane/screens/account/forgot_password_page_controller.h"

#include "quillvane/bloc/api_bloc.h"
#include "quillvane/screens/account/account_text.h"
#include "quillvane/screens/account/email_address_check.h"

namespace qv {

ForgotPasswordPageController::ForgotPasswordPageController(std::shared_ptr<ApiBloc> apiBloc, AccountScreenHooks hooks)
    : api_bloc_(std::move(apiBloc)), hooks_(std::move(hooks)) {
  state_subscription_ = api_bloc_->states().listen([this](const AuthState& state) {
    if (!replayed_) {
      replayed_ = true;
      return;
    }
    onAuthState(state);
  });
}

bool ForgotPasswordPageController::isLoading() const { return std::holds_alternative<AuthLoading>(api_bloc_->state()); }

std::optional<std::string> ForgotPasswordPageController::sentTo() const {
  if (const auto* sent = std::get_if<AuthPasswordResetSuccess>(&api_bloc_->state())) return sent->email;
  return std::nullopt;
}

std::string ForgotPasswordPageController::buttonLabel() const {
  if (isLoading()) return "";
  if (sentTo()) return "Instructions Sent";
  return "Send Reset Instructions";
}

std::optional<std::string> ForgotPasswordPageController::validateEmail(const std::string& text) {
  if (text.empty()) return "Please enter your email address";
  if (!isValidEmailAddress(trimmedText(text))) return "Please enter a valid email address";
  return std::nullopt;
}

void ForgotPasswordPageController::submitForm() {
  if (!buttonEnabled()) return;
  email_error_ = validateEmail(email_->text());
  notifyListeners();
  if (email_error_) return;
  startAccountAction(api_bloc_->requestPasswordReset(trimmedText(email_->text())), "The password reset request");
}

void ForgotPasswordPageController::backToSignIn() {
  if (hooks_.closeScreen) hooks_.closeScreen();
}

void ForgotPasswordPageController::onAuthState(const AuthState& state) {
  notifyListeners();
  if (!hooks_.showSnackBar) return;
  if (const auto* sent = std::get_if<AuthPasswordResetSuccess>(&state)) {
    hooks_.showSnackBar(kSentPrefix + sent->email, AppSnackBarSeverity::success);
  } else if (const auto* error = std::get_if<AuthError>(&state)) {
    hooks_.showSnackBar(error->message, AppSnackBarSeverity::error);
  }
}

}  // namespace qv
