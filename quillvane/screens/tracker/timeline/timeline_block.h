// One span on the strip: a painted block that is its own widget, so the
// pointer reaches it and assistive technology reads its name. Click selects
// it alone, Control-click toggles it, Shift-click selects the run up to it;
// moving over it reports the hovered instant.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "quillvane/screens/tracker/timeline/timeline_span_surface.h"
#include "quillvane/screens/tracker/timeline/timeline_strip_content.h"
#include "quillvane/screens/tracker/timeline/timeline_strip_painter.h"

namespace qv::timeline {

class TimelineBlock : public Gtk::DrawingArea {
 public:
  ~TimelineBlock() override;
  // `timeAtY` turns a content y (the block's top plus a y inside it) into
  // the instant under it.
  TimelineBlock(const TimelineStripActions& actions, std::function<Instant(double y)> timeAtY);

  // `separators`: the span's split boundaries as distances from the block's
  // drawn top.
  void setSpan(const TimelineStripSpan& span, std::vector<double> separators = {});
  const TimelineStripSpan& span() const { return span_; }
  // "Suggestion: Design review, 09:00 to 10:05".
  static std::string accessibleNameOf(const TimelineStripSpan& span);
  // The surface as painted at the block's allocated size.
  TimelineSpanSurface surface() const;
  bool hovered() const { return hovered_; }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;
  bool on_button_press_event(GdkEventButton* event) override;
  bool on_motion_notify_event(GdkEventMotion* event) override;
  bool on_enter_notify_event(GdkEventCrossing* event) override;
  bool on_leave_notify_event(GdkEventCrossing* event) override;
  bool on_key_press_event(GdkEventKey* event) override;
  bool on_button_release_event(GdkEventButton* event) override;

 private:
  void activate(guint modifiers);
  // Starts the 120 ms change of colour, border and glow towards `target`.
  void animateTo(const TimelineSurfaceEmphasis& target);
  TimelineSurfaceEmphasis emphasisNow(const TimelineStripPalette& palette) const;
  // The look at rest; the identity's colour is found once per identity and theme.
  TimelineSurfaceEmphasis restingEmphasis(Brightness brightness) const;
  TimelineStripPalette currentPalette() const;
  // The lock's tooltip: the privacy state's label, over the lock only.
  bool queryTooltip(int x, int y, const Glib::RefPtr<Gtk::Tooltip>& tooltip);
  Instant timeAt(double y) const { return time_at_y_(get_allocation().get_y() + y); }

  const TimelineStripActions& actions_;
  std::function<Instant(double)> time_at_y_;
  TimelineStripSpan span_;
  std::vector<double> separators_;
  bool hovered_ = false;
  // `timelineDuration` of the span, written when its times change.
  std::string duration_;
  TimelineSurfaceTextCache text_;
  mutable std::string colour_identity_;
  mutable std::optional<Brightness> colour_brightness_;
  mutable Rgba colour_;
  // The change in flight: from `from_` at `animation_start_` to `to_`.
  std::optional<TimelineSurfaceEmphasis> from_;
  std::optional<TimelineSurfaceEmphasis> to_;
  std::int64_t animation_start_ = 0;
  guint animation_tick_ = 0;
  // The block as last painted, whole. A redraw of a few rows (the guide line
  // passing) copies from it.
  Cairo::RefPtr<Cairo::Surface> painted_;
  TimelineSpanSurface painted_surface_;
  TimelineSurfaceEmphasis painted_emphasis_;
  TimelineStripPalette painted_palette_{};
  int painted_width_ = 0;
  int painted_height_ = 0;
  // The edge being dragged: true for the start edge.
  std::optional<bool> edge_drag_;
};

// How close to a selected block's top or bottom a press takes the edge.
inline constexpr double kTimelineEdgeHandle = 6;

// "09:00 – 10:05" in local time.
std::string timelineBlockTimes(Instant start, Instant end);

// The split boundaries of a span as distances from its block's drawn top
// (`top`, content y): a block cut at the day's start is measured from where
// it is drawn, not from where the span began.
std::vector<double> timelineSeparatorOffsets(const TimelineAxisGeometry& geometry, const std::vector<Instant>& boundaries,
                                             Instant start, Instant end, double top);

}  // namespace qv::timeline
