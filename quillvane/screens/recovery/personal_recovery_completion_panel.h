// The completion panel on screen: the forward-only note, the durable
// resume status, the "Restore HTTP sync after completion" and "Leave sync
// disabled" radios, the message with its diagnostic card, "Reconnect and
// complete recovery", and once finished only the outcome lines. It loads
// the resume state when first shown. Loop thread only.
#pragma once

#include <gtkmm.h>

#include <memory>
#include <vector>

#include "quillvane/screens/recovery/personal_recovery_completion_panel_controller.h"
#include "quillvane/screens/recovery/recovery_panel_parts.h"
#include "quillvane/widgets/personal_crypto_diagnostic_card.h"

namespace qv::recovery_screens {

class PersonalRecoveryCompletionPanel : public Gtk::Box {
 public:
  explicit PersonalRecoveryCompletionPanel(PersonalRecoveryCompletionPanelController::OrchestratorSource source);
  ~PersonalRecoveryCompletionPanel() override;

  PersonalRecoveryCompletionPanelController& controller() { return controller_; }
  Gtk::Label* resumeStatusLabel() { return resume_status_.get_visible() ? &resume_status_ : nullptr; }
  Gtk::RadioButton& httpRadio() { return http_; }
  Gtk::RadioButton& disabledRadio() { return disabled_; }
  Gtk::Label* messageLabel() { return message_.get(); }
  PersonalCryptoDiagnosticCard* diagnosticCard() { return card_.get(); }
  // Nullptr once the result is shown.
  ProgressButton* completeButton() { return form_.get_visible() ? &complete_ : nullptr; }
  // The outcome lines, empty before a result.
  const std::vector<std::unique_ptr<Gtk::Label>>& resultLabels() const { return result_lines_; }
  RecoveryConfirmDialog* confirmation() { return confirm_.get(); }
  // Emitted once, when the result is first shown.
  sigc::signal<void()>& signal_finished() { return finished_; }

 private:
  Task<bool> ask(RecoveryConfirmation confirmation);
  void redraw();

  PersonalRecoveryCompletionPanelController controller_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  bool loaded_ = false;
  bool syncing_ = false;

  Gtk::Box form_{Gtk::ORIENTATION_VERTICAL, 8};
  Gtk::Box result_box_{Gtk::ORIENTATION_VERTICAL, 4};
  Gtk::Label forward_only_;
  Gtk::Label choose_;
  Gtk::Label resume_status_;
  Gtk::RadioButton::Group group_;
  Gtk::RadioButton none_;
  Gtk::RadioButton http_{"Restore HTTP sync after completion"};
  Gtk::RadioButton disabled_{"Leave sync disabled"};
  Gtk::Box outcome_box_{Gtk::ORIENTATION_VERTICAL, 6};
  ProgressButton complete_{"Reconnect and complete recovery", "emblem-ok-symbolic", "qv-filled"};
  Gtk::Label filesystem_note_;
  std::unique_ptr<Gtk::Label> message_;
  std::unique_ptr<PersonalCryptoDiagnosticCard> card_;
  std::vector<std::unique_ptr<Gtk::Label>> result_lines_;
  std::unique_ptr<RecoveryConfirmDialog> confirm_;
  sigc::signal<void()> finished_;
};

}  // namespace qv::recovery_screens
