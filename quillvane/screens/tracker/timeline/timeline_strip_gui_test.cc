// The strip in a window of the application's size under Xvfb, driven by
// synthesized pointer events: zoom buttons and Control+wheel, compressed
// gaps, the gap fill button, range drags, block clicks, the current-time
// reveal and the header's picker and refresh button.
#include "quillvane/screens/tracker/timeline/timeline_strip.h"
#include "quillvane/screens/tracker/timeline/timeline_strip_gui_test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quillvane/utils/testing/local_zone_scope.h"
#include "quillvane/utils/time_utils.h"
#include "quillvane/widgets/testing/gui_test_support.h"
#include "quillvane/widgets/testing/pointer_crossings.h"

namespace qv::timeline {
namespace {

using namespace std::chrono_literals;
using qv::testing::runUntil;
using qv::testing::sendPointer;

using strip_testing::local;
using strip_testing::span;

class TimelineStripTest : public strip_testing::StripFixture {};

TEST_F(TimelineStripTest, PlusKeepsTheCentreInstantAtTheCentreAndStopsAtFiveHundredPercent) {
  show();
  auto adjustment = strip_->scroller().get_vadjustment();
  adjustment->set_value(600);
  settle();
  const double page = adjustment->get_page_size();
  const Instant centre = strip_->timeAtContentY(adjustment->get_value() + page / 2);
  EXPECT_EQ(strip_->zoomValue().get_text(), "100%");

  click(strip_->zoomInButton());
  EXPECT_EQ(strip_->zoomValue().get_text(), "125%");
  EXPECT_DOUBLE_EQ(strip_->zoom(), 2.0);
  EXPECT_TRUE(strip_->zoomControlsVisible());
  ASSERT_TRUE(runUntil([&] { return std::abs(adjustment->get_upper() - strip_->contentHeight(2.0)) < 1; }));
  settle();
  const Instant after = strip_->timeAtContentY(adjustment->get_value() + page / 2);
  EXPECT_LT(std::abs((after - centre).count()), std::chrono::microseconds(60s).count())
      << "the centre moved by " << (after - centre).count() << " us";

  for (int i = 0; i < 8; ++i) click(strip_->zoomInButton());
  EXPECT_EQ(strip_->zoomValue().get_text(), "500%");
  EXPECT_FALSE(strip_->zoomInButton().get_sensitive());
  EXPECT_TRUE(strip_->zoomOutButton().get_sensitive());
}

TEST_F(TimelineStripTest, ZoomButtonsWorkBeforeTheStripHasAScrollPosition) {
  TimelineStrip strip(actions_);
  strip.setContent(content_);
  strip.zoomByControl(-1);
  EXPECT_DOUBLE_EQ(strip.zoom(), 1.25);
  EXPECT_EQ(strip.zoomValue().get_text(), "78%");
}

TEST_F(TimelineStripTest, ControlWheelZoomsAndAPlainWheelSuspendsFollowing) {
  show();
  const double y = contentY(local(10));
  onContent(GDK_SCROLL, 150, y, GDK_CONTROL_MASK);
  EXPECT_EQ(strip_->zoomValue().get_text(), "125%");
  scroll_delta_ = 1;
  onContent(GDK_SCROLL, 150, contentY(local(10)), GDK_CONTROL_MASK);
  onContent(GDK_SCROLL, 150, contentY(local(10)), GDK_CONTROL_MASK);
  EXPECT_EQ(strip_->zoomValue().get_text(), "78%");
  onContent(GDK_SCROLL, 150, contentY(local(10)));
  EXPECT_EQ(strip_->zoomValue().get_text(), "78%");
  EXPECT_EQ(calls_, std::vector<std::string>{"suspend"});
}

TEST_F(TimelineStripTest, ALongGapIsCompressedExpandedAndCompactedAgain) {
  content_.gaps = {{local(12), local(13, 30), "No recorded activity", "No recorded activity"}, {local(14), local(15, 29), "Confirmed idle", "Confirmed idle"}};
  show();
  const std::string key = timelineGapKey(local(12), local(13, 30));
  Gtk::Button* gapBreak = strip_->compressedGapBreak(key);
  ASSERT_NE(gapBreak, nullptr);
  EXPECT_EQ(strip_->compressedGapBreak(timelineGapKey(local(14), local(15, 29))), nullptr) << "89 minutes stay to scale";
  const double compressed = strip_->geometry().compressedGapHeight();
  EXPECT_EQ(gapBreak->get_allocated_height(), static_cast<int>(compressed));
  EXPECT_EQ(gapBreak->get_accessible()->get_name(),
            formatLocalClock(local(12)) + " to " + formatLocalClock(local(13, 30)) +
                ", No recorded activity, 1h 30m, compressed time. Activate to expand.");
  EXPECT_DOUBLE_EQ(contentY(local(13, 30)) - contentY(local(12)), compressed);
  const double heightBefore = strip_->contentHeight(1.6);

  click(*gapBreak);
  EXPECT_TRUE(strip_->expandedGapKeys().contains(key));
  EXPECT_EQ(strip_->compressedGapBreak(key), nullptr);
  EXPECT_DOUBLE_EQ(strip_->contentHeight(1.6) - heightBefore, 90 * 1.6 - compressed);
  Gtk::Button* compact = strip_->compactButton(key);
  ASSERT_NE(compact, nullptr);
  EXPECT_EQ(compact->get_tooltip_text(), "Compact this time gap");
  EXPECT_EQ(compact->get_accessible()->get_name(), "Compact No recorded activity, 1h 30m");
  EXPECT_EQ(compact->get_allocated_height(), 32);

  click(*compact);
  EXPECT_FALSE(strip_->expandedGapKeys().contains(key));
  EXPECT_NE(strip_->compressedGapBreak(key), nullptr);
  EXPECT_EQ(strip_->compactButton(key), nullptr);
}

TEST_F(TimelineStripTest, TheFillButtonSitsInTheHoveredHourOrTheMiddleOfAShortGapAndFillsTheGap) {
  content_.gaps = {{local(13), local(16), "No recorded activity", "No recorded activity"}, {local(17), local(17, 40), "No recorded activity", "No recorded activity"}};
  content_.spans = {span("a", local(16), local(17)), span("b", local(17, 40), local(18))};
  content_.gaps[0].start = local(13);
  show();
  // Three hours are compressed; expand them to hover inside.
  click(*strip_->compressedGapBreak(timelineGapKey(local(13), local(16))));
  strip_->scroller().get_vadjustment()->set_value(contentY(local(13)) - 100);
  settle();

  onContent(GDK_MOTION_NOTIFY, 150, contentY(local(14, 40)));
  ASSERT_TRUE(strip_->gapFillButton().get_mapped());
  Gtk::Allocation fill = strip_->gapFillButton().get_allocation();
  EXPECT_NEAR(fill.get_y() + 10, contentY(local(14, 30)), 1.0) << "the middle of 14:00-15:00";
  EXPECT_EQ(fill.get_x(), 1);
  EXPECT_EQ(strip_->gapFillButton().get_tooltip_text(), "Fill " + formatLocalClock(local(13)) + " gap");

  onContent(GDK_MOTION_NOTIFY, 150, contentY(local(17, 10)));
  fill = strip_->gapFillButton().get_allocation();
  EXPECT_NEAR(fill.get_y() + 10, contentY(local(17, 20)), 1.0) << "the middle of the 40-minute gap";

  click(strip_->gapFillButton());
  ASSERT_EQ(fills_.size(), 1u);
  EXPECT_EQ(fills_[0], std::make_pair(local(17), local(17, 40)));
  EXPECT_FALSE(strip_->gapFillButton().get_mapped());
}

// GTK's criticals while it lives, as the log would have them.
class GtkCriticals {
 public:
  GtkCriticals() {
    handler_ = g_log_set_handler("Gtk", static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_FLAG_FATAL),
                                 &GtkCriticals::record, &messages_);
  }
  ~GtkCriticals() { g_log_remove_handler("Gtk", handler_); }
  const std::vector<std::string>& messages() const { return messages_; }

 private:
  static void record(const gchar*, GLogLevelFlags, const gchar* message, gpointer messages) {
    static_cast<std::vector<std::string>*>(messages)->push_back(message);
  }
  std::vector<std::string> messages_;
  guint handler_ = 0;
};

TEST_F(TimelineStripTest, TheFillButtonStaysUnmappedOutsideAGapAcrossTheStripBeingMappedAgain) {
  content_.gaps = {{local(17), local(17, 40), "No recorded activity", "No recorded activity"}};
  content_.spans = {span("a", local(16), local(17)), span("b", local(17, 40), local(18))};
  GtkCriticals criticals;
  show();
  strip_->scroller().get_vadjustment()->set_value(contentY(local(16)) - 100);
  settle();
  EXPECT_FALSE(strip_->gapFillButton().get_mapped());

  onContent(GDK_MOTION_NOTIFY, 150, contentY(local(17, 10)));
  ASSERT_TRUE(strip_->gapFillButton().get_mapped());
  onContent(GDK_MOTION_NOTIFY, 150, contentY(local(16, 30)));
  ASSERT_FALSE(strip_->gapFillButton().get_mapped());

  // The window hidden and shown again maps the strip's content anew.
  window_->hide();
  qv::testing::pumpEvents();
  window_->showAndWait();
  settle();
  EXPECT_FALSE(strip_->gapFillButton().get_mapped()) << "no gap is hovered";
  onContent(GDK_MOTION_NOTIFY, 150, contentY(local(17, 20)));
  EXPECT_TRUE(strip_->gapFillButton().get_mapped()) << "a gap hovered after the map offers the button again";
  EXPECT_TRUE(criticals.messages().empty()) << criticals.messages().front();
}

TEST_F(TimelineStripTest, DraggingOverFreeTimeOpensARangeAndAClickClearsTheSelection) {
  content_.gaps = {{local(3), local(6), "No recorded activity", "No recorded activity"}};
  show();
  strip_->scroller().get_vadjustment()->set_value(contentY(local(8)));
  settle();
  drag(local(10, 30), local(9, 15));
  ASSERT_EQ(fills_.size(), 1u);
  EXPECT_LT(std::abs((fills_[0].first - local(9, 15)).count()), 60'000'000);
  EXPECT_LT(std::abs((fills_[0].second - local(10, 30)).count()), 60'000'000);

  onContent(GDK_BUTTON_PRESS, 150, contentY(local(11)));
  onContent(GDK_BUTTON_RELEASE, 150, contentY(local(11)));
  EXPECT_EQ(calls_.back(), "clear");

  range_error_ = "The new entry must be at least 5 minutes long.";
  drag(local(10), local(10, 3));
  EXPECT_EQ(feedback_, std::vector<std::string>{"The new entry must be at least 5 minutes long."});
  EXPECT_EQ(fills_.size(), 1u);
}

TEST_F(TimelineStripTest, ARangeAcrossACompressedGapIsRefused) {
  content_.gaps = {{local(11), local(13), "No recorded activity", "No recorded activity"}};
  show();
  strip_->scroller().get_vadjustment()->set_value(contentY(local(9)));
  settle();
  drag(local(10), local(14));
  EXPECT_TRUE(fills_.empty());
  EXPECT_EQ(feedback_, std::vector<std::string>{"Expand the compressed time gap before creating a range across it."});
}

TEST_F(TimelineStripTest, BlocksSelectAloneToggleWithControlAndExtendWithShift) {
  content_.spans = {span("a", local(9), local(10)), span("b", local(10), local(11, 30), false)};
  content_.spans[1].selected = true;
  show();
  TimelineBlock* a = strip_->blockFor("a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->get_name(), "production-span-positioned-a");
  EXPECT_EQ(a->get_accessible()->get_name(), "Suggestion, Span a, identity Span a, " + formatLocalClock(local(9)) +
                                                " to " + formatLocalClock(local(10)));
  EXPECT_EQ(strip_->blockFor("b")->get_accessible()->get_name(),
            "Epoch, Span b, identity Span b, " + formatLocalClock(local(10)) + " to " + formatLocalClock(local(11, 30)));
  // The selection is the accessible's state, not a part of its name.
  auto readsSelected = [](TimelineBlock& block) {
    AtkStateSet* states = atk_object_ref_state_set(block.get_accessible()->gobj());
    const bool selected = atk_state_set_contains_state(states, ATK_STATE_SELECTED);
    g_object_unref(states);
    return selected;
  };
  EXPECT_FALSE(readsSelected(*a));
  EXPECT_TRUE(readsSelected(*strip_->blockFor("b")));
  EXPECT_EQ(a->get_allocated_height(), 96);
  EXPECT_EQ(a->get_allocated_width(), 396 - 26);
  click(*a);
  click(*a, GDK_CONTROL_MASK);
  click(*a, GDK_SHIFT_MASK);
  EXPECT_EQ(calls_, (std::vector<std::string>{"single:a", "toggle:a", "range:a"}));
}

TEST_F(TimelineStripTest, OverlapBadgesSitInTheGutterAndResolveTheirOverlap) {
  content_.spans = {span("a", local(9), local(10)), span("b", local(9, 30), local(11), false)};
  content_.overlaps = {{local(9, 30), local(10)}};
  show();
  Gtk::Button* badge = strip_->overlapBadge(0);
  ASSERT_NE(badge, nullptr);
  EXPECT_EQ(badge->get_tooltip_text(), "Resolve overlapping timeline blocks");
  EXPECT_EQ(badge->get_allocation().get_x(), 2);
  EXPECT_NEAR(badge->get_allocation().get_y() + 12, contentY(local(9, 45)), 1);
  click(*badge);
  EXPECT_EQ(calls_, std::vector<std::string>{"overlap:0"});
}

TEST_F(TimelineStripTest, CurrentTimeIsRevealedOnlyNearAnEdgeAndOnlyWhileFollowingIsAllowed) {
  content_.selectedDayIsToday = true;
  content_.followsCurrentPeriod = true;
  content_.automaticFollowingAllowed = true;
  show();
  auto adjustment = strip_->scroller().get_vadjustment();
  const double page = adjustment->get_page_size();
  EXPECT_NEAR(adjustment->get_value(), contentY(now_) - page / 2, 1) << "15:00 was off screen at first";

  // Well inside the viewport: a new request leaves the scroll alone.
  adjustment->set_value(contentY(now_) - 200);
  settle();
  content_.revealRequest = 1;
  strip_->setContent(content_);
  settle();
  EXPECT_NEAR(adjustment->get_value(), contentY(now_) - 200, 1);

  // Within 24 pixels of the bottom edge: centred.
  adjustment->set_value(contentY(now_) - page + 20);
  settle();
  content_.revealRequest = 2;
  strip_->setContent(content_);
  settle();
  EXPECT_NEAR(adjustment->get_value(), contentY(now_) - page / 2, 1);

  // A selected span stops following: nothing scrolls.
  adjustment->set_value(0);
  settle();
  content_.revealRequest = 3;
  content_.automaticFollowingAllowed = false;
  strip_->setContent(content_);
  settle();
  EXPECT_EQ(adjustment->get_value(), 0);
}

TEST_F(TimelineStripTest, ThePickerShowsItsLabelOnlyWhenWideAndIsLockedDuringAChange) {
  show(396);
  EXPECT_EQ(strip_->presetPicker().get_allocated_width(), 104);
  EXPECT_TRUE(strip_->presetPicker().get_sensitive());
  EXPECT_EQ(strip_->presetPicker().get_tooltip_text(), "Choose review preset. Current: Balanced");
  click(strip_->presetPicker());
  ASSERT_TRUE(runUntil([&] { return strip_->presetMenu().get_visible(); }));
  Gtk::RadioButton* flow = strip_->presetItem("flow");
  ASSERT_NE(flow, nullptr);
  EXPECT_EQ(flow->get_accessible()->get_name(), "Flow. Broader toolchain sessions with fewer fragments.");
  click(*flow);
  EXPECT_EQ(calls_, std::vector<std::string>{"preset:flow"});

  content_.presetId = "flow";
  content_.presetChanging = true;
  strip_->setContent(content_);
  settle();
  EXPECT_FALSE(strip_->presetPicker().get_sensitive());
  EXPECT_TRUE(strip_->presetProgress().get_visible());
  EXPECT_EQ(strip_->presetPicker().get_tooltip_text(), "Changing review preset");
  EXPECT_EQ(strip_->presetPicker().get_accessible()->get_name(), "Review preset: Flow");
}

TEST_F(TimelineStripTest, ANarrowPaneShowsThePickerAsAnIcon) {
  show(330);
  EXPECT_EQ(strip_->presetPicker().get_allocated_width(), 36);
}

TEST_F(TimelineStripTest, RefreshIsDisabledWhileTheDayLoads) {
  content_.loading = true;
  show();
  EXPECT_FALSE(strip_->refreshButton().get_sensitive());
  content_.loading = false;
  strip_->setContent(content_);
  click(strip_->refreshButton());
  EXPECT_EQ(calls_, std::vector<std::string>{"refresh"});
}

}  // namespace
}  // namespace qv::timeline

namespace qv::timeline {
namespace {

// While a drag moves, a status line spans the marked range and reads it in
// drag order (anchor first, even upwards); released, it goes.
TEST_F(TimelineStripTest, TheDraggedRangeIsAStatusLineReadingAnchorThenCurrent) {
  show();
  strip_->scroller().get_vadjustment()->set_value(contentY(local(9)) - 100);
  settle();
  onContent(GDK_BUTTON_PRESS, 150, contentY(local(10, 30)));
  EXPECT_FALSE(strip_->dragRangeWidget().get_visible()) << "a press alone marks nothing";
  onContent(GDK_MOTION_NOTIFY, 150, contentY(local(9, 15)), GDK_BUTTON1_MASK);
  TimelineDragRange& range = strip_->dragRangeWidget();
  ASSERT_TRUE(range.get_visible());
  auto accessible = range.get_accessible();
  ASSERT_TRUE(accessible);
  EXPECT_EQ(accessible->get_role(), Atk::ROLE_STATUSBAR);
  const Instant anchor = strip_->timeAtContentY(contentY(local(10, 30)));
  const Instant current = strip_->timeAtContentY(contentY(local(9, 15)));
  EXPECT_EQ(accessible->get_name(),
            "New entry from " + formatLocalClock(anchor) + " to " + formatLocalClock(current));
  EXPECT_EQ(accessible->get_name().substr(0, 33), "New entry from 10:30 (UTC+02:00) ");
  // Placed over the range: from the earlier instant, 75 minutes at 1.6 px/min.
  Gtk::Allocation box = range.get_allocation();
  EXPECT_EQ(box.get_x(), static_cast<int>(kStripGutterWidth));
  EXPECT_NEAR(box.get_y(), contentY(local(9, 15)), 1.0);
  EXPECT_NEAR(box.get_height(), 75 * 1.6, 1.0);
  EXPECT_EQ(box.get_width(), strip_->layout().get_allocated_width() - 26);

  onContent(GDK_BUTTON_RELEASE, 150, contentY(local(9, 15)), GDK_BUTTON1_MASK);
  EXPECT_FALSE(range.get_visible());
  ASSERT_EQ(fills_.size(), 1u);
}

// What the strip draws fades to transparent over the top and bottom 3.5 %
// of the viewport and is opaque between.
TEST_F(TimelineStripTest, TheContentFadesOutAtTheViewportsTopAndBottom) {
  show();
  strip_->scroller().get_vadjustment()->set_value(300);
  settle();
  Gtk::ScrolledWindow& scroller = strip_->scroller();
  const int width = scroller.get_allocated_width();
  const int height = scroller.get_allocated_height();
  ASSERT_GT(height, 400);
  auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, width, height);
  {
    auto cr = Cairo::Context::create(surface);
    gtk_widget_draw(GTK_WIDGET(scroller.gobj()), cr->cobj());
  }
  surface->flush();
  auto alphaAt = [&](int x, int y) {
    const unsigned char* row = surface->get_data() + y * surface->get_stride();
    return static_cast<int>(row[x * 4 + 3]);
  };
  const int x = width / 2;
  const int fade = static_cast<int>(height * kStripFadeFraction);
  EXPECT_LE(alphaAt(x, 0), 8);
  EXPECT_LE(alphaAt(x, height - 1), 8);
  EXPECT_GT(alphaAt(x, fade / 2), 60);
  EXPECT_LT(alphaAt(x, fade / 2), 200);
  EXPECT_EQ(alphaAt(x, fade + 2), 255);
  EXPECT_EQ(alphaAt(x, height / 2), 255);
  EXPECT_EQ(alphaAt(x, height - fade - 3), 255);
}

// The pointer crossing an offscreen strip as X would move it: each move's
// crossing events and motion, then the frame's layout. What the handlers
// left to redraw is read off the window, then painted and compared with a
// full repaint of the same state.
class TimelineStripHover : public ::testing::Test {
 protected:
  void SetUp() override {
    qv::testing::initGtkForTests();
    content_.dayStart = local(0);
    content_.dayEnd = local(0) + 24h;
    content_.spans = {span("a", local(9), local(9, 30)), span("b", local(9, 30), local(10)),
                      span("c", local(10, 30), local(11))};
    window_ = std::make_unique<Gtk::OffscreenWindow>();
    strip_ = std::make_unique<TimelineStrip>(actions_);
    strip_->setContent(content_);
    window_->set_size_request(396, 720);
    window_->add(*strip_);
    window_->show_all();
    for (int i = 0; i < 200 && strip_->layout().get_allocated_height() < 360; ++i) qv::testing::pumpEvents();
    strip_->scroller().get_vadjustment()->set_value(contentY(local(8)));
    for (int i = 0; i < 20; ++i) qv::testing::pumpEvents();
    bin_ = strip_->layout().get_bin_window()->gobj();
    crossings_.emplace(bin_);
    top_ = window_->get_window()->gobj();
  }

  double contentY(Instant t) const { return strip_->geometry().offsetAt(t) + kStripHeaderHeight; }

  // The shown child window of the content under (x, y), else the content's.
  GdkWindow* windowUnder(double& x, double& y) const {
    for (GList* at = gdk_window_peek_children(bin_); at != nullptr; at = at->next) {
      GdkWindow* child = GDK_WINDOW(at->data);
      int left = 0;
      int top = 0;
      gdk_window_get_position(child, &left, &top);
      if (gdk_window_is_visible(child) && x >= left && x < left + gdk_window_get_width(child) && y >= top &&
          y < top + gdk_window_get_height(child)) {
        x -= left;
        y -= top;
        return child;
      }
    }
    return bin_;
  }

  void moveTo(Instant t) {
    double x = 200;
    double y = contentY(t);
    GdkWindow* target = windowUnder(x, y);
    crossings_->moveTo(target, x, y);
    gtk_container_check_resize(GTK_CONTAINER(window_->gobj()));
  }

  void paintPending() {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gdk_window_process_updates(top_, TRUE);
    G_GNUC_END_IGNORE_DEPRECATIONS
  }

  // A rectangle of the content in the window's coordinates.
  cairo_rectangle_int_t inWindow(double x, double y, double width, double height) const {
    for (GdkWindow* at = bin_; at != top_; at = gdk_window_get_parent(at)) gdk_window_coords_to_parent(at, x, y, &x, &y);
    return {static_cast<int>(x), static_cast<int>(y), static_cast<int>(width), static_cast<int>(height)};
  }

  cairo_rectangle_int_t guideRow(Instant t) const {
    // The 6-pixel dot and the line, with a row of slack each side.
    return inWindow(0, std::round(contentY(t)) - 4, strip_->layout().get_allocated_width(), 9);
  }

  cairo_rectangle_int_t blockArea(const std::string& id) {
    const Gtk::Allocation a = strip_->blockFor(id)->get_allocation();
    return inWindow(a.get_x(), a.get_y(), a.get_width(), a.get_height());
  }

  Cairo::RefPtr<Cairo::ImageSurface> picture() {
    cairo_surface_t* shown = gtk_offscreen_window_get_surface(GTK_OFFSCREEN_WINDOW(window_->gobj()));
    auto copy = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, gdk_window_get_width(top_), gdk_window_get_height(top_));
    auto cr = Cairo::Context::create(copy);
    cairo_set_source_surface(cr->cobj(), shown, 0, 0);
    cr->paint();
    copy->flush();
    return copy;
  }

  // What is shown now against the same state painted whole.
  void expectSameAsAFullRepaint() {
    const auto incremental = picture();
    gtk_widget_queue_draw(GTK_WIDGET(window_->gobj()));
    paintPending();
    const auto full = picture();
    int differing = 0;
    std::string first;
    for (int y = 0; y < full->get_height(); ++y) {
      const auto* a = reinterpret_cast<const guint32*>(incremental->get_data() + y * incremental->get_stride());
      const auto* b = reinterpret_cast<const guint32*>(full->get_data() + y * full->get_stride());
      for (int x = 0; x < full->get_width(); ++x) {
        if (a[x] == b[x]) continue;
        if (differing++ < 8) {
          char values[64];
          std::snprintf(values, sizeof values, " (%d,%d: %08x, full %08x)", x, y, a[x], b[x]);
          first += values;
        }
      }
    }
    EXPECT_EQ(differing, 0) << "pixels differ from a full repaint:" << first;
  }

  static std::string describe(const cairo_region_t* region) {
    std::string text;
    for (int i = 0; i < cairo_region_num_rectangles(region); ++i) {
      cairo_rectangle_int_t r;
      cairo_region_get_rectangle(region, i, &r);
      text += " (" + std::to_string(r.x) + "," + std::to_string(r.y) + " " + std::to_string(r.width) + "x" +
              std::to_string(r.height) + ")";
    }
    return text.empty() ? " nothing" : text;
  }

  qv::testing::LocalZoneScope zone_{"Europe/Berlin"};
  TimelineStripActions actions_;
  TimelineStripContent content_;
  // The window first, so the strip leaves it before it goes.
  std::unique_ptr<Gtk::OffscreenWindow> window_;
  std::unique_ptr<TimelineStrip> strip_;
  GdkWindow* bin_ = nullptr;
  GdkWindow* top_ = nullptr;
  std::optional<qv::testing::PointerCrossings> crossings_;
};

TEST_F(TimelineStripHover, AMoveRedrawsOnlyTheGuideRowsAndTheBlocksItCrossesAndMatchesAFullRepaint) {
  struct Move {
    const char* what;
    int hour;
    int minute;
    // Blocks whose hover look changes: the one left and the one entered.
    std::vector<std::string> crossed;
  };
  const std::vector<Move> moves = {
      {"over free time", 8, 50, {}},
      {"onto a block", 9, 10, {"a"}},
      {"inside the block", 9, 20, {}},
      {"onto the next block", 9, 40, {"a", "b"}},
      {"off the block", 10, 15, {"b"}},
  };
  moveTo(local(8, 40));
  paintPending();
  ASSERT_TRUE(strip_->hoverTime().has_value());
  Instant last = *strip_->hoverTime();
  for (const Move& move : moves) {
    SCOPED_TRACE(move.what);
    const Instant at = local(move.hour, move.minute);
    moveTo(at);
    ASSERT_EQ(strip_->hoverTime(), strip_->timeAtContentY(contentY(at))) << "the guide line follows";

    cairo_region_t* expected = cairo_region_create();
    for (Instant row : {last, *strip_->hoverTime()}) {
      const cairo_rectangle_int_t r = guideRow(row);
      cairo_region_union_rectangle(expected, &r);
    }
    for (const std::string& id : move.crossed) {
      const cairo_rectangle_int_t r = blockArea(id);
      cairo_region_union_rectangle(expected, &r);
    }
    cairo_region_t* pending = gdk_window_get_update_area(top_);
    if (pending == nullptr) pending = cairo_region_create();
    EXPECT_TRUE(cairo_region_equal(pending, expected))
        << "redrawn:" << describe(pending) << "\nexpected:" << describe(expected);

    // Paint what the move asked for, then all of it, and compare.
    gdk_window_invalidate_region(top_, pending, TRUE);
    paintPending();
    // A block the pointer crossed changes its glow over 120 ms, redrawing
    // only itself; compare once that is over.
    const gint64 until = g_get_monotonic_time() + 250'000;
    while (g_get_monotonic_time() < until) {
      while (Gtk::Main::events_pending()) Gtk::Main::iteration(false);
      g_usleep(5'000);
    }
    paintPending();
    expectSameAsAFullRepaint();
    cairo_region_destroy(pending);
    cairo_region_destroy(expected);
    last = *strip_->hoverTime();
  }
}

// A drag hands the strip a new preview on every move; only the preview's
// old and new places are drawn again, so nothing of an earlier preview or
// of the faded original may stay behind.
TEST_F(TimelineStripHover, PreviewMovesAndItsEndLeaveNothingStaleAndMoveNoBlock) {
  std::map<std::string, Gtk::Allocation> placed;
  for (const char* id : {"a", "b", "c"}) placed[id] = strip_->blockFor(id)->get_allocation();
  struct Step {
    const char* what;
    std::optional<std::pair<Instant, Instant>> preview;
    bool valid = true;
  };
  const std::vector<Step> steps = {
      {"the preview appears", std::pair{local(9, 40), local(10, 10)}},
      {"it moves down", std::pair{local(10, 5), local(10, 35)}},
      {"it turns invalid over the next block", std::pair{local(10, 20), local(10, 50)}, false},
      {"it moves back up", std::pair{local(9, 35), local(10, 5)}},
      {"the preview ends", std::nullopt},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    TimelineStripContent next = strip_->content();
    next.pendingPreview.clear();
    next.pendingLabels.clear();
    if (step.preview) {
      next.pendingPreview.push_back({step.preview->first, step.preview->second});
      next.pendingLabels.push_back(std::string("Pending ") + step.what);
    }
    next.pendingValid = step.valid;
    next.spans[1].inPendingPreview = step.preview.has_value();
    strip_->setContent(std::move(next));
    gtk_container_check_resize(GTK_CONTAINER(window_->gobj()));
    paintPending();
    expectSameAsAFullRepaint();
    EXPECT_EQ(strip_->blockFor("b")->span().inPendingPreview, step.preview.has_value()) << "the original fades";
    bool pendingShown = false;
    for (Gtk::Widget* child : strip_->layout().get_children()) {
      if (child->get_name() == "production-pending-preview-0" && child->get_visible()) pendingShown = true;
    }
    EXPECT_EQ(pendingShown, step.preview.has_value()) << "the pending block is announced while shown";
    for (const auto& [id, allocation] : placed) {
      const Gtk::Allocation now = strip_->blockFor(id)->get_allocation();
      EXPECT_EQ(now.get_y(), allocation.get_y()) << id;
      EXPECT_EQ(now.get_height(), allocation.get_height()) << id;
    }
  }
  // A span changing beside the preview still moves its block.
  TimelineStripContent next = strip_->content();
  next.pendingPreview = {{local(9, 40), local(10, 10)}};
  next.spans[2].start = local(10, 45);
  strip_->setContent(std::move(next));
  gtk_container_check_resize(GTK_CONTAINER(window_->gobj()));
  paintPending();
  EXPECT_GT(strip_->blockFor("c")->get_allocation().get_y(), placed["c"].get_y());
  expectSameAsAFullRepaint();
}

TEST_F(TimelineStripHover, ANewCaptureStateReachesTheCurrentTimeLineAndRealChangesBesideItStillShow) {
  std::map<std::string, Gtk::Allocation> placed;
  for (const char* id : {"a", "b", "c"}) placed[id] = strip_->blockFor(id)->get_allocation();
  // Every health observation brings a new state, and nothing else.
  for (int observation = 0; observation < 3; ++observation) {
    auto state = std::make_shared<autotracking::AutotrackingUiState>();
    state->explicitlyEnabled = true;
    TimelineStripContent next = strip_->content();
    next.uiState = state;
    strip_->setContent(std::move(next));
    gtk_container_check_resize(GTK_CONTAINER(window_->gobj()));
    paintPending();
    EXPECT_EQ(strip_->content().uiState, state);
    expectSameAsAFullRepaint();
  }
  // A state arriving with a moved span still moves its block.
  TimelineStripContent next = strip_->content();
  next.uiState = std::make_shared<autotracking::AutotrackingUiState>();
  next.spans[2].start = local(10, 45);
  strip_->setContent(std::move(next));
  gtk_container_check_resize(GTK_CONTAINER(window_->gobj()));
  paintPending();
  EXPECT_GT(strip_->blockFor("c")->get_allocation().get_y(), placed["c"].get_y());
  EXPECT_EQ(strip_->blockFor("a")->get_allocation().get_y(), placed["a"].get_y());
  expectSameAsAFullRepaint();
}

// A capture observation reloads the day: the load starting and ending, a
// new capture state and the current-time reveal that follows place no
// block, so none is drawn again for them.
TEST_F(TimelineStripHover, WhatPlacesNoBlockRedrawsNoBlock) {
  // The first load of the day, and what the set-up left to draw, drawn first.
  for (const bool loading : {true, false}) {
    TimelineStripContent load = strip_->content();
    load.loading = loading;
    strip_->setContent(std::move(load));
    gtk_container_check_resize(GTK_CONTAINER(window_->gobj()));
  }
  if (cairo_region_t* left = gdk_window_get_update_area(top_)) {
    gdk_window_invalidate_region(top_, left, TRUE);
    cairo_region_destroy(left);
  }
  paintPending();
  struct Step {
    const char* what;
    std::function<void(TimelineStripContent&)> change;
  };
  const std::vector<Step> steps = {
      {"the day starts loading", [](TimelineStripContent& c) { c.loading = true; }},
      {"a new capture state", [](TimelineStripContent& c) {
         c.uiState = std::make_shared<autotracking::AutotrackingUiState>();
       }},
      {"the day has loaded", [](TimelineStripContent& c) { c.loading = false; }},
      {"a current-time reveal", [](TimelineStripContent& c) { ++c.revealRequest; }},
      {"following allowed again", [](TimelineStripContent& c) {
         c.automaticFollowingAllowed = !c.automaticFollowingAllowed;
       }},
  };
  std::map<std::string, Gtk::Allocation> placed;
  for (const char* id : {"a", "b", "c"}) placed[id] = strip_->blockFor(id)->get_allocation();
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    TimelineStripContent next = strip_->content();
    step.change(next);
    const bool loading = next.loading;
    strip_->setContent(std::move(next));
    gtk_container_check_resize(GTK_CONTAINER(window_->gobj()));
    cairo_region_t* pending = gdk_window_get_update_area(top_);
    if (pending == nullptr) pending = cairo_region_create();
    for (const auto& [id, allocation] : placed) {
      const cairo_rectangle_int_t block = blockArea(id);
      EXPECT_EQ(cairo_region_contains_rectangle(pending, &block), CAIRO_REGION_OVERLAP_OUT)
          << id << " redrawn:" << describe(pending);
      EXPECT_EQ(strip_->blockFor(id)->get_allocation().get_y(), allocation.get_y()) << id;
    }
    gdk_window_invalidate_region(top_, pending, TRUE);
    cairo_region_destroy(pending);
    paintPending();
    expectSameAsAFullRepaint();
    EXPECT_EQ(strip_->refreshButton().get_sensitive(), !loading);
  }
}

}  // namespace
}  // namespace qv::timeline
