// The two-level treatment choice of the rule dialog: the kind ("Treatment"),
// and for hidden activity how its time counts ("What should happen to the
// time?"). Built from its fields alone; a choice calls onChanged with the
// new treatment and the owner builds the picker again with it.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <memory>

#include "quillvane/screens/integrations/autotracking_privacy_treatment.h"
#include "quillvane/screens/integrations/privacy_dropdown.h"

namespace qv::autotracking {

class AutotrackingPrivacyTreatmentPicker : public Gtk::Box {
 public:
  // `treatment` is never a hide treatment while `allowHideActivity` is clear.
  AutotrackingPrivacyTreatmentPicker(AutotrackingPrivacyTreatment treatment,
                                     std::function<void(AutotrackingPrivacyTreatment)> onChanged,
                                     bool allowHideActivity);

  AutotrackingPrivacyTreatment treatment() const { return treatment_; }
  PrivacyDropdown& kindDropdown() { return *kind_; }
  // Only while the treatment hides activity.
  PrivacyDropdown* hiddenTimeDropdown() { return hidden_time_.get(); }

 private:
  AutotrackingPrivacyTreatment treatment_;
  std::function<void(AutotrackingPrivacyTreatment)> on_changed_;
  std::vector<AutotrackingPrivacyTreatmentKind> kinds_;
  std::unique_ptr<PrivacyDropdown> kind_;
  std::unique_ptr<PrivacyDropdown> hidden_time_;
};

}  // namespace qv::autotracking
