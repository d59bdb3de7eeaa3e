#include "quillvane/screens/recovery/personal_recovery_rollback_panel.h"

#include <utility>

#include "base/async/detach.h"

namespace qv::recovery_screens {

using recovery::PersonalRecoveryConflictChoice;

namespace rollback_panel_detail {

constexpr char kLocalChoiceId[] = "local";
constexpr char kServerChoiceId[] = "server";

}  // namespace rollback_panel_detail

using rollback_panel_detail::kLocalChoiceId;
using rollback_panel_detail::kServerChoiceId;

PersonalRecoveryRollbackPanel::PersonalRecoveryRollbackPanel(
    std::shared_ptr<recovery::PersonalRecoveryRollbackOrchestrator> orchestrator, std::function<void()> onCompleted)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 10),
      controller_(
          std::move(orchestrator), [this](RecoveryConfirmation confirmation) { return ask(std::move(confirmation)); },
          std::move(onCompleted)) {
  set_name("personal-recovery-rollback-panel");
  get_accessible()->set_name("Safe recovery rollback");
  check_.get_style_context()->add_class("qv-outlined");
  check_.set_halign(Gtk::ALIGN_START);
  check_icon_.set_from_icon_name("document-revert-symbolic", Gtk::ICON_SIZE_BUTTON);
  check_row_.pack_start(check_icon_, Gtk::PACK_SHRINK);
  check_row_.pack_start(check_label_, Gtk::PACK_SHRINK);
  check_.add(check_row_);
  check_.get_accessible()->set_name("Safely roll back local re-key");
  check_.signal_clicked().connect([this] {
    if (!controller_.busy() && !controller_.confirming()) detach(controller_.check());
  });
  run_.signal_clicked().connect([this] {
    if (!controller_.busy() && !controller_.confirming()) detach(controller_.rollback());
  });
  pack_start(check_, Gtk::PACK_SHRINK);
  pack_start(preview_box_, Gtk::PACK_SHRINK);
  pack_start(run_, Gtk::PACK_SHRINK);
  pack_start(outcome_box_, Gtk::PACK_SHRINK);
  preview_box_.set_no_show_all(true);
  run_.set_no_show_all(true);
  outcome_box_.set_no_show_all(true);
  showContents(check_);
  controller_.setOnChanged([this] { redraw(); });
  redraw();
}

PersonalRecoveryRollbackPanel::~PersonalRecoveryRollbackPanel() { *alive_ = false; }

Task<bool> PersonalRecoveryRollbackPanel::ask(RecoveryConfirmation confirmation) {
  std::shared_ptr<bool> alive = alive_;
  confirm_ = std::make_unique<RecoveryConfirmDialog>(*this, confirmation.title, confirmation.text,
                                                     confirmation.cancelLabel, confirmation.confirmLabel);
  confirm_->dialog().set_name("rollback-confirm-dialog");
  Task<bool> asking = confirm_->ask();
  const bool confirmed = co_await std::move(asking);
  if (!*alive) co_return false;
  // Out of the dialog's response handler before the dialog goes.
  RecoveryConfirmDialog* answered = confirm_.get();
  Glib::signal_idle().connect_once([this, alive, answered] {
    if (*alive && confirm_.get() == answered) confirm_.reset();
  });
  co_return confirmed;
}

void PersonalRecoveryRollbackPanel::buildPreview() {
  for (Gtk::Widget* child : preview_box_.get_children()) preview_box_.remove(*child);
  preview_line_.reset();
  conflict_fields_.clear();
  conflict_labels_.clear();
  conflict_rows_.clear();
  restore_box_.reset();
  const auto& preview = controller_.preview();
  if (!preview) {
    preview_box_.hide();
    return;
  }
  preview_line_ = wrappedText(rollbackPreviewLine(*preview));
  preview_box_.pack_start(*preview_line_, Gtk::PACK_SHRINK);
  for (const std::string& recordId : preview->conflictingRecordIds) {
    const std::string title = "Conflict " + recordId;
    auto row = std::make_unique<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 4);
    auto label = wrappedText(title, "qv-body-secondary");
    auto field = std::make_unique<Gtk::ComboBoxText>();
    field->append(kLocalChoiceId, "Keep candidate-era version");
    field->append(kServerChoiceId, "Keep server version");
    if (const auto held = controller_.choices().find(recordId); held != controller_.choices().end()) {
      field->set_active_id(held->second == PersonalRecoveryConflictChoice::local ? kLocalChoiceId : kServerChoiceId);
    }
    field->get_accessible()->set_name(title);
    label->set_mnemonic_widget(*field);
    Gtk::ComboBoxText* raw = field.get();
    field->signal_changed().connect([this, raw, recordId] {
      const Glib::ustring id = raw->get_active_id();
      if (id == kLocalChoiceId) controller_.choose(recordId, PersonalRecoveryConflictChoice::local);
      if (id == kServerChoiceId) controller_.choose(recordId, PersonalRecoveryConflictChoice::server);
    });
    row->pack_start(*label, Gtk::PACK_SHRINK);
    row->pack_start(*field, Gtk::PACK_SHRINK);
    preview_box_.pack_start(*row, Gtk::PACK_SHRINK);
    conflict_labels_.push_back(std::move(label));
    conflict_fields_.push_back(std::move(field));
    conflict_rows_.push_back(std::move(row));
  }
  if (controller_.offersRestoreHttpSync()) {
    restore_box_ = std::make_unique<Gtk::CheckButton>("Restore HTTP sync after rollback");
    restore_box_->set_active(controller_.restoreHttpSync());
    restore_box_->get_accessible()->set_name("Restore HTTP sync after rollback");
    restore_box_->signal_toggled().connect([this] {
      controller_.setRestoreHttpSync(restore_box_->get_active() && !restore_box_->get_inconsistent());
    });
    preview_box_.pack_start(*restore_box_, Gtk::PACK_SHRINK);
  }
  showContents(preview_box_);
  preview_box_.show();
}

void PersonalRecoveryRollbackPanel::redraw() {
  if (drawn_preview_ != controller_.previewGeneration()) {
    drawn_preview_ = controller_.previewGeneration();
    buildPreview();
  }
  const bool busy = controller_.busy();
  check_.set_sensitive(!busy);
  if (restore_box_) restore_box_->set_sensitive(!busy);
  run_.showBusy(busy, "Rolling back\u2026");
  if (controller_.offersRun()) {
    run_.show();
  } else {
    run_.hide();
  }

  for (Gtk::Widget* child : outcome_box_.get_children()) outcome_box_.remove(*child);
  message_label_.reset();
  details_text_.reset();
  details_.reset();
  diagnostic_label_.reset();
  diagnostic_card_.reset();
  if (controller_.message()) {
    message_label_ = wrappedText(*controller_.message());
    message_label_->get_accessible()->set_name("Rollback status");
    outcome_box_.pack_start(*message_label_, Gtk::PACK_SHRINK);
  }
  if (const auto details = controller_.technicalDetails()) {
    details_text_ = monospaceBlock(*details);
    details_ = std::make_unique<Gtk::Expander>("Technical details");
    details_->get_accessible()->set_name("Technical details");
    details_->set_expanded(false);
    details_->add(*details_text_);
    outcome_box_.pack_start(*details_, Gtk::PACK_SHRINK);
  }
  if (controller_.diagnostic()) {
    diagnostic_label_ = wrappedText(controller_.diagnosticTitle().value_or(""), "qv-body-secondary");
    diagnostic_card_ = std::make_unique<PersonalCryptoDiagnosticCard>(*controller_.diagnostic(), true);
    outcome_box_.pack_start(*diagnostic_label_, Gtk::PACK_SHRINK);
    outcome_box_.pack_start(*diagnostic_card_, Gtk::PACK_SHRINK);
  }
  if (message_label_ || details_ || diagnostic_card_) {
    showContents(outcome_box_);
    outcome_box_.show();
  } else {
    outcome_box_.hide();
  }
}

}  // namespace qv::recovery_screens
