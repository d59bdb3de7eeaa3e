// The live capture status line and the timeline's light line as they are
// drawn, in both themes: each shot is saved as
// <build>/screenshots/live-capture-<what>-<theme>.png and checked for its
// texts, sizes, alignment and colours. In a window, the status line follows
// the clock only while capture runs, and the now line sits at now's place
// on the axis.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quillvane/screens/tracker/live_capture_status.h"
#include "quillvane/screens/tracker/live_capture_widgets.h"
#include "quillvane/theme/app_frame.h"
#include "quillvane/theme/material_theme.h"
#include "quillvane/widgets/testing/gui_test_support.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using autotracking::AutotrackingLifecycleState;
using autotracking::AutotrackingUiState;

const Instant kNow = Instant::fromSeconds(1'765'880'400);

std::shared_ptr<const AutotrackingUiState> runningOn(std::optional<std::string> app, Instant observedAt = kNow) {
  AutotrackingUiState state;
  state.explicitlyEnabled = true;
  state.lifecycle = AutotrackingLifecycleState::running;
  state.permission = autotracking::AutotrackingPermissionState::notRequired;
  state.healthObservedAt = observedAt;
  tracking::CaptureLiveActivity live;
  live.observedAt = observedAt;
  live.appLabel = std::move(app);
  state.liveActivity = live;
  return std::make_shared<const AutotrackingUiState>(state);
}

std::shared_ptr<const AutotrackingUiState> captureOn(AutotrackingLifecycleState lifecycle) {
  AutotrackingUiState state;
  state.explicitlyEnabled = true;
  state.lifecycle = lifecycle;
  return std::make_shared<const AutotrackingUiState>(state);
}

struct Colour {
  int r = 0;
  int g = 0;
  int b = 0;
};

Colour colourOf(guint32 pixel) {
  return {static_cast<int>((pixel >> 16) & 0xFF), static_cast<int>((pixel >> 8) & 0xFF),
          static_cast<int>(pixel & 0xFF)};
}
Colour colourOf(Rgba rgba) { return {rgba.red, rgba.green, rgba.blue}; }

int distance(Colour a, Colour b) { return std::max({std::abs(a.r - b.r), std::abs(a.g - b.g), std::abs(a.b - b.b)}); }

// How far along the way from `background` to `ink` the pixel lies (0..1),
// and how far off that way it is: antialiased ink lies on the way.
struct Blend {
  double along = 0;
  double off = 0;
};
Blend blendOf(Colour pixel, Colour background, Colour ink) {
  const double dr = ink.r - background.r, dg = ink.g - background.g, db = ink.b - background.b;
  const double pr = pixel.r - background.r, pg = pixel.g - background.g, pb = pixel.b - background.b;
  const double length = dr * dr + dg * dg + db * db;
  const double t = length == 0 ? 0 : (pr * dr + pg * dg + pb * db) / length;
  const double er = pr - t * dr, eg = pg - t * dg, eb = pb - t * db;
  return {t, std::sqrt(er * er + eg * eg + eb * eb)};
}

// A widget drawn as the application draws it: in a themed frame of the
// window's width, on an offscreen window.
// The light runs only in a focused window; with no window manager on the
// test display, the test gives the focus itself.
void focus(Gtk::Window& window) {
  window.present();
  if (Glib::RefPtr<Gdk::Window> shown = window.get_window()) shown->focus(GDK_CURRENT_TIME);
  ASSERT_TRUE(testing::runUntil([&] { return window.is_active(); })) << "the window never got the focus";
}

class Shot {
 public:
  Shot(Gtk::Widget& widget, ThemeMode mode)
      : widget_(widget), frame_("Quillvane", material_.light(), material_.dark(), mode), box_(Gtk::ORIENTATION_VERTICAL) {
    box_.set_border_width(10);
    box_.pack_start(widget_, false, false);
    frame_.add(box_);
    window_.set_size_request(396, -1);
    window_.add(frame_);
    window_.show_all();
  }
  ~Shot() {
    box_.remove(widget_);
    frame_.remove();
    window_.remove();
  }

  // Draws the frame, saves it as live-capture-<name>-<theme>.png.
  void take(const std::string& name) {
    ASSERT_TRUE(testing::runUntil([&] { return widget_.get_allocated_width() > 1; }));
    testing::waitForFrames(widget_, 4);
    surface_ = testing::renderWidget(frame_);
    const std::string theme = frame_.brightness() == Brightness::dark ? "dark" : "light";
    const std::filesystem::path file = testing::screenshotDirectory() / ("live-capture-" + name + "-" + theme + ".png");
    surface_->write_to_png(file.string());
    EXPECT_TRUE(std::filesystem::exists(file)) << file;
  }

  const ColorScheme& scheme() const { return frame_.activeTheme().scheme; }
  Colour background() const { return colourOf(scheme().surface); }
  // The pixel at (x, y) of `of`.
  Colour at(Gtk::Widget& of, int x, int y) {
    int fx = 0;
    int fy = 0;
    of.translate_coordinates(frame_, x, y, fx, fy);
    return colourOf(testing::pixelAt(surface_, fx, fy));
  }
  // The pixel of `of` that stands out most from the background.
  Colour strongest(Gtk::Widget& of) {
    Colour best = background();
    for (int y = 0; y < of.get_allocated_height(); ++y) {
      for (int x = 0; x < of.get_allocated_width(); ++x) {
        const Colour pixel = at(of, x, y);
        if (distance(pixel, background()) > distance(best, background())) best = pixel;
      }
    }
    return best;
  }

 private:
  Gtk::Widget& widget_;
  MaterialTheme material_;
  AppFrame frame_;
  Gtk::Box box_;
  Gtk::OffscreenWindow window_;
  Cairo::RefPtr<Cairo::ImageSurface> surface_;
};

class LiveCaptureWidgetsTest : public ::testing::TestWithParam<ThemeMode> {
 protected:
  static void SetUpTestSuite() { testing::initGtkForTests(); }
  void TearDown() override {
    if (auto settings = Gtk::Settings::get_default()) settings->property_gtk_enable_animations() = false;
  }
  static void allowAnimations(bool allowed) {
    Gtk::Settings::get_default()->property_gtk_enable_animations() = allowed;
    testing::pumpEvents();
  }
};

TEST_P(LiveCaptureWidgetsTest, TheStatusLineIsDrawnInTheColourOfItsState) {
  struct Case {
    std::string name;
    std::shared_ptr<const AutotrackingUiState> state;
    std::string label;
    std::string icon;
    Rgba ColorScheme::*ink;
  };
  const std::vector<Case> cases = {
      {"status-observing", runningOn("Terminal"), "Tracking \u00b7 Terminal", "media-record-symbolic",
       &ColorScheme::primary},
      {"status-attention", captureOn(AutotrackingLifecycleState::blocked), "Tracking needs attention",
       "dialog-information-symbolic", &ColorScheme::error},
      {"status-off", std::make_shared<const AutotrackingUiState>(AutotrackingUiState::noProfile()),
       "Automatic tracking off", "media-record-symbolic", &ColorScheme::onSurfaceVariant},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LiveCaptureStatus status([] { return kNow; });
    status.setState(c.state);
    Shot shot(status, GetParam());
    ASSERT_NO_FATAL_FAILURE(shot.take(c.name));
    EXPECT_EQ(status.label().get_text(), c.label);
    EXPECT_EQ(status.label().get_accessible()->get_name(), c.label);
    EXPECT_EQ(status.label().get_accessible()->get_role(), Atk::ROLE_STATUSBAR);
    EXPECT_EQ(status.icon().iconName(), c.icon);

    // One line: the icon small and centred on the text beside it.
    Gtk::Allocation icon = status.icon().get_allocation();
    Gtk::Allocation label = status.label().get_allocation();
    EXPECT_EQ(icon.get_width(), 12);
    EXPECT_LE(status.get_allocated_height(), 24);
    EXPECT_LE(std::abs((icon.get_y() + icon.get_height() / 2) - (label.get_y() + label.get_height() / 2)), 1);
    EXPECT_LT(icon.get_x() + icon.get_width(), label.get_x());

    // Icon and text in the state's colour, and nothing of the other tones.
    const Colour ink = colourOf(shot.scheme().*c.ink);
    EXPECT_LE(distance(shot.strongest(status.icon()), ink), 24) << "the icon is not drawn in the state's colour";
    // The dot is filled; the info outline is open between its ring and its "i".
    const Colour inside = shot.at(status.icon(), 3, 6);
    if (c.icon == "dialog-information-symbolic") {
      EXPECT_LE(distance(inside, shot.background()), 24) << "the info outline is filled";
      EXPECT_LE(distance(shot.at(status.icon(), 6, 7), ink), 24) << "no stem of the i";
    } else {
      EXPECT_LE(distance(inside, ink), 24) << "the dot is not filled";
    }
    const Blend text = blendOf(shot.strongest(status.label()), shot.background(), ink);
    EXPECT_GT(text.along, 0.5) << "the text is too faint";
    EXPECT_LT(text.off, 24) << "the text is not drawn in the state's colour";
  }
}

TEST_P(LiveCaptureWidgetsTest, ALongApplicationNameIsCutOnOneLine) {
  LiveCaptureStatus status([] { return kNow; });
  status.setState(runningOn(std::string(100, 'W')));
  Shot shot(status, GetParam());
  ASSERT_NO_FATAL_FAILURE(shot.take("status-long"));
  EXPECT_TRUE(status.label().get_layout()->is_ellipsized());
  EXPECT_EQ(status.label().get_layout()->get_line_count(), 1);
  EXPECT_LE(status.get_allocated_width(), 396 - 20);
  EXPECT_LE(status.get_allocated_height(), 24);
}

TEST_P(LiveCaptureWidgetsTest, TheLightLineGlowsAndRunsOnlyWhileObservingWithMotion) {
  struct Case {
    std::string name;
    bool active;
    bool motion;
  };
  for (const Case& c : {Case{"light-line-idle", false, true}, Case{"light-line-motion", true, true},
                        Case{"light-line-still", true, false}}) {
    SCOPED_TRACE(c.name);
    allowAnimations(c.motion);
    CaptureLightLine line(c.active);
    Shot shot(line, GetParam());
    ASSERT_NO_FATAL_FAILURE(shot.take(c.name));
    EXPECT_EQ(line.get_allocated_height(), CaptureLightLine::kHeight);
    // An off-screen window never has the focus: the runner is drawn where
    // it stands, and does not move.
    EXPECT_FALSE(line.animating());
    EXPECT_EQ(line.get_accessible()->get_name(), "Current time");

    const Colour ink = colourOf(c.active ? shot.scheme().primary : shot.scheme().outline);
    const Colour background = shot.background();
    const int width = line.get_allocated_width();
    // The dot at the left end, in the full colour.
    EXPECT_LE(distance(shot.at(line, 3, 6), ink), 24);
    // Glow: only while active, fading away from the middle.
    const Blend glow = blendOf(shot.at(line, width / 2, 1), background, ink);
    if (c.active) {
      EXPECT_GT(glow.along, 0.02) << "no glow";
      EXPECT_LT(glow.along, blendOf(shot.at(line, width / 2, 3), background, ink).along);
    } else {
      EXPECT_LE(distance(shot.at(line, width / 2, 1), background), 2) << "a glow on an idle line";
    }
    // The runner: a full-colour stretch of 28 px where the animation put it.
    std::vector<int> solid;
    // Right of the dot, which ends at x 6.
    for (int x = 7; x < width; ++x) {
      if (distance(shot.at(line, x, 6), ink) <= 24 && distance(shot.at(line, x, 5), ink) <= 24) solid.push_back(x);
    }
    if (c.active && c.motion) {
      ASSERT_FALSE(solid.empty()) << "no runner";
      const double expected = (width - 28) * line.animationValue();
      // At the start the dot hides its first pixels.
      EXPECT_GE(static_cast<int>(solid.size()), 20);
      EXPECT_LE(static_cast<int>(solid.size()), 32);
      if (expected > 10) {
        EXPECT_LE(std::abs(solid.front() - expected), 3);
      }
    } else {
      EXPECT_TRUE(solid.empty()) << "a runner from x " << (solid.empty() ? 0 : solid.front());
      // The base line at its opacity: half a pixel on each of the two rows.
      const Blend base = blendOf(shot.at(line, width / 2, 6), background, ink);
      EXPECT_NEAR(base.along, c.active ? 0.3 : 0.35, 0.12);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Themes, LiveCaptureWidgetsTest, ::testing::Values(ThemeMode::light, ThemeMode::dark),
                         [](const ::testing::TestParamInfo<ThemeMode>& info) {
                           return info.param == ThemeMode::dark ? std::string("dark") : std::string("light");
                         });

class LiveCaptureWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::initGtkForTests(); }
  void TearDown() override { Gtk::Settings::get_default()->property_gtk_enable_animations() = false; }
  // The tests' GTK starts with animations off.
  static void allowAnimationsForTest() {
    Gtk::Settings::get_default()->property_gtk_enable_animations() = true;
    testing::pumpEvents();
  }
  testing::TestWindow window_;
  Instant now_ = kNow;
};

TEST_F(LiveCaptureWindowTest, TheStatusLineGoesStaleOnItsOwnOnlyWhileCaptureRuns) {
  LiveCaptureStatus status([this] { return now_; });
  window_.add(status);
  ASSERT_NO_FATAL_FAILURE(window_.showAndWait());

  status.setState(std::make_shared<const AutotrackingUiState>(AutotrackingUiState::noProfile()));
  EXPECT_FALSE(status.ticking()) << "an idle program wakes up for the status line";
  status.setState(captureOn(AutotrackingLifecycleState::starting));
  EXPECT_EQ(status.label().get_text(), "Connecting to tracker\u2026");
  EXPECT_FALSE(status.ticking());

  status.setState(runningOn("Terminal"));
  EXPECT_EQ(status.label().get_text(), "Tracking \u00b7 Terminal");
  EXPECT_TRUE(status.ticking());
  // No new state: the next tick finds the observation 21 s old.
  now_ = kNow + 21s;
  EXPECT_TRUE(testing::runUntil([&] { return status.label().get_text() == "Waiting for tracker\u2026"; }, 5s))
      << status.label().get_text();
  EXPECT_TRUE(status.presentation().needsAttention);
  // The next observation brings the live state back at once.
  status.setState(runningOn("Editor", now_));
  EXPECT_EQ(status.label().get_text(), "Tracking \u00b7 Editor");

  status.setState(captureOn(AutotrackingLifecycleState::degraded));
  EXPECT_EQ(status.label().get_text(), "Tracking needs attention");
  EXPECT_FALSE(status.ticking());
}

TEST_F(LiveCaptureWindowTest, TheNowLineSitsAtNowOnTheAxisAndOnlyWithinIt) {
  const Instant start = kNow;
  const Instant end = kNow + 10h;
  allowAnimationsForTest();
  TimelineNowIndicator indicator(TimelineAxisGeometry::linear(start, end, 600), runningOn("Terminal", start + 5h),
                                 30, 22, [this] { return now_; });
  window_.add(indicator);
  now_ = start + 5h;
  ASSERT_NO_FATAL_FAILURE(window_.showAndWait());
  ASSERT_NO_FATAL_FAILURE(focus(window_));
  ASSERT_TRUE(testing::runUntil([&] { return indicator.line().get_allocated_width() > 1; }));
  EXPECT_TRUE(indicator.ticking());
  EXPECT_TRUE(indicator.lineShown());
  EXPECT_TRUE(indicator.line().active());
  EXPECT_TRUE(indicator.line().animating());
  auto place = [&] {
    int x = 0;
    int y = 0;
    indicator.line().translate_coordinates(indicator, 0, 0, x, y);
    return std::array<int, 3>{x, y, indicator.line().get_allocated_width()};
  };
  // The middle of the line at the axis offset (300) below the top inset.
  EXPECT_EQ(place(), (std::array<int, 3>{22, 300 + 30 - 6, 396 - 22 - 4}));

  // Exactly at the start: at the top of the axis.
  now_ = start;
  indicator.setState(runningOn("Terminal", start));
  ASSERT_TRUE(testing::runUntil([&] { return place()[1] == 24; })) << place()[1];
  EXPECT_TRUE(indicator.line().active());

  // Capture off: the line stays, dim and still.
  indicator.setState(std::make_shared<const AutotrackingUiState>(AutotrackingUiState::noProfile()));
  EXPECT_FALSE(indicator.line().active());
  EXPECT_FALSE(indicator.line().animating());

  // Exactly at the end, and before the start: nothing.
  now_ = end;
  indicator.refresh();
  EXPECT_FALSE(indicator.lineShown());
  EXPECT_FALSE(indicator.line().get_visible());
  now_ = start - 1s;
  indicator.refresh();
  EXPECT_FALSE(indicator.lineShown());

  window_.hide();
  EXPECT_FALSE(indicator.ticking()) << "a hidden indicator keeps waking up";
}

// The now line wakes only when what it draws can change: its row (the
// offset rounded to a pixel), the axis bounds, the staleness of a health
// observation, and at the latest after a minute.
TEST(TimelineNowIndicatorSchedule, TheNextLookIsWhenTheDrawingCanNextChange) {
  const Instant start = kNow;
  const Instant end = kNow + 10h;
  const TimelineAxisGeometry minutePerPixel = TimelineAxisGeometry::linear(start, end, 600);
  const TimelineAxisGeometry tenPixels = TimelineAxisGeometry::linear(start, end, 10);
  // Flat for 20 s (a compressed gap), then a pixel a second.
  const Instant gapEnd = start + 5h + 20s;
  const TimelineAxisGeometry gapThenSeconds{start, end, [gapEnd](Instant at) {
                                              const double past = static_cast<double>((at - gapEnd).count()) / 1e6;
                                              return 100 + std::max(0.0, past);
                                            }};
  const AutotrackingUiState off = AutotrackingUiState::noProfile();
  const std::shared_ptr<const AutotrackingUiState> observedNow = runningOn("Terminal", start + 5h);
  const std::shared_ptr<const AutotrackingUiState> observedAhead = runningOn("Terminal", start + 5h + 30s);
  struct Case {
    std::string name;
    const TimelineAxisGeometry* geometry;
    const AutotrackingUiState* state;
    Instant now;
    std::optional<Instant> expected;
  };
  const std::vector<Case> cases = {
      {"half a pixel on at a minute a pixel", &minutePerPixel, &off, start + 5h, start + 5h + 30s},
      {"a slow axis waits a minute", &tenPixels, &off, start + 5h, start + 5h + 60s},
      {"the axis end comes first", &tenPixels, &off, end - 2s, end},
      {"before the axis: its start", &minutePerPixel, &off, start - 10s, start},
      {"long before the axis: a minute", &minutePerPixel, &off, start - 1h, start - 1h + 60s},
      {"at the axis end nothing changes", &minutePerPixel, &off, end, std::nullopt},
      {"after the axis end nothing changes", &minutePerPixel, &off, end + 1h, std::nullopt},
      {"across an uneven stretch", &gapThenSeconds, &off, start + 5h, gapEnd + 500ms},
      {"a health observation goes stale", &tenPixels, observedNow.get(), start + 5h + 15s,
       start + 5h + 20s + Duration(1)},
      {"an observation ahead starts to count", &tenPixels, observedAhead.get(), start + 5h, start + 5h + 25s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<Instant> next = TimelineNowIndicator::nextChangeAfter(*c.geometry, c.state, c.now);
    ASSERT_EQ(next.has_value(), c.expected.has_value());
    if (!next) continue;
    EXPECT_LE(std::chrono::abs(*next - *c.expected), Duration(1ms)) << (*next - *c.expected).count() << " us off";
    EXPECT_GT(*next, c.now);
    if (*next < end && *next >= start && c.state == &off) {
      // The row moves at the instant found, not before.
      EXPECT_EQ(std::lround(c.geometry->offsetAt(*next - Duration(2ms))), std::lround(c.geometry->offsetAt(c.now)));
    }
  }
}

// Shown on an axis of a pixel a second, the line follows the real clock on
// its own, without waking every second for nothing on a slower axis.
TEST_F(LiveCaptureWindowTest, TheNowLineMovesOnItsOwnWhenItsRowChanges) {
  const auto began = std::chrono::steady_clock::now();
  const Instant start = kNow;
  const auto clock = [&] {
    return start + 100s + std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - began);
  };
  TimelineNowIndicator indicator(TimelineAxisGeometry::linear(start, start + 600s, 600),
                                 std::make_shared<const AutotrackingUiState>(AutotrackingUiState::noProfile()), 30,
                                 22, clock);
  window_.add(indicator);
  ASSERT_NO_FATAL_FAILURE(window_.showAndWait());
  auto top = [&] {
    int x = 0;
    int y = 0;
    indicator.line().translate_coordinates(indicator, 0, 0, x, y);
    return y;
  };
  ASSERT_TRUE(testing::runUntil([&] { return indicator.line().get_allocated_width() > 1; }));
  const int first = top();
  EXPECT_TRUE(testing::runUntil([&] { return top() >= first + 2; }, 5s)) << "the line stayed at row " << top();
  EXPECT_TRUE(indicator.ticking());
}

TEST_F(LiveCaptureWindowTest, TheLightRunsBackAndForthAndStopsWhenMotionIsSwitchedOff) {
  const std::vector<std::pair<double, double>> positions = {{0, 0},   {1.5, 0.5}, {3, 1},   {4.5, 0.5},
                                                            {6, 0},   {7.5, 0.5}, {9.75, 0.75}};
  for (const auto& [seconds, value] : positions) EXPECT_DOUBLE_EQ(CaptureLightLine::valueAfter(seconds), value) << seconds;

  allowAnimationsForTest();
  CaptureLightLine line(true);
  window_.add(line);
  ASSERT_NO_FATAL_FAILURE(window_.showAndWait());
  ASSERT_NO_FATAL_FAILURE(focus(window_));
  ASSERT_TRUE(line.animating());
  const double first = line.animationValue();
  EXPECT_TRUE(testing::runUntil([&] { return std::abs(line.animationValue() - first) > 0.05; }, 5s))
      << "the light does not move";

  Gtk::Settings::get_default()->property_gtk_enable_animations() = false;
  testing::pumpEvents();
  EXPECT_TRUE(line.reduceMotion());
  EXPECT_FALSE(line.animating());
  Gtk::Settings::get_default()->property_gtk_enable_animations() = true;
  testing::pumpEvents();
  EXPECT_TRUE(line.animating());
  line.setActive(false);
  EXPECT_FALSE(line.animating());
}

TEST_F(LiveCaptureWindowTest, TheLightRunsOnlyWhileItsWindowIsFocused) {
  allowAnimationsForTest();
  CaptureLightLine line(true);
  window_.add(line);
  ASSERT_NO_FATAL_FAILURE(window_.showAndWait());
  ASSERT_NO_FATAL_FAILURE(focus(window_));
  EXPECT_TRUE(line.animating());
  // Another window in front: the light stands still and wakes nothing up.
  testing::TestWindow other;
  ASSERT_NO_FATAL_FAILURE(other.showAndWait());
  ASSERT_NO_FATAL_FAILURE(focus(other));
  ASSERT_TRUE(testing::runUntil([&] { return !window_.is_active(); }));
  EXPECT_FALSE(line.animating());
  const double still = line.animationValue();
  testing::pumpEvents();
  EXPECT_DOUBLE_EQ(line.animationValue(), still);
  ASSERT_NO_FATAL_FAILURE(focus(window_));
  EXPECT_TRUE(line.animating());
  window_.hide();
  EXPECT_FALSE(line.animating());
}

}  // namespace
}  // namespace qv
