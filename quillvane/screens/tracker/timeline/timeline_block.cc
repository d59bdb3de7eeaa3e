#include "quillvane/screens/tracker/timeline/timeline_block.h"

#include <gtk/gtk-a11y.h>

#include <algorithm>
#include <cmath>

#include "quillvane/screens/tracker/timeline/desktop_shortcut_catalog.h"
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

namespace {

// The block's accessible: a widget's, with the selected state taken from
// the block, so assistive technology reads the selection apart from the name.
constexpr const char* kSelectedKey = "quillvane-timeline-block-selected";

AtkStateSet* (*baseRefStateSet)(AtkObject*) = nullptr;

AtkStateSet* blockRefStateSet(AtkObject* accessible) {
  AtkStateSet* states = baseRefStateSet(accessible);
  GtkWidget* widget = gtk_accessible_get_widget(GTK_ACCESSIBLE(accessible));
  if (widget != nullptr && g_object_get_data(G_OBJECT(widget), kSelectedKey) != nullptr) {
    atk_state_set_add_state(states, ATK_STATE_SELECTED);
  }
  if (widget != nullptr) atk_state_set_add_state(states, ATK_STATE_SELECTABLE);
  return states;
}

void blockAccessibleClassInit(gpointer klass, gpointer) {
  AtkObjectClass* atk = ATK_OBJECT_CLASS(klass);
  baseRefStateSet = atk->ref_state_set;
  atk->ref_state_set = blockRefStateSet;
}

GType blockAccessibleType() {
  static const GType type = [] {
    GTypeInfo info{};
    info.class_size = sizeof(GtkWidgetAccessibleClass);
    info.instance_size = sizeof(GtkWidgetAccessible);
    info.class_init = blockAccessibleClassInit;
    return g_type_register_static(GTK_TYPE_WIDGET_ACCESSIBLE, "QuillvaneTimelineBlockAccessible", &info,
                                  GTypeFlags(0));
  }();
  return type;
}

}  // namespace

TimelineBlock::TimelineBlock(const TimelineStripActions& actions)
    : Glib::ObjectBase("QuillvaneTimelineBlock"), actions_(actions) {
  // Before anything asks for the accessible, which is made once.
  gtk_widget_class_set_accessible_type(GTK_WIDGET_GET_CLASS(gobj()), blockAccessibleType());
  add_events(Gdk::BUTTON_PRESS_MASK | Gdk::BUTTON_RELEASE_MASK | Gdk::POINTER_MOTION_MASK | Gdk::ENTER_NOTIFY_MASK |
             Gdk::LEAVE_NOTIFY_MASK | Gdk::KEY_PRESS_MASK);
  set_can_focus(true);
  // No touch mask: raw touches stay with the strip's pinch and long press,
  // and a finger on a block reaches it as emulated pointer events from a
  // touchscreen, which take the drag path below.
  signal_touch_event().connect([this](GdkEventTouch* event) { return handleTouch(*event); }, false);
  signal_grab_broken_event().connect([this](GdkEventGrabBroken*) { return onGrabBroken(); }, false);
  signal_query_tooltip().connect([this](int x, int y, bool, const Glib::RefPtr<Gtk::Tooltip>& tooltip) {
    return queryTooltip(x, y, tooltip);
  });
}

TimelineBlock::~TimelineBlock() {
  if (animation_tick_ != 0) remove_tick_callback(animation_tick_);
}

void TimelineBlock::setSpan(const TimelineStripSpan& span, std::vector<double> separators) {
  const bool named = span.id != span_.id || span.title != span_.title || span.start != span_.start ||
                     span.end != span_.end || span.suggestion != span_.suggestion || span.running != span_.running ||
                     span.masked != span_.masked || span.projectKey != span_.projectKey || duration_.empty();
  if (duration_.empty() || span.start != span_.start || span.end != span_.end) {
    duration_ = timelineDuration(span.end - span.start);
  }
  const bool emphasisChanged = span.selected != span_.selected || span.visualIdentity != span_.visualIdentity ||
                               span.suggestion != span_.suggestion;
  span_ = span;
  separators_ = std::move(separators);
  set_has_tooltip(span_.privacyMark);
  const bool selectionChanged = (g_object_get_data(G_OBJECT(gobj()), kSelectedKey) != nullptr) != span.selected;
  g_object_set_data(G_OBJECT(gobj()), kSelectedKey, span.selected ? GINT_TO_POINTER(1) : nullptr);
  if (named) {
    set_name("production-span-positioned-" + span.id);
    if (auto accessible = get_accessible()) {
      accessible->set_name(accessibleNameOf(span));
      accessible->set_role(Atk::ROLE_PUSH_BUTTON);
    }
  }
  if (selectionChanged) {
    if (auto accessible = get_accessible()) {
      atk_object_notify_state_change(accessible->gobj(), ATK_STATE_SELECTED, span.selected);
    }
  }
  if (emphasisChanged && painted_) animateTo(restingEmphasis(currentPalette().brightness));
  queue_draw();
}

void TimelineBlock::setInPendingPreview(bool replaced) {
  if (span_.inPendingPreview == replaced) return;
  span_.inPendingPreview = replaced;
  queue_draw();
}

std::string TimelineBlock::accessibleNameOf(const TimelineStripSpan& span) {
  const char* kind = span.suggestion ? (span.running ? "Running suggestion" : "Suggestion")
                                     : (span.running ? "Active Epoch" : "Epoch");
  const std::string identity = span.masked               ? "masked work"
                               : !span.projectKey.empty() ? "identity " + span.projectKey
                                                          : "identity " + timelineCategory(span.title);
  std::string name = std::string(kind) + ", " + (span.masked ? "Private" : span.title) + ", " + identity + ", " +
                     formatLocalClock(span.start) + " to " + formatLocalClock(span.end);
  if (span.running) name += ", updates live";
  return name;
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
  // The preview block shows the proposed result over the faded original.
  if (span_.inPendingPreview) {
    cr->paint_with_alpha(kTimelineReplacedOpacity);
  } else {
    cr->paint();
  }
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

namespace {

const DesktopShortcutChord& catalogChord(const std::string& id) {
  for (const DesktopShortcutDefinition& definition : desktopShortcutCatalog()) {
    if (definition.id == id) return definition.chord;
  }
  static const DesktopShortcutChord none;
  return none;
}

bool extendChordMatches(guint state) { return catalogChord("timeline.extend-selection").matchesModifiers(state); }
bool toggleChordMatches(guint state) { return catalogChord("timeline.toggle-selection").matchesModifiers(state); }

guint currentModifiers() {
  GdkModifierType state{};
  return gtk_get_current_event_state(&state) ? state : 0;
}

// Touch, stylus and eraser go through the drag gesture; a mouse (or an
// event without a device) drives the manipulation directly.
bool isMouse(const GdkEvent* event) {
  GdkDevice* device = gdk_event_get_source_device(event);
  if (device == nullptr) return true;
  switch (gdk_device_get_source(device)) {
    case GDK_SOURCE_TOUCHSCREEN:
    case GDK_SOURCE_PEN:
    case GDK_SOURCE_ERASER:
      return false;
    default:
      return true;
  }
}

// The toolkit's own distance before a touch drag is recognised.
double dragSlop(Gtk::Widget& widget) {
  int threshold = 8;
  if (GtkSettings* settings = gtk_widget_get_settings(widget.gobj())) {
    g_object_get(settings, "gtk-dnd-drag-threshold", &threshold, nullptr);
  }
  return threshold;
}

}  // namespace

double TimelineBlock::drawnHeight() const {
  return std::max<double>(0, std::chrono::duration<double>(drawnEnd() - drawnStart()).count() / 60.0) *
         context_.pixelsPerMinute;
}

Instant TimelineBlock::timeAt(double y) const {
  const double ppm = context_.pixelsPerMinute > 0 ? context_.pixelsPerMinute : 1.6;
  const Instant at = drawnStart() + std::chrono::minutes(static_cast<std::int64_t>(std::llround(y / ppm)));
  return std::clamp(at, span_.start, std::max(span_.start, span_.end));
}

bool TimelineBlock::manipulable() const {
  return span_.soleSelection && !span_.running && !context_.mutating &&
         (!context_.boundaryAdjustmentHeld || kind_.has_value());
}

double TimelineBlock::edgeZone(bool touch) const {
  const double h = drawnHeight();
  if (touch) return std::min(24.0, h / 3);
  return std::min(4.0, std::max(h - 2, 0.0) / 8) + 1;
}

TimelineManipulationKind TimelineBlock::kindAt(bool touch, double y) const {
  const double h = drawnHeight();
  const double e = edgeZone(touch);
  if (y <= e && span_.start >= context_.dayStart) return TimelineManipulationKind::start;
  if (y >= h - e && span_.end <= context_.dayEnd) return TimelineManipulationKind::end;
  return TimelineManipulationKind::body;
}

void TimelineBlock::beginManipulation(bool touch, double y) {
  travel_ = 0;
  active_ = false;
  kind_ = kindAt(touch, y);
}

void TimelineBlock::updateManipulationBy(double delta) {
  if (!kind_) return;
  travel_ += delta;
  if (!active_ && std::abs(travel_) < kTimelineManipulationThreshold) return;
  if (!active_) clearTap();
  active_ = true;
  const auto minutes = std::chrono::minutes(std::llround(travel_ / context_.pixelsPerMinute));
  const bool body = *kind_ == TimelineManipulationKind::body;
  const Instant start = *kind_ == TimelineManipulationKind::end ? span_.start : span_.start + minutes;
  const Instant end = *kind_ == TimelineManipulationKind::start ? span_.end : span_.end + minutes;
  if (actions_.previewManipulation) actions_.previewManipulation(span_.id, start, end, !body);
}

void TimelineBlock::finishManipulation() {
  const bool wasActive = active_;
  const bool hadKind = kind_.has_value();
  const long long minutes = std::llround(travel_ / context_.pixelsPerMinute);
  kind_.reset();
  travel_ = 0;
  active_ = false;
  if (hadKind && wasActive && minutes != 0) {
    if (actions_.commitManipulation) actions_.commitManipulation();
  } else if (wasActive && actions_.clearBoundaryPreview) {
    actions_.clearBoundaryPreview();
  }
}

void TimelineBlock::cancelManipulation() {
  const bool wasActive = active_;
  kind_.reset();
  travel_ = 0;
  active_ = false;
  if (wasActive && actions_.clearBoundaryPreview) actions_.clearBoundaryPreview();
}

void TimelineBlock::startDragManipulation(bool touch, double y) {
  clearTap();
  if (mouse_held_ || !manipulable()) return;
  pointer_finished_ = false;
  if (actions_.requestFocus) actions_.requestFocus();
  const double y0 = touch && touch_start_ ? touch_start_->y : y;
  beginManipulation(touch, y0);
  // What the finger travelled before the drag was recognised counts.
  if (touch) updateManipulationBy(y - y0);
}

void TimelineBlock::updateDragManipulation(double delta) {
  if (!mouse_held_) updateManipulationBy(delta);
}

void TimelineBlock::endDragManipulation() {
  if (mouse_held_) return;
  if (pointer_finished_) {
    pointer_finished_ = false;
    return;
  }
  finishManipulation();
}

void TimelineBlock::captureTap(guint state) {
  if (tap_held_) return;
  tap_held_ = true;
  tap_modifiers_ = TapModifiers{extendChordMatches(state), toggleChordMatches(state)};
}

void TimelineBlock::clearTap() {
  tap_held_ = false;
  tap_modifiers_.reset();
}

void TimelineBlock::tapUp(double y) {
  const std::optional<TapModifiers> recorded = tap_modifiers_;
  clearTap();
  if (actions_.requestFocus) actions_.requestFocus();
  const guint now = recorded ? 0 : currentModifiers();
  const bool extend = recorded ? recorded->extend : extendChordMatches(now);
  const bool toggle = recorded ? recorded->toggle : toggleChordMatches(now);
  const std::string id = span_.id;
  if (extend) {
    if (actions_.rangeSelect) actions_.rangeSelect(id);
    return;
  }
  if (toggle) {
    if (actions_.toggleSelection) actions_.toggleSelection(id);
    return;
  }
  if (span_.soleSelection) {
    // Already in split mode: the click moves the armed point.
    if (actions_.armSplitAt && actions_.armSplitAt(id, timeAt(y))) return;
    if (actions_.canEnterSplit && actions_.canEnterSplit()) {
      if (actions_.requestSplit) actions_.requestSplit(id, timeAt(y));
      return;
    }
  }
  if (actions_.selectSingle) actions_.selectSingle(id);
}

bool TimelineBlock::on_button_press_event(GdkEventButton* event) {
  if (event->type != GDK_BUTTON_PRESS) return true;
  const GdkEvent* raw = reinterpret_cast<const GdkEvent*>(event);
  if (event->button == 1) {
    captureTap(event->state);
    tap_y_ = event->y;
  }
  if (!isMouse(raw)) {
    if (event->button == 1) touch_start_ = TouchStart{nullptr, event->y, false, event->y};
    return true;
  }
  // A second button during a manipulation changes nothing.
  if (mouse_held_ || event->button != 1) return true;
  if (manipulable()) {
    mouse_held_ = true;
    mouse_last_y_ = event->y_root;
    if (actions_.requestFocus) actions_.requestFocus();
    beginManipulation(false, event->y);
  }
  return true;
}

bool TimelineBlock::on_button_release_event(GdkEventButton* event) {
  if (event->button != 1) return true;
  const GdkEvent* raw = reinterpret_cast<const GdkEvent*>(event);
  if (!isMouse(raw) && touch_start_ && touch_start_->pointer == nullptr) {
    const bool dragging = touch_start_->dragging;
    touch_start_.reset();
    if (dragging) {
      endDragManipulation();
      return true;
    }
  } else if (mouse_held_) {
    mouse_held_ = false;
    pointer_finished_ = true;
    finishManipulation();
  }
  if (tap_held_ || tap_modifiers_) {
    tapUp(event->y);
  }
  return true;
}

bool TimelineBlock::handleTouch(const GdkEventTouch& event) {
  const void* pointer = event.sequence;
  switch (event.type) {
    case GDK_TOUCH_BEGIN:
      if (touch_start_) return false;
      touch_start_ = TouchStart{pointer, event.y, false, event.y};
      captureTap(event.state);
      tap_y_ = event.y;
      return true;
    case GDK_TOUCH_UPDATE: {
      if (!touch_start_ || touch_start_->pointer != pointer) return false;
      if (!touch_start_->dragging) {
        if (std::abs(event.y - touch_start_->y) < dragSlop(*this)) return true;
        if (!manipulable()) {
          clearTap();
          return false;
        }
        touch_start_->dragging = true;
        touch_start_->lastY = event.y;
        startDragManipulation(true, event.y);
        return true;
      }
      updateDragManipulation(event.y - touch_start_->lastY);
      touch_start_->lastY = event.y;
      return true;
    }
    case GDK_TOUCH_END: {
      if (!touch_start_ || touch_start_->pointer != pointer) return false;
      const bool dragging = touch_start_->dragging;
      touch_start_.reset();
      if (dragging) {
        endDragManipulation();
      } else if (tap_held_) {
        tapUp(event.y);
      }
      return true;
    }
    case GDK_TOUCH_CANCEL:
      if (!touch_start_ || touch_start_->pointer != pointer) return false;
      touch_start_.reset();
      clearTap();
      if (kind_) cancelManipulation();
      return true;
    default:
      return false;
  }
}

bool TimelineBlock::onGrabBroken() {
  // The pointer was taken away: as a cancelled pointer.
  if (mouse_held_) {
    mouse_held_ = false;
    pointer_finished_ = true;
    cancelManipulation();
  }
  clearTap();
  return false;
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
  if (mouse_held_) {
    updateManipulationBy(event->y_root - mouse_last_y_);
    mouse_last_y_ = event->y_root;
    return true;
  }
  if (touch_start_ && touch_start_->pointer == nullptr) {
    // A stylus pressed through the pointer: its drag after the slop.
    if (!touch_start_->dragging) {
      if (std::abs(event->y - touch_start_->y) < dragSlop(*this)) return true;
      touch_start_->dragging = true;
      touch_start_->lastY = event->y;
      startDragManipulation(true, event->y);
      return true;
    }
    updateDragManipulation(event->y - touch_start_->lastY);
    touch_start_->lastY = event->y;
    return true;
  }
  if (actions_.spanHover) actions_.spanHover(span_.id, timeAt(event->y));
  return false;
}

bool TimelineBlock::on_enter_notify_event(GdkEventCrossing* event) {
  if (!hovered_) {
    hovered_ = true;
    animateTo(restingEmphasis(currentPalette().brightness));
  }
  queue_draw();
  if (actions_.spanHover) actions_.spanHover(span_.id, timeAt(event->y));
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
