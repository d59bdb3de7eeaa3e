// The feedback prompt of one screen stack: after the stack's first frame it
// counts a launch and, 3 s after the last of a burst of triggers (that
// frame, every new sign-in state), checks: at most once in 12 hours (the
// check's time stored before the request, so a failed one counts), from the
// third launch on, and only for a campaign neither refused for good nor
// already opened. The campaign then shows in a dialog; "Not now" or a dialog
// closed without a button leave a notice pointing to About. Every failure
// ends the check silently with a trace line. Once the observer is gone, a
// check still running shows nothing and touches nothing a newer one uses.
// Loop thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/async/clock.h"
#include "base/async/scheduler.h"
#include "base/async/subscription.h"
#include "base/async/task.h"
#include "quillvane/services/api/auth_state.h"
#include "quillvane/services/api/auth_state_source.h"
#include "quillvane/services/reachout/reachout_campaign.h"

namespace qv {

class AppLogger;
class PreferenceStore;
class ReachoutService;

enum class ReachoutDialogResult { opened, suppressed, dismissed };

inline constexpr char kReachoutLaterNotice[] = "You can find this invitation later in About.";
inline constexpr char kReachoutFallbackInvitation[] =
    "Tell us how Quillvane works for you in a short anonymous feedback form. No account or device identifier is "
    "sent with your answers.";

// Opens a campaign's link through `open`; false without an opener or for a
// link that may not be opened.
Task<bool> openReachoutCampaignLink(std::function<Task<bool>(std::string url)> open, std::string url);

// "logged_in", "anonymous" or "unknown".
std::string reachoutAuthState(const AuthState& state);

// What the dialog's buttons do: "Don't ask again" awaits `suppress` and
// closes; "Share your experience" awaits `share` and closes only when it
// answers true.
struct ReachoutDialogActions {
  std::function<Task<void>()> suppress;
  std::function<Task<bool>()> share;
};

class ReachoutPromptObserver {
 public:
  struct Hooks {
    // Whether the wrapped screens are still shown.
    std::function<bool()> isOnScreen;
    // Whether there is a place for dialogs and notices now.
    std::function<bool()> hasDialogPlace;
    // Shows the modal dialog until it closes; none when closed without a button.
    std::function<Task<std::optional<ReachoutDialogResult>>(const ReachoutCampaign&, ReachoutDialogActions)>
        showDialog;
    std::function<void(const std::string& message)> showNotice;
    // Opens the link in the browser; true when it was opened.
    std::function<Task<bool>(std::string url)> openUrl;
  };
  struct Collaborators {
    std::shared_ptr<ReachoutService> service;
    std::shared_ptr<PreferenceStore> preferences;
    // Null: no sign-in state, so "unknown" and no trigger from it.
    std::shared_ptr<AuthStateSource> apiBloc;
    std::shared_ptr<AppLogger> log;
    const Clock* clock = &SystemClock::instance();
    Scheduler* scheduler = nullptr;  // Scheduler::current() when null
  };

  ReachoutPromptObserver(Collaborators collaborators, Hooks hooks);
  ~ReachoutPromptObserver();
  ReachoutPromptObserver(const ReachoutPromptObserver&) = delete;
  ReachoutPromptObserver& operator=(const ReachoutPromptObserver&) = delete;

  // The first frame of the wrapped screens: counts the launch, then schedules.
  void onFirstFrame();

  bool isChecking() const;
  bool isDialogOpen() const;
  bool hasPendingCheck() const;

 private:
  struct Core;
  std::shared_ptr<Core> core_;
  Subscription auth_subscription_;
};

}  // namespace qv
