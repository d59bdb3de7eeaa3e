#include "quillvane/screens/tracker/tracker_page.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/async/detach.h"
#include "quillvane/app/app_navigator.h"
#include "quillvane/integrations/integration_service.h"
#include "quillvane/utils/unhandled_error.h"
#include "quillvane/screens/tracker/timeline/timeline_period_selection.h"
#include "quillvane/screens/tracker/tracker_folder_picker.h"
#include "quillvane/screens/ai_note_settings/ai_note_settings_page.h"
#include "quillvane/screens/tracking_settings/automated_tracking_settings_page.h"
#include "quillvane/services/access/desktop_access_orchestrator.h"
#include "quillvane/services/epochs/epoch_entity_rules.h"
#include "quillvane/theme/app_frame.h"
#include "quillvane/widgets/snack_bar/app_snack_bar.h"

namespace qv {

using autotracking::AutotrackingUiState;
using autotracking::TrackingView;

namespace {

// Back from another page, the integrations' completion data is refreshed.
void syncOnReturn(Task<std::any> shown, std::shared_ptr<IntegrationService> integrations) {
  if (!integrations) return;
  detach(
      [](Task<std::any> page, std::shared_ptr<IntegrationService> service) -> Task<void> {
        co_await std::move(page);
        co_await service->sync();
      }(std::move(shown), std::move(integrations)),
      [](std::exception_ptr) {});
}

// The week of the application's one localization starts on Sunday.
constexpr int kFirstDayOfWeek = 7;

Task<std::string> storeCsvText(EpochsBloc& store) { return store.toCSV(); }

FolderPicker folderPickerOf(const TrackerPage::Options& options) {
  return options.pickFolder ? options.pickFolder : platformFolderPicker();
}

Task<void> traceFailures(Task<void> work, std::shared_ptr<AppLogger> log, std::string prefix) {
  try {
    co_await std::move(work);
  } catch (...) {
    if (log) log->trace(prefix + describeError(std::current_exception()));
  }
}

Task<void> loadTimeline(TrackerTimelineSide* side) { co_await side->load(); }

// The pass outlives the page if it must: it holds the orchestrator, not the page.
void startInitialTeamAccessSync(std::shared_ptr<access::DesktopAccessOrchestrator> desktopAccess,
                                std::shared_ptr<AppLogger> log) {
  if (!desktopAccess) return;
  detach(
      [](std::shared_ptr<access::DesktopAccessOrchestrator> orchestrator) -> Task<void> {
        co_await orchestrator->synchronizeTeamAccess();
      }(std::move(desktopAccess)),
      [log = std::move(log)](std::exception_ptr error) {
        if (log) log->warning("[Desktop Access] Initial team access sync failed: " + access::desktopAccessErrorText(error));
      });
}

Task<void> reconcileCalendar(TrackerTimelineSide* side) { co_await side->reconcileCalendarDay(); }

// Calendar and live following run without anyone waiting: their failures
// are the page's to log and show.
const TrackerActionFailure kFollowFailure{"Following the current period",
                                          "The timeline could not move to the current period. Try again."};
const TrackerActionFailure kNavigationFailure{"Moving the timeline to another period",
                                              "The timeline could not open that period. Try again."};

}  // namespace

TrackerPage::TrackerPage(TrackerServices services, Options options)
    : services_(std::move(services)),
      options_(std::move(options)),
      clock_(*options_.clock) {
  set_name("tracker-page");
  services_.epochs->setEpochWindowLimit(epoch_window_.recentLimit);
  buildTimelineSide();
  buildWidgets();
  subscribe();
  setUpOnboarding();
  startInitialTeamAccessSync(services_.desktopAccess, services_.log);
}

TrackerPage::~TrackerPage() {
  *alive_ = false;
  tearDownOnboarding();
  onboarding_dialog_.reset();
  ui_state_subscription_ = Subscription();
  active_watch_.disconnect();
  calendar_check_timer_.disconnect();
  if (timeline_) {
    timeline_->dispose();
    timeline_.reset();
  }
  currently_tracked_sub_ = Subscription();
  timer_events_sub_ = Subscription();
  stack_watch_.disconnect();
  if (sheet_) sheet_column_.remove(*sheet_);
  sheet_.reset();
  onboarding_overlay_.reset();
}

void TrackerPage::buildTimelineSide() {
  try {
    timeline_ = options_.timeline(services_);
  } catch (...) {
    timeline_.reset();
    trace("[AUTOTRACKING] Timeline unavailable: " + describeError(std::current_exception()));
  }
  if (!timeline_) return;
  timeline_->setNavigationFailureReporter([this, alive = alive_, log = services_.log](std::exception_ptr error) {
    if (*alive && scaffold_) {
      reportFailure(kNavigationFailure.what, kNavigationFailure.sentence, error);
    } else if (log) {
      log->warning("[TRACKER] " + kNavigationFailure.what + " failed: " + describeError(error));
    }
  });
  timeline_->updateFirstDayOfWeek(kFirstDayOfWeek);
  armCalendarCheck();
}

// The date only changes at local midnight, so the check wakes then alone; a
// return to the window checks too, after a suspend or a change of zone.
void TrackerPage::armCalendarCheck() {
  calendar_check_timer_.disconnect();
  const Instant now = clock_.now();
  const Instant midnight = localMidnight(calendarDayOffset(localDateOf(DateTime::local(now)), 1));
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(midnight - now).count() + 1;
  calendar_check_timer_ = Glib::signal_timeout().connect_seconds(
      [this] {
        reconcileTimelineCalendar();
        armCalendarCheck();
        return false;
      },
      static_cast<unsigned>(std::clamp<std::int64_t>(seconds, 1, 26 * 3600)));
}

// The list view's widgets cost a good part of the page's first frame, and
// a page opened on the timeline may never show them.
void TrackerPage::ensureListView() {
  if (title_input_) return;
  std::shared_ptr<TitleQuerySource> suggestions = options_.titleSuggestions;
  if (!suggestions) suggestions = services_.epochs;
  EpochAutoComplete::Options input;
  input.onSubmitted = [this](const std::string& text) { submitTask(text); };
  title_input_ = std::make_unique<EpochAutoComplete>(suggestions, title_controller_, std::move(input));
  title_input_->set_name("tracker-title-input");
  button_bar_ = std::make_unique<TrackerButtonBar>(services_.epochs, title_controller_, services_.navigation,
                                                   services_.log, clock_);
  filter_bar_ = std::make_unique<WorkspaceFilterBar>(services_.workspaceFilter);
  EpochEntryActions actions;
  actions.start = [this](const EpochEntity& epoch) {
    runTrackerAction(
        [](std::shared_ptr<EpochsBloc> store, EpochEntity epoch) -> Task<void> {
          co_await store->startTracking(std::move(epoch));
        }(services_.epochs, epoch),
        services_.log, alive_, *scaffold_, {"Restarting an entry", "Could not start tracking. Try again."});
  };
  actions.stop = [this] {
    runTrackerAction([](std::shared_ptr<EpochsBloc> store) -> Task<void> { co_await store->stopTracking(); }(
                         services_.epochs),
                     services_.log, alive_, *scaffold_, {"Stopping tracking", "Could not stop tracking. Try again."});
  };
  actions.open = [this](const EpochEntity& epoch) {
    try {
      Task<std::any> shown = services_.navigation->navigateTo("/taskEditor", epoch);
      syncOnReturn(std::move(shown), services_.integrations);
    } catch (...) {
      reportFailure("Opening the task editor", "Could not open the task editor. Try again.", std::current_exception());
    }
  };
  epoch_list_ = std::make_unique<TrackerEpochListSection>(services_.epochs, services_.workspaceFilter, epoch_window_,
                                                          std::move(actions), clock_);
  list_view_.pack_start(*title_input_, false, false);
  list_view_.pack_start(*button_bar_, false, false);
  list_view_.pack_start(*filter_bar_, false, false);
  list_view_.pack_start(*epoch_list_, true, true);
  highlight_keys_.key(kTitleInputKey)->attach(*title_input_);
  list_view_.show_all();
}

void TrackerPage::buildWidgets() {
  app_bar_ = std::make_unique<AppbarCurrentlyTracking>(services_.epochs, services_.log, options_.webAddress, clock_);

  unavailable_icon_.set_from_icon_name("dialog-warning-symbolic", Gtk::ICON_SIZE_DIALOG);
  unavailable_text_.set_text(
      "The Timeline is unavailable. Use the adjacent Settings action to review status and recovery options.");
  unavailable_text_.set_line_wrap(true);
  unavailable_text_.set_justify(Gtk::JUSTIFY_CENTER);
  unavailable_text_.set_max_width_chars(36);
  unavailable_text_.get_style_context()->add_class("qv-body");
  unavailable_.set_valign(Gtk::ALIGN_CENTER);
  unavailable_.set_halign(Gtk::ALIGN_CENTER);
  unavailable_.pack_start(unavailable_icon_, false, false);
  unavailable_.pack_start(unavailable_text_, false, false);
  unavailable_.set_name("tracker-timeline-unavailable");
  if (auto accessible = unavailable_text_.get_accessible()) accessible->set_role(Atk::ROLE_ALERT);
  if (timeline_) {
    timeline_view_.pack_start(timeline_->view(), true, true);
  } else {
    timeline_view_.pack_start(unavailable_, true, true);
  }
  views_.set_transition_type(Gtk::STACK_TRANSITION_TYPE_NONE);
  views_.add(list_view_, "list");
  views_.add(timeline_view_, "timeline");
  views_.set_vexpand(true);

  settings_icon_.set_from_icon_name("emblem-system-symbolic", Gtk::ICON_SIZE_LARGE_TOOLBAR);
  settings_button_.set_image(settings_icon_);
  settings_button_.set_tooltip_text("Settings");
  settings_button_.get_style_context()->add_class("qv-filled");
  settings_button_.get_style_context()->add_class("circular");
  settings_button_.signal_clicked().connect([this] { openSettingsMenu(); });
  if (auto accessible = settings_button_.get_accessible()) accessible->set_name("Settings");

  BaseScaffold::Options frame;
  frame.floatingActionButton = &settings_button_;
  frame.windowControls = options_.windowControls;
  scaffold_ = std::make_unique<BaseScaffold>(*app_bar_, std::vector<Gtk::Widget*>{&live_status_, &views_}, frame);
  add(*scaffold_);

  sheet_layer_.set_name("tracker-settings-layer");
  sheet_layer_.set_visible_window(true);
  sheet_layer_.add(sheet_column_);
  sheet_column_.set_valign(Gtk::ALIGN_END);
  sheet_layer_.signal_button_press_event().connect([this](GdkEventButton* event) {
    // A tap on the dimmed page outside the sheet closes it.
    if (settings_onboarding_mode_) return true;
    if ((sheet_ || shortcut_sheet_) && event->window == sheet_layer_.get_window()->gobj()) closeSettingsMenu();
    return false;
  });
  // The open sheet holds the keys, so Escape reaches the page and closes it.
  sheet_layer_.set_can_focus(true);
  sheet_layer_.add_events(Gdk::KEY_PRESS_MASK);
  sheet_layer_.signal_key_press_event().connect(
      [this](GdkEventKey* event) {
        if (event->keyval != GDK_KEY_Escape || !settings_menu_open_) return false;
        if (settings_onboarding_mode_) return true;
        closeSettingsMenu();
        return true;
      },
      false);
  auto scrim = Gtk::CssProvider::create();
  scrim->load_from_data("#tracker-settings-layer { background-color: rgba(0,0,0,0.32); }");
  sheet_layer_.get_style_context()->add_provider(scrim, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  add_overlay(sheet_layer_);
  show_all();
  sheet_layer_.hide();
  sheet_layer_.set_no_show_all(true);
}

void TrackerPage::subscribe() {
  auto& state = services_.autotracking->state();
  workspace_keys_.activateProfile(attachedProfileId());
  ui_state_subscription_ = state.addListener([this] { onUiState(); });
  detach(traceFailures(services_.workspaceFilter->loadAvailableWorkspaces(), services_.log,
                       "[WORKSPACE_FILTER] Initial load failed: "));
  loadAvailableWorkspaceKeys();
  currently_tracked_sub_ = services_.epochs->currentlyTracked().listen([this](const EpochEntity& epoch) {
    title_controller_->setText(epochs::isEmpty(epoch) ? std::string() : epoch.title);
  });
  timer_events_sub_ = services_.epochs->timerPipe().listen([this](const TimerEvents& event) {
    if (event.kind != TimerEventsEnum::stop) return;
    if (shown_view_ == TrackingView::timeline && timeline_) {
      detach(traceFailures(loadTimeline(timeline_.get()), services_.log, "[AUTOTRACKING] Timeline load failed: "));
    }
  });
  onUiState();
}

std::optional<std::string> TrackerPage::attachedProfileId() const {
  const auto& state = services_.autotracking->state().value();
  return state ? state->profileId : std::nullopt;
}

ThemeMode TrackerPage::currentThemeMode() const {
  return options_.themeMode ? options_.themeMode() : ThemeMode::system;
}

void TrackerPage::onUiState() {
  const std::shared_ptr<const AutotrackingUiState> state = services_.autotracking->state().value();
  const TrackingView view = state ? state->view : TrackingView::list;
  shown_view_ = view;
  live_status_.setState(state);
  if (view == TrackingView::list) ensureListView();
  views_.set_visible_child(view == TrackingView::list ? "list" : "timeline");
  settings_button_.set_name(view == TrackingView::timeline && timeline_ ? "timeline-view-settings"
                                                                        : "list-view-settings");
  if (workspace_keys_.activateProfile(attachedProfileId())) loadAvailableWorkspaceKeys();
  if (sheet_) presentSheet();
  handleOnboardingRuntimeChanged();
}

void TrackerPage::submitTask(const std::string& title) {
  runTrackerAction(
      [](std::shared_ptr<EpochsBloc> store, EpochEntity epoch) -> Task<void> {
        co_await store->startTracking(std::move(epoch));
      }(services_.epochs, manualEpoch(title, clock_)),
      services_.log, alive_, *scaffold_, {"Starting tracking", "Could not start tracking. Try again."});
}

Task<void> TrackerPage::setTrackingView(TrackingView view) {
  return runTrackingChange(applyTrackingView(view),
                           {"Changing the tracker view", "Could not change the tracker view. Try again."});
}

Task<void> TrackerPage::setCaptureEnabled(bool enabled) {
  return runTrackingChange(changeCaptureAndSetUp(enabled),
                           {"Changing automated capture",
                            "Could not change automated capture. Check capture status and try again."});
}

Task<void> TrackerPage::changeCaptureAndSetUp(bool enabled) {
  AliveFlag alive = alive_;
  co_await services_.autotracking->setCaptureEnabled(enabled);
  if (enabled && *alive) co_await showAutomatedTrackingOnboarding(false);
}

Task<void> TrackerPage::showAutomatedTrackingOnboarding(bool replay) {
  using namespace autotracking;
  AliveFlag alive = alive_;
  if (!*alive || !options_.preferences || onboarding_dialog_) co_return;
  auto runtime = std::make_shared<CoordinatorAutomatedTrackingOnboardingRuntime>(services_.autotracking);
  const std::function<std::shared_ptr<PreferenceStore>()> preferences = options_.preferences;
  const std::shared_ptr<PreferenceStore> store = preferences();
  const bool walkthroughSeen = store && store->getBool(kWalkthroughSeenKey).value_or(false);
  std::shared_ptr<const Environment> environment =
      options_.environment ? options_.environment : std::make_shared<SystemEnvironment>();
  auto probe = std::make_shared<DesktopAutomatedTrackingReadinessProbe>(runtime, std::move(environment));
  auto progress = std::make_shared<SharedPreferencesAutomatedTrackingOnboardingStore>(preferences);
  auto controller = std::make_shared<AutomatedTrackingOnboardingController>(probe, runtime, progress, walkthroughSeen);
  const bool shown = co_await controller->start(replay);
  if (store) {
    try {
      co_await store->setBool(kWalkthroughSeenKey, true);
    } catch (...) {
      // Only decides the form of the next set-up.
    }
  }
  if (shown && *alive) co_await presentOnboarding(std::move(controller));
}

Task<void> TrackerPage::presentOnboarding(std::shared_ptr<autotracking::AutomatedTrackingOnboardingController> controller) {
  AliveFlag alive = alive_;
  auto* window = dynamic_cast<Gtk::Window*>(get_toplevel());
  onboarding_dialog_ = std::make_unique<autotracking::AutomatedTrackingOnboardingDialog>(
      window, std::move(controller), options_.openUrl, autotracking::automatedTrackingGuideUri(options_.webAddress));
  if (AppFrame* frame = AppFrame::of(*this)) frame->shareThemeWith(*onboarding_dialog_);
  onboarding_dialog_->show();
  Task<void> closed = onboarding_dialog_->closed();
  co_await std::move(closed);
  if (!*alive || !onboarding_dialog_) co_return;
  // The dialog may be the one calling: it goes once its handler has returned.
  auto* closing = onboarding_dialog_.release();
  Glib::signal_idle().connect_once([closing] { delete closing; });
}

void TrackerPage::openAutomatedTrackingSettings() {
  closeSettingsMenu();
  AliveFlag alive = alive_;
  autotracking::AutomatedTrackingSettingsPage::Options pageOptions;
  std::shared_ptr<autotracking::AutotrackingProfileRuntimeCoordinator> coordinator = services_.autotracking;
  pageOptions.coordinator = [coordinator] { return coordinator; };
  pageOptions.pushPage = options_.pushPage;
  pageOptions.windowControls = options_.windowControls;
  std::shared_ptr<NavigationService> navigation = services_.navigation;
  auto onReplay = [this, alive, navigation] {
    // The settings page is the caller: it goes once its handler has returned.
    Glib::signal_idle().connect_once([this, alive, navigation] {
      if (!*alive) return;
      navigation->navigateBack();
      detach(showAutomatedTrackingOnboarding(true), reportErrorsAs("Replaying the capture set-up"));
    });
  };
  // The timeline offers no observed values here yet: the rules start empty.
  auto suggestions = [] { return autotracking::AutotrackingPrivacySuggestions{}; };
  auto onCapture = [this, alive](bool enabled) -> Task<void> {
    if (!*alive) co_return;
    co_await setCaptureEnabled(enabled);
  };
  FullScreenPageBuilder builder = [onReplay, suggestions, onCapture, pageOptions]() -> std::unique_ptr<Gtk::Widget> {
    return std::make_unique<autotracking::AutomatedTrackingSettingsPage>(onReplay, suggestions, onCapture, pageOptions);
  };
  if (options_.pushPage) {
    options_.pushPage(std::move(builder));
    return;
  }
  try {
    Task<std::any> shown = services_.navigation->navigateTo(kFullScreenPageRoute, std::move(builder));
    (void)shown;
  } catch (...) {
    reportFailure("Opening the capture settings", "Could not open that screen. Try again.", std::current_exception());
  }
}

void TrackerPage::openAiNoteSettings() {
  closeSettingsMenu();
  ai::AiNoteSettingsPage::Options pageOptions;
  autotracking::ExternalUrlOpener open = options_.openUrl;
  pageOptions.openUrl = [open](std::string url) -> Task<void> {
    if (!open) throw std::runtime_error("No browser");
    const bool opened = co_await open(std::move(url));
    if (!opened) throw std::runtime_error("The browser could not be opened.");
  };
  pageOptions.windowControls = options_.windowControls;
  FullScreenPageBuilder builder = [pageOptions]() -> std::unique_ptr<Gtk::Widget> {
    return std::make_unique<ai::AiNoteSettingsPage>(pageOptions);
  };
  if (options_.pushPage) {
    options_.pushPage(std::move(builder));
    return;
  }
  try {
    Task<std::any> shown = services_.navigation->navigateTo(kFullScreenPageRoute, std::move(builder));
    (void)shown;
  } catch (...) {
    reportFailure("Opening the AI note settings", "Could not open that screen. Try again.", std::current_exception());
  }
}

Task<void> TrackerPage::applyTrackingView(TrackingView view) {
  AliveFlag alive = alive_;
  co_await services_.autotracking->setTrackingView(view);
  if (!*alive) co_return;
  if (view == TrackingView::timeline && timeline_) {
    detach(traceFailures(loadTimeline(timeline_.get()), services_.log, "[AUTOTRACKING] Timeline load failed: "));
  }
  settings_gate_.request();
  startPendingViewOnboardingIfReady();
}

Task<void> TrackerPage::runTrackingChange(Task<void> change, TrackerActionFailure failure) {
  if (tracking_change_in_flight_ || onboarding_->isActive()) co_return;
  AliveFlag alive = alive_;
  tracking_change_in_flight_ = true;
  std::exception_ptr error;
  try {
    co_await std::move(change);
  } catch (...) {
    error = std::current_exception();
  }
  if (!*alive) co_return;
  if (error) reportFailure(failure.what, failure.sentence, error);
  tracking_change_in_flight_ = false;
}

void TrackerPage::openSettingsMenu(bool onboardingMode) {
  if (settings_menu_open_ || !*alive_) return;
  settings_menu_open_ = true;
  settings_onboarding_mode_ = onboardingMode;
  sheet_ = std::make_unique<TrackerSettingsSheet>(sheetActions(), onboardingMode);
  if (onboardingMode) {
    // The tour may take the sheet's whole content height, up to the window's.
    const int available = std::max(0, get_allocated_height() - 24);
    sheet_->set_size_request(-1, std::clamp(static_cast<int>(TrackerSettingsSheet::kOnboardingHeight), 0, available));
  } else {
    // The usual limit of a bottom sheet: nine sixteenths of the page.
    const int limit = std::max(240, get_allocated_height() * 9 / 16);
    sheet_->set_size_request(-1, std::min(limit, static_cast<int>(TrackerSettingsSheet::kStandardHeight)));
  }
  sheet_column_.pack_start(*sheet_, false, false);
  presentSheet();
  sheet_layer_.set_no_show_all(false);
  sheet_layer_.show_all();
  sheet_layer_.grab_focus();
}

void TrackerPage::closeSettingsMenu() {
  if (!settings_menu_open_) return;
  settings_menu_open_ = false;
  settings_onboarding_mode_ = false;
  // What waited for the sheet runs once it has gone.
  Glib::signal_idle().connect_once([this, alive = alive_] {
    if (*alive) afterSettingsMenuClosed();
  });
  const bool sheetHadFocus = sheet_layer_.has_focus() || sheet_layer_.get_focus_child() != nullptr;
  sheet_layer_.hide();
  sheet_layer_.set_no_show_all(true);
  // Typing goes on where the title is typed.
  if (sheetHadFocus && showsListView()) titleInput().entry().grab_focus();
  if (sheet_) {
    sheet_column_.remove(*sheet_);
    // The sheet may be the one calling: it goes once its handler has returned.
    auto* closing = sheet_.release();
    Glib::signal_idle().connect_once([closing] { delete closing; });
  }  if (shortcut_sheet_) {
    sheet_column_.remove(*shortcut_sheet_);
    auto* closing = shortcut_sheet_.release();
    Glib::signal_idle().connect_once([closing] { delete closing; });
  }
}

void TrackerPage::openShortcutSheet() {
  closeSettingsMenu();
  settings_menu_open_ = true;
  shortcut_sheet_ = std::make_unique<DesktopShortcutReferenceSheet>([this] { closeSettingsMenu(); });
  const int limit = std::max(240, get_allocated_height() * 9 / 16);
  shortcut_sheet_->set_size_request(-1, std::min(limit, DesktopShortcutReferenceSheet::kStandardHeight));
  sheet_column_.pack_start(*shortcut_sheet_, false, false);
  sheet_layer_.set_no_show_all(false);
  sheet_layer_.show_all();
  shortcut_sheet_->searchField().grab_focus();
}

void TrackerPage::presentSheet() {
  const std::shared_ptr<const AutotrackingUiState> state = services_.autotracking->state().value();
  sheet_->present(state ? *state : AutotrackingUiState::noProfile(), currentThemeMode());
}

TrackerSheetActions TrackerPage::sheetActions() {
  TrackerSheetActions actions;
  actions.viewChosen = [this](TrackingView view) {
    closeSettingsMenu();
    detach(setTrackingView(view), reportErrorsAs("Changing the tracker view"));
  };
  actions.captureSwitched = [this](bool enabled) {
    if (tracking_change_in_flight_ || onboarding_->isActive()) {
      // The change is dropped: the switch goes back to what the
      // coordinator holds, once its own handler has returned.
      Glib::signal_idle().connect_once([this, alive = alive_] {
        if (*alive && sheet_) presentSheet();
      });
      return;
    }
    closeSettingsMenu();
    detach(setCaptureEnabled(enabled), reportErrorsAs("Changing automated capture"));
  };
  actions.openCaptureSettings = [this] { openAutomatedTrackingSettings(); };
  actions.exportCsv = [this] { detach(exportToCsv(), reportErrorsAs("Exporting to CSV")); };
  actions.openProfile = [this] { navigateFromSheet("/user"); };
  actions.openIntegrations = [this] { navigateFromSheet("/integrations"); };
  actions.openPrivacyAndSync = [this] { navigateFromSheet("/synchronization"); };
  actions.openAiNoteSettings = [this] { openAiNoteSettings(); };
  actions.openAbout = [this] { navigateFromSheet("/about"); };
  actions.openKeyboardShortcuts = [this] { openShortcutSheet(); };
  actions.themeChosen = [this](ThemeMode mode) {
    if (options_.onThemeModeChanged) options_.onThemeModeChanged(mode);
    const std::shared_ptr<const AutotrackingUiState> state = services_.autotracking->state().value();
    if (sheet_) sheet_->present(state ? *state : AutotrackingUiState::noProfile(), mode);
  };
  actions.close = [this] { closeSettingsMenu(); };
  if (walkthroughAvailable()) {
    actions.replayOnboarding = [this] {
      replay_requested_ = true;
      closeSettingsMenu();
    };
  }
  actions.finishWalkthrough = [this] {
    onboarding_->skip();
    closeSettingsMenu();
  };
  return actions;
}

void TrackerPage::navigateFromSheet(const std::string& route) {
  closeSettingsMenu();
  try {
    Task<std::any> shown = services_.navigation->navigateTo(route);
    syncOnReturn(std::move(shown), services_.integrations);
  } catch (...) {
    reportFailure("Opening " + route, "Could not open that screen. Try again.", std::current_exception());
  }
}

Task<void> TrackerPage::exportToCsv() {
  AliveFlag alive = alive_;
  CsvTextSource source = options_.csvText ? options_.csvText : CsvTextSource(storeCsvText);
  std::shared_ptr<EpochsBloc> store = services_.epochs;
  std::shared_ptr<AppLogger> log = services_.log;
  std::string text;
  std::exception_ptr failure;
  try {
    text = co_await source(*store);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (log) log->error("Error exporting to CSV: " + describeError(failure));
    if (*alive) showAppSnackBar(*scaffold_, "Could not export the entries to CSV. Try again.", AppSnackBarSeverity::error);
    co_return;
  }
  if (!*alive) co_return;
  Gtk::Widget* context = scaffold_.get();
  auto failed = [log, alive, context](std::exception_ptr error) {
    if (log) log->error("Error exporting to CSV: " + describeError(error));
    if (*alive) {
      showAppSnackBar(*context, "Could not write the CSV file. Check the folder and try again.",
                      AppSnackBarSeverity::error);
    }
  };
  auto written = [alive, context](const std::filesystem::path& file) {
    if (*alive) showAppSnackBar(*context, "Exported the entries to " + file.string() + ".");
  };
  CsvExport exporter(folderPickerOf(options_), std::move(failed), std::move(written), clock_);
  exporter.toCsv(std::move(text));
  closeSettingsMenu();
}

void TrackerPage::loadAvailableWorkspaceKeys() {
  detach(loadWorkspaceKeys(), reportErrorsAs("Loading workspace keys"));
}

Task<void> TrackerPage::loadWorkspaceKeys() {
  AliveFlag alive = alive_;
  std::shared_ptr<AppLogger> log = services_.log;
  std::shared_ptr<keys::EpochKeyManager> keyManager = services_.keyManager;
  const std::optional<std::string> requestProfile = attachedProfileId();
  const int generation = workspace_keys_.beginRefresh(requestProfile);
  if (!keyManager) co_return;
  std::exception_ptr failure;
  try {
    co_await keyManager->warmup();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (log) log->trace("[WORKSPACE_KEYS] Local key load failed: " + describeError(failure));
    co_return;
  }
  if (!*alive) co_return;
  workspace_keys_.publish(attachedProfileId(), keyManager->availableTeamWorkspaces(), requestProfile, generation);
}

void TrackerPage::reconcileTimelineCalendar() {
  if (!timeline_ || !scaffold_) return;
  runTrackerAction(reconcileCalendar(timeline_.get()), services_.log, alive_, *scaffold_, kFollowFailure);
}

Task<void> TrackerPage::reconcileLiveFollow() {
  if (!timeline_) co_return;
  AliveFlag alive = alive_;
  const CalendarDate before = timeline_->selectedDay();
  co_await timeline_->followCurrentPeriod();
  if (!*alive || !timeline_) co_return;
  if (!timeline_->mutating() && timeline_->selectedDay() == before) co_await timeline_->load();
}

void TrackerPage::onVisibleAgain() {
  loadAvailableWorkspaceKeys();
  runTrackerAction(reconcileLiveFollow(), services_.log, alive_, *scaffold_, kFollowFailure);
  detach(traceFailures(services_.workspaceFilter->refreshWorkspaces(), services_.log,
                       "[WORKSPACE_FILTER] Refresh failed: "));
}

void TrackerPage::on_hierarchy_changed(Gtk::Widget* previousToplevel) {
  Gtk::Overlay::on_hierarchy_changed(previousToplevel);
  watchRouteStack();
  active_watch_.disconnect();
  if (auto* window = dynamic_cast<Gtk::Window*>(get_toplevel())) {
    // Back in the foreground: the period may have crossed midnight.
    active_watch_ = window->property_is_active().signal_changed().connect([this, window] {
      if (!window->is_active()) return;
      reconcileTimelineCalendar();
      // A permission may have changed while the window was away.
      detach(traceFailures(services_.autotracking->refreshPermissionState(), services_.log,
                           "[AUTOTRACKING] Permission refresh failed: "));
    });
  }
}

void TrackerPage::watchRouteStack() {
  if (route_observer_subscribed_) return;
  // The route the page sits in is the navigator's child holding it.
  Gtk::Widget* route = this;
  AppNavigator* navigator = nullptr;
  for (Gtk::Widget* parent = get_parent(); parent != nullptr; route = parent, parent = parent->get_parent()) {
    if ((navigator = dynamic_cast<AppNavigator*>(parent)) != nullptr) break;
  }
  if (navigator == nullptr) return;
  route_observer_subscribed_ = true;
  stack_watch_ = navigator->property_visible_child().signal_changed().connect([this, navigator, route] {
    const bool shown = navigator->get_visible_child() == route;
    if (shown && !shown_in_stack_) onVisibleAgain();
    shown_in_stack_ = shown;
  });
}

void TrackerPage::trace(const std::string& line) const {
  if (services_.log) services_.log->trace(line);
}

void TrackerPage::reportFailure(const std::string& what, const std::string& sentence,
                                const std::exception_ptr& error) {
  // The snack bars live in the page frame.
  reportTrackerFailure(services_.log, alive_, *scaffold_, {what, sentence}, error);
}

}  // namespace qv
