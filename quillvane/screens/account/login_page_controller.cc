#include "quillvane/screens/account/login_page_controller.h"

#include "base/async/detach.h"
#include "quillvane/bloc/api_bloc.h"
#include "quillvane/screens/account/account_text.h"
#include "quillvane/screens/account/email_address_check.h"
#include "quillvane/utils/app_logger.h"

namespace qv {

void startAccountAction(Task<void> action, const char* what) {
  detach(std::move(action), [what = std::string(what)](std::exception_ptr) {
    resolveLoggerOrFallback()->error("[AUTH] " + what + " ended unexpectedly.");
  });
}

LoginPageController::LoginPageController(std::shared_ptr<ApiBloc> apiBloc, AccountScreenHooks hooks)
    : api_bloc_(std::move(apiBloc)), hooks_(std::move(hooks)) {
  state_subscription_ = api_bloc_->states().listen([this](const AuthState& state) {
    // The stream replays the current state first; only changes count.
    if (!replayed_) {
      replayed_ = true;
      return;
    }
    onAuthState(state);
  });
}

LoginPageController::~LoginPageController() { *shown_ = false; }

const AuthState& LoginPageController::authState() const { return api_bloc_->state(); }

bool LoginPageController::isLoading() const { return std::holds_alternative<AuthLoading>(authState()); }

const AuthProfileAdoptionRequired* LoginPageController::adoptionChoice() const {
  return std::get_if<AuthProfileAdoptionRequired>(&authState());
}

std::optional<std::string> LoginPageController::validateEmail(const std::string& text) {
  if (text.empty()) return "Please enter your email";
  if (!isValidEmailAddress(trimmedText(text))) return "Please enter a valid email";
  return std::nullopt;
}

std::optional<std::string> LoginPageController::validatePassword(const std::string& text) {
  if (text.empty()) return "Please enter your password";
  return std::nullopt;
}

void LoginPageController::submitForm() {
  if (isLoading() || adoptionChoice() != nullptr) return;
  email_error_ = validateEmail(email_->text());
  password_error_ = validatePassword(password_->text());
  if (email_error_ || password_error_) {
    notifyListeners();
    return;
  }
  error_message_.reset();
  notifyListeners();
  startAccountAction(api_bloc_->login(trimmedText(email_->text()), password_->text()), "The sign-in");
}

void LoginPageController::togglePasswordVisibility() {
  password_visible_ = !password_visible_;
  notifyListeners();
}

void LoginPageController::goToForgotPassword() {
  if (hooks_.push) hooks_.push("/forgot-password");
}

void LoginPageController::goToRegistration() {
  if (hooks_.push) hooks_.push("/register");
}

void LoginPageController::adoptLocalData() {
  startAccountAction(api_bloc_->adoptLegacyLocalState(), "Adopting local data");
}

void LoginPageController::continueWithoutAdopting() {
  startAccountAction(api_bloc_->continueWithoutAdoption(), "Continuing without adopting");
}

void LoginPageController::cancelAdoption() {
  startAccountAction(runCancel(api_bloc_, shown_, hooks_), "Cancelling the sign-in");
}

Task<void> LoginPageController::runCancel(std::shared_ptr<ApiBloc> bloc, std::shared_ptr<bool> shown,
                                          AccountScreenHooks hooks) {
  const bool cancelled = co_await bloc->cancelProfileAdoption();
  if (!cancelled || !*shown) co_return;
  if (hooks.waitForEndOfFrame) co_await hooks.waitForEndOfFrame();
  if (*shown && hooks.closeScreen) hooks.closeScreen();
}

bool LoginPageController::refuseBackRequest() {
  const AuthProfileAdoptionRequired* choice = adoptionChoice();
  if (choice == nullptr) return false;
  if (!choice->isBusy) cancelAdoption();
  return true;
}

void LoginPageController::onAuthState(const AuthState& state) {
  // Navigation comes last: it may end this screen.
  if (const auto* error = std::get_if<AuthError>(&state)) {
    error_message_ = error->message;
    notifyListeners();
  } else if (const auto* pending = std::get_if<AuthEmailVerificationPending>(&state)) {
    notifyListeners();
    const AccountScreenHooks hooks = hooks_;
    const AuthEmailVerificationPending shown = *pending;
    if (hooks.showSnackBar) hooks.showSnackBar(shown.message, AppSnackBarSeverity::warning);
    if (hooks.replace) hooks.replace("/verify-email", shown.email);
  } else if (std::holds_alternative<AuthAuthenticated>(state)) {
    error_message_.reset();
    notifyListeners();
    const AccountScreenHooks hooks = hooks_;
    if (hooks.closeScreen) hooks.closeScreen();
  } else {
    notifyListeners();
  }
}

}  // namespace qv
