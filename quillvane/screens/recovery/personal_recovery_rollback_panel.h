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

#include "quillvane/screens/recovery/recovery_panel_parts.h"
#include "quillvane/services/recovery/personal_recovery_rollback_orchestrator.h"
#include "quillvane/widgets/personal_crypto_diagnostic_card.h"

namespace qv::recovery_screens {

inline constexpr char kRollbackResumeReady[] = "Rollback has a durable checkpoint and is ready to resume.";
inline constexpr char kRollbackNotVerified[] = "Safe rollback eligibility could not be verified.";
inline constexpr char kRollbackChooseEvery[] = "Choose every conflicting record first.";
inline constexpr char kRollbackCompleted[] = "Personal recovery rollback completed.";
inline constexpr char kRollbackPaused[] = "Rollback paused safely. Reopen this screen to resume.";
inline constexpr char kRollbackPausedForUpdate[] =
    "Rollback paused safely. The sync server uses a newer version of Quillvane than this app. Update Quillvane, "
    "then reopen this screen to resume.";
inline constexpr char kRollbackConfirmTitle[] = "Confirm safe rollback";
inline constexpr char kRollbackConfirmText[] =
    "This restores the retained pre-re-key Personal authority while preserving the resolved candidate and server "
    "history. It does not change Team data. After any server mutation starts, this rollback is permanently "
    "unavailable.";

// The one line a preview shows.
std::string rollbackPreviewLine(const recovery::PersonalRecoveryRollbackPreview& preview);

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
  bool busy() const { return busy_; }
  bool restoreHttpSync() const { return restore_http_sync_; }

 private:
  void check();
  void rollback();
  Task<void> runCheck();
  Task<void> runRollback();
  void clearOutcome();
  void redraw();
  void buildPreview();

  std::shared_ptr<recovery::PersonalRecoveryRollbackOrchestrator> orchestrator_;
  std::function<void()> on_completed_;
  std::optional<recovery::PersonalRecoveryRollbackPreview> preview_;
  recovery::PersonalRecoveryConflictChoices choices_;
  std::optional<std::string> message_;
  std::optional<std::string> diagnostic_label_text_;
  std::optional<recovery::PersonalCryptoDiagnostic> diagnostic_;
  std::optional<journals::PersonalRecoveryRollbackPhase> saved_phase_;
  std::optional<bool> journal_parse_valid_;
  std::optional<std::string> exception_type_;
  bool busy_ = false;
  bool confirming_ = false;
  bool restore_http_sync_ = false;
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

// The type name of the exception being handled, without its namespaces;
// "unknown" for one that is not a class.
std::string currentExceptionTypeName();

}  // namespace qv::recovery_screens
