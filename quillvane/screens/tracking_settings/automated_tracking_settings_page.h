// AutomatedTrackingSettingsPage: "Automated capture settings" of the
// attached profile. It shows, live, what the coordinator publishes (capture
// on or off, view, status and message, recorded interruptions, permission,
// platform integration, capture signals) and lets the user switch capture,
// window titles and screenshots, retry, clear the profile's local data
// after a confirmation, open the privacy rules and replay the set-up.
// Actions run one at a time through the page's runner; the content is
// drawn again whenever the state, the policy or the runner changes. Keys
// are widget names.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/async/clock.h"
#include "base/async/completer.h"
#include "base/async/subscription.h"
#include "quillvane/screens/integrations/autotracking_privacy_rules_page_controller.h"
#include "quillvane/screens/tracking_settings/automated_tracking_settings_runner.h"
#include "quillvane/screens/tracking_settings/full_screen_route.h"
#include "quillvane/screens/tracking_settings/pattern_contribution_share_panel.h"
#include "quillvane/services/autotracking/capture/profile_runtime_coordinator.h"
#include "quillvane/widgets/base_scaffold.h"

namespace qv {
class QuillvaneApiService;
}

namespace qv::autotracking {

inline constexpr char kNoActiveLocalProfileMessage[] = "No active local profile.";

class AutomatedTrackingSettingsPage : public Gtk::Box {
 public:
  static constexpr char kTitle[] = "Automated capture settings";
  static constexpr char kConfirmationName[] = "clear-local-data-confirmation";

  using SuggestionsProvider = AutotrackingPrivacyRulesPageController::SuggestionsProvider;
  using CoordinatorProvider = std::function<std::shared_ptr<AutotrackingProfileRuntimeCoordinator>()>;

  struct Options {
    // The session's coordinator by default.
    CoordinatorProvider coordinator;
    // Shows a page above this one; the application's navigator by default.
    std::function<void(FullScreenPageBuilder)> pushPage;
    std::shared_ptr<WindowControls> windowControls;
    // The session's API service, or null; the service container's by default.
    std::function<std::shared_ptr<QuillvaneApiService>()> apiService;
    // Ends the contribution panel's period; the system clock by default.
    // It must outlive the page.
    const Clock* clock = nullptr;
  };

  AutomatedTrackingSettingsPage(std::function<void()> onReplaySetup, SuggestionsProvider privacyRuleSuggestions,
                                std::function<Task<void>(bool)> onCaptureEnabledChanged, Options options);
  AutomatedTrackingSettingsPage(std::function<void()> onReplaySetup, SuggestionsProvider privacyRuleSuggestions,
                                std::function<Task<void>(bool)> onCaptureEnabledChanged)
      : AutomatedTrackingSettingsPage(std::move(onReplaySetup), std::move(privacyRuleSuggestions),
                                      std::move(onCaptureEnabledChanged), Options()) {}
  ~AutomatedTrackingSettingsPage() override;

  BaseScaffold& scaffold() { return *scaffold_; }
  AutomatedTrackingSettingsRunner& runner() { return runner_; }
  // The widget of this page with the key, or null.
  Gtk::Widget* find(const std::string& name);
  // The open confirmation of "Clear local automated tracking data", or null.
  Gtk::Dialog* confirmation() { return confirmation_.get(); }
  // Null when the session has no API service: then no contribution section.
  const std::shared_ptr<PatternContributionShareService>& shareService() const { return share_service_; }
  // The contribution draft of [windowStart, windowEnd) for the share panel:
  // the coordinator's projection with the profile's review decisions.
  Task<PatternContributionDraft> buildContribution(Instant windowStart, Instant windowEnd);

 private:
  void scheduleRebuild();
  void rebuild();
  void section(const std::string& title, bool first = false);
  void pack(Gtk::Widget& widget);
  void helpButton(const std::string& name, const std::string& title, const std::string& text);
  void buildCapture(const AutotrackingUiState& state, bool editable);
  void buildPrivacy(const AutotrackingUiState& state, const AutotrackingPrivacyPolicy& policy, bool editable,
                    bool profile);
  void buildCapability(const AutotrackingUiState& state);
  void buildLocalData(bool editable);
  void buildRecovery();
  void createContributionSection();
  void runAction(std::function<Task<void>()> action);
  void updatePolicy(AutotrackingPrivacyPolicy policy);
  void resetLocalData();
  Task<std::optional<bool>> confirmLocalDataReset();
  void openPrivacyRules();

  std::function<void()> on_replay_setup_;
  SuggestionsProvider privacy_rule_suggestions_;
  std::function<Task<void>(bool)> on_capture_enabled_changed_;
  Options options_;
  std::shared_ptr<AutotrackingProfileRuntimeCoordinator> coordinator_;
  AutomatedTrackingSettingsRunner runner_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  Gtk::ScrolledWindow scroller_;
  Gtk::Box content_{Gtk::ORIENTATION_VERTICAL, 8};
  std::unique_ptr<BaseScaffold> scaffold_;
  std::unique_ptr<Gtk::Dialog> confirmation_;
  std::shared_ptr<PatternContributionShareService> share_service_;
  // Kept across rebuilds, so the panel's state and the expansion stay.
  std::unique_ptr<Gtk::Separator> contribution_divider_;
  std::unique_ptr<Gtk::Expander> contribution_section_;
  std::unique_ptr<PatternContributionSharePanel> contribution_panel_;
  std::optional<Completer<std::optional<bool>>> confirmation_answer_;
  Subscription state_subscription_;
  Subscription policy_subscription_;
  Subscription runner_subscription_;
  sigc::connection pending_rebuild_;
  bool rebuild_pending_ = false;
  // What the content shows now. Running capture publishes its live activity
  // often; redrawing for it would replace a switch under the pointer.
  struct Shown {
    AutotrackingUiState state;
    AutotrackingPrivacyPolicy policy;
    bool busy = false;
    std::optional<std::string> operationError;
    bool operator==(const Shown&) const = default;
  };
  std::optional<Shown> shown_;
};

}  // namespace qv::autotracking
