// Screenshots of the timeline toolbar in the light and dark themes: the full
// row, the minimal row at 387 pixels and the minimal row with its overflow
// menu open, each checked for what it draws: its width, the actions' order
// and vertical alignment, the title's text and the menu's size and place.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>

#include "quillvane/screens/tracker/timeline/timeline_period_gui_test_support.h"
#include "quillvane/screens/tracker/timeline/timeline_toolbar.h"
#include "quillvane/services/autotracking/review/review_identity_test_support.h"
#include "quillvane/theme/app_frame.h"
#include "quillvane/theme/material_theme.h"
#include "quillvane/widgets/testing/themed_screenshot.h"

namespace qv {
namespace {

using autotracking::review_test::dayAt;
using autotracking::review_test::piece;
using TimelineToolbarScreenshotsValues = std::vector<std::string>;

const std::pair<ThemeMode, const char*> kTimelineToolbarScreenshotsThemes[] = {{ThemeMode::light, "light"}, {ThemeMode::dark, "dark"}};

// How many colours the pixels in [left, right) x [top, bottom) hold.
std::size_t distinctColours(const Glib::RefPtr<Gdk::Pixbuf>& pixels, int left, int top, int right, int bottom) {
  std::set<std::uint32_t> colours;
  const int channels = pixels->get_n_channels();
  const guint8* data = pixels->get_pixels();
  for (int y = top; y < bottom; ++y) {
    for (int x = left; x < right; ++x) {
      const guint8* p = data + y * pixels->get_rowstride() + x * channels;
      colours.insert((std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2]);
    }
  }
  return colours.size();
}

class TimelineToolbarScreenshots : public timeline_test::PeriodGuiWorld {
 protected:
  void SetUp() override {
    PeriodGuiWorld::SetUp();
    source_->drafts = {piece("draft-a", "s1", dayAt(9), dayAt(10), "ev-a", "Design review")};
    filter_->setAvailableWorkspaces(
        {WorkspaceMetadata("w-alpha", "Alpha", "member", "active", DateTime::local(clock_.now()))});
    ASSERT_TRUE(runTask(controller_->load()));
  }

  std::unique_ptr<TrackerTimelineToolbar> makeToolbar() {
    TrackerTimelineToolbar::Inputs inputs;
    inputs.filter = filter_;
    inputs.controller = controller_;
    inputs.period = period_;
    inputs.clock = &clock_;
    inputs.createEntry = [] {};
    return std::make_unique<TrackerTimelineToolbar>(std::move(inputs));
  }

  void selectSuggestion() {
    for (const ProductionTimelineSpan& span : controller_->spans()) {
      if (span.isSuggestion()) controller_->selectSingle(span.id);
    }
  }

  // The inline actions share one vertical centre and stand left to right
  // after the period controls, the last at the row's right edge. Read from
  // the allocations, which outlast the capture's frame (all of them share
  // the frame's window).
  static void expectAligned(TrackerTimelineToolbar& toolbar) {
    const Gtk::Allocation row = toolbar.get_allocation();
    const Gtk::Allocation controls = toolbar.periodControls().get_allocation();
    int previousRight = controls.get_x() + controls.get_width();
    const int centre = row.get_y() + row.get_height() / 2;
    std::vector<Gtk::Widget*> shown;
    for (Gtk::Widget* w : std::initializer_list<Gtk::Widget*>{
             toolbar.filterMenu(), toolbar.quickAccept(), toolbar.statusIndicator(), toolbar.createEntryButton(),
             toolbar.confirmAll(), toolbar.overflow()}) {
      if (w->get_visible()) shown.push_back(w);
    }
    ASSERT_FALSE(shown.empty());
    for (Gtk::Widget* w : shown) {
      const Gtk::Allocation box = w->get_allocation();
      EXPECT_GE(box.get_x(), previousRight - 1) << w->get_name() << " overlaps what stands before it";
      EXPECT_NEAR(box.get_y() + box.get_height() / 2, centre, 1) << w->get_name();
      EXPECT_GE(box.get_width(), 48) << w->get_name() << " has less than its slot";
      previousRight = box.get_x() + box.get_width();
    }
    EXPECT_NEAR(previousRight, row.get_x() + row.get_width(), 1) << "the overflow ends the row";
  }
};

TEST_F(TimelineToolbarScreenshots, FullRow) {
  selectSuggestion();
  for (const auto& [mode, theme] : kTimelineToolbarScreenshotsThemes) {
    SCOPED_TRACE(theme);
    std::unique_ptr<TrackerTimelineToolbar> toolbar = makeToolbar();
    toolbar->set_size_request(720, -1);
    // In a row of its own: the capture takes the widget out of its frame.
    Gtk::Box row(Gtk::ORIENTATION_HORIZONTAL, 0);
    row.pack_start(*toolbar, true, true);
    const std::string name = std::string("timeline-toolbar-full-") + theme;
    qv::testing::captureThemed(row, name, mode);
    expectAligned(*toolbar);
    auto png = Gdk::Pixbuf::create_from_file((qv::testing::screenshotDirectory() / (name + ".png")).string());
    EXPECT_GE(png->get_width(), 720);
    EXPECT_EQ(toolbar->layout(), TimelineActionLayout::full);
    EXPECT_EQ(toolbar->inlineActions(),
              (TimelineToolbarScreenshotsValues{"tracker-timeline-workspace-filter", "tracker-timeline-quick-accept", "tracker-timeline-status",
                      "tracker-timeline-create-entry", "tracker-timeline-confirm-all", "tracker-timeline-overflow"}));
    EXPECT_EQ(toolbar->periodControls().title().titleLabel().get_text(), "Day \u00B7 Tue, Mar 10");
    EXPECT_FALSE(toolbar->periodControls().title().titleLabel().get_layout()->is_ellipsized())
        << "the full title has its room";
    EXPECT_EQ(toolbar->filterMenu()->label().get_text(), "All");
  }
}

TEST_F(TimelineToolbarScreenshots, MinimalRow) {
  for (const auto& [mode, theme] : kTimelineToolbarScreenshotsThemes) {
    SCOPED_TRACE(theme);
    std::unique_ptr<TrackerTimelineToolbar> toolbar = makeToolbar();
    // The frame is at least 396 wide: a spacer keeps the row at 387.
    Gtk::Box row(Gtk::ORIENTATION_HORIZONTAL, 0);
    Gtk::Box spacer;
    spacer.set_size_request(9, -1);
    row.pack_start(*toolbar, true, true);
    row.pack_start(spacer, false, false);
    const std::string name = std::string("timeline-toolbar-minimal-") + theme;
    qv::testing::captureThemed(row, name, mode);
    EXPECT_EQ(toolbar->get_allocated_width(), 387);
    EXPECT_EQ(toolbar->layout(), TimelineActionLayout::minimal);
    EXPECT_EQ(toolbar->inlineActions(), (TimelineToolbarScreenshotsValues{"tracker-timeline-status", "tracker-timeline-overflow"}));
    EXPECT_EQ(toolbar->periodControls().title().titleLabel().get_text(), "Day \u00B7 Mar 10") << "compact";
    auto png = Gdk::Pixbuf::create_from_file((qv::testing::screenshotDirectory() / (name + ".png")).string());
    EXPECT_GE(png->get_width(), 396);
    EXPECT_LE(toolbar->get_allocated_height(), 64) << "one row";
    expectAligned(*toolbar);
  }
}

TEST_F(TimelineToolbarScreenshots, MinimalRowWithItsOverflowMenu) {
  selectSuggestion();
  for (const auto& [mode, theme] : kTimelineToolbarScreenshotsThemes) {
    SCOPED_TRACE(theme);
    std::unique_ptr<TrackerTimelineToolbar> toolbar = makeToolbar();
    MaterialTheme material;
    AppFrame frame("Quillvane", material.light(), material.dark(), mode);
    Gtk::Box page(Gtk::ORIENTATION_VERTICAL, 0);
    page.pack_start(*toolbar, false, false);
    frame.add(page);
    show(frame, 387, 360);
    window_->resize(387, 360);
    ASSERT_TRUE(qv::testing::runUntil([&] { return toolbar->get_allocated_width() == 387; }));
    settle();
    ASSERT_EQ(toolbar->layout(), TimelineActionLayout::minimal);
    TrackerTimelineOverflow& overflow = *toolbar->overflow();
    click(overflow);
    ASSERT_TRUE(qv::testing::runUntil([&] { return overflow.menuOpen() && overflow.menu().get_mapped(); }));
    settle();
    EXPECT_EQ(overflow.entryValues(), (TimelineToolbarScreenshotsValues{"filter-all", "filter-private", "filter-workspace:w-alpha", "",
                                              "create-entry", "confirm-all", "accept-selected", "", "undo"}));
    EXPECT_EQ(overflow.entryText("undo"), "Nothing to undo");

    // The menu hangs from the button's bottom right, 240 to 320 wide.
    Glib::RefPtr<Gdk::Window> menuWindow = overflow.menu().get_toplevel()->get_window();
    ASSERT_TRUE(menuWindow);
    int menuX = 0, menuY = 0;
    menuWindow->get_origin(menuX, menuY);
    const int menuWidth = menuWindow->get_width();
    const int menuHeight = menuWindow->get_height();
    EXPECT_GE(menuWidth, 240);
    EXPECT_LE(menuWidth, 320);
    int buttonX = 0, buttonY = 0;
    overflow.get_window()->get_origin(buttonX, buttonY);
    const Gtk::Allocation button = overflow.get_allocation();
    EXPECT_NEAR(menuX + menuWidth, buttonX + button.get_x() + button.get_width(), 12) << "right edges line up";
    EXPECT_NEAR(menuY, buttonY + button.get_y() + button.get_height(), 12) << "just under the button";

    // The window and the menu, as the display shows them.
    int windowX = 0, windowY = 0;
    window_->get_window()->get_origin(windowX, windowY);
    const int left = std::min(windowX, menuX);
    const int top = std::min(windowY, menuY);
    const int right = std::max(windowX + window_->get_width(), menuX + menuWidth);
    const int bottom = std::max(windowY + window_->get_height(), menuY + menuHeight);
    Glib::RefPtr<Gdk::Pixbuf> pixels =
        Gdk::Pixbuf::create(Gdk::Screen::get_default()->get_root_window(), left, top, right - left, bottom - top);
    ASSERT_TRUE(pixels);
    const std::string name = std::string("timeline-toolbar-overflow-") + theme;
    pixels->save((qv::testing::screenshotDirectory() / (name + ".png")).string(), "png");
    EXPECT_GE(pixels->get_width(), 387);
    EXPECT_GE(pixels->get_height(), menuHeight);

    // The menu is as tall as its entries: nothing to scroll, every entry
    // whole inside the menu's window and drawn there (its row holds more
    // than the one colour of a blank or black band).
    int minimumHeight = 0, naturalHeight = 0;
    overflow.menu().get_preferred_height(minimumHeight, naturalHeight);
    EXPECT_GE(menuHeight, naturalHeight) << "the menu is cut short";
    EXPECT_GE(menuHeight, 7 * 20) << "seven entries and two dividers take more room";
    for (const std::string& value : overflow.entryValues()) {
      if (value.empty()) continue;
      SCOPED_TRACE(value);
      Gtk::MenuItem* item = overflow.entry(value);
      ASSERT_TRUE(item->get_mapped());
      int itemX = 0, itemY = 0;
      item->get_window()->get_origin(itemX, itemY);
      const Gtk::Allocation box = item->get_allocation();
      itemX += box.get_x();
      itemY += box.get_y();
      EXPECT_GE(itemY, menuY);
      EXPECT_LE(itemY + box.get_height(), menuY + menuHeight);
      EXPECT_GE(itemX, menuX);
      EXPECT_LE(itemX + box.get_width(), menuX + menuWidth);
      const int cropTop = std::clamp(itemY - top, 0, pixels->get_height() - 1);
      const int cropBottom = std::clamp(itemY + box.get_height() - top, cropTop, pixels->get_height());
      const int cropLeft = std::clamp(itemX - left, 0, pixels->get_width() - 1);
      const int cropRight = std::clamp(itemX + box.get_width() - left, cropLeft, pixels->get_width());
      EXPECT_GT(distinctColours(pixels, cropLeft, cropTop, cropRight, cropBottom), 2u) << "the entry is not drawn";
    }
    overflow.closeMenu();
    settle();
    window_->remove();
    window_.reset();
  }
}

}  // namespace
}  // namespace qv
