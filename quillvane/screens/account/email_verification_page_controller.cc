#include "quillvane/screens/account/email_verification_page_controller.h"

#include "base/async/detach.h"
#include "quillvane/bloc/api_bloc.h"
#include "quillvane/screens/account/account_text.h"

namespace qv {

namespace {

constexpr Duration kAutomaticCheckThrottle = std::chrono::seconds(2);

}  // namespace

std::string digitsOnly(const std::string& text, std::size_t limit) {
  std::string digits;
  for (char c : text) {
    if (c >= '0' && c <= '9' && digits.size() < limit) digits += c;
  }
  return digits;
}

EmailVerificationPageController::EmailVerificationPageController(std::shared_ptr<ApiBloc> apiBloc, std::string email,
                                                                 AccountScreenHooks hooks, Options options)
    : api_bloc_(std::move(apiBloc)),
      email_(std::move(email)),
      hooks_(std::move(hooks)),
      options_(std::move(options)),
      scheduler_(options_.scheduler != nullptr ? *options_.scheduler : Scheduler::current()) {
  code_subscription_ = code_->addListener([this] { onCodeChanged(); });
  state_subscription_ = api_bloc_->states().listen([this](const AuthState& state) {
    if (!replayed_) {
      replayed_ = true;
      return;
    }
    onAuthState(state);
  });
  // A code has just been sent.
  startResendCooldown();
}

EmailVerificationPageController::~EmailVerificationPageController() {
  *shown_ = false;
  cooldown_timer_.cancel();
}

std::string EmailVerificationPageController::resendLabel() const {
  if (cooldown_) return "Resend code in " + std::to_string(counter_) + " seconds";
  return "Resend verification code";
}

std::string EmailVerificationPageController::recheckLabel() const {
  return checking_ ? "Checking verification\u2026" : "I\u2019ve verified my email";
}

void EmailVerificationPageController::startResendCooldown() {
  cooldown_ = true;
  counter_ = kCooldownSeconds;
  cooldown_timer_ = scheduler_.schedulePeriodic(std::chrono::seconds(1), [this] {
    if (counter_ > 0) {
      --counter_;
    } else {
      cooldown_ = false;
      cooldown_timer_.cancel();
    }
    notifyListeners();
  });
  notifyListeners();
}

void EmailVerificationPageController::onCodeChanged() {
  if (sanitizing_) return;
  const std::string digits = digitsOnly(code_->text(), kCodeLength);
  if (digits != code_->text()) {
    sanitizing_ = true;
    code_->setText(digits);
    sanitizing_ = false;
  }
  error_message_.reset();
  status_message_.reset();
  status_is_failure_ = false;
  notifyListeners();
}

void EmailVerificationPageController::verifyCode() {
  if (busy_ || checking_) return;
  const std::string code = trimmedText(code_->text());
  if (code.size() != kCodeLength) {
    error_message_ = "Please enter a valid 6-digit code";
    notifyListeners();
    return;
  }
  busy_ = true;
  error_message_.reset();
  status_message_.reset();
  status_is_failure_ = false;
  notifyListeners();
  startAccountAction(api_bloc_->verifyEmail(email_, code), "The e-mail verification");
}

void EmailVerificationPageController::resendVerificationCode() {
  if (cooldown_) return;
  startResendCooldown();
  startAccountAction(api_bloc_->resendVerificationCode(email_), "Resending the verification code");
  error_message_.reset();
  notifyListeners();
}

bool EmailVerificationPageController::isVerificationPageCurrent() const {
  return *shown_ && (!options_.isPageCurrent || options_.isPageCurrent());
}

void EmailVerificationPageController::recheckEmailVerificationStatus() {
  if (!isVerificationPageCurrent() || busy_ || checking_) return;
  startAccountAction(runRecheck(this, shown_), "The verification status check");
}

void EmailVerificationPageController::scheduleAutomaticStatusCheck() {
  if (!isVerificationPageCurrent() || busy_ || checking_) return;
  const Instant now = scheduler_.now();
  if (last_automatic_check_ && now - *last_automatic_check_ < kAutomaticCheckThrottle) return;
  last_automatic_check_ = now;
  startAccountAction(runAutomaticCheck(this, shown_), "The automatic verification status check");
}

Task<void> EmailVerificationPageController::runAutomaticCheck(EmailVerificationPageController* self,
                                                              std::shared_ptr<bool> shown) {
  if (self->hooks_.waitForEndOfFrame) {
    Task<void> frame = self->hooks_.waitForEndOfFrame();
    co_await std::move(frame);
  }
  if (*shown) self->recheckEmailVerificationStatus();
}

Task<void> EmailVerificationPageController::runRecheck(EmailVerificationPageController* self,
                                                       std::shared_ptr<bool> shown) {
  const std::string captured = self->email_;
  std::function<bool()> stillCurrent = [self, shown, captured] {
    return *shown && self->isVerificationPageCurrent() && self->email_ == captured;
  };
  self->checking_ = true;
  self->status_message_.reset();
  self->status_is_failure_ = false;
  self->notifyListeners();
  std::shared_ptr<ApiBloc> bloc = self->api_bloc_;
  bool failed = false;
  EmailVerificationRecheckResult result = EmailVerificationRecheckResult::stale;
  try {
    result = co_await bloc->recheckEmailVerificationStatus(captured, stillCurrent);
  } catch (...) {
    failed = true;
  }
  if (!*shown) co_return;
  if (stillCurrent()) {
    if (failed) {
      self->status_message_ = kCheckFailedStatus;
      self->status_is_failure_ = true;
    } else if (result == EmailVerificationRecheckResult::pending) {
      self->status_message_ = kPendingStatus;
      self->status_is_failure_ = false;
    }
  }
  self->checking_ = false;
  self->notifyListeners();
}

void EmailVerificationPageController::onAuthState(const AuthState& state) {
  if (const auto* error = std::get_if<AuthError>(&state)) {
    if (!checking_) error_message_ = error->message;
    busy_ = false;
  } else if (std::holds_alternative<AuthEmailVerificationSuccess>(state) ||
             std::holds_alternative<AuthAuthenticated>(state)) {
    notifyListeners();
    const AccountScreenHooks hooks = hooks_;
    if (hooks.closeScreen) hooks.closeScreen();
    return;
  } else if (std::holds_alternative<AuthEmailVerificationPending>(state)) {
    const bool wasBusy = busy_;
    busy_ = false;
    if (!wasBusy && hooks_.showSnackBar) {
      hooks_.showSnackBar("Verification code sent successfully", AppSnackBarSeverity::success);
    }
  } else if (std::holds_alternative<AuthLoading>(state)) {
    if (!checking_) busy_ = true;
  }
  notifyListeners();
}

}  // namespace qv
