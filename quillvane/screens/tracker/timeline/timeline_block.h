// One span on the strip: a painted block that is its own widget, so the
// pointer reaches it and assistive technology reads its name. Click selects
// it alone, Control-click toggles it, Shift-click selects the run up to it, a
// click on the sole selected splittable span asks for a split there; moving
// over it reports the hovered instant. The sole selected block moves by its
// body and resizes by its edges: a mouse at once, touch and stylus after the
// drag is recognised. Each move previews through the view; the release
// commits when at least a whole minute moved.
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

enum class TimelineManipulationKind { start, end, body };

// What the strip tells every block besides its span.
struct TimelineBlockContext {
  double pixelsPerMinute = 1.6;
  Instant dayStart;
  Instant dayEnd;
  // A structural mutation or a review-preset change runs.
  bool mutating = false;
  // The controller holds a boundary preview.
  bool boundaryAdjustmentHeld = false;
};

// A drag needs this many pixels before it previews anything.
inline constexpr double kTimelineManipulationThreshold = 4;
// A block the pending preview replaces is drawn this faint.
inline constexpr double kTimelineReplacedOpacity = 0.42;

class TimelineBlock : public Gtk::DrawingArea {
 public:
  ~TimelineBlock() override;
  explicit TimelineBlock(const TimelineStripActions& actions);

  // `separators`: the span's split boundaries as distances from the block's
  // drawn top.
  void setSpan(const TimelineStripSpan& span, std::vector<double> separators = {});
  void setContext(const TimelineBlockContext& context) { context_ = context; }
  // Only a preview over the block came or went: fade or restore it.
  void setInPendingPreview(bool replaced);
  const TimelineStripSpan& span() const { return span_; }
  // "Suggestion, Design review, identity design, 09:00 (UTC+01:00) to
  // 10:05 (UTC+01:00)"; a running span's ends in ", updates live". Whether
  // it is selected is the accessible's selected state, not its name.
  static std::string accessibleNameOf(const TimelineStripSpan& span);
  // The surface as painted at the block's allocated size.
  TimelineSpanSurface surface() const;
  bool hovered() const { return hovered_; }

  // Sole selection, not running, nothing mutating, and no other drag's
  // boundary preview held.
  bool manipulable() const;
  // The edge zone for a press by mouse or by touch, in pixels.
  double edgeZone(bool touch) const;
  // What a press at local y would change.
  TimelineManipulationKind kindAt(bool touch, double y) const;
  std::optional<TimelineManipulationKind> manipulation() const { return kind_; }
  // The instant at a local y: whole minutes from the drawn top.
  Instant timeAt(double y) const;
  // A touch event on the block (GTK's, or a test's synthetic one).
  bool handleTouch(const GdkEventTouch& event);
  // The vertical drag gesture of a touch or stylus: recognised at `y` after
  // it went down at the recorded touch start.
  void startDragManipulation(bool touch, double y);
  void updateDragManipulation(double delta);
  void endDragManipulation();
  void cancelManipulation();

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;
  bool on_button_press_event(GdkEventButton* event) override;
  bool on_motion_notify_event(GdkEventMotion* event) override;
  bool on_enter_notify_event(GdkEventCrossing* event) override;
  bool on_leave_notify_event(GdkEventCrossing* event) override;
  bool on_key_press_event(GdkEventKey* event) override;
  bool on_button_release_event(GdkEventButton* event) override;
  bool onGrabBroken();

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
  // The span's part inside the day: a block cut at the day's edge is drawn
  // and measured from there, and its cut edge is not an edge to grab.
  Instant drawnStart() const { return std::max(span_.start, context_.dayStart); }
  Instant drawnEnd() const { return std::min(span_.end, context_.dayEnd); }
  double drawnHeight() const;
  void captureTap(guint state);
  void clearTap();
  void tapUp(double y);
  void beginManipulation(bool touch, double y);
  void updateManipulationBy(double delta);
  void finishManipulation();

  const TimelineStripActions& actions_;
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
  TimelineBlockContext context_;
  std::optional<TimelineManipulationKind> kind_;
  double travel_ = 0;
  bool active_ = false;
  // The mouse drives a manipulation directly; its last root y.
  bool mouse_held_ = false;
  double mouse_last_y_ = 0;
  bool pointer_finished_ = false;
  // Where a touch or stylus went down (sequence, or null for a stylus
  // button), and its last y once its drag was recognised.
  struct TouchStart {
    const void* pointer = nullptr;
    double y = 0;
    bool dragging = false;
    double lastY = 0;
  };
  std::optional<TouchStart> touch_start_;
  // The modifiers when the tap's button went down.
  struct TapModifiers {
    bool extend = false;
    bool toggle = false;
  };
  bool tap_held_ = false;
  std::optional<TapModifiers> tap_modifiers_;
  double tap_y_ = 0;
};

// "09:00 – 10:05" in local time.
std::string timelineBlockTimes(Instant start, Instant end);

// The split boundaries of a span as distances from its block's drawn top
// (`top`, content y): a block cut at the day's start is measured from where
// it is drawn, not from where the span began.
std::vector<double> timelineSeparatorOffsets(const TimelineAxisGeometry& geometry, const std::vector<Instant>& boundaries,
                                             Instant start, Instant end, double top);

}  // namespace qv::timeline
