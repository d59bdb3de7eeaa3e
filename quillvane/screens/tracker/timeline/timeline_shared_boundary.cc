#include "quillvane/screens/tracker/timeline/timeline_shared_boundary.h"

#include <chrono>
#include <cmath>

#include "quillvane/screens/tracker/timeline/timeline_strip_painter.h"
#include "quillvane/theme/app_frame.h"
#include "quillvane/theme/material_theme.h"

namespace qv::timeline {

TimelineSharedBoundaryHandle::TimelineSharedBoundaryHandle(const TimelineStripActions& actions,
                                                           const TimelineStripSharedBoundary& pair)
    : actions_(actions), pair_(pair) {
  set_name("shared-boundary-" + pair.firstId + "-" + pair.secondId);
  add_events(Gdk::BUTTON_PRESS_MASK | Gdk::BUTTON_RELEASE_MASK | Gdk::POINTER_MOTION_MASK);
  signal_grab_broken_event().connect(
      [this](GdkEventGrabBroken*) {
        cancel();
        return false;
      },
      false);
  set_tooltip_text("Drag to resize both selected entries");
  if (auto accessible = get_accessible()) {
    accessible->set_name("Adjust shared boundary between the two selected entries");
    accessible->set_role(Atk::ROLE_SLIDER);
  }
}

void TimelineSharedBoundaryHandle::update(const TimelineStripSharedBoundary& pair, double pixelsPerMinute,
                                          bool mutating) {
  pair_ = pair;
  pixels_per_minute_ = pixelsPerMinute > 0 ? pixelsPerMinute : 1.6;
  mutating_ = mutating;
  queue_draw();
}

void TimelineSharedBoundaryHandle::on_realize() {
  Gtk::DrawingArea::on_realize();
  if (auto window = get_window()) {
    window->set_cursor(Gdk::Cursor::create(get_display(), "ns-resize"));
  }
}

bool TimelineSharedBoundaryHandle::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  const AppFrame* frame = AppFrame::of(*this);
  const TimelineStripPalette palette =
      TimelineStripPalette::of(frame != nullptr ? frame->activeTheme().scheme : MaterialTheme::lightScheme());
  const double width = get_allocated_width();
  const double top = (get_allocated_height() - 4) / 2.0;
  constexpr double r = 2;
  cr->begin_new_sub_path();
  cr->arc(width - r, top + r, r, -M_PI / 2, 0);
  cr->arc(width - r, top + 4 - r, r, 0, M_PI / 2);
  cr->arc(r, top + 4 - r, r, M_PI / 2, M_PI);
  cr->arc(r, top + r, r, M_PI, 3 * M_PI / 2);
  cr->close_path();
  setSource(cr, palette.primary);
  cr->fill_preserve();
  setSource(cr, palette.onPrimary);
  cr->set_line_width(0.75);
  cr->stroke();
  return true;
}

bool TimelineSharedBoundaryHandle::press(guint button, double rootY) {
  if (mutating_ || held_ || button != 1) return false;
  if (actions_.requestFocus) actions_.requestFocus();
  held_ = true;
  start_y_ = rootY;
  start_boundary_ = pair_.boundary;
  dragging_ = false;
  return true;
}

void TimelineSharedBoundaryHandle::move(double rootY) {
  if (!held_ || !start_boundary_) return;
  const double diff = rootY - start_y_;
  if (!dragging_ && std::abs(diff) < 4) return;
  dragging_ = true;
  const auto minutes = std::chrono::minutes(std::llround(diff / pixels_per_minute_));
  if (actions_.previewSharedBoundary) actions_.previewSharedBoundary(*start_boundary_ + minutes);
}

void TimelineSharedBoundaryHandle::release() {
  if (!held_) return;
  held_ = false;
  if (!dragging_) return;
  dragging_ = false;
  if (actions_.commitManipulation) actions_.commitManipulation();
}

void TimelineSharedBoundaryHandle::cancel() {
  held_ = false;
  if (dragging_ && actions_.clearBoundaryPreview) actions_.clearBoundaryPreview();
  dragging_ = false;
}

bool TimelineSharedBoundaryHandle::on_button_press_event(GdkEventButton* event) {
  if (event->type == GDK_BUTTON_PRESS) press(event->button, event->y_root);
  // Claimed either way, so the strip behind neither scrolls nor sweeps.
  return true;
}

bool TimelineSharedBoundaryHandle::on_motion_notify_event(GdkEventMotion* event) {
  move(event->y_root);
  return true;
}

bool TimelineSharedBoundaryHandle::on_button_release_event(GdkEventButton* event) {
  if (event->button == 1) release();
  return true;
}


}  // namespace qv::timeline
