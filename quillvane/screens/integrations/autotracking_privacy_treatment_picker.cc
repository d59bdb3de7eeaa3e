#include "quillvane/screens/integrations/autotracking_privacy_treatment_picker.h"

#include <algorithm>

namespace qv::autotracking {

AutotrackingPrivacyTreatmentPicker::AutotrackingPrivacyTreatmentPicker(
    AutotrackingPrivacyTreatment treatment, std::function<void(AutotrackingPrivacyTreatment)> onChanged,
    bool allowHideActivity)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 8), treatment_(treatment), on_changed_(std::move(onChanged)) {
  const AutotrackingPrivacyTreatmentKind shownKind = kindOf(treatment);
  std::vector<PrivacyDropdownItem> kindItems;
  std::size_t active = 0;
  for (AutotrackingPrivacyTreatmentKind kind : kAllTreatmentKinds) {
    if (kind == AutotrackingPrivacyTreatmentKind::hideActivity && !allowHideActivity) continue;
    if (kind == shownKind) active = kinds_.size();
    kinds_.push_back(kind);
    kindItems.push_back({"privacy-treatment-item-" + std::string(nameOf(kind)), std::string(labelOf(kind)),
                         std::string(explanationOf(kind))});
  }
  kind_ = std::make_unique<PrivacyDropdown>("Treatment", std::move(kindItems), active, [this](std::size_t index) {
    const auto chosen = treatmentForKind(kinds_[index], treatment_);
    if (on_changed_) on_changed_(chosen);
  });
  kind_->set_name("privacy-treatment-" + std::string(nameOf(shownKind)));
  pack_start(*kind_, Gtk::PACK_SHRINK);

  if (auto time = hiddenTimeOf(treatment)) {
    std::vector<PrivacyDropdownItem> timeItems;
    std::size_t timeActive = 0;
    for (AutotrackingHiddenActivityTimeTreatment choice : kAllHiddenTimeTreatments) {
      if (choice == *time) timeActive = timeItems.size();
      timeItems.push_back({"privacy-hidden-time-item-" + std::string(nameOf(choice)), std::string(labelOf(choice)),
                           std::string(explanationOf(choice))});
    }
    hidden_time_ = std::make_unique<PrivacyDropdown>(
        "What should happen to the time?", std::move(timeItems), timeActive, [this](std::size_t index) {
          if (on_changed_) on_changed_(hideTreatmentFor(kAllHiddenTimeTreatments[index]));
        });
    hidden_time_->set_name("privacy-hidden-time-" + std::string(nameOf(*time)));
    pack_start(*hidden_time_, Gtk::PACK_SHRINK);
  }
  show_all();
}

}  // namespace qv::autotracking
