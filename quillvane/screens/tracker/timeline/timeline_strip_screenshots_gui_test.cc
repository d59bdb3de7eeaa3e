// The strip's painted pieces in both themes, saved as
// <build>/screenshots/timeline-<state>-<theme>.png: block surfaces at the
// sizes that decide what they show, a selected block beside others, private
// and masked blocks, a compressed gap break wide and narrow, and the hour
// labels of the night the clocks go back. Each shot checks what it drew:
// identity colours, borders, stripes, where ink falls and the hour texts.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quillvane/screens/tracker/timeline/timeline_gap_break.h"
#include "quillvane/screens/tracker/timeline/timeline_identity_colors.h"
#include "quillvane/screens/tracker/timeline/timeline_span_surface.h"
#include "quillvane/screens/tracker/timeline/timeline_strip.h"
#include "quillvane/theme/app_frame.h"
#include "quillvane/theme/material_theme.h"
#include "quillvane/utils/testing/local_zone_scope.h"
#include "quillvane/utils/time_utils.h"
#include "quillvane/widgets/testing/gui_test_support.h"

namespace qv::timeline {
namespace {

using namespace std::chrono_literals;
using qv::testing::runUntil;

std::string themeName(ThemeMode mode) { return mode == ThemeMode::dark ? "dark" : "light"; }

// Shows `widget` in a themed frame of width x height, saves the window as
// <name>-<theme>.png and hands the pixels to `check`.
void shoot(Gtk::Widget& widget, int width, int height, const std::string& name, ThemeMode mode,
           const std::function<void(const Glib::RefPtr<Gdk::Pixbuf>&)>& check) {
  MaterialTheme material;
  AppFrame frame("Quillvane", material.light(), material.dark(), mode);
  frame.add(widget);
  Gtk::OffscreenWindow window;
  window.set_size_request(width, height);
  window.add(frame);
  window.show_all();
  ASSERT_TRUE(runUntil([&] { return widget.get_allocated_width() > 1; }));
  qv::testing::waitForFrames(widget, 4);
  qv::testing::pumpEvents();
  qv::testing::waitForFrames(widget, 2);
  Glib::RefPtr<Gdk::Pixbuf> pixels = window.get_pixbuf();
  ASSERT_TRUE(pixels);
  pixels->save((qv::testing::screenshotDirectory() / (name + "-" + themeName(mode) + ".png")).string(), "png");
  check(pixels);
  frame.remove();
  window.remove();
}

Rgba pixel(const Glib::RefPtr<Gdk::Pixbuf>& pixels, int x, int y) {
  const guint8* p = pixels->get_pixels() + y * pixels->get_rowstride() + x * pixels->get_n_channels();
  return Rgba{p[0], p[1], p[2], 255};
}

int distance(Rgba a, Rgba b) {
  return std::abs(a.red - b.red) + std::abs(a.green - b.green) + std::abs(a.blue - b.blue);
}

// Pixels in the box that differ clearly from `background`.
int inked(const Glib::RefPtr<Gdk::Pixbuf>& pixels, int left, int top, int right, int bottom, Rgba background,
          int threshold = 60) {
  int count = 0;
  for (int y = top; y < bottom; ++y) {
    for (int x = left; x < right; ++x) count += distance(pixel(pixels, x, y), background) > threshold;
  }
  return count;
}

ColorScheme schemeOf(ThemeMode mode) {
  MaterialTheme material;
  return mode == ThemeMode::dark ? material.dark().scheme : material.light().scheme;
}

// Surfaces painted side by side at fixed places, as the blocks paint them.
class SurfaceBoard : public Gtk::DrawingArea {
 public:
  struct Placed {
    double x;
    double y;
    TimelineSpanSurface surface;
  };
  explicit SurfaceBoard(std::vector<Placed> placed) : placed_(std::move(placed)) {}

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override {
    const AppFrame* frame = AppFrame::of(*this);
    const TimelineStripPalette palette = TimelineStripPalette::of(frame->activeTheme().scheme);
    setSource(cr, palette.surface);
    cr->paint();
    for (const Placed& p : placed_) {
      cr->save();
      cr->translate(p.x, p.y);
      paintTimelineSpanSurface(cr, p.surface, palette);
      cr->restore();
    }
    return true;
  }

 private:
  std::vector<Placed> placed_;
};

TimelineSpanSurface surface(const std::string& identity, double width, double height) {
  TimelineSpanSurface s;
  s.label = "Quillvane";
  s.task = "Release notes";
  s.durationText = "1h 5m";
  s.visualIdentity = identity;
  s.width = width;
  s.height = height;
  return s;
}

class TimelineStripScreenshots : public ::testing::TestWithParam<ThemeMode> {
 protected:
  void SetUp() override { qv::testing::initGtkForTests(); }
  qv::testing::LocalZoneScope zone_{"Europe/Berlin"};
};

TEST_P(TimelineStripScreenshots, BlockSizes) {
  const ThemeMode mode = GetParam();
  TimelineSpanSurface icons = surface("project:quill", 95, 120);
  icons.suggestion = true;
  icons.note = "Checked the numbers";
  icons.privacyMark = true;
  icons.lock = "Privacy rule";
  TimelineSpanSurface lockOnly = surface("project:quill", 43, 120);
  lockOnly.privacyMark = true;
  lockOnly.lock = "Privacy rule";
  SurfaceBoard board({{10, 10, icons},
                      {120, 10, lockOnly},
                      {180, 10, surface("epoch:design", 200, 30)},
                      {180, 50, surface("epoch:design", 200, 46)},
                      {180, 106, surface("epoch:design", 200, 64)}});
  shoot(board, 396, 200, "timeline-blocks-sizes", mode, [&](const Glib::RefPtr<Gdk::Pixbuf>& pixels) {
    const ColorScheme scheme = schemeOf(mode);
    EXPECT_EQ(distance(pixel(pixels, 11, 70), colorForCategory("project:quill", scheme.brightness)), 0);
    EXPECT_EQ(distance(pixel(pixels, 181, 140), colorForCategory("epoch:design", scheme.brightness)), 0);
    // Label chips: the 30-pixel block has one row, the 64-pixel block three.
    const Rgba tint30 = pixel(pixels, 370, 36);
    const Rgba tint64 = pixel(pixels, 370, 165);
    EXPECT_GT(inked(pixels, 190, 13, 330, 38, tint30), 30) << "the label";
    EXPECT_GT(inked(pixels, 190, 108, 330, 168, tint64), inked(pixels, 190, 13, 330, 38, tint30))
        << "label, task and duration";
    // 95 pixels wide: icons in the top right, no text below them.
    const Rgba tint95 = pixel(pixels, 60, 100);
    EXPECT_GT(inked(pixels, 50, 12, 105, 30, tint95), 20);
    // The privacy stripes are faint; text would not be.
    EXPECT_EQ(inked(pixels, 16, 40, 100, 125, tint95, 200), 0);
  });
}

TEST_P(TimelineStripScreenshots, BlocksSelected) {
  const ThemeMode mode = GetParam();
  TimelineSpanSurface selected = surface("project:quill", 370, 80);
  selected.selected = true;
  TimelineSpanSurface hovered = surface("project:quill", 370, 80);
  hovered.hovered = true;
  TimelineSpanSurface plain = surface("project:quill", 370, 80);
  plain.suggestion = true;
  SurfaceBoard board({{22, 10, plain}, {22, 95, selected}, {22, 180, hovered}});
  shoot(board, 396, 270, "timeline-blocks-selected", mode, [&](const Glib::RefPtr<Gdk::Pixbuf>& pixels) {
    const Rgba c = colorForCategory("project:quill", schemeOf(mode).brightness);
    EXPECT_EQ(distance(pixel(pixels, 22 + 200, 95 + 1), c), 0) << "the selected block's 2-pixel border";
    EXPECT_GT(distance(pixel(pixels, 22 + 200, 10 + 1), c), 30) << "no border on the plain one";
    // Selected is the strongest tint, a suggestion the faintest.
    const Rgba background = schemeOf(mode).surface;
    EXPECT_GT(distance(pixel(pixels, 300, 95 + 60), background), distance(pixel(pixels, 300, 10 + 60), background));
    EXPECT_GT(distance(pixel(pixels, 22 + 200, 180 + 3), pixel(pixels, 22 + 200, 180 + 40)), 10)
        << "the hovered block glows at its edge";
  });
}

TEST_P(TimelineStripScreenshots, BlocksPrivate) {
  const ThemeMode mode = GetParam();
  TimelineSpanSurface masked = surface("app:bank", 370, 70);
  masked.masked = true;
  masked.suggestion = true;
  masked.label = "Private";
  masked.task.clear();
  masked.privacyMark = true;
  masked.lock = "Private";
  TimelineSpanSurface rule = surface("app:editor", 370, 70);
  rule.privacyMark = true;
  rule.lock = "Privacy rule";
  rule.separators = {35};
  SurfaceBoard board({{22, 10, masked}, {22, 90, rule}});
  shoot(board, 396, 170, "timeline-blocks-private", mode, [&](const Glib::RefPtr<Gdk::Pixbuf>& pixels) {
    const ColorScheme scheme = schemeOf(mode);
    EXPECT_EQ(distance(pixel(pixels, 23, 40), colorForCategory("app:bank", scheme.brightness)), 0)
        << "a masked block keeps its identity colour";
    // Stripes: a row across the block changes shade every few pixels.
    int changes = 0;
    for (int x = 200; x < 380; ++x) changes += distance(pixel(pixels, x, 60), pixel(pixels, x + 1, 60)) > 6;
    EXPECT_GT(changes, 20) << "diagonal stripes over the block";
    EXPECT_EQ(distance(pixel(pixels, 22 + 370 - 8, 10 + 1 + 8), scheme.primary), 0) << "the suggestion dot";
  });
}

class StripShot : public TimelineStripScreenshots {
 protected:
  void SetUp() override {
    TimelineStripScreenshots::SetUp();
    actions_.now = [] { return Instant(); };
  }
  TimelineStripActions actions_;
};

TEST_P(StripShot, GapBreakWideAndNarrow) {
  const ThemeMode mode = GetParam();
  const Instant day = instantFromLocal(2026, 6, 3, 0, 0, 0, 0, TimeZone::local());
  TimelineStripContent content;
  content.dayStart = day;
  content.dayEnd = day + 24h;
  content.gaps = {{day, day + 3h, "No recorded activity", "No recorded activity"}};
  const std::string key = timelineGapKey(day, day + 3h);
  for (int width : {396, 60}) {
    TimelineStrip strip(actions_);
    strip.setContent(content);
    const std::string name = width > 100 ? "timeline-gap-break-wide" : "timeline-gap-break-narrow";
    shoot(strip, width, 300, name, mode, [&](const Glib::RefPtr<Gdk::Pixbuf>& pixels) {
      Gtk::Button* gapBreak = strip.compressedGapBreak(key);
      ASSERT_NE(gapBreak, nullptr);
      const Gtk::Allocation a = gapBreak->get_allocation();
      EXPECT_EQ(a.get_x(), 22);
      EXPECT_EQ(a.get_width(), strip.layout().get_allocated_width() - 26);
      if (width < 100) {
        ASSERT_LT(a.get_width(), 40) << "the pane is wider than asked";
      }
      EXPECT_EQ(a.get_height(), static_cast<int>(strip.geometry().compressedGapHeight()));
      EXPECT_EQ(gapBreak->get_accessible()->get_name(),
                "00:00 (UTC+02:00) to 03:00 (UTC+02:00), No recorded activity, 3h, compressed time. Activate to expand.");
      int ox = 0;
      int oy = 0;
      gapBreak->translate_coordinates(*gapBreak->get_toplevel(), 0, 0, ox, oy);
      const Rgba background = pixel(pixels, ox + a.get_width() / 2, oy + 2);
      const int all = inked(pixels, ox, oy + 3, ox + a.get_width(), oy + a.get_height() - 3, background);
      if (width > 100) {
        EXPECT_GT(inked(pixels, ox + 3, oy + 4, ox + 120, oy + 16, background), 20) << "the start clock";
        EXPECT_GT(all, 200) << "clocks and the middle row";
      } else {
        const int cx = ox + a.get_width() / 2;
        const int cy = oy + a.get_height() / 2;
        EXPECT_GT(all, 0);
        EXPECT_EQ(inked(pixels, cx - 8, cy - 8, cx + 8, cy + 8, background), all) << "only the centred icon";
      }
    });
  }
}

TEST_P(StripShot, HoursOnTheNightTheClocksGoBack) {
  const ThemeMode mode = GetParam();
  const Instant day = instantFromLocal(2026, 10, 25, 0, 0, 0, 0, TimeZone::local());
  TimelineStripContent content;
  content.dayStart = day;
  content.dayEnd = startOfLocalDayAfter(day, 1, TimeZone::local());
  TimelineStrip strip(actions_);
  strip.setContent(content);
  shoot(strip, 396, 420, "timeline-hours-dst", mode, [&](const Glib::RefPtr<Gdk::Pixbuf>&) {
    ASSERT_EQ(strip.hourLabels().size(), 26u);
    std::vector<int> twos;
    for (const auto& label : strip.hourLabels()) {
      if (label->get_text() == "2") twos.push_back(label->get_allocation().get_y());
    }
    ASSERT_EQ(twos.size(), 2u) << "02:00 comes twice";
    EXPECT_EQ(twos[1] - twos[0], 96) << "an hour apart at 1.6 px per minute";
    EXPECT_TRUE(strip.hourLabels()[3]->get_mapped());
  });
}

INSTANTIATE_TEST_SUITE_P(Themes, TimelineStripScreenshots, ::testing::Values(ThemeMode::light, ThemeMode::dark),
                         [](const auto& info) { return themeName(info.param); });
INSTANTIATE_TEST_SUITE_P(Themes, StripShot, ::testing::Values(ThemeMode::light, ThemeMode::dark),
                         [](const auto& info) { return themeName(info.param); });

}  // namespace
}  // namespace qv::timeline
