// Construction, lifecycle, listeners, status and the period-navigation guard
// of ProductionDayTimelineController.
#include "quillvane/screens/tracker/timeline/production_day_timeline_controller.h"

#include <algorithm>

#include "base/async/detach.h"
#include "base/time/time_zone.h"
#include "quillvane/screens/tracker/timeline/timeline_mutation_error.h"

namespace qv {

using autotracking::AutotrackingDayWindow;
using autotracking::AutotrackingReviewPresetSelectionState;

std::shared_ptr<ProductionDayTimelineController> ProductionDayTimelineController::create(
    ProductionDayTimelineCollaborators collaborators) {
  auto controller = std::make_shared<ProductionDayTimelineController>(Passkey{}, std::move(collaborators));
  controller->startListening();
  return controller;
}

ProductionDayTimelineController::ProductionDayTimelineController(Passkey, ProductionDayTimelineCollaborators c)
    : reviewService_(std::move(c.reviewService)),
      workspaceFilterBloc_(c.workspaceFilterBloc),
      runtimeState_(c.runtimeState),
      privacyState_(c.privacyState),
      reviewPresetState_(c.reviewPresetState),
      changeReviewPreset_(std::move(c.changeReviewPreset)),
      replaceActivityCurationRule_(std::move(c.replaceActivityCurationRule)),
      queryRepresentativeFrame_(std::move(c.queryRepresentativeFrame)),
      queryAcceptedRepresentativeFrame_(std::move(c.queryAcceptedRepresentativeFrame)),
      onPeriodDataChanged_(std::move(c.onPeriodDataChanged)),
      epochMutations_(c.epochMutations),
      clock_(c.clock ? c.clock : &SystemClock::instance()),
      selectedDay_(CalendarDate::of(DateTime::local(clock_->now()))) {
  acceptedLoadedRevision_ = reviewService_->acceptedEvidenceRevision().value();
  const auto state = captureState();
  observedCaptureEnabled_ = state && state->explicitlyEnabled;
  observedProfileId_ = state ? state->profileId : std::nullopt;
}

ProductionDayTimelineController::~ProductionDayTimelineController() { dispose(); }

void ProductionDayTimelineController::startListening() {
  std::weak_ptr<ProductionDayTimelineController> weak = weak_from_this();
  auto unlessDisposed = [weak](void (ProductionDayTimelineController::*react)()) {
    return [weak, react] {
      if (auto self = weak.lock(); self && !self->disposed_) (self.get()->*react)();
    };
  };
  acceptedEvidenceSubscription_ =
      reviewService_->acceptedEvidenceRevision().addListener(unlessDisposed(&ProductionDayTimelineController::notifyUnlessDisposed));
  if (runtimeState_) {
    runtimeSubscription_ = runtimeState_->addListener(unlessDisposed(&ProductionDayTimelineController::runtimeChanged));
  }
  if (privacyState_) {
    privacySubscription_ = privacyState_->addListener(unlessDisposed(&ProductionDayTimelineController::privacyChanged));
  }
  if (reviewPresetState_) {
    presetSubscription_ =
        reviewPresetState_->addListener(unlessDisposed(&ProductionDayTimelineController::notifyUnlessDisposed));
  }
  if (epochMutations_) {
    epochMutationSubscription_ = epochMutations_->listen([weak](const MutationSignal&) {
      auto self = weak.lock();
      if (!self || self->disposed_) return;
      const auto state = self->captureState();
      if ((state ? state->profileId : std::nullopt) == self->observedProfileId_) self->clearUndoHistory();
    });
  }
}

Task<void> ProductionDayTimelineController::initialize() {
  if (!initialized_ && !disposed_ && workspaceFilterBloc_) {
    std::weak_ptr<ProductionDayTimelineController> weak = weak_from_this();
    initialized_ = true;
    filterSubscription_ = workspaceFilterBloc_->filter().listen([weak](const WorkspaceFilter&) {
      auto self = weak.lock();
      if (!self || self->disposed_) return;
      std::vector<std::string> kept;
      for (const auto& id : self->selectedIds_) {
        if (self->visibleSpan(id)) kept.push_back(id);
      }
      self->selectedIds_ = std::move(kept);
      self->clearStaleSplitState();
      self->clearStaleBoundaryPreview();
      self->notifyUnlessDisposed();
    });
  } else if (!workspaceFilterBloc_) {
    initialized_ = true;
  }
  return [](Task<bool> loading) -> Task<void> { co_await std::move(loading); }(load());
}

void ProductionDayTimelineController::dispose() {
  if (disposed_) return;
  disposed_ = true;
  ++loadGeneration_;
  acceptedEvidenceSubscription_.cancel();
  runtimeSubscription_.cancel();
  privacySubscription_.cancel();
  presetSubscription_.cancel();
  epochMutationSubscription_.cancel();
  filterSubscription_.cancel();
}

void ProductionDayTimelineController::notifyUnlessDisposed() {
  if (!disposed_) notifyListeners();
}

void ProductionDayTimelineController::startLoad() {
  detach([](Task<bool> loading) -> Task<void> { co_await std::move(loading); }(load()));
}

void ProductionDayTimelineController::runtimeChanged() {
  if (disposed_) return;
  const auto state = captureState();
  const std::optional<std::string> profileId = state ? state->profileId : std::nullopt;
  if (profileId != observedProfileId_) {
    observedProfileId_ = profileId;
    clearUndoHistory();
  }
  const bool enabled = captureEnabled();
  if (enabled == observedCaptureEnabled_ || !initialized_) {
    observedCaptureEnabled_ = enabled;
    notifyUnlessDisposed();
    return;
  }
  observedCaptureEnabled_ = enabled;
  if (presetChanging()) {
    reloadAfterPresetChange_ = true;
  } else {
    startLoad();
  }
}

void ProductionDayTimelineController::privacyChanged() {
  if (disposed_) return;
  notifyUnlessDisposed();
  if (!initialized_ || mutationInFlight_) return;
  if (presetChanging()) {
    reloadAfterPresetChange_ = true;
  } else {
    startLoad();
  }
}

void ProductionDayTimelineController::clearUndoHistory() {
  ++undoGeneration_;
  if (undoActions_.empty()) return;
  undoActions_.clear();
  notifyUnlessDisposed();
}

std::shared_ptr<AppLogger> ProductionDayTimelineController::timelineLogger() {
  static std::shared_ptr<AppLogger> logger = createConsoleLogger();
  return logger;
}

void ProductionDayTimelineController::logFailure(std::exception_ptr error) {
  timelineLogger()->error("Timeline operation failed (" + timelineErrorTypeName(error) + ").");
}

// --- Day

AutotrackingDayWindow ProductionDayTimelineController::window() const {
  const TimeZone zone = TimeZone::local();
  const CalendarDate next = selectedDay_.plusDays(1);
  return AutotrackingDayWindow(instantFromLocal(selectedDay_.year, selectedDay_.month, selectedDay_.day, 0, 0, 0, 0, zone),
                               instantFromLocal(next.year, next.month, next.day, 0, 0, 0, 0, zone));
}

bool ProductionDayTimelineController::passesWorkspaceFilter(const ProductionTimelineSpan& span) const {
  if (!workspaceFilterBloc_) return true;
  const WorkspaceFilter& filter = workspaceFilterBloc_->currentFilterValue();
  if (const auto* workspace = std::get_if<WorkspaceIdFilter>(&filter)) return span.workspaceId == workspace->workspaceId;
  if (std::holds_alternative<PrivateFilter>(filter)) return !span.workspaceId;
  return true;
}

const ProductionTimelineSpan* ProductionDayTimelineController::findVisibleSpan(const std::string& id) const {
  for (const auto& span : loadedSpans_) {
    if (span.id == id) return passesWorkspaceFilter(span) ? &span : nullptr;
  }
  return nullptr;
}

std::vector<ProductionTimelineSpan> ProductionDayTimelineController::spans() const {
  if (!workspaceFilterBloc_) return loadedSpans_;
  std::vector<ProductionTimelineSpan> visible;
  for (const auto& span : loadedSpans_) {
    if (passesWorkspaceFilter(span)) visible.push_back(span);
  }
  return visible;
}

std::size_t ProductionDayTimelineController::suggestedCount() const {
  return static_cast<std::size_t>(
      std::count_if(loadedSpans_.begin(), loadedSpans_.end(), [](const auto& span) { return span.isSuggestion(); }));
}

Instant ProductionDayTimelineController::clampedNow() const {
  const AutotrackingDayWindow day = window();
  return std::clamp(clock_->now(), day.start(), day.end());
}

std::optional<Instant> ProductionDayTimelineController::currentTimeOnSelectedDay() const {
  const Instant now = currentLocalTime();
  if (CalendarDate::of(DateTime::local(now)) != selectedDay_) return std::nullopt;
  return now;
}

// --- Capture and status

std::shared_ptr<const autotracking::AutotrackingUiState> ProductionDayTimelineController::captureState() const {
  return runtimeState_ ? runtimeState_->value() : nullptr;
}

bool ProductionDayTimelineController::captureEnabled() const {
  const auto state = captureState();
  return state && state->explicitlyEnabled;
}

// --- Review preset

AutotrackingReviewPresetSelectionState ProductionDayTimelineController::presetState() const {
  AutotrackingReviewPresetSelectionState state = reviewPresetState_ ? reviewPresetState_->value()
                                                                    : AutotrackingReviewPresetSelectionState{};
  if (presetChangeInFlight_ && !state.changing) state.changing = true;
  return state;
}

// --- Period navigation

bool ProductionDayTimelineController::allowsAutomaticPeriodNavigation() const {
  if (mutationInFlight_ || presetChanging()) return false;
  return automaticFollowingGuard_ ? automaticFollowingGuard_() : true;
}

Task<bool> ProductionDayTimelineController::prepareForPeriodNavigation() {
  return runPrepareForPeriodNavigation(shared_from_this());
}

Task<bool> ProductionDayTimelineController::runPrepareForPeriodNavigation(Self self) {
  if (self->presetChanging()) co_return false;
  if (!self->preparePeriodNavigation_) co_return true;
  std::function<Task<std::optional<bool>>()> prepare = self->preparePeriodNavigation_;
  const std::optional<bool> answer = co_await prepare();
  co_return answer.value_or(true);
}

void ProductionDayTimelineController::attachPeriodNavigationGuard(const void* owner,
                                                                  std::function<Task<std::optional<bool>>()> prepare,
                                                                  std::function<bool()> allowsAutomaticFollowing) {
  periodNavigationOwner_ = owner;
  preparePeriodNavigation_ = std::move(prepare);
  automaticFollowingGuard_ = std::move(allowsAutomaticFollowing);
}

void ProductionDayTimelineController::detachPeriodNavigationGuard(const void* owner) {
  if (owner != periodNavigationOwner_) return;
  periodNavigationOwner_ = nullptr;
  preparePeriodNavigation_ = {};
  automaticFollowingGuard_ = {};
}

// --- Previews

void ProductionDayTimelineController::setEntryPreview(std::optional<ProductionTimelinePendingPreview> preview) {
  entryPreview_ = std::move(preview);
  notifyUnlessDisposed();
}

void ProductionDayTimelineController::clearStaleBoundaryPreview() {
  if (boundaryAdjustment_ && !isSelected(boundaryAdjustment_->spanId)) boundaryAdjustment_.reset();
}

}  // namespace qv
