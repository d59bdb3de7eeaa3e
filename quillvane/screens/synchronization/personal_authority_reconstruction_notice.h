// The first notice of the sync screen's column: why the start-up authority
// gate keeps sync off, with the one action that can change that ("Try
// again", or "Finish setup" for an unfinished access set-up), "Open Data
// access" and the status message under "Technical details". While it stands
// in a window it follows the gate: every finished check, whoever ran it,
// redraws it, and it hides while the gate lets sync run or the session has no
// gate. Loop thread only.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <optional>

#include "base/async/subscription.h"
#include "base/async/task.h"
#include "quillvane/services/runtime/personal_authority_lifecycle.h"

namespace qv::synchronization {

inline constexpr char kAuthoritySetupTitle[] = "Finish access setup";
inline constexpr char kAuthoritySetupText[] = "Your saved access setup is unfinished. Finish it to enable sync.";
inline constexpr char kAuthorityRecoveryTitle[] = "Finish recovering your data";
inline constexpr char kAuthorityRecoveryText[] =
    "A recovery is already in progress. Open Data access to review it before syncing.";
inline constexpr char kAuthorityConflictTitle[] = "Sync is paused by an account problem";
inline constexpr char kAuthorityConflictText[] =
    "The server reported a problem with your account\u2019s data protection setup. Your entries stay readable on "
    "this device. Sync stays off until the account is repaired.";
inline constexpr char kAuthorityCheckTitle[] = "We couldn\u2019t check your data protection setup";
inline constexpr char kAuthorityCheckText[] =
    "Try again to check whether data protection is already set up for your account. Sync stays off until this "
    "check succeeds.";
inline constexpr char kAuthoritySetupFailed[] =
    "Could not finish. Your saved setup is preserved. Unlock your original access key in Data access if needed, "
    "then try again.";
inline constexpr char kAuthorityCheckFailed[] = "The check couldn\u2019t finish. Try again later.";

struct PersonalAuthorityNoticeServices {
  // None: the session is not signed in, and the notice shows nothing.
  std::shared_ptr<PersonalAuthorityReconstructionLifecycle> lifecycle;
  // "Try again": the gate's run for an explicit retry.
  std::function<Task<PersonalAuthorityStatus>()> retry;
  // "Finish setup": resumes the saved access set-up, asking for an unlock
  // over `context` (the notice) when it needs one; empty while the session
  // cannot, which fails the action.
  std::function<Task<PersonalAuthorityStatus>(Gtk::Widget* context)> finishSetup;
  // Opens the data-access settings; completes when the person comes back.
  std::function<Task<void>()> openDataAccess;
};

class PersonalAuthorityReconstructionNotice : public Gtk::Box {
 public:
  explicit PersonalAuthorityReconstructionNotice(PersonalAuthorityNoticeServices services);
  ~PersonalAuthorityReconstructionNotice() override;

  // Nullptr while not shown.
  Gtk::Label* titleLabel() { return title_.get(); }
  Gtk::Label* textLabel() { return text_.get(); }
  Gtk::Label* failureLabel() { return failure_.get(); }
  Gtk::Button* primaryButton() { return primary_.get(); }
  Gtk::Button* openDataAccessButton() { return open_.get(); }
  Gtk::Expander* technicalDetails() { return details_.get(); }
  bool isBusy() const { return busy_; }
  // Whether it listens to the gate: from its first time in a window until
  // it leaves it.
  bool following() const { return following_; }

 private:
  void followWhileInAWindow();
  std::optional<PersonalAuthorityStatus> shownStatus() const;
  void redraw();
  void runPrimary();
  void openDataAccess();

  PersonalAuthorityNoticeServices services_;
  std::optional<PersonalAuthorityStatus> own_status_;
  bool busy_ = false;
  bool failed_ = false;
  bool following_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  Subscription changes_;
  sigc::connection placed_;
  std::unique_ptr<Gtk::Label> title_;
  std::unique_ptr<Gtk::Label> text_;
  std::unique_ptr<Gtk::Label> failure_;
  std::unique_ptr<Gtk::Box> buttons_;
  std::unique_ptr<Gtk::Button> primary_;
  std::unique_ptr<Gtk::Button> open_;
  std::unique_ptr<Gtk::Expander> details_;
  std::unique_ptr<Gtk::Label> message_;
};

}  // namespace qv::synchronization
