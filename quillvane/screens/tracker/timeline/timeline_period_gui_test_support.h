// For the period chooser's and the overviews' tests under Xvfb: the real day
// timeline controller, review service and stores in UTC on a fake clock at
// 14:00 on Tuesday 2026-03-10, weeks beginning on Sunday, the real period
// controller over day summaries a test gives (what the summary source would
// have computed), holds back or fails; and a person's clicks on widgets
// found by their keys.
#pragma once

#include <gtest/gtest.h>
#include <gtkmm.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/completer.h"
#include "quillvane/screens/tracker/timeline/production_day_timeline_controller.h"
#include "quillvane/screens/tracker/timeline/timeline_controller_gui_world.h"
#include "quillvane/screens/tracker/timeline/timeline_day_summaries.h"
#include "quillvane/screens/tracker/timeline/timeline_period_controller.h"
#include "quillvane/services/autotracking/review/acceptance_test_support.h"
#include "quillvane/utils/testing/local_zone_scope.h"
#include "quillvane/widgets/testing/gui_test_support.h"
#include "tracking_contracts/errors.h"

namespace qv::timeline_test {

using namespace std::chrono_literals;

inline constexpr CalendarDate kToday{2026, 3, 10};

// A known day with nothing on it, its strip at 08:00 to 18:00 UTC.
inline TimelineDaySummary emptySummary(CalendarDate day) {
  TimelineDaySummary s;
  s.day = day;
  s.stripStart = localMidnight(day) + 8h;
  s.stripEnd = localMidnight(day) + 18h;
  s.coverage = day < kToday ? TimelineDayCoverage::known
                            : (day == kToday ? TimelineDayCoverage::partial : TimelineDayCoverage::unknown);
  s.isToday = day == kToday;
  return s;
}

class GivenDaySummaries final : public TimelineDaySummarySource {
 public:
  Task<TimelineSummaryRangeResult> loadRange(std::vector<CalendarDate> days) override {
    ++loads;
    if (auto held = std::exchange(hold, std::nullopt)) co_await held->future();
    if (std::exchange(failNext, false)) throw tracking::StateError("The capture journal is unavailable.");
    TimelineSummaryRangeResult result;
    for (const CalendarDate& day : days) {
      if (auto it = byDay.find(day); it != byDay.end()) {
        result.days.push_back(it->second);
      } else if (missing.count(day) == 0) {
        result.days.push_back(emptySummary(day));
      }
    }
    co_return result;
  }

  std::map<CalendarDate, TimelineDaySummary> byDay;
  // Days the source leaves out (no summary: an unavailable row or cell).
  std::set<CalendarDate> missing;
  bool failNext = false;
  int loads = 0;
  // The next load waits for it (taken at its start).
  std::optional<Completer<void>> hold;
};

class PeriodGuiWorld : public TimelineControllerGuiWorld {
 protected:
  void SetUp() override {
    qv::testing::initGtkForTests();
    clock_.set(localMidnight(kToday) + 14h);
    open();
    ProductionDayTimelineCollaborators collaborators = timelineCollaborators();
    controller_ = ProductionDayTimelineController::create(std::move(collaborators));
    period_ = std::make_shared<TimelinePeriodController>(controller_, summaries_, clock_);
    period_->updateFirstDayOfWeek(7);
  }

  void TearDown() override {
    window_.reset();
    if (period_) period_->dispose();
    if (controller_) controller_->dispose();
    ReviewServiceWorld::TearDown();
  }

  // Shows `widget` alone in a window of the application's size (or wider).
  void show(Gtk::Widget& widget, int width = 396, int height = 720) {
    window_ = std::make_unique<qv::testing::TestWindow>();
    window_->set_default_size(width, height);
    window_->add(widget);
    window_->showAndWait();
    qv::testing::giveKeyboardFocus(*window_);
    settle();
  }

  void settle() {
    for (int i = 0; i < 3; ++i) {
      if (window_) qv::testing::waitForFrames(*window_, 2);
      qv::testing::pumpEvents();
    }
  }

  bool navigate(TimelinePeriodSelection selection) {
    const bool moved = runTask(period_->select(selection));
    settleSummaries();
    return moved;
  }
  void settleSummaries() {
    ASSERT_TRUE(qv::testing::runUntil([&] {
      const TimelineSummaryLoadStatus s = period_->summaryStatus();
      return s != TimelineSummaryLoadStatus::loading && s != TimelineSummaryLoadStatus::refreshing &&
             !period_->isNavigating();
    }));
    settle();
  }

  TimelinePeriodSelection day(CalendarDate d) const { return {TimelineResolution::day, d, 7}; }
  TimelinePeriodSelection week(CalendarDate d) const { return {TimelineResolution::week, d, 7}; }
  TimelinePeriodSelection month(CalendarDate d) const { return {TimelineResolution::month, d, 7}; }

  static Gtk::Widget* find(Gtk::Widget& root, const std::string& name) {
    if (root.get_name() == name) return &root;
    if (auto* container = dynamic_cast<Gtk::Container*>(&root)) {
      for (Gtk::Widget* child : container->get_children()) {
        if (Gtk::Widget* found = find(*child, name)) return found;
      }
    }
    return nullptr;
  }
  static std::vector<Gtk::Widget*> findAll(Gtk::Widget& root, const std::string& name) {
    std::vector<Gtk::Widget*> found;
    if (root.get_name() == name) found.push_back(&root);
    if (auto* container = dynamic_cast<Gtk::Container*>(&root)) {
      for (Gtk::Widget* child : container->get_children()) {
        for (Gtk::Widget* w : findAll(*child, name)) found.push_back(w);
      }
    }
    return found;
  }
  template <class W = Gtk::Widget>
  static W& named(Gtk::Widget& root, const std::string& name) {
    auto* widget = dynamic_cast<W*>(find(root, name));
    if (widget == nullptr) throw std::runtime_error("no widget " + name);
    return *widget;
  }
  static std::string accessibleName(Gtk::Widget& widget) {
    auto object = widget.get_accessible();
    return object ? object->get_name() : "";
  }
  static std::vector<std::string> texts(Gtk::Widget& root) {
    std::vector<std::string> out;
    if (auto* label = dynamic_cast<Gtk::Label*>(&root); label != nullptr && label->get_visible()) {
      out.push_back(label->get_text());
    }
    if (auto* container = dynamic_cast<Gtk::Container*>(&root)) {
      for (Gtk::Widget* child : container->get_children()) {
        for (std::string& text : texts(*child)) out.push_back(std::move(text));
      }
    }
    return out;
  }

  // A press and release of the first button in the middle of the widget,
  // then the loop until what it started has run.
  void click(Gtk::Widget& widget) {
    const double x = widget.get_allocated_width() / 2.0;
    const double y = widget.get_allocated_height() / 2.0;
    qv::testing::sendPointer(widget, GDK_ENTER_NOTIFY, x, y);
    qv::testing::sendPointer(widget, GDK_BUTTON_PRESS, x, y);
    qv::testing::sendPointer(widget, GDK_BUTTON_RELEASE, x, y);
    settle();
  }
  void clickNamed(Gtk::Widget& root, const std::string& name) {
    Gtk::Widget* widget = find(root, name);
    ASSERT_NE(widget, nullptr) << name;
    click(*widget);
  }

  qv::testing::LocalZoneScope zone_{"UTC"};
  std::shared_ptr<GivenDaySummaries> summaries_ = std::make_shared<GivenDaySummaries>();
  std::shared_ptr<ProductionDayTimelineController> controller_;
  std::shared_ptr<TimelinePeriodController> period_;
  std::unique_ptr<qv::testing::TestWindow> window_;
};

}  // namespace qv::timeline_test
