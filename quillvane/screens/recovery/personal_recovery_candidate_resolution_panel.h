// The candidate resolution panel inside the pending notice: when several
// devices started a recovery, the person inspects the competing
// candidates, contributes this device's encrypted history, unlocks and
// reviews every history, chooses a source for each conflicting record and
// confirms the candidate this device continues. The coordinator does the
// work; the panel holds the inputs, runs one of its four operations at a
// time and shows their results. Server texts (labels, access methods,
// titles) are shown as plain text. Loop thread only.
#pragma once

#include <gtkmm.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quillvane/screens/recovery/personal_recovery_candidate_resolution_panel_state.h"
#include "quillvane/screens/recovery/recovery_panel_parts.h"

namespace qv::recovery_screens {

inline constexpr char kCandidatesHeading[] = "Competing recovery candidates";
inline constexpr char kCandidatesIntro[] =
    "Every candidate history must be present and unlocked. Nothing is discarded automatically, and selection does "
    "not apply records yet.";
inline constexpr char kCandidateMissing[] =
    "A missing candidate is not empty. Open its originating device to contribute its encrypted Personal history.";
inline constexpr char kCandidateAuthorityNote[] =
    "Every candidate contributes history. To continue another candidate as authority, use its originating device.";
inline constexpr char kCandidatesIdentical[] =
    "All overlapping records are identical. Unique records and tombstones from every history will be retained.";
inline constexpr char kCandidateChooseEvery[] =
    "Choose a source for every conflicting Personal record before confirmation.";
inline constexpr char kCandidateConfirm[] = "I confirm this device authority and every conflict choice.";
inline constexpr char kCandidatesSelected[] =
    "Candidate histories were preserved and one recovery operation was selected. Continue recovery to apply it.";
inline constexpr char kCandidatesFailed[] = "Competing Personal recovery candidates could not be resolved.";

// "Edited" or "Deleted", " · ", and the trimmed title or "Untitled entry".
std::string candidateVersionSummary(const recovery::PersonalRecoveryCandidateVersion& version);
// Whether a failure with `code` discards the review.
bool candidateFailureDropsReview(const std::string& code);

// One competing candidate as the panel lists it. Immutable once built.
class CandidateRow : public Gtk::Box {
 public:
  // `secret`: the candidate's unlock text, or null for none.
  CandidateRow(const std::string& label, const std::string& accessMethodLabel, bool contributed,
               Glib::RefPtr<Gtk::EntryBuffer> secret, bool own);

  Gtk::Label& labelLabel() { return label_; }
  Gtk::Label& contributionLabel() { return contribution_; }
  Gtk::Label& roleLabel() { return role_; }
  // Nullptr without a secret input.
  Gtk::Label* secretLabel() { return secret_entry_ ? &secret_label_ : nullptr; }
  Gtk::Entry* secretEntry() { return secret_entry_.get(); }

 private:
  Gtk::Label label_;
  Gtk::Label contribution_;
  Gtk::Label role_;
  Gtk::Label secret_label_;
  std::unique_ptr<Gtk::Entry> secret_entry_;
};

class PersonalRecoveryCandidateResolutionPanel : public Gtk::Box {
 public:
  using Coordinator = recovery::PersonalRecoveryCandidateResolutionCoordinator;

  explicit PersonalRecoveryCandidateResolutionPanel(std::shared_ptr<Coordinator> coordinator);
  ~PersonalRecoveryCandidateResolutionPanel() override;

  // Built again with `coordinator`: another coordinator clears the inputs.
  void rebuildWith(std::shared_ptr<Coordinator> coordinator);

  const PersonalRecoveryCandidateResolutionPanelState& state() const { return state_; }
  bool busy() const { return state_.busy; }

  ProgressButton& inspectButton() { return inspect_; }
  const std::vector<std::unique_ptr<CandidateRow>>& rows() const { return rows_; }
  // Each nullptr while not shown.
  ProgressButton* contributeButton() { return shown(contribute_); }
  ProgressButton* prepareButton() { return shown(prepare_); }
  Gtk::Label* missingLabel() { return shown(missing_); }
  Gtk::Entry* authorityField() { return shown(authority_); }
  Gtk::Label* identicalLabel() { return shown(identical_); }
  Gtk::Label* chooseEveryLabel() { return shown(choose_every_); }
  Gtk::CheckButton* confirmCheck() { return shown(confirm_); }
  ProgressButton* finalizeButton() { return shown(finalize_); }
  Gtk::ProgressBar* progress() { return shown(progress_); }
  Gtk::Label* messageLabel() { return shown(message_); }

  // One conflicting record on screen: its choices in version order.
  struct ConflictChoice {
    std::string recordId;
    std::vector<std::string> sourceIds;
    std::vector<Gtk::RadioButton*> radios;
    std::vector<Gtk::Label*> titles;
    std::vector<Gtk::Label*> subtitles;
  };
  const std::vector<ConflictChoice>& conflicts() const { return conflict_views_; }

 private:
  enum class Step { inspect, contribute, prepare, finalize };
  // `widget` when it and every container up to the panel are visible.
  template <class W>
  W* shown(W& widget) {
    for (Gtk::Widget* at = &widget; at != this; at = at->get_parent()) {
      if (at == nullptr || !at->get_visible()) return nullptr;
    }
    return &widget;
  }
  void press(Step step);
  static Task<void> run(PersonalRecoveryCandidateResolutionPanel* self, std::shared_ptr<bool> alive, Step step);
  static Task<std::optional<std::string>> perform(PersonalRecoveryCandidateResolutionPanel* self,
                                                  std::shared_ptr<bool> alive, Step step);
  void installOverview(recovery::PersonalRecoveryCandidateOverview overview);
  void dropReview();
  // Builds the rows and the review again from the state, then redraws.
  void rebuild();
  void rebuildRows();
  void rebuildReview();
  // Visibility, sensitivity and choices from the state.
  void redraw();
  std::string sourceLabel(const std::string& sourceId) const;

  PersonalRecoveryCandidateResolutionPanelState state_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  bool drawing_ = false;

  Gtk::Label heading_;
  Gtk::Label intro_;
  ProgressButton inspect_{"Inspect candidates", "view-dual-symbolic", "qv-outlined"};
  Gtk::Box rows_box_{Gtk::ORIENTATION_VERTICAL, 8};
  std::vector<std::unique_ptr<CandidateRow>> rows_;
  ProgressButton contribute_{"Contribute this device history", "document-send-symbolic", "qv-tonal"};
  Gtk::Label missing_;
  ProgressButton prepare_{"Unlock and review all histories", "view-list-symbolic", "qv-tonal"};
  Gtk::Box review_{Gtk::ORIENTATION_VERTICAL, 8};
  Gtk::Label authority_label_;
  Gtk::Entry authority_;
  Gtk::Label authority_note_;
  Gtk::Label identical_;
  Gtk::Box conflicts_box_{Gtk::ORIENTATION_VERTICAL, 8};
  std::vector<std::unique_ptr<Gtk::Widget>> conflict_widgets_;
  std::vector<ConflictChoice> conflict_views_;
  // Per conflict, the hidden radio that stands for no choice yet.
  std::vector<Gtk::RadioButton*> none_radios_;
  Gtk::Label choose_every_;
  Gtk::CheckButton confirm_;
  ProgressButton finalize_{"Protect result and select candidate", "system-lock-screen-symbolic", "qv-filled"};
  Gtk::ProgressBar progress_;
  sigc::connection pulse_;
  Gtk::Label message_;
};

}  // namespace qv::recovery_screens
