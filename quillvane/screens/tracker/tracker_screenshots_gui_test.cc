// Renders the tracker page in both themes into
// <build>/screenshots/tracker-<state>-<theme>.png for review: the list view
// empty, with entries over three days and with a running entry, the
// timeline's unavailable notice and the settings sheet. Each shot also
// checks, on the widgets it drew, the window's size and the day card's
// geometry.
#include <gtest/gtest.h>

#include <chrono>
#include <utility>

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

  // x of `widget`'s left and right edges in `ancestor`'s coordinates.
  static std::pair<int, int> edgesIn(Gtk::Widget& widget, Gtk::Widget& ancestor) {
    int x = 0;
    int y = 0;
    widget.translate_coordinates(ancestor, 0, 0, x, y);
    return {x, x + widget.get_allocated_width()};
  }

  // The page fits the application's window: 396 x 720 is its size and its
  // minimum.
  void checkWindowSize() {
    int minimumWidth = 0;
    int naturalWidth = 0;
    int minimumHeight = 0;
    int naturalHeight = 0;
    frame_->get_preferred_width(minimumWidth, naturalWidth);
    frame_->get_preferred_height(minimumHeight, naturalHeight);
    EXPECT_LE(minimumWidth, 396) << "the page asks for a wider window";
    EXPECT_LE(minimumHeight, 720) << "the page asks for a taller window";
    EXPECT_EQ(window_.get_allocated_width(), 396);
    EXPECT_EQ(window_.get_allocated_height(), 720);
  }

  // Today's card: the total at the right edge of the card's content, each
  // entry's time under its title's first letter, the pills at their own width.
  void checkDayCard(EpochsForDay& card) {
    Gtk::Border padding = card.get_style_context()->get_padding(card.get_state_flags());
    Gtk::Border border = card.get_style_context()->get_border(card.get_state_flags());
    const int contentRight = card.get_allocated_width() - padding.get_right() - border.get_right();
    EXPECT_EQ(edgesIn(card.totalLabel(), card).second, contentRight) << "the total pill leaves the right edge";
    EXPECT_LT(edgesIn(card.dayLabel(), card).second, edgesIn(card.totalLabel(), card).first);
    for (const auto& entry : card.entries()) {
      SCOPED_TRACE(entry->titleLabel().get_text());
      // A running entry's title follows its stopwatch; the time starts below that.
      if (entry->epoch().end) {
        EXPECT_EQ(edgesIn(entry->timeLabel(), *entry).first, edgesIn(entry->titleLabel(), *entry).first)
            << "the time is indented against the title";
      }
      for (Gtk::Widget* pill : entry->pills()) {
        int minimum = 0;
        int natural = 0;
        pill->get_preferred_width(minimum, natural);
        EXPECT_EQ(pill->get_allocated_width(), natural) << "a pill is stretched";
      }
    }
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
    checkWindowSize();
    page.openSettingsMenu();
    save("settings");
    page.closeSettingsMenu();
    chooseListView();
    ASSERT_TRUE(waitFor([&] { return page.epochList().days().size() == 3; }));
    save("list-three-days");
    checkWindowSize();
    ASSERT_GE(page.epochList().days()[0]->entries().size(), 2u);
    checkDayCard(*page.epochList().days()[0]);
    page.submitTask("Tracker screenshots");
    ASSERT_TRUE(waitFor([&] { return page.appBar().shownEpoch().has_value(); }));
    clock_.advance(75s);
    page.appBar().tick();
    save("list-running");
    checkWindowSize();
    checkDayCard(*page.epochList().days()[0]);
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
