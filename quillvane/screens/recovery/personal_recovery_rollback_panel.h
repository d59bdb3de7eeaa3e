// The safe rollback of a pending local recovery: "Safely roll back local
// re-key" checks whether a rollback is possible (or finds the journaled one
// to resume), the preview says what it will do, a drop-down per conflicting
// record takes the person's side, and "Safe rollback…" runs or resumes it
// after "Confirm safe rollback". One check or run at a time: a press, Enter
// or a confirmation while one runs or a dialog is open starts nothing.
// Loop thread only.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quillvane/screens/recovery/personal_recovery_rollback_panel_controller.h"
#include "quillvane/screens/recovery/recovery_panel_parts.h"
#include "quillvane/services/recovery/personal_recovery_rollback_orchestrator.h"
#include "quillvane/widgets/personal_crypto_diagnostic_card.h"

namespace qv::recovery_screens {

class PersonalRecoveryRollbackPanel : public Gtk::Box {
 public:
  PersonalRecoveryRollbackPanel(std::shared_ptr<recovery::PersonalRecoveryRollbackOrchestrator> orchestrator,
                                std::function<void()> onCompleted = {});
  ~PersonalRecoveryRollbackPanel() override;

  Gtk::Button& checkButton() { return check_; }
  // Nullptr while not shown.
  ProgressButton* rollbackButton() { return run_.get_visible() ? &run_ : nullptr; }
  Gtk::Label* previewLine() { return preview_line_.get(); }
  // The drop-down of each conflicting record, in the draft's order.
  const std::vector<std::unique_ptr<Gtk::ComboBoxText>>& conflictFields() const { return conflict_fields_; }
  Gtk::CheckButton* restoreHttpSyncBox() { return restore_box_.get(); }
  Gtk::Label* messageLabel() { return message_label_.get(); }
  Gtk::Expander* technicalDetails() { return details_.get(); }
  Gtk::Label* technicalText() { return details_text_.get(); }
  Gtk::Label* diagnosticLabel() { return diagnostic_label_.get(); }
  PersonalCryptoDiagnosticCard* diagnosticCard() { return diagnostic_card_.get(); }
  // The confirmation while it is open.
  RecoveryConfirmDialog* confirmation() { return confirm_.get(); }
  PersonalRecoveryRollbackPanelController& controller() { return controller_; }
  bool busy() const { return controller_.busy(); }
  bool restoreHttpSync() const { return controller_.restoreHttpSync(); }

 private:
  Task<bool> ask(RecoveryConfirmation confirmation);
  void redraw();
  void buildPreview();

  PersonalRecoveryRollbackPanelController controller_;
  int drawn_preview_ = -1;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  Gtk::Button check_;
  Gtk::Box check_row_{Gtk::ORIENTATION_HORIZONTAL, 8};
  Gtk::Image check_icon_;
  Gtk::Label check_label_{"Safely roll back local re-key"};
  Gtk::Box preview_box_{Gtk::ORIENTATION_VERTICAL, 8};
  ProgressButton run_{"Safe rollback\u2026", "edit-undo-symbolic", "qv-filled"};
  Gtk::Box outcome_box_{Gtk::ORIENTATION_VERTICAL, 6};
  std::unique_ptr<Gtk::Label> preview_line_;
  std::vector<std::unique_ptr<Gtk::Box>> conflict_rows_;
  std::vector<std::unique_ptr<Gtk::Label>> conflict_labels_;
  std::vector<std::unique_ptr<Gtk::ComboBoxText>> conflict_fields_;
  std::unique_ptr<Gtk::CheckButton> restore_box_;
  std::unique_ptr<Gtk::Label> message_label_;
  std::unique_ptr<Gtk::Expander> details_;
  std::unique_ptr<Gtk::Label> details_text_;
  std::unique_ptr<Gtk::Label> diagnostic_label_;
  std::unique_ptr<PersonalCryptoDiagnosticCard> diagnostic_card_;
  std::unique_ptr<RecoveryConfirmDialog> confirm_;
};

}  // namespace qv::recovery_screens
