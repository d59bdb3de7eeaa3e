// AutotrackingPrivacyOperationBoundary: the "Activity options" button of the
// selected-evidence card. It owns the chooser's controller, follows new
// inputs one frame late (a newer input in between wins), opens the dialog
// and reports only through its callbacks; onClose runs exactly once per
// opening, however the dialog ends.
#pragma once

#include <gtkmm.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/async/task.h"
#include "quillvane/screens/tracker/timeline/privacy_operation_controller.h"
#include "quillvane/screens/tracker/timeline/privacy_operation_dialog.h"

namespace qv {

struct AutotrackingPrivacyOperationBoundaryInputs {
  AutotrackingPrivacyOperationSetRef operations;
  autotracking::AutotrackingPrivacySafeMatchContext matchContext;
  std::function<Task<void>(AutotrackingPrivacyOperationIntent)> onCreateRule{};
  std::function<Task<void>(autotracking::QuillvaneAutotrackingActivityCurationOperation)> onApply{};
  std::string scope{};
  std::function<void()> onOpen{};
  std::function<void()> onClose{};
};

class AutotrackingPrivacyOperationBoundary : public Gtk::Box {
 public:
  static constexpr char kOpenName[] = "privacy-operation-open";

  explicit AutotrackingPrivacyOperationBoundary(AutotrackingPrivacyOperationBoundaryInputs inputs);
  ~AutotrackingPrivacyOperationBoundary() override;

  // New inputs from the card; the controller follows after the next frame.
  void setInputs(AutotrackingPrivacyOperationBoundaryInputs inputs);

  const std::shared_ptr<AutotrackingPrivacyOperationController>& controller() const { return controller_; }
  std::int64_t generation() const { return generation_; }
  Gtk::Button& openButton() { return button_; }
  // The open dialog, or nullptr.
  PrivacyOperationDialog* dialog() { return dialog_.get(); }

  // What pressing the button does.
  Task<void> open();

 private:
  static Task<void> runOpen(AutotrackingPrivacyOperationBoundary* self, std::shared_ptr<bool> alive);

  AutotrackingPrivacyOperationBoundaryInputs inputs_;
  std::shared_ptr<AutotrackingPrivacyOperationController> controller_;
  std::int64_t generation_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  Gtk::Button button_;
  Gtk::Box button_box_{Gtk::ORIENTATION_HORIZONTAL, 8};
  Gtk::Image button_icon_;
  Gtk::Label button_label_{"Activity options"};
  std::unique_ptr<PrivacyOperationDialog> dialog_;
};

}  // namespace qv
