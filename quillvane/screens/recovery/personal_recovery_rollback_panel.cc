#include "quillvane/screens/recovery/personal_recovery_rollback_panel.h"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>
#include <utility>

#include "base/async/detach.h"
#include "quillvane/services/recovery/personal_recovery_history_snapshot.h"
#include "quillvane/services/recovery/personal_recovery_inspection_client.h"
#include "quillvane/services/recovery/personal_recovery_operation_status.h"
#include "quillvane/synchronization/sync_update_required.h"

namespace qv::recovery_screens {

using recovery::PersonalRecoveryConflictChoice;

namespace rollback_panel_detail {

constexpr char kLocalChoiceId[] = "local";
constexpr char kServerChoiceId[] = "server";

}  // namespace rollback_panel_detail

using rollback_panel_detail::kLocalChoiceId;
using rollback_panel_detail::kServerChoiceId;

std::string currentExceptionTypeName() {
  std::type_info* type = abi::__cxa_current_exception_type();
  if (type == nullptr) return "unknown";
  int status = 0;
  char* demangled = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
  std::string name = status == 0 && demangled != nullptr ? demangled : type->name();
  std::free(demangled);
  if (const std::size_t at = name.rfind("::"); at != std::string::npos) name = name.substr(at + 2);
  return name;
}

std::string rollbackPreviewLine(const recovery::PersonalRecoveryRollbackPreview& preview) {
  if (preview.restoresSourceDirectly) {
    return preview.localOnly ? "Candidate history is unchanged and authenticated server absence is proven; the "
                               "verified source snapshot can be restored directly."
                             : "Source, candidate, and server history are unchanged; the verified source snapshot "
                               "can be restored directly.";
  }
  return preview.localOnly ? "Candidate history will be preserved through loss-safe history resolution."
                           : "Candidate and server history will be preserved through loss-safe history resolution.";
}

PersonalRecoveryRollbackPanel::PersonalRecoveryRollbackPanel(
    std::shared_ptr<recovery::PersonalRecoveryRollbackOrchestrator> orchestrator, std::function<void()> onCompleted)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 10),
      orchestrator_(std::move(orchestrator)),
      on_completed_(std::move(onCompleted)) {
  set_name("personal-recovery-rollback-panel");
  get_accessible()->set_name("Safe recovery rollback");
  check_.get_style_context()->add_class("qv-outlined");
  check_.set_halign(Gtk::ALIGN_START);
  check_icon_.set_from_icon_name("document-revert-symbolic", Gtk::ICON_SIZE_BUTTON);
  check_row_.pack_start(check_icon_, Gtk::PACK_SHRINK);
  check_row_.pack_start(check_label_, Gtk::PACK_SHRINK);
  check_.add(check_row_);
  check_.get_accessible()->set_name("Safely roll back local re-key");
  check_.signal_clicked().connect([this] { check(); });
  run_.signal_clicked().connect([this] { rollback(); });
  pack_start(check_, Gtk::PACK_SHRINK);
  pack_start(preview_box_, Gtk::PACK_SHRINK);
  pack_start(run_, Gtk::PACK_SHRINK);
  pack_start(outcome_box_, Gtk::PACK_SHRINK);
  preview_box_.set_no_show_all(true);
  run_.set_no_show_all(true);
  outcome_box_.set_no_show_all(true);
  showContents(check_);
  redraw();
}

PersonalRecoveryRollbackPanel::~PersonalRecoveryRollbackPanel() { *alive_ = false; }

void PersonalRecoveryRollbackPanel::buildPreview() {
  for (Gtk::Widget* child : preview_box_.get_children()) preview_box_.remove(*child);
  preview_line_.reset();
  conflict_fields_.clear();
  conflict_labels_.clear();
  conflict_rows_.clear();
  restore_box_.reset();
  if (!preview_) {
    preview_box_.hide();
    return;
  }
  preview_line_ = wrappedText(rollbackPreviewLine(*preview_));
  preview_box_.pack_start(*preview_line_, Gtk::PACK_SHRINK);
  for (const std::string& recordId : preview_->conflictingRecordIds) {
    const std::string title = "Conflict " + recordId;
    auto row = std::make_unique<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 4);
    auto label = wrappedText(title, "qv-body-secondary");
    auto field = std::make_unique<Gtk::ComboBoxText>();
    field->append(kLocalChoiceId, "Keep candidate-era version");
    field->append(kServerChoiceId, "Keep server version");
    if (const auto held = choices_.find(recordId); held != choices_.end()) {
      field->set_active_id(held->second == PersonalRecoveryConflictChoice::local ? kLocalChoiceId : kServerChoiceId);
    }
    field->get_accessible()->set_name(title);
    label->set_mnemonic_widget(*field);
    Gtk::ComboBoxText* raw = field.get();
    field->signal_changed().connect([this, raw, recordId] {
      const Glib::ustring id = raw->get_active_id();
      if (id == kLocalChoiceId) choices_[recordId] = PersonalRecoveryConflictChoice::local;
      if (id == kServerChoiceId) choices_[recordId] = PersonalRecoveryConflictChoice::server;
    });
    row->pack_start(*label, Gtk::PACK_SHRINK);
    row->pack_start(*field, Gtk::PACK_SHRINK);
    preview_box_.pack_start(*row, Gtk::PACK_SHRINK);
    conflict_labels_.push_back(std::move(label));
    conflict_fields_.push_back(std::move(field));
    conflict_rows_.push_back(std::move(row));
  }
  if (!preview_->localOnly) {
    restore_box_ = std::make_unique<Gtk::CheckButton>("Restore HTTP sync after rollback");
    restore_box_->set_active(restore_http_sync_);
    restore_box_->get_accessible()->set_name("Restore HTTP sync after rollback");
    restore_box_->signal_toggled().connect([this] {
      restore_http_sync_ = restore_box_->get_active() && !restore_box_->get_inconsistent();
    });
    preview_box_.pack_start(*restore_box_, Gtk::PACK_SHRINK);
  }
  showContents(preview_box_);
  preview_box_.show();
}

void PersonalRecoveryRollbackPanel::redraw() {
  check_.set_sensitive(!busy_);
  if (restore_box_) restore_box_->set_sensitive(!busy_);
  const bool offersRun = preview_ || (message_ && message_->find("resume") != std::string::npos);
  run_.showBusy(busy_, "Rolling back\u2026");
  if (offersRun) {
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
  if (message_) {
    message_label_ = wrappedText(*message_);
    message_label_->get_accessible()->set_name("Rollback status");
    outcome_box_.pack_start(*message_label_, Gtk::PACK_SHRINK);
  }
  if (journal_parse_valid_) {
    std::string text = "Saved rollback phase: " +
                       (saved_phase_ ? journals::rollbackPhaseName(*saved_phase_) : std::string("unavailable")) +
                       "\nJournal parse valid: " + (*journal_parse_valid_ ? "true" : "false");
    if (exception_type_) text += "\nException type: " + *exception_type_;
    details_text_ = monospaceBlock(text);
    details_ = std::make_unique<Gtk::Expander>("Technical details");
    details_->get_accessible()->set_name("Technical details");
    details_->set_expanded(false);
    details_->add(*details_text_);
    outcome_box_.pack_start(*details_, Gtk::PACK_SHRINK);
  }
  if (diagnostic_) {
    diagnostic_label_ = wrappedText(diagnostic_label_text_.value_or(""), "qv-body-secondary");
    diagnostic_card_ = std::make_unique<PersonalCryptoDiagnosticCard>(*diagnostic_, true);
    outcome_box_.pack_start(*diagnostic_label_, Gtk::PACK_SHRINK);
    outcome_box_.pack_start(*diagnostic_card_, Gtk::PACK_SHRINK);
  }
  if (message_ || journal_parse_valid_ || diagnostic_) {
    showContents(outcome_box_);
    outcome_box_.show();
  } else {
    outcome_box_.hide();
  }
}

void PersonalRecoveryRollbackPanel::clearOutcome() {
  message_.reset();
  diagnostic_label_text_.reset();
  diagnostic_.reset();
  saved_phase_.reset();
  journal_parse_valid_.reset();
  exception_type_.reset();
}

void PersonalRecoveryRollbackPanel::check() {
  if (busy_ || confirming_ || !orchestrator_) return;
  busy_ = true;
  clearOutcome();
  preview_.reset();
  buildPreview();
  redraw();
  detach(runCheck());
}

Task<void> PersonalRecoveryRollbackPanel::runCheck() {
  std::shared_ptr<bool> alive = alive_;
  std::shared_ptr<recovery::PersonalRecoveryRollbackOrchestrator> orchestrator = orchestrator_;
  std::optional<journals::PersonalRecoveryRollbackJournal> journal;
  std::optional<recovery::PersonalRecoveryRollbackPreview> preview;
  std::optional<std::string> message;
  std::optional<std::string> label;
  std::optional<recovery::PersonalCryptoDiagnostic> diagnostic;
  try {
    Task<std::optional<journals::PersonalRecoveryRollbackJournal>> reading = orchestrator->readJournal();
    journal = co_await std::move(reading);
    if (!journal) {
      Task<recovery::PersonalRecoveryRollbackPreview> previewing = orchestrator->preview();
      preview.emplace(co_await std::move(previewing));
    }
  } catch (const recovery::PersonalRecoveryRollbackException& error) {
    message = error.detail();
  } catch (const recovery::PersonalRecoveryOperationException& error) {
    message = kRollbackNotVerified;
    label = "PersonalRecoveryOperationException";
    diagnostic = error.diagnostic();
  } catch (const recovery::PersonalRecoveryInspectionException& error) {
    message = kRollbackNotVerified;
    label = "PersonalRecoveryInspectionException";
    diagnostic = error.diagnostic();
  } catch (const recovery::PersonalRecoveryHistorySnapshotException& error) {
    message = kRollbackNotVerified;
    label = "PersonalRecoveryHistorySnapshotException";
    diagnostic = error.diagnostic();
  } catch (...) {
    message = kRollbackNotVerified;
  }
  if (!*alive) co_return;
  if (journal) {
    restore_http_sync_ = journal->syncSelection == "http";
    message = kRollbackResumeReady;
    saved_phase_ = journal->phase;
    journal_parse_valid_ = true;
  }
  if (preview) {
    preview_ = std::move(preview);
    choices_.clear();
  }
  message_ = std::move(message);
  diagnostic_label_text_ = std::move(label);
  diagnostic_ = std::move(diagnostic);
  busy_ = false;
  buildPreview();
  redraw();
}

void PersonalRecoveryRollbackPanel::rollback() {
  if (busy_ || confirming_ || !orchestrator_) return;
  if (preview_) {
    for (const std::string& recordId : preview_->conflictingRecordIds) {
      if (choices_.find(recordId) == choices_.end()) {
        message_ = kRollbackChooseEvery;
        redraw();
        return;
      }
    }
  }
  confirming_ = true;
  detach(runRollback());
}

Task<void> PersonalRecoveryRollbackPanel::runRollback() {
  std::shared_ptr<bool> alive = alive_;
  confirm_ = std::make_unique<RecoveryConfirmDialog>(*this, kRollbackConfirmTitle, kRollbackConfirmText, "Cancel",
                                                     "Roll back safely");
  confirm_->dialog().set_name("rollback-confirm-dialog");
  Task<bool> asking = confirm_->ask();
  const bool confirmed = co_await std::move(asking);
  if (!*alive) co_return;
  confirming_ = false;
  // Out of the dialog's response handler before the dialog goes.
  RecoveryConfirmDialog* answered = confirm_.get();
  Glib::signal_idle().connect_once([this, alive, answered] {
    if (*alive && confirm_.get() == answered) confirm_.reset();
  });
  if (!confirmed) co_return;

  busy_ = true;
  clearOutcome();
  redraw();
  std::shared_ptr<recovery::PersonalRecoveryRollbackOrchestrator> orchestrator = orchestrator_;
  recovery::PersonalRecoveryRollbackRequest request;
  request.conflictChoices = choices_;
  request.restoreHttpSync = restore_http_sync_;
  bool completed = false;
  std::optional<std::string> message;
  bool unexpected = false;
  bool updateRequired = false;
  std::string typeName;
  try {
    Task<void> running = orchestrator->runOrResume(std::move(request));
    co_await std::move(running);
    completed = true;
    message = kRollbackCompleted;
  } catch (const recovery::PersonalRecoveryRollbackException& error) {
    message = error.detail();
  } catch (const SyncUpdateRequiredException&) {
    unexpected = true;
    updateRequired = true;
    typeName = currentExceptionTypeName();
  } catch (...) {
    unexpected = true;
    typeName = currentExceptionTypeName();
  }
  std::optional<journals::PersonalRecoveryRollbackJournal> journal;
  if (unexpected) {
    try {
      Task<std::optional<journals::PersonalRecoveryRollbackJournal>> reading = orchestrator->readJournal();
      journal = co_await std::move(reading);
    } catch (...) {
      journal.reset();
    }
  }
  if (!*alive) co_return;
  if (unexpected) {
    message = updateRequired ? kRollbackPausedForUpdate : kRollbackPaused;
    if (journal) saved_phase_ = journal->phase;
    journal_parse_valid_ = journal.has_value();
    exception_type_ = typeName;
  }
  message_ = std::move(message);
  busy_ = false;
  redraw();
  if (completed && on_completed_) on_completed_();
}

}  // namespace qv::recovery_screens
