#include "quillvane/screens/tracker/tracker_timeline_side.h"

#include "base/async/detach.h"
#include "quillvane/di/di.h"
#include "quillvane/screens/tracker/timeline/production_day_timeline_controller.h"
#include "quillvane/screens/tracker/timeline/timeline_editor.h"
#include "quillvane/screens/tracker/timeline/timeline_period.h"
#include "quillvane/screens/tracker/timeline/timeline_view.h"
#include "quillvane/services/profile/preference_store.h"

namespace qv {

namespace {

using autotracking::AutotrackingProfileRuntimeCoordinator;
using autotracking::AutotrackingReviewService;

// Reads what the selected day has committed and which frames its accepted
// Epochs keep, then switches the preset over that window.
Task<void> changePreset(std::shared_ptr<AutotrackingProfileRuntimeCoordinator> coordinator,
                        std::shared_ptr<AutotrackingReviewService> review,
                        std::weak_ptr<ProductionDayTimelineController> timeline, const Clock* clock,
                        autotracking::QuillvaneAutotrackingReviewPresetId preset) {
  std::shared_ptr<ProductionDayTimelineController> controller = timeline.lock();
  if (!controller) co_return;
  const autotracking::AutotrackingDayWindow window = controller->window();
  const Instant asOf = std::clamp(clock->now(), window.start(), window.end());
  const std::vector<autotracking::AutotrackingCommittedSpan> committed = co_await review->readCommittedTime(asOf, window);
  AutotrackingProfileRuntimeCoordinator::CommittedTime intervals;
  autotracking::AutotrackingIdSet epochIds;
  for (const autotracking::AutotrackingCommittedSpan& span : committed) {
    intervals.push_back({span.epochId, span.start, span.end});
    epochIds.insert(span.epochId);
  }
  std::set<std::string> retained = co_await review->readAcceptedFrameReferenceIds(epochIds);
  co_await coordinator->changeReviewPreset(asOf, std::move(intervals), preset, std::move(retained), window.start());
}

class ProductionTimelineSide : public TrackerTimelineSide {
 public:
  explicit ProductionTimelineSide(const TrackerServices& services) {
    auto review = Di::container().resolve<AutotrackingReviewService>();
    std::shared_ptr<AutotrackingProfileRuntimeCoordinator> coordinator = services.autotracking;
    if (!review || !coordinator || !services.epochs || !services.workspaceFilter) throw TimelineUnavailableError();
    const Clock* clock = &SystemClock::instance();
    auto weak = std::make_shared<std::weak_ptr<ProductionDayTimelineController>>();
    ProductionDayTimelineCollaborators collaborators;
    collaborators.reviewService = review;
    collaborators.workspaceFilterBloc = services.workspaceFilter.get();
    collaborators.runtimeState = &coordinator->state();
    collaborators.privacyState = &coordinator->privacyPolicy();
    collaborators.reviewPresetState = &coordinator->reviewPresetSelection();
    collaborators.changeReviewPreset = [coordinator, review, weak, clock](autotracking::QuillvaneAutotrackingReviewPresetId id) {
      return changePreset(coordinator, review, *weak, clock, id);
    };
    collaborators.epochMutations = &services.epochs->successfulEpochMutations();
    collaborators.clock = clock;
    collaborators.onPeriodDataChanged = [](CalendarDate) -> Task<void> { co_return; };
    controller_ = ProductionDayTimelineController::create(std::move(collaborators));
    *weak = controller_;
    coordinator_ = coordinator;
    epochs_ = services.epochs;
    filter_ = services.workspaceFilter;
    editor_ = std::make_shared<ProductionTimelineEntryEditorController>();
    period_ = std::make_shared<TimelinePeriodController>(
        controller_, [clock] { return CalendarDate::of(DateTime::local(clock->now())); });
    ProductionDayTimelineView::Inputs inputs;
    inputs.controller = controller_;
    inputs.entryEditor = editor_;
    inputs.period = period_;
    inputs.preferences = Di::find<PreferenceStore>();
    inputs.refresh = [controller = controller_, period = period_]() { return refresh(controller, period); };
    view_ = std::make_unique<ProductionDayTimelineView>(std::move(inputs));
    view_->show_all();
  }

  ~ProductionTimelineSide() override { dispose(); }

  Task<void> load() override {
    auto controller = controller_;
    co_await controller->load();
  }
  void reconcileCalendarDay() override { period_->reconcileCalendarDay(); }
  void updateFirstDayOfWeek(int) override {}
  Task<bool> followCurrentPeriod() override {
    auto period = period_;
    co_return co_await period->followCurrentPeriod();
  }
  CalendarDate selectedDay() const override { return controller_->selectedDay(); }
  bool mutating() const override { return controller_->mutating(); }
  Gtk::Widget& view() override { return *view_; }
  void dispose() override {
    if (disposed_) return;
    disposed_ = true;
    period_->dispose();
    controller_->dispose();
  }

 private:
  static Task<void> refresh(std::shared_ptr<ProductionDayTimelineController> controller,
                            std::shared_ptr<TimelinePeriodController> period) {
    const CalendarDate before = controller->selectedDay();
    co_await period->followCurrentPeriod();
    if (controller->isDisposed() || controller->mutating() || controller->selectedDay() != before) co_return;
    co_await controller->load();
  }

  // The notifiers and streams the controller listens to live in these.
  std::shared_ptr<AutotrackingProfileRuntimeCoordinator> coordinator_;
  std::shared_ptr<EpochsBloc> epochs_;
  std::shared_ptr<WorkspaceFilterBloc> filter_;
  std::shared_ptr<ProductionDayTimelineController> controller_;
  std::shared_ptr<ProductionTimelineEntryEditorController> editor_;
  std::shared_ptr<TimelinePeriodController> period_;
  std::unique_ptr<ProductionDayTimelineView> view_;
  bool disposed_ = false;
};

}  // namespace

std::unique_ptr<TrackerTimelineSide> buildProductionTimelineSide(const TrackerServices& services) {
  return std::make_unique<ProductionTimelineSide>(services);
}

}  // namespace qv
