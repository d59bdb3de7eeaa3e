// The sync screen's notice of a pending local recovery. The loader shows
// the completion outcome notice, inspects the hold once when built and then
// shows the notice: with no hold, only the rollback resume notice;
// otherwise a card with the hold's title and sentence, the backup hint and
// the technical details for a hold with a state, and, while the hold is
// pending, the recovery panels in their order (rollback, inspection,
// identity repair, candidate resolution, local-only completion, server
// completion resume), each only where the session has its service.
// Nothing here writes anything. Loop thread only.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/async/task.h"
#include "quillvane/screens/recovery/personal_recovery_completion_outcome_notice.h"
#include "quillvane/screens/recovery/personal_recovery_rollback_resume_notice.h"
#include "quillvane/services/profile/recovery_hold/local_recovery_pending_inspection.h"

namespace qv::recovery_screens {

inline constexpr char kPendingHint[] =
    "Keep the pre-re-key backup available. Candidate-era edits remain protected on this device.";

std::string pendingNoticeTitle(recovery_hold::LocalRecoveryBlockerReason reason);
std::string pendingNoticeSentence(recovery_hold::LocalRecoveryBlockerReason reason);

struct LocalRecoveryPendingNoticeServices {
  using PanelBuilder = std::function<std::unique_ptr<Gtk::Widget>()>;

  // The sync state holder's hold inspection; empty: the loader shows nothing.
  std::function<Task<recovery_hold::LocalRecoveryPendingInspection>()> inspectHold;
  // For a profile without a hold.
  PersonalRecoveryRollbackResumeServices rollbackResume;
  // Each empty where the session lacks the panel's service.
  PanelBuilder rollbackPanel;
  PanelBuilder inspectionPanel;
  PanelBuilder identityRepairPanel;
  PanelBuilder candidateResolutionPanel;
  PanelBuilder localOnlyCompletionPanel;
  PanelBuilder serverCompletionResumePanel;
  // The loader's completion outcome notice, above the pending notice.
  PersonalRecoveryCompletionOutcomeServices completionOutcome;
};

// The panels' services as the current session registers them.
LocalRecoveryPendingNoticeServices sessionLocalRecoveryPendingNoticeServices();

class LocalRecoveryPendingNotice : public Gtk::Box {
 public:
  // With the current session's panels.
  explicit LocalRecoveryPendingNotice(const recovery_hold::LocalRecoveryPendingInspection& inspection);
  LocalRecoveryPendingNotice(const recovery_hold::LocalRecoveryPendingInspection& inspection,
                             const LocalRecoveryPendingNoticeServices& services);

  // Nullptr where not shown.
  PersonalRecoveryRollbackResumeNotice* resumeNotice() { return resume_.get(); }
  Gtk::Label* titleLabel() { return title_.get(); }
  Gtk::Label* sentenceLabel() { return sentence_.get(); }
  Gtk::Label* hintLabel() { return hint_.get(); }
  Gtk::Expander* technicalDetails() { return details_.get(); }
  Gtk::Label* technicalText() { return details_text_.get(); }
  // The panels shown, in order.
  const std::vector<std::unique_ptr<Gtk::Widget>>& panels() const { return panels_; }

 private:
  std::unique_ptr<PersonalRecoveryRollbackResumeNotice> resume_;
  Gtk::Box card_{Gtk::ORIENTATION_VERTICAL, 10};
  Gtk::Box title_row_{Gtk::ORIENTATION_HORIZONTAL, 8};
  Gtk::Image icon_;
  std::unique_ptr<Gtk::Label> title_;
  std::unique_ptr<Gtk::Label> sentence_;
  std::unique_ptr<Gtk::Label> hint_;
  std::unique_ptr<Gtk::Expander> details_;
  std::unique_ptr<Gtk::Label> details_text_;
  std::vector<std::unique_ptr<Gtk::Widget>> panels_;
};

class LocalRecoveryPendingNoticeLoader : public Gtk::Box {
 public:
  explicit LocalRecoveryPendingNoticeLoader(LocalRecoveryPendingNoticeServices services);
  ~LocalRecoveryPendingNoticeLoader() override;

  PersonalRecoveryCompletionOutcomeNotice& outcomeNotice() { return outcome_; }
  // Nullptr while the inspection is outstanding, failed, or never ran.
  LocalRecoveryPendingNotice* notice() { return notice_.get(); }
  bool settled() const { return settled_; }

 private:
  LocalRecoveryPendingNoticeServices services_;
  bool settled_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  PersonalRecoveryCompletionOutcomeNotice outcome_;
  std::unique_ptr<LocalRecoveryPendingNotice> notice_;
};

}  // namespace qv::recovery_screens
