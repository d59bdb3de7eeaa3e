// Shown where the pending-recovery notice would be when no hold is pending:
// a rollback whose journal stands at `local_material_cleaned` still has to
// restore the saved sync choice, and this card offers that last step with a
// rollback panel. It asks again after that panel completes, so it goes away
// once the journal moved on. Nothing otherwise. Loop thread only.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <optional>

#include "base/async/task.h"
#include "quillvane/screens/recovery/personal_recovery_rollback_panel.h"
#include "quillvane/services/profile/recovery_hold/local_recovery_pending_inspection.h"

namespace qv::recovery_screens {

inline constexpr char kRollbackResumeHeading[] = "Finish safe recovery rollback";
inline constexpr char kRollbackResumeText[] =
    "The restored Personal history is safe. Finish rollback to restore your saved sync choice.";
inline constexpr char kRollbackResumeReadFailed[] =
    "The saved recovery checkpoint could not be read. Sync remains paused. Restart the app and retry; if this "
    "continues, contact support.";

struct PersonalRecoveryRollbackResumeServices {
  // The sync state holder's hold inspection; empty without the holder.
  std::function<Task<recovery_hold::LocalRecoveryPendingInspection>()> inspectHold;
  std::shared_ptr<recovery::PersonalRecoveryRollbackOrchestrator> orchestrator;
};

class PersonalRecoveryRollbackResumeNotice : public Gtk::Box {
 public:
  explicit PersonalRecoveryRollbackResumeNotice(PersonalRecoveryRollbackResumeServices services);
  ~PersonalRecoveryRollbackResumeNotice() override;

  // Nullptr while not shown.
  Gtk::Label* headingLabel() { return heading_.get(); }
  Gtk::Label* textLabel() { return text_.get(); }
  PersonalRecoveryRollbackPanel* panel() { return panel_.get(); }
  // Whether the last question was answered (yes, no or failed).
  bool answered() const { return answered_; }

 private:
  enum class Answer { no, yes, failed };
  void ask();
  Task<Answer> resumeNeeded();
  void present(Answer answer);

  PersonalRecoveryRollbackResumeServices services_;
  int question_ = 0;
  bool answered_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  Gtk::Box card_{Gtk::ORIENTATION_VERTICAL, 8};
  std::unique_ptr<Gtk::Label> heading_;
  std::unique_ptr<Gtk::Label> text_;
  std::unique_ptr<PersonalRecoveryRollbackPanel> panel_;
};

}  // namespace qv::recovery_screens
