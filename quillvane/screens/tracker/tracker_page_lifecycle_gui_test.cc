// The tracker page's timeline side and its return from a screen pushed over
// it: the calendar check runs only with a timeline, a stop reloads the day
// in the timeline view, the side is disposed with the page, and a popped
// screen reloads the keys and refreshes the workspaces.
#include <gtest/gtest.h>

#include "quillvane/app/app_navigator.h"
#include "quillvane/screens/tracker/testing/tracker_world.h"

namespace qv {
namespace {

using autotracking::TrackingView;

struct SideRecord {
  int loads = 0;
  int calendarChecks = 0;
  int firstDayOfWeek = 0;
  int follows = 0;
  bool disposed = false;
};

class RecordingTimelineSide final : public TrackerTimelineSide {
 public:
  explicit RecordingTimelineSide(std::shared_ptr<SideRecord> record) : record_(std::move(record)) {}
  Task<void> load() override {
    ++record_->loads;
    co_return;
  }
  Task<bool> reconcileCalendarDay() override {
    ++record_->calendarChecks;
    co_return false;
  }
  void updateFirstDayOfWeek(int isoWeekday) override { record_->firstDayOfWeek = isoWeekday; }
  Task<bool> followCurrentPeriod() override {
    ++record_->follows;
    co_return true;
  }
  CalendarDate selectedDay() const override { return {2025, 12, 14}; }
  bool mutating() const override { return false; }
  Gtk::Widget& view() override { return view_; }
  void dispose() override { record_->disposed = true; }

 private:
  std::shared_ptr<SideRecord> record_;
  Gtk::Label view_{"day view"};
};

class TrackerLifecycleTest : public test::TrackerWorld {
 protected:
  TrackerPage::Options withSide() {
    TrackerPage::Options given = options();
    given.timeline = [record = record_](const TrackerServices&) {
      return std::make_unique<RecordingTimelineSide>(record);
    };
    return given;
  }

  std::shared_ptr<SideRecord> record_ = std::make_shared<SideRecord>();
};

TEST_F(TrackerLifecycleTest, ABuiltTimelineGetsSundayAndTheCalendarCheckAndIsDisposedWithThePage) {
  TrackerPage& page = openPage(withSide());
  EXPECT_TRUE(page.timelineAvailable());
  EXPECT_TRUE(page.calendarTimerRunning());
  EXPECT_EQ(record_->firstDayOfWeek, 7);
  EXPECT_EQ(page.settingsButton().get_name(), "timeline-view-settings");
  page.reconcileTimelineCalendar();
  EXPECT_EQ(record_->calendarChecks, 1);
  closePage();
  EXPECT_TRUE(record_->disposed);
}

TEST_F(TrackerLifecycleTest, AStopReloadsTheDayInTheTimelineViewOnly) {
  TrackerPage& page = openPage(withSide());
  runTask(store_->startTracking(manualEpoch("x", clock_)));
  clock_.advance(std::chrono::minutes(2));
  const int before = record_->loads;
  runTask(store_->stopTracking());
  ASSERT_TRUE(waitFor([&] { return record_->loads > before; }));

  runTask(page.setTrackingView(TrackingView::list));
  const int inList = record_->loads;
  runTask(store_->startTracking(manualEpoch("y", clock_)));
  clock_.advance(std::chrono::minutes(2));
  runTask(store_->stopTracking());
  testing::pumpEvents();
  EXPECT_EQ(record_->loads, inList);
}

TEST_F(TrackerLifecycleTest, PoppingAScreenOffThePageReloadsKeysFollowsThePeriodAndRefreshesWorkspaces) {
  int forcedLoads = 0;
  filter_->setWorkspaceLoader([&forcedLoads](bool forceRefresh) -> Task<std::vector<WorkspaceMetadata>> {
    if (forceRefresh) ++forcedLoads;
    co_return std::vector<WorkspaceMetadata>{};
  });
  TrackerServices shared = services();
  TrackerPage* tracker = nullptr;
  RouteTable routes;
  routes.named["/"] = [&](const std::any&) -> std::unique_ptr<Gtk::Widget> {
    auto page = std::make_unique<TrackerPage>(shared, withSide());
    tracker = page.get();
    return page;
  };
  routes.named["/about"] = [](const std::any&) -> std::unique_ptr<Gtk::Widget> {
    return std::make_unique<Gtk::Label>("about");
  };
  NavigationService service;
  {
    AppNavigator navigator(std::move(routes), "/", nullptr, service);
    window_.add(navigator);
    window_.showAndWait();
    ASSERT_NE(tracker, nullptr);
    const int generation = tracker->workspaceKeys().generation();
    Task<std::any> shown = service.navigateTo("/about");
    testing::pumpEvents();
    EXPECT_EQ(forcedLoads, 0);
    service.navigateBack();
    ASSERT_TRUE(waitFor([&] { return forcedLoads == 1; }));
    EXPECT_GT(tracker->workspaceKeys().generation(), generation) << "a key load started";
    EXPECT_EQ(record_->follows, 1);
    window_.remove();
  }
}

}  // namespace
}  // namespace qv
