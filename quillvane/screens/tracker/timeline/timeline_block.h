// One span on the strip: a painted block that is its own widget, so the
// pointer reaches it and assistive technology reads its name. Click selects
// it alone, Control-click toggles it, Shift-click selects the run up to it;
// moving over it reports the hovered instant.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <optional>
#include <string>

#include "quillvane/screens/tracker/timeline/timeline_strip_content.h"
#include "quillvane/screens/tracker/timeline/timeline_strip_painter.h"

namespace qv::timeline {

class TimelineBlock : public Gtk::DrawingArea {
 public:
  // `timeAtY` turns a content y (the block's top plus a y inside it) into
  // the instant under it.
  TimelineBlock(const TimelineStripActions& actions, std::function<Instant(double y)> timeAtY);

  void setSpan(const TimelineStripSpan& span);
  const TimelineStripSpan& span() const { return span_; }
  // "Suggestion: Design review, 09:00 to 10:05".
  static std::string accessibleNameOf(const TimelineStripSpan& span);
  TimelineBlockLook look() const;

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
  Instant timeAt(double y) const { return time_at_y_(get_allocation().get_y() + y); }

  const TimelineStripActions& actions_;
  std::function<Instant(double)> time_at_y_;
  TimelineStripSpan span_;
  bool hovered_ = false;
  // "09:00 – 10:05", written when the span's times change (formatting a
  // local clock is too slow for every paint).
  std::string times_;
  TimelineBlockText text_;
  // The block as last painted, whole. A redraw of a few rows (the guide line
  // passing) copies from it: painted under a small clip, Cairo would start
  // the dashed outline's pattern elsewhere.
  Cairo::RefPtr<Cairo::Surface> painted_;
  TimelineBlockLook painted_look_;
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

}  // namespace qv::timeline
