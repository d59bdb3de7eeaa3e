#include "quillvane/screens/tracker/timeline/timeline_block.h"

#include "quillvane/screens/tracker/timeline/timeline_axis_geometry.h"
#include "quillvane/screens/tracker/timeline/timeline_identity_colors.h"
#include "quillvane/screens/tracker/timeline/timeline_strip_layout.h"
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

std::vector<double> timelineSeparatorOffsets(const TimelineAxisGeometry& geometry, const std::vector<Instant>& boundaries,
                                             Instant start, Instant end, double top) {
  const Instant drawnStart = std::max(start, geometry.dayStart());
  const Instant drawnEnd = std::min(end, geometry.dayEnd());
  std::vector<double> offsets;
  for (Instant boundary : boundaries) {
    if (boundary <= drawnStart || boundary >= drawnEnd) continue;
    offsets.push_back(geometry.offsetAt(boundary) + kStripHeaderHeight - top);
  }
  return offsets;
}

TimelineBlock::TimelineBlock(const TimelineStripActions& actions, std::function<Instant(double y)> timeAtY)
    : actions_(actions), time_at_y_(std::move(timeAtY)) {
  add_events(Gdk::BUTTON_PRESS_MASK | Gdk::BUTTON_RELEASE_MASK | Gdk::POINTER_MOTION_MASK | Gdk::ENTER_NOTIFY_MASK |
             Gdk::LEAVE_NOTIFY_MASK | Gdk::KEY_PRESS_MASK);
  set_can_focus(true);
  signal_query_tooltip().connect([this](int x, int y, bool, const Glib::RefPtr<Gtk::Tooltip>& tooltip) {
    return queryTooltip(x, y, tooltip);
  });
}

TimelineBlock::~TimelineBlock() {
  if (animation_tick_ != 0) remove_tick_callback(animation_tick_);
}

void TimelineBlock::setSpan(const TimelineStripSpan& span, std::vector<double> separators) {
  const bool named = span.id != span_.id || span.title != span_.title || span.selected != span_.selected ||
                     span.start != span_.start || span.end != span_.end || span.suggestion != span_.suggestion ||
                     duration_.empty();
  if (duration_.empty() || span.start != span_.start || span.end != span_.end) {
    duration_ = timelineDuration(span.end - span.start);
  }
  const bool emphasisChanged = span.selected != span_.selected || span.visualIdentity != span_.visualIdentity ||
                               span.suggestion != span_.suggestion;
  span_ = span;
  separators_ = std::move(separators);
  set_has_tooltip(span_.privacyMark);
  if (named) {
    set_name("production-span-positioned-" + span.id);
    if (auto accessible = get_accessible()) {
      accessible->set_name(accessibleNameOf(span));
      accessible->set_role(Atk::ROLE_PUSH_BUTTON);
    }
  }
  if (emphasisChanged && painted_) animateTo(restingEmphasis(currentPalette().brightness));
  queue_draw();
}

std::string TimelineBlock::accessibleNameOf(const TimelineStripSpan& span) {
  return std::string(span.suggestion ? "Suggestion: " : "Epoch: ") + span.title + ", " + clock(span.start) + " to " +
         clock(span.end) + (span.selected ? ", selected" : "");
}

TimelineSpanSurface TimelineBlock::surface() const {
  TimelineSpanSurface s;
  s.key = "production-span-" + span_.id;
  s.label = span_.label;
  s.visualIdentity = span_.visualIdentity;
  s.task = span_.task;
  s.durationText = duration_;
  s.note = span_.note;
  s.suggestion = span_.suggestion;
  s.selected = span_.selected;
  s.hovered = hovered_;
  s.privacyMark = span_.privacyMark;
  s.masked = span_.masked;
  s.width = get_allocated_width();
  s.height = get_allocated_height();
  s.separators = separators_;
  if (span_.privacyMark) s.lock = span_.lockLabel;
  return s;
}

TimelineStripPalette TimelineBlock::currentPalette() const {
  const AppFrame* frame = AppFrame::of(const_cast<TimelineBlock&>(*this));
  return TimelineStripPalette::of(frame != nullptr ? frame->activeTheme().scheme : MaterialTheme::lightScheme());
}

TimelineSurfaceEmphasis TimelineBlock::restingEmphasis(Brightness brightness) const {
  if (!colour_brightness_ || *colour_brightness_ != brightness || colour_identity_ != span_.visualIdentity) {
    colour_ = colorForCategory(span_.visualIdentity, brightness);
    colour_identity_ = span_.visualIdentity;
    colour_brightness_ = brightness;
  }
  return TimelineSurfaceEmphasis::of(span_.selected, span_.suggestion, hovered_, colour_);
}

TimelineSurfaceEmphasis TimelineBlock::emphasisNow(const TimelineStripPalette& palette) const {
  const TimelineSurfaceEmphasis rest = restingEmphasis(palette.brightness);
  if (!from_ || !to_ || !(*to_ == rest)) return rest;
  Glib::RefPtr<const Gdk::FrameClock> clock = get_frame_clock();
  if (!clock) return rest;
  const double t = static_cast<double>(clock->get_frame_time() - animation_start_) / (kTimelineSurfaceTransitionMs * 1000.0);
  return TimelineSurfaceEmphasis::between(*from_, *to_, t);
}

void TimelineBlock::animateTo(const TimelineSurfaceEmphasis& target) {
  Glib::RefPtr<Gdk::FrameClock> clock = get_frame_clock();
  if (!clock || !get_mapped()) {
    from_.reset();
    to_.reset();
    return;
  }
  from_ = painted_ ? painted_emphasis_ : target;
  to_ = target;
  animation_start_ = clock->get_frame_time();
  if (animation_tick_ != 0) return;
  animation_tick_ = add_tick_callback([this](const Glib::RefPtr<Gdk::FrameClock>& frameClock) {
    queue_draw();
    if (frameClock->get_frame_time() - animation_start_ < kTimelineSurfaceTransitionMs * 1000) return true;
    from_.reset();
    to_.reset();
    animation_tick_ = 0;
    return false;
  });
}

bool TimelineBlock::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  const TimelineStripPalette palette = currentPalette();
  TimelineSpanSurface shown = surface();
  // Hover and selection reach the paint through the emphasis alone, which
  // animates: the first frame after a change still shows the old look.
  shown.hovered = false;
  shown.selected = false;
  const TimelineSurfaceEmphasis emphasis = emphasisNow(palette);
  const int width = get_allocated_width();
  const int height = get_allocated_height();
  Glib::RefPtr<Gdk::Window> window = get_window();
  if (!window || width <= 0 || height <= 0) {
    paintTimelineSpanSurface(cr, shown, palette, &text_, emphasis);
    return true;
  }
  if (!painted_ || painted_width_ != width || painted_height_ != height || !(painted_surface_ == shown) ||
      !(painted_emphasis_ == emphasis) || !(painted_palette_ == palette)) {
    painted_ = Cairo::RefPtr<Cairo::Surface>(new Cairo::Surface(
        gdk_window_create_similar_image_surface(window->gobj(), CAIRO_FORMAT_ARGB32, width, height, 0), true));
    auto target = Cairo::Context::create(painted_);
    paintTimelineSpanSurface(target, shown, palette, &text_, emphasis);
    painted_surface_ = shown;
    painted_emphasis_ = emphasis;
    painted_palette_ = palette;
    painted_width_ = width;
    painted_height_ = height;
  }
  cr->set_source(painted_, 0, 0);
  cr->paint();
  return true;
}

bool TimelineBlock::queryTooltip(int x, int y, const Glib::RefPtr<Gtk::Tooltip>& tooltip) {
  const TimelineSpanSurface shown = surface();
  if (!shown.lock) return false;
  const TimelineSpanSurfaceLayout layout = layoutTimelineSpanSurface(shown);
  if (!layout.lockRect || !layout.lockRect->contains(x, y)) return false;
  tooltip->set_text(*shown.lock);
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
  if (!hovered_) {
    hovered_ = true;
    animateTo(restingEmphasis(currentPalette().brightness));
  }
  queue_draw();
  if (actions_.spanHover) actions_.spanHover(span_.id, time_at_y_(get_allocation().get_y() + event->y));
  return false;
}

bool TimelineBlock::on_leave_notify_event(GdkEventCrossing*) {
  if (hovered_) {
    hovered_ = false;
    animateTo(restingEmphasis(currentPalette().brightness));
  }
  queue_draw();
  if (actions_.spanHoverClear) actions_.spanHoverClear(span_.id);
  return false;
}

}  // namespace qv::timeline
