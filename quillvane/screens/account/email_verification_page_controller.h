// The e-mail verification screen's state without a display: the code field
// (digits only, at most six; every change clears the error and the status
// line), the resend cooldown (60 at the start and after each resend, one
// step a second on the injected scheduler, resending again 61 s after it
// began), the busy flag of a verification and the checking flag of a status
// check (they exclude each other), and the status check that also runs by
// itself when the window gains focus or the application resumes, at most
// once every 2 s. An answer that arrives after the screen is gone changes
// nothing.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/async/notifier.h"
#include "base/async/scheduler.h"
#include "base/async/subscription.h"
#include "base/async/timer_handle.h"
#include "base/time/instant.h"
#include "quillvane/services/api/auth_state.h"
#include "quillvane/screens/account/login_page_controller.h"
#include "quillvane/widgets/inputs/text_controller.h"

namespace qv {

class ApiBloc;

class EmailVerificationPageController : public ChangeNotifier {
 public:
  static constexpr char kTitle[] = "Verify Your Email";
  static constexpr int kCooldownSeconds = 60;
  static constexpr int kCodeLength = 6;
  static constexpr char kPendingStatus[] =
      "Your email is not verified yet. Check your inbox and try again. You can still enter your code or resend it "
      "when available.";
  static constexpr char kCheckFailedStatus[] =
      "Could not check verification status. Check your connection and try again. Your code and resend options are "
      "still available.";

  struct Options {
    // Timers and the time of the automatic check; the current one when null.
    Scheduler* scheduler = nullptr;
    // Whether the screen's route is the top route; true when absent.
    std::function<bool()> isPageCurrent;
  };

  EmailVerificationPageController(std::shared_ptr<ApiBloc> apiBloc, std::string email, AccountScreenHooks hooks,
                                  Options options);
  ~EmailVerificationPageController() override;

  const std::string& email() const { return email_; }
  TextController& code() { return *code_; }
  const std::shared_ptr<TextController>& codeController() const { return code_; }

  bool busy() const { return busy_; }
  bool checking() const { return checking_; }
  bool codeFieldEnabled() const { return !busy_; }
  bool verifyEnabled() const { return !busy_ && !checking_; }
  bool recheckEnabled() const { return !busy_ && !checking_; }
  const std::optional<std::string>& errorMessage() const { return error_message_; }
  const std::optional<std::string>& statusMessage() const { return status_message_; }
  bool statusIsFailure() const { return status_is_failure_; }
  bool cooldownActive() const { return cooldown_; }
  int cooldownCounter() const { return counter_; }
  // "Resend code in 60 seconds" or "Resend verification code".
  std::string resendLabel() const;
  std::string recheckLabel() const;

  void verifyCode();
  void resendVerificationCode();
  // The status-check button: no throttle.
  void recheckEmailVerificationStatus();
  // Window focus and application resume: throttled to once every 2 s.
  void scheduleAutomaticStatusCheck();

 private:
  void startResendCooldown();
  void onCodeChanged();
  void onAuthState(const AuthState& state);
  bool isVerificationPageCurrent() const;
  static Task<void> runRecheck(EmailVerificationPageController* self, std::shared_ptr<bool> shown);
  static Task<void> runAutomaticCheck(EmailVerificationPageController* self, std::shared_ptr<bool> shown);

  std::shared_ptr<ApiBloc> api_bloc_;
  std::string email_;
  AccountScreenHooks hooks_;
  Options options_;
  Scheduler& scheduler_;
  std::shared_ptr<TextController> code_ = std::make_shared<TextController>();
  bool cooldown_ = false;
  int counter_ = kCooldownSeconds;
  TimerHandle cooldown_timer_;
  std::optional<std::string> error_message_;
  std::optional<std::string> status_message_;
  bool status_is_failure_ = false;
  bool busy_ = false;
  bool checking_ = false;
  std::optional<Instant> last_automatic_check_;
  bool sanitizing_ = false;
  bool replayed_ = false;
  std::shared_ptr<bool> shown_ = std::make_shared<bool>(true);
  Subscription code_subscription_;
  Subscription state_subscription_;
};

// The digits of `text`, at most `limit` of them.
std::string digitsOnly(const std::string& text, std::size_t limit);

}  // namespace qv
