// Renders the tracker page in both themes into
// <build>/screenshots/tracker-<state>-<theme>.png for review: the list view
// empty, with entries over three days and with a running entry, the
// timeline's unavailable notice and the settings sheet.
#include <gtest/gtest.h>

#include <chrono>

#include "quillvane/screens/tracker/testing/tracker_world.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

class TrackerScreenshotsTest : public test::TrackerWorld {
 protected:
  void save(const std::string& name) {
    testing::waitForFrames(*page_, 4);
    auto surface = testing::renderWidget(*frame_);
    const std::string theme = theme_ == ThemeMode::dark ? "dark" : "light";
    const std::filesystem::path file = testing::screenshotDirectory() / ("tracker-" + name + "-" + theme + ".png");
    surface->write_to_png(file.string());
    EXPECT_TRUE(std::filesystem::exists(file)) << file;
  }

  void threeDays() {
    const Instant today = test::localInstant(2025, 12, 14, 9, 0);
    add(ended(today, 45min, "QV@Design review"));
    EpochEntity team = ended(today + 1h, 90min, "OPS-12@Release checklist");
    team.visibility = "team";
    team.workspaceId = "w-ops";
    team.isBillable = true;
    add(team);
    add(ended(today - 24h, 2h, "Write the quarterly report"));
    EpochEntity unbilled = ended(today - 48h, 30min, "");
    unbilled.isBillable = false;
    add(unbilled);
  }
};

TEST_F(TrackerScreenshotsTest, ListTimelineAndSettingsInBothThemes) {
  threeDays();
  for (ThemeMode mode : {ThemeMode::light, ThemeMode::dark}) {
    SCOPED_TRACE(mode == ThemeMode::dark ? "dark" : "light");
    theme_ = mode;
    runTask(coordinator_->setTrackingView(autotracking::TrackingView::timeline));
    TrackerPage& page = openPage();
    save("timeline-unavailable");
    page.openSettingsMenu();
    save("settings");
    page.closeSettingsMenu();
    chooseListView();
    ASSERT_TRUE(waitFor([&] { return page.epochList().days().size() == 3; }));
    save("list-three-days");
    page.submitTask("Tracker screenshots");
    ASSERT_TRUE(waitFor([&] { return page.appBar().shownEpoch().has_value(); }));
    clock_.advance(75s);
    page.appBar().tick();
    save("list-running");
    clock_.advance(1s);
    runTask(store_->stopTracking());
    ASSERT_TRUE(waitFor([&] { return !page.appBar().shownEpoch().has_value(); }));
    closePage();
  }
}

TEST_F(TrackerScreenshotsTest, EmptyListInBothThemes) {
  chooseListView();
  for (ThemeMode mode : {ThemeMode::light, ThemeMode::dark}) {
    theme_ = mode;
    TrackerPage& page = openPage();
    ASSERT_TRUE(waitFor([&] { return page.epochList().emptyLabel().is_visible(); }));
    save("list-empty");
    closePage();
  }
}

}  // namespace
}  // namespace qv
