// The day timeline's current-time line and the light it runs while capture
// observes. TimelineNowIndicator derives its look from the same
// LiveCapturePresentation as the status line, so the two always agree; the
// day strip lays it over itself (in an overlay that passes pointer input
// through) with its axis geometry.
#pragma once

#include <optional>
#include <gtkmm.h>

#include <functional>
#include <memory>

#include "quillvane/screens/tracker/live_capture_presentation.h"
#include "quillvane/theme/rgba.h"

namespace qv {

// The day strip's vertical axis: its first and last instants and where an
// instant between them lies, in pixels from the strip's top.
struct TimelineAxisGeometry {
  Instant start;
  Instant end;
  std::function<double(Instant)> offsetAt;

  // `height` pixels from `start` to `end`, evenly.
  static TimelineAxisGeometry linear(Instant start, Instant end, double height);
};

// A horizontal line that glows and runs a light back and forth (3 s each
// way) while active; with animations switched off by the desktop it keeps
// the glow and stops the light. It animates only while shown.
class CaptureLightLine : public Gtk::DrawingArea {
 public:
  static constexpr int kHeight = 12;
  static constexpr double kRunnerSeconds = 3.0;
  // The light moves ten times a second, and only while its window is shown
  // and focused: a running capture wakes the program up for nothing else.
  static constexpr unsigned kFrameIntervalMs = 100;

  explicit CaptureLightLine(bool active = false);
  ~CaptureLightLine() override;

  void setActive(bool active);
  bool active() const { return active_; }
  bool reduceMotion() const { return reduce_motion_; }
  // The light is running now.
  bool animating() const { return frame_timer_.connected(); }
  // Where the light is, 0 (left) to 1 (right).
  double animationValue() const { return value_; }

  // What one frame of the line looks like, for a line `width` wide and
  // `height` high: the runner only when `animate`.
  static void paint(const Cairo::RefPtr<Cairo::Context>& cr, double width, double height, Rgba colour, bool active,
                    bool animate, double value);
  // The ping-pong position after `seconds` of running.
  static double valueAfter(double seconds);

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;
  void on_map() override;
  void on_unmap() override;

 private:
  void readMotionSetting();
  void updateAnimation();
  void stopAnimation();
  bool windowFocused();
  Rgba colour();

  bool active_;
  bool reduce_motion_ = false;
  double value_ = 0;
  sigc::connection frame_timer_;
  sigc::connection focus_watch_;
  gint64 started_us_ = 0;
  double started_value_ = 0;
  sigc::connection motion_watch_;
};

// The current-time line over the day strip: a CaptureLightLine whose middle
// sits at now's axis offset (plus the top inset), from the left inset to
// 4 px from the right edge, active while capture observes. Nothing shows
// before the axis start or from the axis end on. While shown it wakes when
// what it draws can next change (the line's pixel row, the axis bounds, a
// health observation going stale), at least once a minute, instead of
// every second: at the default zoom the line moves a pixel in 37 s.
class TimelineNowIndicator : public Gtk::Fixed {
 public:
  using NowFunction = std::function<Instant()>;
  static constexpr int kRightInset = 4;
  // The longest wait between two looks at the clock, which may have been
  // set or may have run on while the machine slept.
  static constexpr Duration kLongestWait = std::chrono::seconds(60);

  // The first instant after `now` at which the indicator would draw
  // something else (its line's row, shown or not, its look), within
  // kLongestWait; absent when nothing can change without a new state or
  // geometry.
  static std::optional<Instant> nextChangeAfter(const TimelineAxisGeometry& geometry,
                                                const autotracking::AutotrackingUiState* state, Instant now);

  TimelineNowIndicator(TimelineAxisGeometry geometry, std::shared_ptr<const autotracking::AutotrackingUiState> state,
                       int topInset, int leftInset, NowFunction clock);
  ~TimelineNowIndicator() override;

  void setState(std::shared_ptr<const autotracking::AutotrackingUiState> state);
  void setGeometry(TimelineAxisGeometry geometry);
  // Reads the clock and places the line again.
  void refresh();

  CaptureLightLine& line() { return line_; }
  bool lineShown() const { return line_shown_; }
  bool ticking() const { return tick_.connected(); }

 protected:
  void on_size_allocate(Gtk::Allocation& allocation) override;
  void on_map() override;
  void on_unmap() override;

 private:
  void place(int width);
  void scheduleNextLook();
  int requestedLineWidth();

  TimelineAxisGeometry geometry_;
  std::shared_ptr<const autotracking::AutotrackingUiState> state_;
  int top_inset_;
  int left_inset_;
  NowFunction clock_;
  CaptureLightLine line_;
  bool line_shown_ = false;
  std::optional<int> placed_top_;
  sigc::connection tick_;
  sigc::connection relayout_;
};

}  // namespace qv
