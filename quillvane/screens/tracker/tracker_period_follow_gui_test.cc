// The tracker page's unawaited period navigations: the calendar check, the
// live follow when the page shows again and the timeline's own navigations
// (its refresh and period keys) fail into the log and the page's error
// notice instead of vanishing.
#include <gtest/gtest.h>

#include <stdexcept>

#include "quillvane/screens/tracker/testing/tracker_world.h"
#include "quillvane/widgets/snack_bar/app_snack_bar.h"

namespace qv {
namespace {

struct FailingSideRecord {
  std::function<void(std::exception_ptr)> reporter;
  int firstDayOfWeek = 0;
};

// A timeline side whose guard or day load throws on every navigation.
class FailingTimelineSide final : public TrackerTimelineSide {
 public:
  explicit FailingTimelineSide(std::shared_ptr<FailingSideRecord> record) : record_(std::move(record)) {}
  Task<void> load() override { co_return; }
  Task<bool> reconcileCalendarDay() override {
    throw std::runtime_error("The day could not be loaded.");
    co_return false;
  }
  void updateFirstDayOfWeek(int isoWeekday) override { record_->firstDayOfWeek = isoWeekday; }
  Task<bool> followCurrentPeriod() override {
    throw std::runtime_error("The editor could not close.");
    co_return false;
  }
  CalendarDate selectedDay() const override { return {2025, 12, 14}; }
  bool mutating() const override { return false; }
  Gtk::Widget& view() override { return view_; }
  void dispose() override {}
  void setNavigationFailureReporter(std::function<void(std::exception_ptr)> reporter) override {
    record_->reporter = std::move(reporter);
  }

 private:
  std::shared_ptr<FailingSideRecord> record_;
  Gtk::Label view_{"day view"};
};

class TrackerPeriodFollowTest : public test::TrackerWorld {
 protected:
  TrackerPage::Options withFailingSide() {
    TrackerPage::Options given = options();
    given.timeline = [record = record_](const TrackerServices&) {
      return std::make_unique<FailingTimelineSide>(record);
    };
    return given;
  }
  std::string snackBarText() {
    SnackBarHost& host = page_->scaffold().snackBarHost();
    waitFor([&] { return !host.messageLabel().get_text().empty(); });
    return host.messageLabel().get_text();
  }

  std::shared_ptr<FailingSideRecord> record_ = std::make_shared<FailingSideRecord>();
};

TEST_F(TrackerPeriodFollowTest, AFailedCalendarCheckIsLoggedAndShown) {
  TrackerPage& page = openPage(withFailingSide());
  EXPECT_EQ(record_->firstDayOfWeek, 7);
  page.reconcileTimelineCalendar();
  EXPECT_EQ(snackBarText(), "The timeline could not move to the current period. Try again.");
  EXPECT_TRUE(sink_->contains("[TRACKER] Following the current period failed:"));
  EXPECT_TRUE(sink_->contains("The day could not be loaded."));
}

TEST_F(TrackerPeriodFollowTest, AFailedLiveFollowOnReturnIsLoggedAndShown) {
  TrackerPage& page = openPage(withFailingSide());
  page.onVisibleAgain();
  EXPECT_EQ(snackBarText(), "The timeline could not move to the current period. Try again.");
  EXPECT_TRUE(sink_->contains("The editor could not close."));
}

TEST_F(TrackerPeriodFollowTest, TheTimelinesOwnNavigationFailuresReachThePage) {
  openPage(withFailingSide());
  ASSERT_TRUE(record_->reporter);
  record_->reporter(std::make_exception_ptr(std::runtime_error("The week could not be shown.")));
  EXPECT_EQ(snackBarText(), "The timeline could not open that period. Try again.");
  EXPECT_TRUE(sink_->contains("[TRACKER] Moving the timeline to another period failed:"));

  // Once the page is gone a late failure is only logged.
  std::function<void(std::exception_ptr)> late = record_->reporter;
  closePage();
  const std::size_t lines = sink_->lines.size();
  late(std::make_exception_ptr(std::runtime_error("Too late.")));
  EXPECT_GT(sink_->lines.size(), lines);
}

}  // namespace
}  // namespace qv
