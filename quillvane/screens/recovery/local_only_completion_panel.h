// Finishing a pending local recovery on this device alone: asked once
// whether the completion is ready, the panel takes no space until it is,
// then offers "Complete recovery on this device" and reports the outcome in
// one line. One completion per press; presses while it runs are refused.
// Loop thread only.
#pragma once

#include <gtkmm.h>

#include <memory>
#include <optional>
#include <string>

#include "quillvane/screens/recovery/recovery_panel_parts.h"
#include "quillvane/services/recovery/personal_recovery_local_only_completion.h"

namespace qv::recovery_screens {

inline constexpr char kLocalOnlyExplanation[] =
    "Verified local and remote evidence shows that this recovery can finish without a server operation. Sync will "
    "remain disabled.";
inline constexpr char kLocalOnlyCompleted[] = "Local recovery is complete. Sync remains disabled.";
inline constexpr char kLocalOnlyFailed[] = "Local-only completion is not safely provable for this profile.";

class LocalOnlyCompletionPanel : public Gtk::Box {
 public:
  explicit LocalOnlyCompletionPanel(std::shared_ptr<recovery::PersonalRecoveryLocalOnlyCompletion> completion);
  ~LocalOnlyCompletionPanel() override;

  // Whether the readiness answer came (either way).
  bool asked() const { return asked_; }
  bool ready() const { return ready_; }
  bool busy() const { return busy_; }
  Gtk::Label& explanationLabel() { return explanation_; }
  ProgressButton& completeButton() { return complete_; }
  // Nullptr while there is no outcome.
  Gtk::Label* messageLabel() { return message_.get_visible() ? &message_ : nullptr; }

 private:
  void completeRecovery();
  void redraw();

  std::shared_ptr<recovery::PersonalRecoveryLocalOnlyCompletion> completion_;
  bool asked_ = false;
  bool ready_ = false;
  bool busy_ = false;
  std::optional<std::string> message_text_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  Gtk::Label explanation_;
  ProgressButton complete_{"Complete recovery on this device", "emblem-ok-symbolic", "qv-outlined"};
  Gtk::Label message_;
};

}  // namespace qv::recovery_screens
