// For tests of the period controller and the day summaries: the timeline
// world (real review service, review store and Epoch store, fake clock) in
// a zone with daylight saving, over a review source whose day loads and
// range summaries a test scripts, holds back or fails.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/completer.h"
#include "quillvane/screens/tracker/timeline/production_day_timeline_controller_test_support.h"
#include "quillvane/screens/tracker/timeline/timeline_day_summaries.h"
#include "quillvane/screens/tracker/timeline/timeline_period_controller.h"

namespace qv::timeline_test {

class SummaryScriptedSource final : public autotracking::review_test::AutotrackingReviewSourceWithoutEdits {
 public:
  std::string reviewInterpretation() const override { return autotracking::review_test::kInterpretation; }
  std::optional<Instant> automatedControlSince() const override { return std::nullopt; }
  Task<std::shared_ptr<autotracking::AutotrackingEpochOperationCoordinator>> correctionOperationCoordinator() override {
    co_return nullptr;
  }
  Task<autotracking::AutotrackingSanitizedReviewSnapshot> materialize(Instant asOf,
                                                                      std::vector<autotracking::AutotrackingCommittedSpan>,
                                                                      autotracking::AutotrackingDayWindow window,
                                                                      std::set<std::string>) override {
    dayLoads.push_back(window.start());
    autotracking::AutotrackingSanitizedReviewSnapshot snapshot;
    snapshot.freshness = autotracking::AutotrackingProjectionFreshness{asOf, asOf};
    if (auto held = std::exchange(holdDay, std::nullopt)) co_await held->future();
    co_return snapshot;
  }
  Task<autotracking::AutotrackingSummarySnapshot> summarize(Instant asOf,
                                                            std::vector<autotracking::AutotrackingCommittedSpan>,
                                                            autotracking::AutotrackingSummaryWindow window) override {
    summaryWindows.push_back({window.start(), window.end()});
    summaryAsOfs.push_back(asOf);
    autotracking::AutotrackingSummarySnapshot snapshot = summary;
    if (freshThroughAsOf) snapshot.freshness = autotracking::AutotrackingProjectionFreshness{asOf, asOf};
    if (auto held = std::exchange(holdSummary, std::nullopt)) co_await held->future();
    if (std::exchange(failNextSummary, false)) throw tracking::StateError("The capture journal is unavailable.");
    co_return snapshot;
  }
  const std::optional<autotracking::AutotrackingReviewSourceMaterializationDiagnostics>& lastMaterializationDiagnostics()
      const override {
    return diagnostics_;
  }

  // What every summary answers; its freshness is replaced by one through
  // the as-of instant while freshThroughAsOf holds.
  autotracking::AutotrackingSummarySnapshot summary;
  bool freshThroughAsOf = true;
  // The next day load or summary waits for it (taken at its start).
  std::optional<Completer<void>> holdDay;
  std::optional<Completer<void>> holdSummary;
  bool failNextSummary = false;
  std::vector<Instant> dayLoads;
  std::vector<std::pair<Instant, Instant>> summaryWindows;
  std::vector<Instant> summaryAsOfs;

 private:
  std::optional<autotracking::AutotrackingReviewSourceMaterializationDiagnostics> diagnostics_;
};

struct PeriodZone {
  const char* name;
};

inline std::string periodZoneName(const ::testing::TestParamInfo<PeriodZone>& info) {
  std::string name = info.param.name;
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  return name;
}

inline const PeriodZone kPeriodZones[] = {{"America/New_York"}, {"Europe/Berlin"}};

// The world in the parameter's zone; its clock starts at 10:00 local on
// Tuesday 2026-03-10, two days after New York's and 19 days before Berlin's
// spring change.
class PeriodWorld : public TimelineWorld, public ::testing::WithParamInterface<PeriodZone> {
 protected:
  void SetUp() override {
    TimelineWorld::SetUp();
    clock_.set(local(2026, 3, 10, 10));
  }
  void TearDown() override {
    if (period_) period_->dispose();
    period_.reset();
    TimelineWorld::TearDown();
  }

  static Instant local(int year, int month, int day, int hour, int minute = 0) {
    return testing::localAt(year, month, day, hour, minute).instant();
  }

  // The day timeline and review service over the scripted source, the
  // summary source and the period controller, all on the world's clock.
  void openPeriod() {
    open(summarySource_);
    summaries_ = std::make_shared<ProductionTimelineDaySummarySource>(service_, &runtime_, clock_);
    period_ = std::make_shared<TimelinePeriodController>(controller_, summaries_, clock_);
    periodNotified_ = period_->addListener([this] { ++periodNotifications_; });
  }

  TimelinePeriodSelection week(CalendarDate anchor) const {
    return {TimelineResolution::week, anchor, period_->selection().firstDayOfWeek()};
  }
  TimelinePeriodSelection month(CalendarDate anchor) const {
    return {TimelineResolution::month, anchor, period_->selection().firstDayOfWeek()};
  }
  // Runs the loop until no summary load is pending.
  void settleSummaries() {
    spinUntil([&] {
      const TimelineSummaryLoadStatus s = period_->summaryStatus();
      return s != TimelineSummaryLoadStatus::loading && s != TimelineSummaryLoadStatus::refreshing;
    });
  }

  testing::LocalZoneScope periodZone_{GetParam().name};
  std::shared_ptr<SummaryScriptedSource> summarySource_ = std::make_shared<SummaryScriptedSource>();
  std::shared_ptr<ProductionTimelineDaySummarySource> summaries_;
  std::shared_ptr<TimelinePeriodController> period_;
  int periodNotifications_ = 0;
  Subscription periodNotified_;
};

}  // namespace qv::timeline_test
