#include "quillvane/screens/tracker/tracker_timeline_side.h"

#include <utility>

#include "base/async/clock.h"
#include "base/async/detach.h"
#include "quillvane/utils/unhandled_error.h"
#include "quillvane/screens/tracker/timeline/production_day_timeline_controller.h"
#include "quillvane/screens/tracker/timeline/timeline_day_summaries.h"
#include "quillvane/screens/tracker/timeline/timeline_entry_editor.h"
#include "quillvane/screens/tracker/timeline/timeline_period_controller.h"
#include "quillvane/screens/tracker/timeline/timeline_period_review.h"
#include "quillvane/screens/tracker/timeline/timeline_view.h"
#include "quillvane/services/autotracking/review/day_load.h"
#include "quillvane/services/autotracking/review/review_service.h"
#include "quillvane/services/keys/epoch_key_manager.h"
#include "tracking_contracts/errors.h"

namespace qv {

Gtk::Widget* TrackerTimelineSide::toolbarRegion() { return toolbar(); }

Gtk::Widget* TrackerTimelineSide::newEntryAction() {
  TrackerTimelineToolbar* row = toolbar();
  return row != nullptr ? row->createEntryButton() : nullptr;
}

namespace {

// The settings button's size and its 16-pixel margin, and a little air.
constexpr int kFloatingButtonClearance = 72;

using autotracking::AutotrackingCommittedSpan;
using autotracking::AutotrackingDayWindow;
using autotracking::AutotrackingProfileRuntimeCoordinator;
using autotracking::AutotrackingReviewService;
using autotracking::QuillvaneAutotrackingReviewPresetId;

// The day the timeline shows, its controllers and its view; the tracker page
// owns it and disposes it with itself.
class ProductionTimelineSide final : public TrackerTimelineSide {
 public:
  ProductionTimelineSide(const TrackerServices& services, std::shared_ptr<AutotrackingReviewService> review,
                         const Clock& clock)
      : coordinator_(services.autotracking), review_(std::move(review)), clock_(clock) {
    ProductionDayTimelineCollaborators collaborators;
    collaborators.reviewService = review_;
    collaborators.workspaceFilterBloc = services.workspaceFilter.get();
    collaborators.runtimeState = &coordinator_->state();
    collaborators.privacyState = &coordinator_->privacyPolicy();
    collaborators.reviewPresetState = &coordinator_->reviewPresetSelection();
    // The controller owns its collaborators: they reach it weakly.
    auto weak = std::make_shared<std::weak_ptr<ProductionDayTimelineController>>();
    collaborators.changeReviewPreset = [coordinator = coordinator_, review = review_, weak,
                                        clock = &clock_](QuillvaneAutotrackingReviewPresetId presetId) {
      return changePreset(coordinator, review, weak->lock(), clock->now(), presetId);
    };
    collaborators.replaceActivityCurationRule = [coordinator = coordinator_, review = review_, weak,
                                                 clock = &clock_](autotracking::AutotrackingActivityCurationRuleChange
                                                                      change) {
      return replaceCurationRule(coordinator, review, weak->lock(), clock->now(), std::move(change));
    };
    collaborators.queryRepresentativeFrame = [coordinator = coordinator_](std::string frameReferenceId) {
      return coordinator->queryRepresentativeFrame(std::move(frameReferenceId), true);
    };
    collaborators.queryAcceptedRepresentativeFrame = [coordinator = coordinator_](std::string frameReferenceId) {
      return coordinator->queryRepresentativeFrame(std::move(frameReferenceId), false);
    };
    // An undone action may change the summaries of the week or month shown.
    auto weakPeriod = std::make_shared<std::weak_ptr<TimelinePeriodController>>();
    collaborators.onPeriodDataChanged = [weakPeriod](CalendarDate day) {
      return refreshSummaries(weakPeriod->lock(), day);
    };
    collaborators.epochMutations = &services.epochs->successfulEpochMutations();
    collaborators.clock = &clock_;
    controller_ = ProductionDayTimelineController::create(std::move(collaborators));
    *weak = controller_;

    entry_editor_ = std::make_shared<ProductionTimelineEntryEditorController>();
    summaries_ = std::make_shared<ProductionTimelineDaySummarySource>(review_, &coordinator_->state(), clock_);
    period_ = std::make_shared<TimelinePeriodController>(controller_, summaries_, clock_);
    *weakPeriod = period_;

    ProductionDayTimelineView::Inputs inputs;
    inputs.controller = controller_;
    inputs.entryEditor = entry_editor_;
    inputs.period = period_;
    inputs.preferences = services.preferences;
    inputs.epochs = services.epochs;
    inputs.workspaceFilter = services.workspaceFilter.get();
    inputs.localKeyWorkspaceIds = [keys = services.keyManager] {
      return keys ? keys->availableTeamWorkspaces() : std::vector<std::string>{};
    };
    inputs.attachedProfileId = [coordinator = coordinator_]() -> std::optional<std::string> {
      const auto& state = coordinator->state().value();
      return state ? state->profileId : std::nullopt;
    };
    inputs.refresh = [this, alive = alive_]() -> Task<void> { return refresh(this, alive); };
    inputs.navigationFailed = [reporter = reporter_](std::exception_ptr error) { report(*reporter, error); };
    // The page's settings button floats over the bottom right, where the
    // editor's Create and the inspector's actions would otherwise be.
    inputs.bottomInset = kFloatingButtonClearance;
    inputs.onUserSelection = [this](const ProductionTimelineSpan& span) {
      if (selection_handler_) selection_handler_(span.isSuggestion());
    };
    view_ = std::make_unique<ProductionDayTimelineView>(std::move(inputs));
    TrackerTimelineToolbar::Inputs toolbar;
    toolbar.filter = services.workspaceFilter;
    toolbar.controller = controller_;
    toolbar.createEntry = [this] {
      if (!disposed_) createTimelineEntry(controller_.get(), *entry_editor_, *period_review_);
    };
    period_review_ = std::make_unique<TimelinePeriodReview>(
        period_, *view_, [reporter = reporter_](std::exception_ptr error) { report(*reporter, error); }, clock_,
        std::move(toolbar));
  }

  ~ProductionTimelineSide() override { dispose(); }

  Task<void> load() override {
    auto controller = controller_;
    co_await controller->load();
  }
  Task<bool> reconcileCalendarDay() override {
    if (disposed_) co_return false;
    auto period = period_;
    co_return co_await period->reconcileCalendarDay();
  }
  void updateFirstDayOfWeek(int isoWeekday) override {
    if (!disposed_) period_->updateFirstDayOfWeek(isoWeekday);
  }
  void setNavigationFailureReporter(std::function<void(std::exception_ptr)> reporter) override {
    *reporter_ = std::move(reporter);
  }
  Task<bool> followCurrentPeriod() override {
    auto period = period_;
    co_return co_await period->followCurrentPeriod();
  }
  CalendarDate selectedDay() const override { return controller_->selectedDay(); }
  bool mutating() const override { return controller_->mutating(); }
  Gtk::Widget& view() override { return *period_review_; }
  TrackerTimelineToolbar* toolbar() override { return &period_review_->toolbar(); }

  Subscription addChangeListener(std::function<void()> listener) override {
    return controller_->addListener(std::move(listener));
  }
  std::size_t suggestedCount() const override { return controller_->suggestedCount(); }
  std::optional<bool> firstSelectedIsSuggestion() const override {
    const std::vector<ProductionTimelineSpan> spans = controller_->selectedSpans();
    if (spans.empty()) return std::nullopt;
    return spans.front().isSuggestion();
  }
  void setUserSelectionHandler(std::function<void(bool)> handler) override { selection_handler_ = std::move(handler); }
  Gtk::Widget* stripRegion() override { return &view_->stripRegion(); }
  Gtk::Widget* inspectorRegion() override { return &view_->inspectorRegion(); }

  void dispose() override {
    if (disposed_) return;
    disposed_ = true;
    *alive_ = false;
    period_->dispose();
    controller_->dispose();
  }

 private:
  using Reporter = std::function<void(std::exception_ptr)>;

  static void report(const Reporter& reporter, const std::exception_ptr& error) {
    if (reporter) {
      reporter(error);
    } else {
      reportUnhandledError("A timeline period navigation", error);
    }
  }

  static Task<void> refreshSummaries(std::shared_ptr<TimelinePeriodController> period, CalendarDate day) {
    if (period) co_await period->refreshSummariesContaining(day);
  }

  // Follows today, then reloads unless the day changed or a change runs. A
  // failed follow is reported here: the view does not wait for it.
  static Task<void> refresh(ProductionTimelineSide* self, std::shared_ptr<bool> alive) {
    if (!*alive) co_return;
    auto controller = self->controller_;
    auto period = self->period_;
    std::shared_ptr<Reporter> reporter = self->reporter_;
    const CalendarDate before = controller->selectedDay();
    std::exception_ptr failure;
    try {
      co_await period->followCurrentPeriod();
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      report(*reporter, failure);
      co_return;
    }
    if (!*alive || controller->mutating() || controller->selectedDay() != before) co_return;
    co_await controller->load();
  }

  // What the review keeps of the selected day while the preset changes:
  // its committed time and the frames accepted Epochs hold.
  struct Kept {
    std::vector<autotracking::QuillvaneAutotrackingCommittedTimeInterval> committed;
    std::set<std::string> frames;
    AutotrackingDayWindow window;
  };
  static Task<Kept> keptOf(std::shared_ptr<AutotrackingReviewService> review,
                           std::shared_ptr<ProductionDayTimelineController> controller, Instant asOf) {
    if (!controller) throw tracking::StateError("The timeline is closed.");
    const AutotrackingDayWindow window = controller->window();
    std::vector<AutotrackingCommittedSpan> spans = co_await review->readCommittedTime(asOf, window);
    std::set<std::string> frames = co_await review->readAcceptedFrameReferenceIds(autotracking::autotrackingEpochIdsOf(spans));
    Kept kept{{}, std::move(frames), window};
    for (const AutotrackingCommittedSpan& span : spans) kept.committed.push_back({span.epochId, span.start, span.end});
    co_return kept;
  }

  static Task<void> changePreset(std::shared_ptr<AutotrackingProfileRuntimeCoordinator> coordinator,
                                 std::shared_ptr<AutotrackingReviewService> review,
                                 std::shared_ptr<ProductionDayTimelineController> controller, Instant asOf,
                                 QuillvaneAutotrackingReviewPresetId presetId) {
    Kept kept = co_await keptOf(std::move(review), std::move(controller), asOf);
    co_await coordinator->changeReviewPreset(asOf, std::move(kept.committed), presetId, std::move(kept.frames),
                                             kept.window.start());
  }

  static Task<void> replaceCurationRule(std::shared_ptr<AutotrackingProfileRuntimeCoordinator> coordinator,
                                        std::shared_ptr<AutotrackingReviewService> review,
                                        std::shared_ptr<ProductionDayTimelineController> controller, Instant asOf,
                                        autotracking::AutotrackingActivityCurationRuleChange change) {
    Kept kept = co_await keptOf(std::move(review), std::move(controller), asOf);
    change.retainedFrameReferenceIds = std::move(kept.frames);
    change.windowStart = kept.window.start();
    co_await coordinator->replaceActivityCurationRule(asOf, std::move(kept.committed), std::move(change));
  }

  std::shared_ptr<AutotrackingProfileRuntimeCoordinator> coordinator_;
  std::shared_ptr<AutotrackingReviewService> review_;
  const Clock& clock_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  bool disposed_ = false;
  std::shared_ptr<ProductionDayTimelineController> controller_;
  std::shared_ptr<ProductionTimelineEntryEditorController> entry_editor_;
  std::shared_ptr<ProductionTimelineDaySummarySource> summaries_;
  std::shared_ptr<TimelinePeriodController> period_;
  std::shared_ptr<Reporter> reporter_ = std::make_shared<Reporter>();
  std::function<void(bool)> selection_handler_;
  std::unique_ptr<ProductionDayTimelineView> view_;
  // After the day view: it shows it and goes first.
  std::unique_ptr<TimelinePeriodReview> period_review_;
};

}  // namespace

std::unique_ptr<TrackerTimelineSide> buildProductionTimelineSide(const TrackerServices& services) {
  if (!services.review || !services.autotracking || !services.epochs || !services.workspaceFilter) {
    throw TimelineUnavailableError();
  }
  return std::make_unique<ProductionTimelineSide>(services, services.review, SystemClock::instance());
}

}  // namespace qv
