#include "quillvane/screens/tracker/timeline/timeline_block.h"

#include "quillvane/theme/app_frame.h"
#include "quillvane/theme/material_theme.h"
#include "quillvane/utils/time_utils.h"

namespace qv::timeline {

namespace {

std::string clock(Instant at) {
  const std::string text = formatLocalClock(at);
  return text.substr(0, text.find(' '));
}

}  // namespace

std::string timelineBlockTimes(Instant start, Instant end) { return clock(start) + " – " + clock(end); }

TimelineBlock::TimelineBlock(const TimelineStripActions& actions, std::function<Instant(double y)> timeAtY)
    : actions_(actions), time_at_y_(std::move(timeAtY)) {
  add_events(Gdk::BUTTON_PRESS_MASK | Gdk::BUTTON_RELEASE_MASK | Gdk::POINTER_MOTION_MASK | Gdk::ENTER_NOTIFY_MASK |
             Gdk::LEAVE_NOTIFY_MASK | Gdk::KEY_PRESS_MASK);
  set_can_focus(true);
}

void TimelineBlock::setSpan(const TimelineStripSpan& span) {
  const bool changed = span.id != span_.id || span.title != span_.title || span.selected != span_.selected ||
                       span.soleSelection != span_.soleSelection || span.inPendingPreview != span_.inPendingPreview ||
                       span.start != span_.start || span.end != span_.end || span.hatched != span_.hatched ||
                       span.running != span_.running || span.suggestion != span_.suggestion;
  const bool timesChanged = times_.empty() || span.start != span_.start || span.end != span_.end;
  span_ = span;
  if (timesChanged) times_ = timelineBlockTimes(span.start, span.end);
  if (!changed) return;
  set_name("production-span-positioned-" + span.id);
  if (auto accessible = get_accessible()) {
    accessible->set_name(accessibleNameOf(span));
    accessible->set_role(Atk::ROLE_PUSH_BUTTON);
  }
  queue_draw();
}

std::string TimelineBlock::accessibleNameOf(const TimelineStripSpan& span) {
  return std::string(span.suggestion ? "Suggestion: " : "Epoch: ") + span.title + ", " + clock(span.start) + " to " +
         clock(span.end) + (span.selected ? ", selected" : "");
}

TimelineBlockLook TimelineBlock::look() const {
  return {span_.suggestion, span_.title, times_, span_.hatched, span_.running,
          span_.selected,   span_.soleSelection, span_.inPendingPreview, hovered_};
}

bool TimelineBlock::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  const AppFrame* frame = AppFrame::of(*this);
  const ColorScheme scheme = frame != nullptr ? frame->activeTheme().scheme : MaterialTheme::lightScheme();
  const TimelineStripPalette palette = TimelineStripPalette::of(scheme);
  const TimelineBlockLook shown = look();
  const int width = get_allocated_width();
  const int height = get_allocated_height();
  Glib::RefPtr<Gdk::Window> window = get_window();
  if (!window || width <= 0 || height <= 0) {
    paintTimelineBlock(cr, width, height, shown, palette, &text_);
    return true;
  }
  if (!painted_ || painted_width_ != width || painted_height_ != height || !(painted_look_ == shown) ||
      !(painted_palette_ == palette)) {
    painted_ = Cairo::RefPtr<Cairo::Surface>(new Cairo::Surface(
        gdk_window_create_similar_image_surface(window->gobj(), CAIRO_FORMAT_ARGB32, width, height, 0), true));
    auto target = Cairo::Context::create(painted_);
    paintTimelineBlock(target, width, height, shown, palette, &text_);
    painted_look_ = shown;
    painted_palette_ = palette;
    painted_width_ = width;
    painted_height_ = height;
  }
  cr->set_source(painted_, 0, 0);
  cr->paint();
  return true;
}

bool TimelineBlock::on_button_press_event(GdkEventButton* event) {
  if (event->button != 1 || event->type != GDK_BUTTON_PRESS) return false;
  if (actions_.requestFocus) actions_.requestFocus();
  const bool plain = (event->state & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) == 0;
  // Edges of a selected block (also the two of a shared boundary) drag.
  const double height = get_allocated_height();
  if (plain && span_.selected && actions_.previewEdge && height > 3 * kTimelineEdgeHandle) {
    if (event->y <= kTimelineEdgeHandle) edge_drag_ = true;
    if (event->y >= height - kTimelineEdgeHandle) edge_drag_ = false;
    if (edge_drag_) return true;
  }
  if (plain && span_.soleSelection && actions_.armSplitAt && actions_.armSplitAt(span_.id, timeAt(event->y))) {
    return true;
  }
  activate(event->state);
  return true;
}

bool TimelineBlock::on_button_release_event(GdkEventButton* event) {
  if (event->button != 1 || !edge_drag_) return false;
  edge_drag_.reset();
  if (actions_.commitEdge) actions_.commitEdge(span_.id);
  return true;
}

void TimelineBlock::activate(guint modifiers) {
  const std::string id = span_.id;
  if ((modifiers & GDK_CONTROL_MASK) != 0) {
    if (actions_.toggleSelection) actions_.toggleSelection(id);
  } else if ((modifiers & GDK_SHIFT_MASK) != 0) {
    if (actions_.rangeSelect) actions_.rangeSelect(id);
  } else if (actions_.selectSingle) {
    actions_.selectSingle(id);
  }
}

bool TimelineBlock::on_key_press_event(GdkEventKey* event) {
  if (event->keyval == GDK_KEY_space) {
    activate(event->state);
    return true;
  }
  return false;
}

bool TimelineBlock::on_motion_notify_event(GdkEventMotion* event) {
  if (edge_drag_) {
    if (actions_.previewEdge) actions_.previewEdge(span_.id, *edge_drag_, timeAt(event->y));
    return true;
  }
  if (actions_.spanHover) actions_.spanHover(span_.id, time_at_y_(get_allocation().get_y() + event->y));
  return false;
}

bool TimelineBlock::on_enter_notify_event(GdkEventCrossing* event) {
  hovered_ = true;
  queue_draw();
  if (actions_.spanHover) actions_.spanHover(span_.id, time_at_y_(get_allocation().get_y() + event->y));
  return false;
}

bool TimelineBlock::on_leave_notify_event(GdkEventCrossing*) {
  hovered_ = false;
  queue_draw();
  if (actions_.spanHoverClear) actions_.spanHoverClear(span_.id);
  return false;
}

}  // namespace qv::timeline
