#include "quillvane/screens/recovery/personal_recovery_completion_panel.h"

#include <utility>

#include "base/async/detach.h"

namespace qv::recovery_screens {

using recovery::PersonalRecoverySyncSelection;

namespace completion_panel_detail {

void plainLine(Gtk::Label& label, const std::string& text, const char* styleClass) {
  label.set_text(text);
  label.set_xalign(0);
  label.set_line_wrap(true);
  label.set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
  label.get_style_context()->add_class(styleClass);
}

}  // namespace completion_panel_detail

using completion_panel_detail::plainLine;

PersonalRecoveryCompletionPanel::PersonalRecoveryCompletionPanel(
    PersonalRecoveryCompletionPanelController::OrchestratorSource source)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 8),
      controller_(std::move(source), [this](RecoveryConfirmation confirmation) { return ask(std::move(confirmation)); }) {
  set_name("personal-recovery-completion-panel");
  get_accessible()->set_name("Personal recovery completion");
  plainLine(forward_only_, kCompletionForwardOnly, "qv-body");
  plainLine(choose_, kCompletionChooseSync, "qv-body");
  plainLine(resume_status_, "", "qv-body-secondary");
  plainLine(filesystem_note_, kCompletionFilesystemNote, "qv-body-small");
  none_.set_group(group_);
  http_.set_group(group_);
  disabled_.set_group(group_);
  none_.set_active(true);
  http_.get_accessible()->set_name("Restore HTTP sync after completion");
  disabled_.get_accessible()->set_name("Leave sync disabled");
  http_.signal_toggled().connect([this] {
    if (!syncing_ && http_.get_active()) controller_.select(PersonalRecoverySyncSelection::http);
  });
  disabled_.signal_toggled().connect([this] {
    if (!syncing_ && disabled_.get_active()) controller_.select(PersonalRecoverySyncSelection::disabled);
  });
  complete_.signal_clicked().connect([this] {
    if (controller_.completeEnabled()) detach(controller_.complete());
  });
  form_.pack_start(forward_only_, Gtk::PACK_SHRINK);
  form_.pack_start(choose_, Gtk::PACK_SHRINK);
  form_.pack_start(resume_status_, Gtk::PACK_SHRINK);
  form_.pack_start(http_, Gtk::PACK_SHRINK);
  form_.pack_start(disabled_, Gtk::PACK_SHRINK);
  form_.pack_start(outcome_box_, Gtk::PACK_SHRINK);
  form_.pack_start(complete_, Gtk::PACK_SHRINK);
  form_.pack_start(filesystem_note_, Gtk::PACK_SHRINK);
  pack_start(form_, Gtk::PACK_SHRINK);
  pack_start(result_box_, Gtk::PACK_SHRINK);
  for (Gtk::Widget* widget : {static_cast<Gtk::Widget*>(&form_), static_cast<Gtk::Widget*>(&result_box_),
                              static_cast<Gtk::Widget*>(&resume_status_), static_cast<Gtk::Widget*>(&outcome_box_),
                              static_cast<Gtk::Widget*>(&none_)}) {
    widget->set_no_show_all(true);
  }
  showContents(form_);
  controller_.setOnChanged([this] { redraw(); });
  signal_map().connect([this] {
    if (loaded_) return;
    loaded_ = true;
    detach(controller_.loadResumeState());
  });
  redraw();
}

PersonalRecoveryCompletionPanel::~PersonalRecoveryCompletionPanel() { *alive_ = false; }

Task<bool> PersonalRecoveryCompletionPanel::ask(RecoveryConfirmation confirmation) {
  std::shared_ptr<bool> alive = alive_;
  confirm_ = std::make_unique<RecoveryConfirmDialog>(*this, confirmation.title, confirmation.text,
                                                     confirmation.cancelLabel, confirmation.confirmLabel);
  Task<bool> asking = confirm_->ask();
  const bool confirmed = co_await std::move(asking);
  if (!*alive) co_return false;
  RecoveryConfirmDialog* answered = confirm_.get();
  Glib::signal_idle().connect_once([this, alive, answered] {
    if (*alive && confirm_.get() == answered) confirm_.reset();
  });
  co_return confirmed;
}

void PersonalRecoveryCompletionPanel::redraw() {
  if (controller_.result()) {
    form_.hide();
    const bool first = result_lines_.empty();
    if (first) {
      for (const std::string& line : controller_.resultLines()) {
        result_lines_.push_back(wrappedText(line, result_lines_.empty() ? "qv-title-small" : "qv-body"));
        result_box_.pack_start(*result_lines_.back(), Gtk::PACK_SHRINK);
      }
    }
    showContents(result_box_);
    if (first) finished_.emit();
    return;
  }
  result_box_.hide();
  if (const auto line = controller_.resumeStatusLine()) {
    resume_status_.set_text(*line);
    resume_status_.show();
  } else {
    resume_status_.hide();
  }
  syncing_ = true;
  const auto selection = controller_.selection();
  if (selection == PersonalRecoverySyncSelection::http) {
    http_.set_active(true);
  } else if (selection == PersonalRecoverySyncSelection::disabled) {
    disabled_.set_active(true);
  } else {
    none_.set_active(true);
  }
  syncing_ = false;
  http_.set_sensitive(controller_.choiceEnabled());
  disabled_.set_sensitive(controller_.choiceEnabled());

  for (Gtk::Widget* child : outcome_box_.get_children()) outcome_box_.remove(*child);
  message_.reset();
  card_.reset();
  if (controller_.message()) {
    message_ = wrappedText(*controller_.message(), "qv-body");
    message_->get_accessible()->set_name("Completion status");
    outcome_box_.pack_start(*message_, Gtk::PACK_SHRINK);
  }
  if (controller_.diagnostic()) {
    card_ = std::make_unique<PersonalCryptoDiagnosticCard>(*controller_.diagnostic(), false);
    outcome_box_.pack_start(*card_, Gtk::PACK_SHRINK);
  }
  if (message_ || card_) {
    showContents(outcome_box_);
  } else {
    outcome_box_.hide();
  }
  complete_.showBusy(controller_.busy(), "Completing recovery\u2026");
  complete_.set_sensitive(controller_.completeEnabled());
  form_.show();
}

}  // namespace qv::recovery_screens
