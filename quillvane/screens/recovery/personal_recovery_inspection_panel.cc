#include "quillvane/screens/recovery/personal_recovery_inspection_panel.h"

#include <utility>

#include "base/async/detach.h"

namespace qv::recovery_screens {

using recovery::PersonalCryptoDiagnostic;
using recovery::PersonalCryptoDiagnosticAction;

namespace inspection_panel_detail {

std::string countText(const std::optional<std::int64_t>& count) {
  return count ? std::to_string(*count) : std::string("unavailable");
}

std::string countsText(const recovery::PersonalRecoveryComparison& comparison) {
  const auto& snapshot = comparison.snapshot();
  const auto primary = comparison.primaryIssue();
  return std::string("Outcome: ") + (primary ? recovery::issueName(*primary) : "compatible") +
         "\nServer Personal records: " + countText(snapshot.historyRecordCount) +
         " (tombstones: " + countText(snapshot.historyTombstoneCount) + ")" +
         "\nTeam workspaces affected: " + std::to_string(snapshot.affectedWorkspaceCount);
}

}  // namespace inspection_panel_detail

using inspection_panel_detail::countsText;

std::string operationStateSentence(const std::string& state) {
  if (state == "candidate_staged") {
    return "The existing recovery candidate is staged and verified for the currently observed Personal data keys. "
           "It is not authoritative.";
  }
  if (state == "blocked") {
    return "Recovery candidate staging is blocked. Local recovery remains pending and ordinary sync stays disabled.";
  }
  if (state == "conflicting") {
    return "Competing recovery candidates require explicit resolution. No candidate was selected.";
  }
  if (state == "abandoned") {
    return "This recovery operation is abandoned. Staged keys may still be retained and no rollback is implied.";
  }
  return "Recovery candidate staging is incomplete. Local recovery remains pending and non-authoritative.";
}

PersonalRecoveryInspectionPanel::PersonalRecoveryInspectionPanel(PersonalRecoveryInspectionPanelServices services)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 10), services_(std::move(services)) {
  set_name("personal-recovery-inspection-panel");
  get_accessible()->set_name("Recovery inspection");
  inspect_.signal_clicked().connect([this] { inspect(); });
  stage_.signal_clicked().connect([this] { stage(); });
  comparison_box_.pack_start(comparison_texts_, Gtk::PACK_SHRINK);
  comparison_box_.pack_start(stage_, Gtk::PACK_SHRINK);
  comparison_box_.pack_start(history_box_, Gtk::PACK_SHRINK);
  pack_start(inspect_, Gtk::PACK_SHRINK);
  pack_start(message_box_, Gtk::PACK_SHRINK);
  pack_start(comparison_box_, Gtk::PACK_SHRINK);
  pack_start(operation_box_, Gtk::PACK_SHRINK);
  for (Gtk::Widget* part : std::initializer_list<Gtk::Widget*>{&message_box_, &comparison_box_, &comparison_texts_,
                                                               &stage_, &history_box_, &operation_box_}) {
    part->set_no_show_all(true);
  }
  inspect_.show();
  redraw();
}

PersonalRecoveryInspectionPanel::~PersonalRecoveryInspectionPanel() { *alive_ = false; }

bool PersonalRecoveryInspectionPanel::historyResolutionDue() const {
  if (!services_.historyResolutionPanel || !comparison_) return false;
  if (operation_ && operation_->candidateStaged()) return true;
  for (const auto& operation : comparison_->snapshot().operations) {
    if (operation.state == "candidate_staged") return true;
  }
  return false;
}

void PersonalRecoveryInspectionPanel::clearShown() {
  for (Gtk::Widget* child : message_box_.get_children()) message_box_.remove(*child);
  for (Gtk::Widget* child : comparison_texts_.get_children()) comparison_texts_.remove(*child);
  for (Gtk::Widget* child : operation_box_.get_children()) operation_box_.remove(*child);
  message_.reset();
  message_card_.reset();
  summary_.reset();
  comparison_card_.reset();
  counts_.reset();
  read_only_.reset();
  operation_sentence_.reset();
  operation_block_.reset();
}

void PersonalRecoveryInspectionPanel::redraw() {
  clearShown();
  inspect_.showBusy(inspecting_, "Inspecting\u2026");
  inspect_.set_sensitive(!busy());

  if (message_text_) {
    message_ = wrappedText(*message_text_);
    message_box_.pack_start(*message_, Gtk::PACK_SHRINK);
    if (diagnostic_) {
      message_card_ = std::make_unique<PersonalCryptoDiagnosticCard>(*diagnostic_, false);
      message_box_.pack_start(*message_card_, Gtk::PACK_SHRINK);
    }
    showContents(message_box_);
  } else {
    message_box_.hide();
  }

  if (comparison_) {
    summary_ = wrappedText(comparison_->safeSummary());
    comparison_texts_.pack_start(*summary_, Gtk::PACK_SHRINK);
    if (const auto diagnostic = comparison_->primaryDiagnostic()) {
      comparison_card_ = std::make_unique<PersonalCryptoDiagnosticCard>(*diagnostic, false);
      comparison_texts_.pack_start(*comparison_card_, Gtk::PACK_SHRINK);
    }
    counts_ = monospaceBlock(countsText(*comparison_));
    counts_->get_accessible()->set_name("Inspection outcome");
    comparison_texts_.pack_start(*counts_, Gtk::PACK_SHRINK);
    read_only_ = wrappedText(kInspectionReadOnlyLine, "qv-body-secondary");
    comparison_texts_.pack_start(*read_only_, Gtk::PACK_SHRINK);
    showContents(comparison_texts_);
    if (comparison_->isCompatible() && services_.stageExistingCandidate) {
      stage_.showBusy(staging_, "Staging existing candidate\u2026");
      stage_.set_sensitive(!busy());
      stage_.show();
    } else {
      stage_.hide();
    }
    comparison_box_.show();
  } else {
    stage_.hide();
    comparison_box_.hide();
  }

  if (historyResolutionDue()) {
    if (!history_) {
      history_ = services_.historyResolutionPanel();
      if (history_) {
        history_box_.pack_start(*history_, Gtk::PACK_SHRINK);
        history_->show();
      }
    }
    history_box_.show();
  } else {
    if (history_) history_box_.remove(*history_);
    history_.reset();
    history_box_.hide();
  }

  if (operation_) {
    operation_sentence_ = wrappedText(operationStateSentence(operation_->state()));
    operation_block_ = monospaceBlock("Operation state: " + operation_->state() +
                                      "\nVerified steps: " + std::to_string(operation_->stepReceipts().size()) +
                                      "\nSync remains blocked; no Personal authority was changed.");
    operation_block_->get_accessible()->set_name("Operation state");
    operation_box_.pack_start(*operation_sentence_, Gtk::PACK_SHRINK);
    operation_box_.pack_start(*operation_block_, Gtk::PACK_SHRINK);
    showContents(operation_box_);
  } else {
    operation_box_.hide();
  }
}

void PersonalRecoveryInspectionPanel::inspect() {
  if (busy() || !services_.inspect) return;
  inspecting_ = true;
  comparison_.reset();
  message_text_.reset();
  diagnostic_.reset();
  redraw();
  detach([](PersonalRecoveryInspectionPanel* self, std::shared_ptr<bool> alive) -> Task<void> {
    std::optional<recovery::PersonalRecoveryComparison> comparison;
    std::optional<std::string> message;
    std::optional<PersonalCryptoDiagnostic> diagnostic;
    try {
      Task<recovery::PersonalRecoveryComparison> running = self->services_.inspect();
      comparison.emplace(co_await std::move(running));
    } catch (const recovery::PersonalRecoveryInspectionException& error) {
      message = error.safeMessage();
      diagnostic = error.diagnostic();
    } catch (...) {
      message = kInspectionFailedMessage;
      diagnostic = PersonalCryptoDiagnostic::unknown(PersonalCryptoDiagnosticAction::retryInspection,
                                                     "desktop.personal_recovery.inspection_response",
                                                     {{"scope", std::string("personal")},
                                                      {"phase", std::string("inspection")}});
    }
    if (!*alive) co_return;
    self->comparison_ = std::move(comparison);
    self->message_text_ = std::move(message);
    self->diagnostic_ = std::move(diagnostic);
    self->inspecting_ = false;
    self->redraw();
  }(this, alive_));
}

void PersonalRecoveryInspectionPanel::stage() {
  if (busy() || !services_.stageExistingCandidate || !comparison_ || !comparison_->isCompatible()) return;
  staging_ = true;
  operation_.reset();
  message_text_.reset();
  diagnostic_.reset();
  redraw();
  detach([](PersonalRecoveryInspectionPanel* self, std::shared_ptr<bool> alive) -> Task<void> {
    std::optional<recovery::PersonalRecoveryOperationStatus> status;
    std::optional<std::string> message;
    std::optional<PersonalCryptoDiagnostic> diagnostic;
    try {
      Task<recovery::PersonalRecoveryOperationStatus> running = self->services_.stageExistingCandidate();
      status.emplace(co_await std::move(running));
    } catch (const recovery::PersonalRecoveryOperationException& error) {
      message = error.message();
      diagnostic = error.diagnostic();
    } catch (...) {
      message = kStagingFailedMessage;
      diagnostic = PersonalCryptoDiagnostic::unknown(PersonalCryptoDiagnosticAction::seekOperatorHelp,
                                                     "desktop.personal_recovery.operation.unknown",
                                                     {{"scope", std::string("personal")},
                                                      {"phase", std::string("staging")}});
    }
    if (!*alive) co_return;
    self->operation_ = std::move(status);
    self->message_text_ = std::move(message);
    self->diagnostic_ = std::move(diagnostic);
    self->staging_ = false;
    self->redraw();
  }(this, alive_));
}

}  // namespace qv::recovery_screens
