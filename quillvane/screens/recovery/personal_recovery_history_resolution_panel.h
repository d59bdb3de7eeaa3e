// The history resolution panel on screen: "Resolve Personal history", the
// failure with its diagnostic card, the protected result with the
// completion panel under it, and a draft's counts, mode radios, one
// conflict card per conflicting record in merge mode, "Abort resolution"
// and "Finalize history". Texts from the histories are plain text, never
// markup. Loop thread only.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "quillvane/screens/recovery/personal_recovery_history_resolution_panel_controller.h"
#include "quillvane/screens/recovery/recovery_panel_parts.h"
#include "quillvane/widgets/personal_crypto_diagnostic_card.h"

namespace qv::recovery_screens {

// One conflicting record: which kind of conflict, and a radio per side
// (local, then server) showing that side's value. Without a change
// callback both radios are disabled.
class ConflictChoiceCard : public Gtk::Frame {
 public:
  ConflictChoiceCard(const recovery::PersonalRecoveryConflictDisplay& conflict,
                     std::optional<recovery::PersonalRecoveryConflictChoice> choice,
                     std::function<void(recovery::PersonalRecoveryConflictChoice)> onChange);

  Gtk::Label& heading() { return heading_; }
  Gtk::RadioButton& localRadio() { return local_; }
  Gtk::RadioButton& serverRadio() { return server_; }
  // The labels of a side, top to bottom: side, title, category, note.
  std::vector<Gtk::Label*> sideLabels(recovery::PersonalRecoveryConflictChoice side);

 private:
  void fillSide(Gtk::RadioButton& radio, Gtk::Box& box, std::vector<std::unique_ptr<Gtk::Label>>& labels,
                const char* name, const epochs::PersonalHistoryDecryptedValue& value, std::optional<bool> deleted);

  Gtk::Box column_{Gtk::ORIENTATION_VERTICAL, 6};
  Gtk::Label heading_;
  Gtk::RadioButton::Group group_;
  // Holds the group's selection while neither side is chosen.
  Gtk::RadioButton none_;
  Gtk::RadioButton local_;
  Gtk::RadioButton server_;
  Gtk::Box local_box_{Gtk::ORIENTATION_VERTICAL, 2};
  Gtk::Box server_box_{Gtk::ORIENTATION_VERTICAL, 2};
  std::vector<std::unique_ptr<Gtk::Label>> local_labels_;
  std::vector<std::unique_ptr<Gtk::Label>> server_labels_;
};

struct PersonalRecoveryHistoryResolutionPanelServices {
  PersonalRecoveryHistoryResolutionPanelController::ControllerSource controller;
  // The completion panel; empty while the completion orchestrator is not there.
  std::function<std::unique_ptr<Gtk::Widget>()> completionPanel;
};

class PersonalRecoveryHistoryResolutionPanel : public Gtk::Box {
 public:
  explicit PersonalRecoveryHistoryResolutionPanel(PersonalRecoveryHistoryResolutionPanelServices services);
  ~PersonalRecoveryHistoryResolutionPanel() override;

  PersonalRecoveryHistoryResolutionPanelController& controller() { return controller_; }
  ProgressButton& resolveButton() { return resolve_; }
  Gtk::Label* errorLabel() { return error_.get(); }
  PersonalCryptoDiagnosticCard* diagnosticCard() { return card_.get(); }
  Gtk::Label* noticeLabel() { return notice_.get(); }
  Gtk::Label* resolvedHeading() { return resolved_heading_.get(); }
  Gtk::Label* resolvedCounts() { return resolved_counts_.get(); }
  Gtk::Widget* completionPanel() { return completion_.get(); }
  Gtk::Label* countsLabel() { return counts_.get(); }
  Gtk::Label* onlyAbortLabel() { return only_abort_.get(); }
  // The radio of each offered mode, in the listed order.
  const std::vector<std::unique_ptr<Gtk::RadioButton>>& modeRadios() const { return mode_radios_; }
  const std::vector<std::unique_ptr<ConflictChoiceCard>>& conflictCards() const { return cards_; }
  Gtk::Button* abortButton() { return draft_box_.get_visible() ? &abort_ : nullptr; }
  // Nullptr while the draft offers no mode.
  ProgressButton* finalizeButton() { return finalize_.get_visible() ? &finalize_ : nullptr; }
  RecoveryConfirmDialog* confirmation() { return confirm_.get(); }

 private:
  Task<bool> ask(RecoveryConfirmation confirmation);
  void redraw();
  void redrawOutcome();
  void redrawResolved();
  void redrawDraft();
  void redrawConflicts();

  PersonalRecoveryHistoryResolutionPanelServices services_;
  PersonalRecoveryHistoryResolutionPanelController controller_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  int drawn_generation_ = -1;
  int drawn_conflicts_generation_ = -1;
  std::optional<bool> drawn_merge_;
  std::optional<bool> drawn_finalizing_;
  bool syncing_ = false;

  ProgressButton resolve_{"Resolve Personal history", "media-playlist-shuffle-symbolic", "qv-outlined"};
  Gtk::Box outcome_box_{Gtk::ORIENTATION_VERTICAL, 6};
  Gtk::Box resolved_box_{Gtk::ORIENTATION_VERTICAL, 6};
  Gtk::Box draft_box_{Gtk::ORIENTATION_VERTICAL, 8};
  Gtk::Box modes_box_{Gtk::ORIENTATION_VERTICAL, 4};
  Gtk::Box conflicts_box_{Gtk::ORIENTATION_VERTICAL, 8};
  Gtk::Box actions_{Gtk::ORIENTATION_HORIZONTAL, 8};
  Gtk::Button abort_{"Abort resolution"};
  ProgressButton finalize_{"Finalize history", "emblem-ok-symbolic", "qv-filled"};
  std::unique_ptr<Gtk::Label> error_;
  std::unique_ptr<PersonalCryptoDiagnosticCard> card_;
  std::unique_ptr<Gtk::Label> notice_;
  std::unique_ptr<Gtk::Label> resolved_heading_;
  std::unique_ptr<Gtk::Label> resolved_counts_;
  std::unique_ptr<Gtk::Widget> completion_;
  std::unique_ptr<Gtk::Label> counts_;
  std::unique_ptr<Gtk::Label> only_abort_;
  std::unique_ptr<Gtk::Label> modes_heading_;
  Gtk::RadioButton::Group mode_group_;
  std::unique_ptr<Gtk::RadioButton> mode_none_;
  std::vector<std::unique_ptr<Gtk::RadioButton>> mode_radios_;
  std::vector<recovery::PersonalRecoveryResolutionMode> drawn_modes_;
  std::vector<std::unique_ptr<ConflictChoiceCard>> cards_;
  std::unique_ptr<RecoveryConfirmDialog> confirm_;
};

}  // namespace qv::recovery_screens
