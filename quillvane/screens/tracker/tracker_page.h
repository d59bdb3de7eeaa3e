// TrackerPage: the application's main screen on the route "/". It shows the
// list view (the manual timer over the recent Epochs grouped by day) or the
// timeline view, whichever the autotracking coordinator's state names, and
// switches whenever the coordinator publishes. It never stores the view
// itself: the settings sheet changes it through the coordinator.
//
// The page owns, for its lifetime, the timeline side (which may be missing:
// the timeline view then shows its unavailable notice), the title input's
// text, the workspace-key snapshot, the list window, two subscriptions to
// the Epoch store and the 60-second calendar timer, and releases them in a
// fixed order. Every user action's failure is logged and shown as a snack
// bar; background failures are traced.
//
// What the first frame does not show is built when first needed: the list
// view's widgets when the list view first shows, the walkthrough's dimmer and
// card with its first run; the accessors below build them when read.
//
// With a preference store the page also runs the walkthrough: after the
// first frame, once the attached profile's runtime is known, it offers the
// capture set-up and then whatever part of the walkthrough is still due for
// that profile and view; a view change, a replay or the first selection in
// the timeline start further runs. While a run shows, view and capture
// changes are refused. A run that goes stale (another profile, storage or
// view) disappears and records nothing.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/async/subscription.h"
#include "quillvane/screens/tracker/appbar_currently_tracking.h"
#include "quillvane/screens/tracker/csv_export.h"
#include "quillvane/screens/tracker/live_capture_status.h"
#include "quillvane/screens/tracker/tracker_button_bar.h"
#include "quillvane/screens/tracker/tracker_epoch_list_section.h"
#include "quillvane/screens/tracker/tracker_onboarding.h"
#include "quillvane/screens/tracker/tracker_onboarding_keys.h"
#include "quillvane/screens/tracker/tracker_onboarding_overlay.h"
#include "quillvane/screens/tracker/tracker_onboarding_prefs.h"
#include "quillvane/screens/tracker/tracker_onboarding_startup.h"
#include "quillvane/screens/tracker/tracker_services.h"
#include "quillvane/screens/tracker/timeline/desktop_shortcut_reference_sheet.h"
#include "quillvane/screens/tracker/tracker_settings_sheet.h"
#include "quillvane/screens/tracker/tracker_timeline_side.h"
#include "quillvane/screens/tracker/tracker_workspace_key_snapshot.h"
#include "quillvane/screens/tracker/workspace_filter_bar.h"
#include "quillvane/screens/tracking_settings/automated_tracking_onboarding_dialog.h"
#include "quillvane/screens/tracking_settings/full_screen_route.h"
#include "quillvane/services/profile/preference_store.h"
#include "quillvane/services/title_autocomplete/title_query_source.h"
#include "quillvane/theme/theme_mode.h"
#include "quillvane/widgets/base_scaffold.h"
#include "quillvane/widgets/title_autocomplete/epoch_auto_complete.h"

namespace qv {

// The CSV text of every Epoch of the profile.
using CsvTextSource = std::function<Task<std::string>(EpochsBloc& store)>;

class TrackerPage : public Gtk::Overlay {
 public:
  struct Options {
    // The application's theme mode and the way to change it; absent: the
    // sheet shows "System" and its theme items do nothing.
    std::function<ThemeMode()> themeMode;
    std::function<void(ThemeMode)> onThemeModeChanged;
    TrackerTimelineFactory timeline = buildProductionTimelineSide;
    // Absent: the Epoch store's.
    CsvTextSource csvText;
    // Absent: the platform's folder chooser.
    FolderPicker pickFolder;
    // Absent: the Epoch store's.
    std::shared_ptr<TitleQuerySource> titleSuggestions;
    const Clock* clock = &SystemClock::instance();
    // Shown in the app bar while nothing runs.
    std::string webAddress = "quillvane.invalid";
    // Where windows requests of the page frame go (tests); the window by default.
    std::shared_ptr<WindowControls> windowControls;
    // The process-wide preferences that keep the set-up's progress; absent:
    // switching capture on offers no set-up.
    std::function<std::shared_ptr<PreferenceStore>()> preferences;
    // The desktop the set-up checks; the process environment by default.
    std::shared_ptr<const Environment> environment;
    // Opens the set-up's guide; absent: every launch fails.
    autotracking::ExternalUrlOpener openUrl;
    // Shows a page above this one; the navigation service's by default.
    std::function<void(FullScreenPageBuilder)> pushPage;
  };

  static constexpr char kWalkthroughSeenKey[] = "quillvane_capture_walkthrough_seen_v1";

  TrackerPage(TrackerServices services, Options options);
  ~TrackerPage() override;

  // Enter in the title input: starts a running Epoch titled exactly so.
  void submitTask(const std::string& title);
  // Dropped while another change runs; a failure shows a snack bar.
  Task<void> setTrackingView(autotracking::TrackingView view);
  // Ignored while another change runs; switching on then offers the set-up.
  Task<void> setCaptureEnabled(bool enabled);
  // Opens the set-up for the attached profile unless it was completed (or a
  // compact one skipped); `replay` starts it afresh. Ends when it closed.
  Task<void> showAutomatedTrackingOnboarding(bool replay = false);
  // Closes the settings menu and shows "Automated capture settings".
  void openAutomatedTrackingSettings();
  void openAiNoteSettings();
  // In walkthrough mode the sheet tours its entries and only the tour acts.
  void openSettingsMenu(bool onboardingMode = false);
  void closeSettingsMenu();
  void reconcileTimelineCalendar();
  void armCalendarCheck();
  // Starts a key load; only the newest one publishes.
  void loadAvailableWorkspaceKeys();
  // What a screen popped off the page runs.
  void onVisibleAgain();

  // --- Read by tests and the walkthrough.
  bool showsListView() const { return views_.get_visible_child_name() == "list"; }
  bool timelineAvailable() const { return timeline_ != nullptr; }
  // The timeline view's toolbar; null while the timeline is unavailable.
  TrackerTimelineToolbar* timelineToolbar() { return timeline_ ? timeline_->toolbar() : nullptr; }
  bool calendarTimerRunning() const { return calendar_check_timer_.connected(); }
  bool trackingChangeInFlight() const { return tracking_change_in_flight_; }
  bool settingsMenuOpen() const { return settings_menu_open_; }
  const EpochWindowState& epochWindow() const { return epoch_window_; }
  const TrackerWorkspaceKeySnapshot& workspaceKeys() const { return workspace_keys_; }
  TextController& titleController() { return *title_controller_; }
  BaseScaffold& scaffold() { return *scaffold_; }
  AppbarCurrentlyTracking& appBar() { return *app_bar_; }
  // The list view's parts, built on first use: when the list view is first
  // shown or one of these is read.
  EpochAutoComplete& titleInput() {
    ensureListView();
    return *title_input_;
  }
  TrackerButtonBar& buttonBar() {
    ensureListView();
    return *button_bar_;
  }
  WorkspaceFilterBar& filterBar() {
    ensureListView();
    return *filter_bar_;
  }
  TrackerEpochListSection& epochList() {
    ensureListView();
    return *epoch_list_;
  }
  Gtk::Label& timelineUnavailableNotice() { return unavailable_text_; }
  Gtk::Button& settingsButton() { return settings_button_; }
  LiveCaptureStatus& liveCaptureStatus() { return live_status_; }
  // Null while the sheet is closed.
  TrackerSettingsSheet* settingsSheet() { return sheet_.get(); }
  DesktopShortcutReferenceSheet* shortcutSheet() { return shortcut_sheet_.get(); }
  // Null while no set-up is shown.
  autotracking::AutomatedTrackingOnboardingDialog* onboardingDialog() { return onboarding_dialog_.get(); }

  // --- The walkthrough
  static constexpr char kTitleInputKey[] = "titleInputKey";
  static constexpr char kCaptureStatusKey[] = "captureStatusKey";
  static constexpr char kTimelineToolbarKey[] = "timelineToolbarKey";
  static constexpr char kCreateEntryActionKey[] = "createEntryActionKey";
  static constexpr char kTimelineStripKey[] = "timelineStripKey";
  static constexpr char kInspectorKey[] = "inspectorKey";
  static constexpr char kListViewSettingsKey[] = "list-view-settings";
  static constexpr char kTimelineViewSettingsKey[] = "timeline-view-settings";

  TrackerOnboardingController& onboardingController() { return *onboarding_; }
  // Built with the first run that shows it, or when read.
  TrackerOnboardingOverlay& onboardingOverlay() {
    ensureOnboardingOverlay();
    return *onboarding_overlay_;
  }
  // The keys the walkthrough points at; later parts of the page attach theirs.
  GlobalKeyRegistry& highlightKeys() { return highlight_keys_; }
  TrackerHighlightKeys currentHighlightKeys();
  // Clears the profile's records and runs the current view's walkthrough.
  Task<void> replayOnboarding();
  bool replayRequested() const { return replay_requested_; }
  std::optional<bool> pendingInspectorSelection() const { return pending_inspector_selection_; }

 protected:
  void on_hierarchy_changed(Gtk::Widget* previousToplevel) override;

 private:
  void buildWidgets();
  void ensureListView();
  void buildTimelineSide();
  void subscribe();
  void onUiState();
  std::optional<std::string> attachedProfileId() const;
  ThemeMode currentThemeMode() const;
  void presentSheet();
  TrackerSheetActions sheetActions();
  void openShortcutSheet();
  void navigateFromSheet(const std::string& route);
  Task<void> applyTrackingView(autotracking::TrackingView view);
  Task<void> changeCaptureAndSetUp(bool enabled);
  Task<void> presentOnboarding(std::shared_ptr<autotracking::AutomatedTrackingOnboardingController> controller);
  // One change of a tracking setting at a time; a second is dropped.
  Task<void> runTrackingChange(Task<void> change, TrackerActionFailure failure);
  Task<void> exportToCsv();
  Task<void> loadWorkspaceKeys();
  Task<void> reconcileLiveFollow();
  void watchRouteStack();
  void trace(const std::string& line) const;
  void reportFailure(const std::string& what, const std::string& sentence, const std::exception_ptr& error);

  // The walkthrough's lifecycle (tracker_onboarding_lifecycle.cc).
  void setUpOnboarding();
  void ensureOnboardingOverlay();
  void startOnboardingWatcher();
  void tearDownOnboarding();
  bool walkthroughAvailable() const;
  std::optional<TrackerOnboardingTarget> currentOnboardingTarget() const;
  bool targetStillActive(const TrackerOnboardingTarget& target) const;
  Task<void> maybeStartOnboarding(TrackerOnboardingTarget target);
  Task<void> maybeStartTrackerOnboarding(TrackerOnboardingTarget target);
  void startOnboarding(const TrackerOnboardingTarget& target, std::optional<TrackerOnboardingPlan> plan = std::nullopt);
  Task<void> persistFinishedOnboarding(TrackerOnboardingTarget target, std::optional<TrackerOnboardingPlan> plan,
                                       bool inspectorRun);
  void startPendingViewOnboardingIfReady();
  Task<void> queueInspectorOnboarding(bool suggestion);
  void startDeferredInspectorOnboarding();
  void handleOnboardingStateChanged();
  void handleOnboardingRuntimeChanged();
  void handleAutoCompleteChanged();
  void handleTimelineOnboardingChanged();
  void onOnboardingNext();
  void onTimelineUserSelection(bool suggestion);
  void afterSettingsMenuClosed();
  // Starts a walkthrough step nobody awaits; its failure is traced.
  void detachOnboardingStep(Task<void> step, const std::string& what);

  TrackerServices services_;
  Options options_;
  const Clock& clock_;
  AliveFlag alive_ = std::make_shared<bool>(true);

  std::shared_ptr<TextController> title_controller_ = std::make_shared<TextController>();
  std::unique_ptr<TrackerTimelineSide> timeline_;
  TrackerWorkspaceKeySnapshot workspace_keys_;
  EpochWindowState epoch_window_;
  bool tracking_change_in_flight_ = false;
  bool route_observer_subscribed_ = false;
  bool settings_menu_open_ = false;
  bool settings_onboarding_mode_ = false;
  bool shown_in_stack_ = true;

  std::shared_ptr<TrackerOnboardingController> onboarding_ = std::make_shared<TrackerOnboardingController>();
  std::unique_ptr<TrackerOnboardingPrefs> onboarding_prefs_;
  TrackerOnboardingSettingsGate settings_gate_;
  std::unique_ptr<TrackerOnboardingStartup> onboarding_startup_;
  bool replay_requested_ = false;
  bool menu_opened_for_walkthrough_ = false;
  bool walkthrough_was_active_ = false;
  std::optional<TrackerOnboardingTarget> onboarding_target_;
  std::optional<TrackerOnboardingPlan> onboarding_plan_;
  bool inspector_run_active_ = false;
  bool inspector_queue_busy_ = false;
  std::optional<bool> pending_inspector_selection_;
  GlobalKeyRegistry highlight_keys_;
  std::unique_ptr<TrackerOnboardingOverlay> onboarding_overlay_;
  Subscription onboarding_state_sub_;
  Subscription title_input_sub_;
  Subscription timeline_onboarding_sub_;
  sigc::connection first_frame_;
  std::optional<autotracking::TrackingView> shown_view_;

  // Containers before what they hold, so children go first.
  std::unique_ptr<BaseScaffold> scaffold_;
  std::unique_ptr<AppbarCurrentlyTracking> app_bar_;
  LiveCaptureStatus live_status_{[this] { return clock_.now(); }};
  Gtk::Stack views_;
  Gtk::Box list_view_{Gtk::ORIENTATION_VERTICAL, 0};
  std::unique_ptr<EpochAutoComplete> title_input_;
  std::unique_ptr<TrackerButtonBar> button_bar_;
  std::unique_ptr<WorkspaceFilterBar> filter_bar_;
  std::unique_ptr<TrackerEpochListSection> epoch_list_;
  Gtk::Box timeline_view_{Gtk::ORIENTATION_VERTICAL, 0};
  Gtk::Box unavailable_{Gtk::ORIENTATION_VERTICAL, 12};
  Gtk::Image unavailable_icon_;
  Gtk::Label unavailable_text_;
  Gtk::Button settings_button_;
  Gtk::Image settings_icon_;
  Gtk::EventBox sheet_layer_;
  Gtk::Box sheet_column_{Gtk::ORIENTATION_VERTICAL, 0};
  std::unique_ptr<TrackerSettingsSheet> sheet_;
  // The keyboard-shortcut reference, in the same layer as the settings sheet.
  std::unique_ptr<DesktopShortcutReferenceSheet> shortcut_sheet_;
  std::unique_ptr<autotracking::AutomatedTrackingOnboardingDialog> onboarding_dialog_;

  sigc::connection calendar_check_timer_;
  sigc::connection stack_watch_;
  sigc::connection active_watch_;
  Subscription ui_state_subscription_;
  Subscription currently_tracked_sub_;
  Subscription timer_events_sub_;
};

}  // namespace qv
