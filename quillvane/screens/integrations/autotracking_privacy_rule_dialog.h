// The dialog in which a person writes one privacy rule, over an
// AutotrackingPrivacyRuleEditor: the match field, match kind, pattern (with
// the values observed on the selected day as completions), priority, the two
// switches, the hide-activity notice and the treatment picker. Save takes
// input only while the form is valid and the profile is still the one the
// caller started from. Keys are widget names.
#pragma once

#include <gtkmm.h>

#include <memory>
#include <optional>

#include "base/async/completer.h"
#include "base/async/subscription.h"
#include "base/async/task.h"
#include "quillvane/screens/integrations/autotracking_privacy_help_label.h"
#include "quillvane/screens/integrations/autotracking_privacy_rule_editor.h"
#include "quillvane/screens/integrations/autotracking_privacy_treatment_picker.h"
#include "quillvane/screens/integrations/privacy_dropdown.h"

namespace qv::autotracking {

class AutotrackingPrivacyRuleDialog : public Gtk::Dialog {
 public:
  static constexpr char kName[] = "privacy-rule-dialog";
  static constexpr char kAcceptedEvidenceHelp[] =
      "Save applies reversible filtering to retained and future accepted activity on this device. Original retained "
      "evidence stays stored.\n\nOnly activity evidence changes after acceptance. Saved time, work/break "
      "classification, billing, workspace, titles and notes stay unchanged. Time treatments below still apply before "
      "acceptance.\n\nAccepted activity can match retained app names and window titles. Other match fields are "
      "unavailable. Missing or protected match fields cannot be reconstructed. Backups, exports, copied prompts and "
      "already-sent provider requests are unchanged.";

  AutotrackingPrivacyRuleDialog(Gtk::Window* parent, AutotrackingPrivacyRuleEditor::Options options);
  ~AutotrackingPrivacyRuleDialog() override;

  // The saved rule, or nothing when cancelled or dismissed.
  Task<std::optional<AutotrackingPrivacyRule>> result() { return done_.future(); }

  AutotrackingPrivacyRuleEditor& editor() { return editor_; }
  PrivacyDropdown& targetDropdown() { return *target_; }
  PrivacyDropdown& matchKindDropdown() { return *match_kind_; }
  Gtk::Entry& patternEntry() { return pattern_; }
  Gtk::Label& patternHelper() { return pattern_helper_; }
  Gtk::Entry& priorityEntry() { return priority_; }
  Gtk::Switch& enabledSwitch() { return enabled_; }
  Gtk::Switch& acceptedEvidenceSwitch() { return accepted_; }
  Gtk::Label& hideNotice() { return notice_; }
  Gtk::Label& saveReason() { return save_reason_; }
  AutotrackingPrivacyTreatmentPicker& treatmentPicker() { return *picker_; }
  Gtk::Button& saveButton() { return *save_; }
  Gtk::Button& cancelButton() { return *cancel_; }

  // Follows the editor's state: Save, helper text, notice, picker.
  void refresh();

 protected:
  void on_response(int response) override;

 private:
  void buildTargetDropdown();
  void buildMatchKindDropdown();
  void buildPatternField();
  void buildSwitches();
  void buildPicker();
  void refillCompletions();
  Gtk::Box& switchRow(Gtk::Widget& title, Gtk::Switch& control, const std::string& name);
  void finish(std::optional<AutotrackingPrivacyRule> rule);

  AutotrackingPrivacyRuleEditor editor_;
  Completer<std::optional<AutotrackingPrivacyRule>> done_;
  bool finished_ = false;
  Subscription profile_watch_;

  Gtk::ScrolledWindow scroller_;
  Gtk::Box column_{Gtk::ORIENTATION_VERTICAL, 12};
  std::unique_ptr<PrivacyDropdown> target_;
  std::unique_ptr<PrivacyDropdown> match_kind_;
  Gtk::Box pattern_box_{Gtk::ORIENTATION_VERTICAL, 2};
  Gtk::Label pattern_label_{"Pattern"};
  Gtk::Entry pattern_;
  Gtk::Label pattern_helper_;
  Glib::RefPtr<Gtk::EntryCompletion> completion_;
  Glib::RefPtr<Gtk::ListStore> completion_model_;
  Gtk::TreeModelColumnRecord completion_columns_;
  Gtk::TreeModelColumn<Glib::ustring> completion_value_;
  Gtk::TreeModelColumn<Glib::ustring> completion_markup_;
  Gtk::Box priority_box_{Gtk::ORIENTATION_VERTICAL, 2};
  Gtk::Label priority_label_{"Priority"};
  Gtk::Entry priority_;
  Gtk::Label enabled_label_{"Rule enabled"};
  Gtk::Switch enabled_;
  AutotrackingPrivacyHelpLabel accepted_label_{"Filter accepted activity", kAcceptedEvidenceHelp};
  Gtk::Switch accepted_;
  Gtk::Label notice_;
  Gtk::Label save_reason_;
  Gtk::Box picker_slot_{Gtk::ORIENTATION_VERTICAL, 0};
  std::unique_ptr<AutotrackingPrivacyTreatmentPicker> picker_;
  Gtk::Button* cancel_ = nullptr;
  Gtk::Button* save_ = nullptr;
  bool syncing_ = false;
};

// Shows the dialog over the window `context` is in and completes with the
// saved rule, or nothing when it was cancelled or dismissed.
Task<std::optional<AutotrackingPrivacyRule>> showAutotrackingPrivacyRuleEditor(
    Gtk::Widget& context, std::optional<AutotrackingPrivacyRule> existing, std::function<bool()> profileCheck,
    AutotrackingPrivacySuggestions suggestions, bool urlSupported, bool workspaceSupported,
    ChangeNotifier* profileChanges = nullptr);
Task<std::optional<AutotrackingPrivacyRule>> showAutotrackingPrivacyRuleEditor(
    Gtk::Widget& context, AutotrackingPrivacyRuleEditor::Options options);

}  // namespace qv::autotracking
