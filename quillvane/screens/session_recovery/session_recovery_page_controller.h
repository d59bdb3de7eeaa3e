// The session recovery screen's state: the failure text it explains and the
// one way out, returning to sign-in. A press runs the recovery unless one is
// running; while it runs the button is busy, and when it fails the screen
// (if still shown) says so and lets the user press again.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/async/notifier.h"
#include "base/async/task.h"

namespace qv {

class SessionRecoveryPageController : public ChangeNotifier {
 public:
  static constexpr char kPageTitle[] = "Profile recovery";
  static constexpr char kHeadline[] = "Could not open your profile";
  static constexpr char kExplanation[] =
      "Profile setup did not finish. Return to sign-in to try again. Your local data will be kept.";
  static constexpr char kFailedMessage[] = "Could not return to sign-in. Please restart Quillvane and try again.";
  static constexpr char kDetailsTitle[] = "Technical details";

  SessionRecoveryPageController(std::string failureText, std::function<Task<void>()> recover);
  // A recovery still running finishes without touching the gone screen.
  ~SessionRecoveryPageController() override;

  const std::string& failureText() const { return failure_text_; }
  bool busy() const { return busy_; }
  bool failed() const { return failed_; }
  std::string buttonLabel() const { return busy_ ? "Opening…" : "Return to sign-in"; }
  bool buttonEnabled() const { return !busy_; }
  std::optional<std::string> failedMessage() const {
    if (!failed_) return std::nullopt;
    return kFailedMessage;
  }

  // The button's handler.
  void recover();

 private:
  static Task<void> runRecovery(SessionRecoveryPageController* self, std::shared_ptr<bool> shown);

  std::string failure_text_;
  std::function<Task<void>()> recover_;
  bool busy_ = false;
  bool failed_ = false;
  std::shared_ptr<bool> shown_ = std::make_shared<bool>(true);
};

}  // namespace qv
