// The tracker page's walkthrough lifecycle: when a run starts, for which
// profile and view, what is recorded when it ends, and how a stale run is
// dropped. Every step that resumes after a wait checks again that the page
// is alive and the target is still the current one.
#include <utility>

#include "base/async/detach.h"
#include "quillvane/utils/unhandled_error.h"
#include "quillvane/screens/tracker/timeline/timeline_toolbar.h"
#include "quillvane/screens/tracker/tracker_page.h"

namespace qv {

using autotracking::AutotrackingUiState;
using autotracking::TrackingView;

bool TrackerPage::walkthroughAvailable() const { return static_cast<bool>(options_.preferences); }

void TrackerPage::setUpOnboarding() {
  onboarding_prefs_ = std::make_unique<TrackerOnboardingPrefs>(options_.preferences);
  // The list view attaches its title input when it is built.
  highlight_keys_.key(kTitleInputKey);
  highlight_keys_.key(kCaptureStatusKey)->attach(live_status_);
  highlight_keys_.key(kListViewSettingsKey)->attach(settings_button_);
  highlight_keys_.key(kTimelineViewSettingsKey)->attach(settings_button_);
  highlight_keys_.key(kTimelineToolbarKey);
  highlight_keys_.key(kCreateEntryActionKey);
  highlight_keys_.key(kTimelineStripKey);
  highlight_keys_.key(kInspectorKey);
  if (timeline_) {
    if (Gtk::Widget* toolbar = timeline_->toolbarRegion()) highlight_keys_.key(kTimelineToolbarKey)->attach(*toolbar);
    if (Gtk::Widget* add = timeline_->newEntryAction()) highlight_keys_.key(kCreateEntryActionKey)->attach(*add);
    if (Gtk::Widget* strip = timeline_->stripRegion()) highlight_keys_.key(kTimelineStripKey)->attach(*strip);
    if (Gtk::Widget* inspector = timeline_->inspectorRegion()) highlight_keys_.key(kInspectorKey)->attach(*inspector);
    timeline_onboarding_sub_ = timeline_->addChangeListener([this] { handleTimelineOnboardingChanged(); });
    timeline_->setUserSelectionHandler([this](bool suggestion) { onTimelineUserSelection(suggestion); });
  }
  onboarding_state_sub_ = onboarding_->addListener([this] { handleOnboardingStateChanged(); });
  title_input_sub_ = title_controller_->addListener([this] { handleAutoCompleteChanged(); });

  if (!walkthroughAvailable()) return;
  // The watcher starts once the page has been drawn for the first time.
  first_frame_ = signal_draw().connect(
      [this](const Cairo::RefPtr<Cairo::Context>&) {
        first_frame_.disconnect();
        Glib::signal_idle().connect_once([this, alive = alive_] {
          if (*alive) startOnboardingWatcher();
        });
        return false;
      },
      true);
}

void TrackerPage::startOnboardingWatcher() {
  if (onboarding_startup_) return;
  std::shared_ptr<AppLogger> log = services_.log;
  onboarding_startup_ = std::make_unique<TrackerOnboardingStartup>(
      services_.autotracking->state(),
      [this, alive = alive_](TrackerOnboardingTarget target) -> Task<void> {
        if (!*alive) return []() -> Task<void> { co_return; }();
        return maybeStartOnboarding(std::move(target));
      },
      [log](std::exception_ptr error) {
        if (log) log->trace("[ONBOARDING] Start-up walkthrough failed: " + describeError(error));
      });
  onboarding_startup_->start();
}

void TrackerPage::tearDownOnboarding() {
  first_frame_.disconnect();
  if (onboarding_startup_) onboarding_startup_->dispose();
  onboarding_state_sub_ = Subscription();
  title_input_sub_ = Subscription();
  timeline_onboarding_sub_ = Subscription();
  if (timeline_) timeline_->setUserSelectionHandler({});
}

TrackerHighlightKeys TrackerPage::currentHighlightKeys() {
  TrackerHighlightKeys keys;
  keys.titleInput = highlight_keys_.key(kTitleInputKey).get();
  keys.captureStatus = highlight_keys_.key(kCaptureStatusKey).get();
  const bool timeline = shown_view_ == TrackingView::timeline && timeline_;
  keys.settingsAction = highlight_keys_.key(timeline ? kTimelineViewSettingsKey : kListViewSettingsKey).get();
  keys.createEntryAction = highlight_keys_.key(kCreateEntryActionKey).get();
  keys.inspector = highlight_keys_.key(kInspectorKey).get();
  keys.timelineToolbar = highlight_keys_.key(kTimelineToolbarKey).get();
  keys.timelineStrip = highlight_keys_.key(kTimelineStripKey).get();
  return keys;
}

void TrackerPage::detachOnboardingStep(Task<void> step, const std::string& what) {
  std::shared_ptr<AppLogger> log = services_.log;
  detach(std::move(step), [log, what](std::exception_ptr error) {
    // A failing preference store leaves the page as it is; the records stay due.
    if (log) log->trace("[ONBOARDING] " + what + " failed: " + describeError(error));
  });
}

std::optional<TrackerOnboardingTarget> TrackerPage::currentOnboardingTarget() const {
  const std::shared_ptr<const AutotrackingUiState>& state = services_.autotracking->state().value();
  return trackerOnboardingTargetOf(state.get());
}

bool TrackerPage::targetStillActive(const TrackerOnboardingTarget& target) const {
  return *alive_ && currentOnboardingTarget() == target;
}

Task<void> TrackerPage::maybeStartOnboarding(TrackerOnboardingTarget target) {
  AliveFlag alive = alive_;
  auto offer = [this, alive]() -> Task<void> {
    if (!*alive) return []() -> Task<void> { co_return; }();
    return showAutomatedTrackingOnboarding(false);
  };
  auto stillActive = [this, alive](const TrackerOnboardingTarget& candidate) {
    return *alive && targetStillActive(candidate);
  };
  auto startWalkthrough = [this, alive](TrackerOnboardingTarget candidate) -> Task<void> {
    if (!*alive) return []() -> Task<void> { co_return; }();
    return maybeStartTrackerOnboarding(std::move(candidate));
  };
  Task<void> sequence = runTrackerOnboardingSequence(offer, stillActive, startWalkthrough, std::move(target));
  co_await std::move(sequence);
}

Task<void> TrackerPage::maybeStartTrackerOnboarding(TrackerOnboardingTarget target) {
  AliveFlag alive = alive_;
  if (!onboarding_prefs_ || !walkthroughAvailable()) co_return;
  TrackerOnboardingPrefs* prefs = onboarding_prefs_.get();
  const TrackerOnboardingPlan plan = co_await prefs->pendingPlan(target.profileId, target.view);
  if (!*alive || plan.isEmpty()) co_return;
  if (!targetStillActive(target)) co_return;
  if (settings_menu_open_) {
    settings_gate_.request();
    co_return;
  }
  startOnboarding(target, plan);
}

void TrackerPage::startOnboarding(const TrackerOnboardingTarget& target, std::optional<TrackerOnboardingPlan> plan) {
  if (!targetStillActive(target)) return;
  onboarding_target_ = target;
  onboarding_plan_ = plan.value_or(TrackerOnboardingPlan{});
  inspector_run_active_ = false;
  menu_opened_for_walkthrough_ = false;
  const TrackerOnboardingPlan& due = *onboarding_plan_;
  onboarding_->start(target.view, due.captureStatusPending, due.viewPending, due.sharedMenuPending);
}

void TrackerPage::startPendingViewOnboardingIfReady() {
  if (!settings_gate_.takeIfReady(settings_menu_open_)) return;
  std::optional<TrackerOnboardingTarget> target = currentOnboardingTarget();
  if (!target) return;
  detachOnboardingStep(maybeStartTrackerOnboarding(std::move(*target)), "Starting the view walkthrough");
}

Task<void> TrackerPage::replayOnboarding() {
  AliveFlag alive = alive_;
  std::optional<TrackerOnboardingTarget> current = currentOnboardingTarget();
  if (!current || !onboarding_prefs_ || !walkthroughAvailable()) co_return;
  const TrackerOnboardingTarget target = *current;
  TrackerOnboardingPrefs* prefs = onboarding_prefs_.get();
  co_await prefs->resetForReplay(target.profileId, target.view);
  if (!*alive || !targetStillActive(target)) co_return;
  if (target.view == TrackingView::timeline) {
    pending_inspector_selection_ = timeline_ ? timeline_->firstSelectedIsSuggestion() : std::nullopt;
  }
  startOnboarding(target);
}

// The dimmer and the card come with the first run that shows them: a page
// that never runs the walkthrough does not build them before its first frame.
void TrackerPage::ensureOnboardingOverlay() {
  if (onboarding_overlay_) return;
  TrackerOnboardingOverlay::Inputs inputs;
  inputs.controller = onboarding_;
  inputs.highlight = [this] { return currentTrackerHighlightRect(currentHighlightKeys(), *onboarding_); };
  inputs.onNext = [this] { onOnboardingNext(); };
  inputs.onBack = [this] { onboarding_->back(); };
  inputs.onSkip = [this] { onboarding_->skip(); };
  onboarding_overlay_ = std::make_unique<TrackerOnboardingOverlay>(std::move(inputs));
  onboarding_overlay_->attachTo(*this);
}

void TrackerPage::handleOnboardingStateChanged() {
  const bool active = onboarding_->isActive();
  const bool atMenu = active && onboarding_->currentStep() == TrackerOnboardingStep::menu;
  if (active && !atMenu) menu_opened_for_walkthrough_ = false;
  // The step about "+" points at it, so it stays out of the overflow menu.
  if (TrackerTimelineToolbar* toolbar = timeline_ ? timeline_->toolbar() : nullptr) {
    toolbar->setCreateEntryForcedInline(onboarding_->showsOverlay() &&
                                        onboarding_->currentStep() == TrackerOnboardingStep::timelineManualAction);
  }
  if (atMenu && !menu_opened_for_walkthrough_) {
    menu_opened_for_walkthrough_ = true;
    openSettingsMenu(true);
  }
  if (!active && walkthrough_was_active_) {
    // Typing goes on where the title is typed, not on the card that went.
    if (Gtk::Window* window = dynamic_cast<Gtk::Window*>(get_toplevel())) {
      Gtk::Widget* focus = window->get_focus();
      if (focus != nullptr && onboarding_overlay_ && focus->is_ancestor(onboarding_overlay_->card()) &&
          showsListView()) {
        titleInput().entry().grab_focus();
      }
    }
    if (onboarding_target_) {
      detachOnboardingStep(persistFinishedOnboarding(*onboarding_target_, onboarding_plan_, inspector_run_active_),
                           "Recording the finished walkthrough");
    }
    onboarding_target_.reset();
    onboarding_plan_.reset();
    inspector_run_active_ = false;
  }
  walkthrough_was_active_ = active;
  // As the overlay's own listener would: after the page has reacted.
  if (onboarding_->showsOverlay()) ensureOnboardingOverlay();
}

Task<void> TrackerPage::persistFinishedOnboarding(TrackerOnboardingTarget target,
                                                  std::optional<TrackerOnboardingPlan> plan, bool inspectorRun) {
  AliveFlag alive = alive_;
  if (!*alive || !targetStillActive(target) || !onboarding_prefs_) co_return;
  TrackerOnboardingPrefs* prefs = onboarding_prefs_.get();
  if (inspectorRun) {
    co_await prefs->markInspectorCompleted(target.profileId);
  } else if (plan) {
    if (plan->captureStatusPending) co_await prefs->markCaptureStatusCompleted(target.profileId);
    if (plan->viewPending) co_await prefs->markCompleted(target.profileId, target.view);
    if (plan->sharedMenuPending) {
      if (!*alive || !targetStillActive(target)) co_return;
      co_await prefs->markSharedMenuCompleted(target.profileId);
    }
  }
  if (*alive) startDeferredInspectorOnboarding();
}

void TrackerPage::handleOnboardingRuntimeChanged() {
  if (!onboarding_target_ || targetStillActive(*onboarding_target_)) return;
  onboarding_target_.reset();
  onboarding_plan_.reset();
  inspector_run_active_ = false;
  pending_inspector_selection_.reset();
  if (onboarding_->isActive()) onboarding_->skip();
  if (settings_menu_open_) closeSettingsMenu();
}

void TrackerPage::handleAutoCompleteChanged() { onboarding_->onInputChanged(title_controller_->text()); }

void TrackerPage::handleTimelineOnboardingChanged() {
  if (!onboarding_->isActive() || onboarding_->currentStep() != TrackerOnboardingStep::timelineReview) return;
  onboarding_->setTimelineHasSuggestions(timeline_ && timeline_->suggestedCount() > 0);
}

void TrackerPage::onOnboardingNext() {
  const TrackerOnboardingStep before = onboarding_->currentStep();
  onboarding_->next();
  if (!onboarding_->isActive()) return;
  const TrackerOnboardingStep now = onboarding_->currentStep();
  if (before != TrackerOnboardingStep::delimiter && now == TrackerOnboardingStep::delimiter) {
    onboarding_->setupDelimiterStep(title_controller_->text());
  }
  if (now == TrackerOnboardingStep::timelineReview) {
    onboarding_->setTimelineHasSuggestions(timeline_ && timeline_->suggestedCount() > 0);
  }
}

void TrackerPage::onTimelineUserSelection(bool suggestion) {
  detachOnboardingStep(queueInspectorOnboarding(suggestion), "Queueing the inspector walkthrough");
}

Task<void> TrackerPage::queueInspectorOnboarding(bool suggestion) {
  if (inspector_run_active_ || inspector_queue_busy_ || !onboarding_prefs_ || !walkthroughAvailable()) co_return;
  AliveFlag alive = alive_;
  inspector_queue_busy_ = true;
  std::exception_ptr failure;
  try {
    const std::optional<TrackerOnboardingTarget> target = currentOnboardingTarget();
    if (target && target->view == TrackingView::timeline) {
      TrackerOnboardingPrefs* prefs = onboarding_prefs_.get();
      const bool due = co_await prefs->shouldShowInspector(target->profileId);
      const std::optional<TrackerOnboardingTarget> now = *alive ? currentOnboardingTarget() : std::nullopt;
      if (due && now && now->profileId == target->profileId && now->storageRoot == target->storageRoot) {
        pending_inspector_selection_ = suggestion;
        startDeferredInspectorOnboarding();
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (*alive) inspector_queue_busy_ = false;
  if (failure) std::rethrow_exception(failure);
}

void TrackerPage::startDeferredInspectorOnboarding() {
  if (!pending_inspector_selection_ || !timeline_) return;
  const std::optional<bool> first = timeline_->firstSelectedIsSuggestion();
  if (!first) return;
  if (onboarding_->isActive() || settings_menu_open_) return;
  const std::optional<TrackerOnboardingTarget> target = currentOnboardingTarget();
  if (!target || target->view != TrackingView::timeline) return;
  pending_inspector_selection_.reset();
  onboarding_target_ = target;
  onboarding_plan_.reset();
  inspector_run_active_ = true;
  onboarding_->startInspector(*first);
}

void TrackerPage::afterSettingsMenuClosed() {
  if (replay_requested_) {
    replay_requested_ = false;
    detachOnboardingStep(replayOnboarding(), "Replaying the walkthrough");
  }
  startPendingViewOnboardingIfReady();
  startDeferredInspectorOnboarding();
}

}  // namespace qv
