#include "quillvane/screens/recovery/personal_recovery_history_resolution_panel.h"

#include <utility>

#include "base/async/detach.h"

namespace qv::recovery_screens {

using recovery::PersonalRecoveryConflictChoice;
using recovery::PersonalRecoveryResolutionMode;

namespace history_panel_detail {

// A history's own text, cut to `lines` with an ellipsis; set as plain text.
std::unique_ptr<Gtk::Label> historyText(const std::string& text, const char* styleClass, int lines) {
  auto label = wrappedText(text, styleClass);
  label->set_lines(lines);
  label->set_ellipsize(Pango::ELLIPSIZE_END);
  label->set_max_width_chars(48);
  return label;
}

}  // namespace history_panel_detail

using history_panel_detail::historyText;

ConflictChoiceCard::ConflictChoiceCard(const recovery::PersonalRecoveryConflictDisplay& conflict,
                                       std::optional<PersonalRecoveryConflictChoice> choice,
                                       std::function<void(PersonalRecoveryConflictChoice)> onChange) {
  get_style_context()->add_class("qv-card");
  set_shadow_type(Gtk::SHADOW_NONE);
  column_.set_border_width(10);
  heading_.set_text(conflict.classification == recovery::PersonalHistoryRecordClassification::tombstoneConflict
                        ? "Deletion conflict"
                        : "Changed on both devices");
  heading_.set_xalign(0);
  heading_.get_style_context()->add_class("qv-title-small");
  column_.pack_start(heading_, Gtk::PACK_SHRINK);
  none_.set_group(group_);
  local_.set_group(group_);
  server_.set_group(group_);
  fillSide(local_, local_box_, local_labels_, "Local", conflict.localValue, conflict.localDeleted);
  fillSide(server_, server_box_, server_labels_, "Server", conflict.serverValue, conflict.serverDeleted);
  if (choice == PersonalRecoveryConflictChoice::local) local_.set_active(true);
  else if (choice == PersonalRecoveryConflictChoice::server) server_.set_active(true);
  else none_.set_active(true);
  column_.pack_start(local_, Gtk::PACK_SHRINK);
  column_.pack_start(server_, Gtk::PACK_SHRINK);
  if (onChange) {
    local_.signal_toggled().connect([this, onChange] {
      if (local_.get_active()) onChange(PersonalRecoveryConflictChoice::local);
    });
    server_.signal_toggled().connect([this, onChange] {
      if (server_.get_active()) onChange(PersonalRecoveryConflictChoice::server);
    });
  } else {
    local_.set_sensitive(false);
    server_.set_sensitive(false);
  }
  get_accessible()->set_name("Conflict " + conflict.recordId);
  add(column_);
  show_all_children();
}

void ConflictChoiceCard::fillSide(Gtk::RadioButton& radio, Gtk::Box& box,
                                  std::vector<std::unique_ptr<Gtk::Label>>& labels, const char* name,
                                  const epochs::PersonalHistoryDecryptedValue& value, std::optional<bool> deleted) {
  const std::string side = std::string(name) + (deleted.value_or(false) ? " \u00b7 deleted" : "");
  labels.push_back(wrappedText(side, "qv-label"));
  labels.push_back(historyText(value.title, "qv-body", 2));
  if (!value.category.empty()) labels.push_back(historyText(value.category, "qv-body-secondary", 1));
  if (!value.body.empty()) labels.push_back(historyText(value.body, "qv-body-secondary", 2));
  for (const auto& label : labels) box.pack_start(*label, Gtk::PACK_SHRINK);
  radio.add(box);
  radio.get_accessible()->set_name(side + ": " + value.title);
}

std::vector<Gtk::Label*> ConflictChoiceCard::sideLabels(PersonalRecoveryConflictChoice side) {
  std::vector<Gtk::Label*> shown;
  for (const auto& label : side == PersonalRecoveryConflictChoice::local ? local_labels_ : server_labels_)
    shown.push_back(label.get());
  return shown;
}

PersonalRecoveryHistoryResolutionPanel::PersonalRecoveryHistoryResolutionPanel(
    PersonalRecoveryHistoryResolutionPanelServices services)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 10),
      services_(std::move(services)),
      controller_(services_.controller, [this](RecoveryConfirmation confirmation) { return ask(std::move(confirmation)); }) {
  set_name("personal-recovery-history-resolution-panel");
  get_accessible()->set_name("Personal history resolution");
  resolve_.signal_clicked().connect([this] {
    if (controller_.inspectEnabled()) detach(controller_.inspect());
  });
  abort_.get_style_context()->add_class("qv-text-button");
  abort_.get_accessible()->set_name("Abort resolution");
  abort_.signal_clicked().connect([this] { controller_.abort(); });
  finalize_.signal_clicked().connect([this] {
    if (controller_.finalizeEnabled()) detach(controller_.finalize());
  });
  actions_.pack_start(abort_, Gtk::PACK_SHRINK);
  actions_.pack_start(finalize_, Gtk::PACK_SHRINK);
  draft_box_.pack_end(actions_, Gtk::PACK_SHRINK);
  draft_box_.pack_end(conflicts_box_, Gtk::PACK_SHRINK);
  draft_box_.pack_end(modes_box_, Gtk::PACK_SHRINK);
  pack_start(resolve_, Gtk::PACK_SHRINK);
  pack_start(outcome_box_, Gtk::PACK_SHRINK);
  pack_start(resolved_box_, Gtk::PACK_SHRINK);
  pack_start(draft_box_, Gtk::PACK_SHRINK);
  for (Gtk::Widget* box : {static_cast<Gtk::Widget*>(&outcome_box_), static_cast<Gtk::Widget*>(&resolved_box_),
                           static_cast<Gtk::Widget*>(&draft_box_), static_cast<Gtk::Widget*>(&finalize_)}) {
    box->set_no_show_all(true);
  }
  resolve_.show();
  controller_.setOnChanged([this] { redraw(); });
  redraw();
}

PersonalRecoveryHistoryResolutionPanel::~PersonalRecoveryHistoryResolutionPanel() { *alive_ = false; }

Task<bool> PersonalRecoveryHistoryResolutionPanel::ask(RecoveryConfirmation confirmation) {
  std::shared_ptr<bool> alive = alive_;
  confirm_ = std::make_unique<RecoveryConfirmDialog>(*this, confirmation.title, confirmation.text,
                                                     confirmation.cancelLabel, confirmation.confirmLabel);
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

void PersonalRecoveryHistoryResolutionPanel::redraw() {
  resolve_.showBusy(controller_.inspecting(), "Inspecting history\u2026");
  resolve_.set_sensitive(controller_.inspectEnabled());
  redrawOutcome();
  redrawResolved();
  redrawDraft();
}

void PersonalRecoveryHistoryResolutionPanel::redrawOutcome() {
  for (Gtk::Widget* child : outcome_box_.get_children()) outcome_box_.remove(*child);
  error_.reset();
  card_.reset();
  notice_.reset();
  if (controller_.error()) {
    error_ = wrappedText(*controller_.error(), "qv-body-small");
    error_->get_accessible()->set_name("Resolution error");
    outcome_box_.pack_start(*error_, Gtk::PACK_SHRINK);
    if (controller_.diagnostic()) {
      card_ = std::make_unique<PersonalCryptoDiagnosticCard>(*controller_.diagnostic(), false);
      outcome_box_.pack_start(*card_, Gtk::PACK_SHRINK);
    }
  }
  if (controller_.notice()) {
    notice_ = wrappedText(*controller_.notice(), "qv-body-small");
    outcome_box_.pack_start(*notice_, Gtk::PACK_SHRINK);
  }
  if (error_ || notice_) {
    showContents(outcome_box_);
  } else {
    outcome_box_.hide();
  }
}

void PersonalRecoveryHistoryResolutionPanel::redrawResolved() {
  const auto& stored = controller_.storedArtifact();
  if (!stored) {
    for (Gtk::Widget* child : resolved_box_.get_children()) resolved_box_.remove(*child);
    resolved_heading_.reset();
    resolved_counts_.reset();
    completion_.reset();
    resolved_box_.hide();
    return;
  }
  if (!resolved_heading_) {
    resolved_heading_ = wrappedText(kHistoryResolvedHeading, "qv-title-small");
    resolved_counts_ = wrappedText("", "qv-body");
    resolved_box_.pack_start(*resolved_heading_, Gtk::PACK_SHRINK);
    resolved_box_.pack_start(*resolved_counts_, Gtk::PACK_SHRINK);
    if (services_.completionPanel) {
      completion_ = services_.completionPanel();
      if (completion_) resolved_box_.pack_start(*completion_, Gtk::PACK_SHRINK);
    }
    showContents(resolved_box_);
  }
  resolved_counts_->set_text(resolvedCountsText(stored->receipt));
}

void PersonalRecoveryHistoryResolutionPanel::redrawDraft() {
  const auto& draft = controller_.draft();
  if (controller_.draftGeneration() != drawn_generation_) {
    drawn_generation_ = controller_.draftGeneration();
    for (Gtk::Widget* child : modes_box_.get_children()) modes_box_.remove(*child);
    counts_.reset();
    only_abort_.reset();
    modes_heading_.reset();
    mode_radios_.clear();
    mode_none_.reset();
    drawn_modes_.clear();
    mode_group_ = Gtk::RadioButton::Group();
    if (draft) {
      counts_ = wrappedText(resolutionCountsText(draft->input().comparison), "qv-body-small");
      counts_->get_accessible()->set_name("Resolution counts");
      modes_box_.pack_start(*counts_, Gtk::PACK_SHRINK);
      drawn_modes_ = controller_.orderedModes();
      if (drawn_modes_.empty()) {
        only_abort_ = wrappedText(kHistoryOnlyAbort, "qv-body");
        modes_box_.pack_start(*only_abort_, Gtk::PACK_SHRINK);
      } else {
        modes_heading_ = wrappedText("Resolution", "qv-title-small");
        modes_box_.pack_start(*modes_heading_, Gtk::PACK_SHRINK);
        mode_none_ = std::make_unique<Gtk::RadioButton>(mode_group_);
        mode_none_->set_no_show_all(true);
        for (PersonalRecoveryResolutionMode mode : drawn_modes_) {
          auto radio = std::make_unique<Gtk::RadioButton>(mode_group_, resolutionModeLabel(mode));
          radio->get_accessible()->set_name(resolutionModeLabel(mode));
          Gtk::RadioButton* raw = radio.get();
          radio->signal_toggled().connect([this, raw, mode] {
            if (!syncing_ && raw->get_active()) controller_.chooseMode(mode);
          });
          modes_box_.pack_start(*radio, Gtk::PACK_SHRINK);
          mode_radios_.push_back(std::move(radio));
        }
      }
    }
    showContents(modes_box_);
  }
  syncing_ = true;
  bool anyActive = false;
  for (std::size_t i = 0; i < mode_radios_.size(); ++i) {
    const bool active = controller_.mode() == drawn_modes_[i];
    if (active) mode_radios_[i]->set_active(true);
    anyActive = anyActive || active;
    mode_radios_[i]->set_sensitive(controller_.modeChoiceEnabled());
  }
  if (!anyActive && mode_none_) mode_none_->set_active(true);
  syncing_ = false;
  redrawConflicts();

  abort_.set_sensitive(!controller_.finalizing());
  finalize_.showBusy(controller_.finalizing(), "Protecting history\u2026");
  finalize_.set_sensitive(controller_.finalizeEnabled());
  if (draft && !drawn_modes_.empty()) {
    finalize_.show();
  } else {
    finalize_.hide();
  }
  if (draft) {
    actions_.show_all();
    if (drawn_modes_.empty()) finalize_.hide();
    draft_box_.show();
  } else {
    draft_box_.hide();
  }
}

void PersonalRecoveryHistoryResolutionPanel::redrawConflicts() {
  const bool merge = controller_.draft() && controller_.mode() == PersonalRecoveryResolutionMode::merge;
  const bool finalizing = controller_.finalizing();
  if (drawn_merge_ == merge && drawn_finalizing_ == finalizing &&
      drawn_conflicts_generation_ == controller_.draftGeneration()) {
    return;
  }
  drawn_conflicts_generation_ = controller_.draftGeneration();
  drawn_merge_ = merge;
  drawn_finalizing_ = finalizing;
  for (Gtk::Widget* child : conflicts_box_.get_children()) conflicts_box_.remove(*child);
  cards_.clear();
  if (merge) {
    for (const auto& conflict : controller_.draft()->conflicts()) {
      std::optional<PersonalRecoveryConflictChoice> choice;
      if (auto held = controller_.choices().find(conflict.recordId); held != controller_.choices().end())
        choice = held->second;
      std::function<void(PersonalRecoveryConflictChoice)> onChange;
      if (!finalizing) {
        const std::string recordId = conflict.recordId;
        onChange = [this, recordId](PersonalRecoveryConflictChoice picked) { controller_.chooseSide(recordId, picked); };
      }
      auto card = std::make_unique<ConflictChoiceCard>(conflict, choice, std::move(onChange));
      conflicts_box_.pack_start(*card, Gtk::PACK_SHRINK);
      cards_.push_back(std::move(card));
    }
  }
  showContents(conflicts_box_);
}

}  // namespace qv::recovery_screens
