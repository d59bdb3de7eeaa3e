#include "quillvane/screens/tracker/timeline/timeline_strip.h"

#include <algorithm>
#include <cmath>

#include "quillvane/screens/tracker/timeline/timeline_gap_break.h"
#include "quillvane/screens/tracker/timeline/timeline_identity_colors.h"
#include "quillvane/theme/app_frame.h"
#include "quillvane/theme/material_theme.h"
#include "base/time/time_zone.h"
#include "quillvane/utils/time_utils.h"

namespace qv::timeline {

namespace {

constexpr int kZoomBandHeight = 28;
constexpr int kFadeAfterZoomMs = 1400;
constexpr int kFadeAfterLeaveMs = 250;
constexpr double kRevealEdge = 24;
const std::vector<std::string> kPresetIds = {"precise", "balanced", "flow"};

// The theme's scissors glyph in `colour`, `size` pixels square.
void paintScissors(const Cairo::RefPtr<Cairo::Context>& cr, double x, double y, int size, Rgba colour) {
  Glib::RefPtr<Gtk::IconTheme> theme = Gtk::IconTheme::get_default();
  Gtk::IconInfo info = theme->lookup_icon("edit-cut-symbolic", size, Gtk::ICON_LOOKUP_FORCE_SIZE);
  if (!info) return;
  bool wasSymbolic = false;
  Glib::RefPtr<Gdk::Pixbuf> glyph;
  try {
    const std::string css = "rgb(" + std::to_string(colour.red) + "," + std::to_string(colour.green) + "," +
                            std::to_string(colour.blue) + ")";
    glyph = info.load_symbolic(Gdk::RGBA(css), Gdk::RGBA(), Gdk::RGBA(), Gdk::RGBA(), wasSymbolic);
  } catch (const Glib::Error&) {
    return;
  }
  if (!glyph) return;
  cr->save();
  Gdk::Cairo::set_source_pixbuf(cr, glyph, x, y);
  cr->paint();
  cr->restore();
}

void setAccessibleName(Gtk::Widget& widget, const std::string& name) {
  if (auto accessible = widget.get_accessible()) accessible->set_name(name);
}

void paintPlus(const Cairo::RefPtr<Cairo::Context>& cr, double w, double h, const TimelineStripPalette& p, bool hovered) {
  setSource(cr, p.primary, hovered ? 1.0 : 0.9);
  cr->arc(w / 2, h / 2, std::min(w, h) / 2, 0, 2 * M_PI);
  cr->fill();
  setSource(cr, p.onPrimary);
  cr->set_line_width(2);
  cr->move_to(w / 2, h * 0.25);
  cr->line_to(w / 2, h * 0.75);
  cr->move_to(w * 0.25, h / 2);
  cr->line_to(w * 0.75, h / 2);
  cr->stroke();
}

void paintBadge(const Cairo::RefPtr<Cairo::Context>& cr, double w, double h, const TimelineStripPalette& p, bool) {
  setSource(cr, p.errorContainer);
  roundedRectangle(cr, {0, 0, w, h}, w / 2);
  cr->fill();
  setSource(cr, p.onErrorContainer);
  cr->set_line_width(2);
  cr->move_to(w / 2, h * 0.25);
  cr->line_to(w / 2, h * 0.6);
  cr->stroke();
  cr->arc(w / 2, h * 0.75, 1.3, 0, 2 * M_PI);
  cr->fill();
}

void paintCompact(const Cairo::RefPtr<Cairo::Context>& cr, double w, double h, const TimelineStripPalette& p, bool) {
  setSource(cr, p.surfaceContainerHigh);
  roundedRectangle(cr, {0, 0, w, h}, 8);
  cr->fill();
  setSource(cr, p.onSurfaceVariant);
  cr->set_line_width(1.5);
  // Two chevrons pointing at each other: "fold this back".
  cr->move_to(w / 2 - 5, h / 2 - 8);
  cr->line_to(w / 2, h / 2 - 3);
  cr->line_to(w / 2 + 5, h / 2 - 8);
  cr->move_to(w / 2 - 5, h / 2 + 8);
  cr->line_to(w / 2, h / 2 + 3);
  cr->line_to(w / 2 + 5, h / 2 + 8);
  cr->stroke();
}

}  // namespace

TimelinePaintedButton::TimelinePaintedButton(Painter painter) : painter_(std::move(painter)) {
  set_relief(Gtk::RELIEF_NONE);
  set_focus_on_click(false);
  // The face is painted to the placed size: no theme padding or minimum.
  static Glib::RefPtr<Gtk::CssProvider> css = [] {
    auto provider = Gtk::CssProvider::create();
    provider->load_from_data("button { padding: 0; min-width: 0; min-height: 0; border-width: 0; }");
    return provider;
  }();
  get_style_context()->add_provider(css, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 1);
}

void TimelinePaintedButton::setPainter(Painter painter) {
  painter_ = std::move(painter);
  queue_draw();
}

bool TimelinePaintedButton::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  const AppFrame* frame = AppFrame::of(*this);
  const ColorScheme scheme = frame != nullptr ? frame->activeTheme().scheme : MaterialTheme::lightScheme();
  const bool hovered = (get_state_flags() & Gtk::STATE_FLAG_PRELIGHT) != 0;
  if (painter_) painter_(cr, get_allocated_width(), get_allocated_height(), TimelineStripPalette::of(scheme), hovered);
  if (has_visible_focus()) {
    setSource(cr, TimelineStripPalette::of(scheme).primary);
    cr->set_line_width(2);
    roundedRectangle(cr, {1, 1, get_allocated_width() - 2.0, get_allocated_height() - 2.0}, 4);
    cr->stroke();
  }
  return true;
}

std::string timelineReviewPresetLabel(const std::string& presetId) {
  if (presetId == "precise") return "Precise";
  if (presetId == "flow") return "Flow";
  return "Balanced";
}

std::string timelineReviewPresetDescription(const std::string& presetId) {
  if (presetId == "precise") return "Shorter, more focused review drafts.";
  if (presetId == "flow") return "Broader toolchain sessions with fewer fragments.";
  return "A practical balance of detail and continuity.";
}

TimelineDragRange::TimelineDragRange() {
  set_has_window(false);
  set_name("production-drag-range");
  if (auto accessible = get_accessible()) accessible->set_role(Atk::ROLE_STATUSBAR);
}

void TimelineDragRange::setRange(Instant anchor, Instant current) {
  const std::string text = "New entry from " + formatLocalClock(anchor) + " to " + formatLocalClock(current);
  if (text == announcement_) return;
  announcement_ = text;
  // A name change of a status line is what screen readers announce.
  if (auto accessible = get_accessible()) accessible->set_name(text);
}

void TimelineDragRange::setColour(Rgba colour) {
  colour_ = colour;
  queue_draw();
}

bool TimelineDragRange::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  paintHighlight(cr, {0, 0, static_cast<double>(get_allocated_width()), static_cast<double>(get_allocated_height())},
                 colour_);
  return true;
}

void TimelineStripContentLayout::on_map() {
  std::vector<Gtk::Widget*> unmapped;
  for (Gtk::Widget* child : get_children()) {
    if (child->get_visible() && !child->get_child_visible()) unmapped.push_back(child);
  }
  for (Gtk::Widget* child : unmapped) child->hide();
  Gtk::Layout::on_map();
  // Shown again, a child that is not child-visible stays unmapped.
  for (Gtk::Widget* child : unmapped) child->show();
}

TimelineStrip::TimelineStrip(TimelineStripActions actions)
    : actions_(std::move(actions)), gap_fill_(paintPlus) {
  set_name("production-timeline-strip-pane");
  if (auto clear = actions_.spanHoverClear) {
    actions_.spanHoverClear = [this, clear](const std::string& id) {
      clear(id);
      // Off a block straight into free time: the time there, not the block's.
      scheduleHoverAtPointer();
    };
  }
  // A dragged edge stops at a compressed gap's border, as a range sweep
  // refuses to cross one: what lies inside is neither seen nor aimed at.
  if (auto preview = actions_.previewManipulation) {
    actions_.previewManipulation = [this, preview](const std::string& id, Instant start, Instant end, bool edge) {
      if (edge) {
        const auto span = std::find_if(content_.spans.begin(), content_.spans.end(),
                                       [&](const TimelineStripSpan& s) { return s.id == id; });
        if (span != content_.spans.end()) {
          const TimelineAxisGeometry& g = geometry();
          if (start != span->start) start = g.edgeStopBeforeCompressed(span->start, start);
          if (end != span->end) end = g.edgeStopBeforeCompressed(span->end, end);
        }
      }
      preview(id, start, end, edge);
    };
  }
  scroller_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroller_.set_overlay_scrolling(true);
  scroller_.add(layout_);
  add(scroller_);
  scroller_.signal_draw().connect([this](const Cairo::RefPtr<Cairo::Context>& cr) { return onScrollerDraw(cr); },
                                  false);
  layout_.set_name("production-timeline-content");
  layout_.add_events(Gdk::BUTTON_PRESS_MASK | Gdk::BUTTON_RELEASE_MASK | Gdk::POINTER_MOTION_MASK |
                     Gdk::LEAVE_NOTIFY_MASK | Gdk::SCROLL_MASK | Gdk::SMOOTH_SCROLL_MASK);
  layout_.signal_draw().connect([this](const Cairo::RefPtr<Cairo::Context>& cr) { return onLayoutDraw(cr, false); },
                                false);
  layout_.signal_draw().connect([this](const Cairo::RefPtr<Cairo::Context>& cr) { return onLayoutDraw(cr, true); },
                                true);
  layout_.signal_button_press_event().connect(sigc::mem_fun(*this, &TimelineStrip::onPress), false);
  layout_.signal_button_release_event().connect(sigc::mem_fun(*this, &TimelineStrip::onRelease), false);
  layout_.signal_motion_notify_event().connect(sigc::mem_fun(*this, &TimelineStrip::onMotion), false);
  layout_.signal_leave_notify_event().connect(sigc::mem_fun(*this, &TimelineStrip::onLeave), false);
  layout_.signal_grab_broken_event().connect([this](GdkEventGrabBroken*) { return onGrabBroken(); }, false);
  layout_.signal_scroll_event().connect(sigc::mem_fun(*this, &TimelineStrip::onScroll), false);
  // Dragging the scrollbar by hand is a user scroll too.
  if (Gtk::Scrollbar* bar = scroller_.get_vscrollbar()) {
    bar->signal_button_press_event().connect(
        [this](GdkEventButton*) {
          scrollbar_held_ = true;
          last_scroll_value_ = scroller_.get_vadjustment()->get_value();
          return false;
        },
        false);
    bar->signal_button_release_event().connect(
        [this](GdkEventButton*) {
          scrollbar_held_ = false;
          return false;
        },
        false);
  }
  scroller_.get_vadjustment()->signal_value_changed().connect([this] {
    const double value = scroller_.get_vadjustment()->get_value();
    if (scrollbar_held_ && value != last_scroll_value_) {
      handleUserScroll(value > last_scroll_value_ ? TimelineUserScrollDirection::forward
                                                  : TimelineUserScrollDirection::reverse);
    }
    last_scroll_value_ = value;
  });

  gap_fill_.set_name("production-gap-add");
  gap_fill_.set_size_request(static_cast<int>(kGapButtonSize), static_cast<int>(kGapButtonSize));
  gap_fill_.signal_clicked().connect(sigc::mem_fun(*this, &TimelineStrip::onFillPressed));
  layout_.put(gap_fill_, 1, 0);
  // Shown once and then only mapped or unmapped: showing and hiding would
  // lay out the whole strip again on every hover into or out of a gap.
  gap_fill_.set_no_show_all(true);
  gap_fill_.show();
  gap_fill_.set_child_visible(false);
  layout_.signal_size_allocate().connect([this](Gtk::Allocation&) { allocateFillButton(); }, true);
  layout_.put(drag_range_, 0, 0);
  drag_range_.set_no_show_all(true);

  buildHeader();
  buildZoomControls();
  now_indicator_ = std::make_unique<qv::TimelineNowIndicator>(
      nowAxis(), content_.uiState, static_cast<int>(kStripHeaderHeight), static_cast<int>(kStripGutterWidth),
      [this] { return actions_.now ? actions_.now() : Instant(); });
  now_indicator_->set_name("production-timeline-now");
  layout_.put(*now_indicator_, 0, 0);
  scheduleCurrentTimeReveal();
  attachTouch();
}

void TimelineStrip::attachTouch() {
  auto scrollOffset = [this]() -> std::optional<double> {
    if (!scroller_.get_realized()) return std::nullopt;
    return scroller_.get_vadjustment()->get_value();
  };
  ProductionTimelineTouchState::Hooks hooks;
  hooks.requestFocus = [this] {
    if (actions_.requestFocus) actions_.requestFocus();
  };
  hooks.clearGestureHover = [this] { clearHover(); };
  hooks.dayWindow = [this] { return TimelineSweepWindow{content_.dayStart, content_.dayEnd}; };
  hooks.currentZoom = [this] { return zoom_; };
  hooks.scrollOffset = scrollOffset;
  hooks.zoomFromPinch = [this, scrollOffset](double contentDy, double viewportDy, double next) {
    // Without a scroll position there is nothing to keep under the fingers.
    if (scrollOffset()) zoomAt(contentDy, next, viewportDy);
  };
  ProductionTimelineRangeGesture::Hooks range;
  range.timeAt = [this](double y, const TimelineSweepWindow&) { return timeAtContentY(y); };
  range.changed = [this] {
    placeDragRange();
    layout_.queue_draw();
  };
  range.feedback = [this](const std::string& message) {
    if (actions_.feedback) actions_.feedback(message);
  };
  range.fill = [this](Instant start, Instant end) {
    if (actions_.fill) actions_.fill(start, end);
  };
  range.validator = [this](Instant start, Instant end) -> std::optional<std::string> {
    if (geometry().crossesCompressed(start, end)) {
      return "Expand the compressed time gap before creating a range across it.";
    }
    return std::nullopt;
  };
  range.validateEntryRange = [this](Instant start, Instant end) -> std::optional<std::string> {
    if (actions_.validateRange) return actions_.validateRange(start, end);
    return std::nullopt;
  };
  touch_state_ = std::make_unique<ProductionTimelineTouchState>(std::move(hooks), std::move(range));
  ProductionTimelineTouchGestureDetector::Handlers handlers;
  ProductionTimelineTouchState& state = *touch_state_;
  handlers.longPressStart = [&state](TimelineTouchPoint at) { state.beginTouch(at.y); };
  handlers.longPressMove = [&state](TimelineTouchPoint at) { state.updateTouch(at.y); };
  handlers.longPressEnd = [&state] { state.finishTouch(); };
  handlers.longPressCancel = [&state] { state.cancelTouch(); };
  handlers.scaleStart = [&state](std::size_t count) { state.beginPinch(count); };
  handlers.scaleUpdate = [&state](const TwoFingerScaleGestureRecognizer::UpdateDetails& details) {
    state.updatePinch(details);
  };
  handlers.scaleEnd = [&state] { state.finishPinch(); };
  handlers.pointerCancel = [&state] { state.cancelTouch(); };
  touch_detector_ =
      std::make_unique<ProductionTimelineTouchGestureDetector>(std::move(handlers), [&state] { return state.pinching(); });
  touch_adapter_ = std::make_unique<TimelineTouchAdapter>(*touch_detector_, [scrollOffset] {
    return scrollOffset().value_or(0);
  });
  touch_adapter_->attach(layout_);
}

TimelineStrip::~TimelineStrip() {
  *alive_ = false;
  fade_timer_.disconnect();
  preset_picker_.unset_popover();
}

void TimelineStrip::buildHeader() {
  header_.set_name("production-timeline-header");
  header_.set_valign(Gtk::ALIGN_START);
  header_.set_size_request(-1, static_cast<int>(kStripHeaderHeight));
  header_.set_visible_window(true);
  header_.signal_draw().connect(
      [this](const Cairo::RefPtr<Cairo::Context>& cr) {
        setSource(cr, palette().surface);
        cr->paint();
        return false;
      },
      false);
  header_.add(header_box_);

  preset_picker_.set_name("production-review-preset-picker");
  preset_picker_.set_size_request(104, 28);
  preset_picker_.set_valign(Gtk::ALIGN_CENTER);
  preset_picker_.set_margin_start(2);
  preset_picker_.set_relief(Gtk::RELIEF_NONE);
  preset_icon_.set_from_icon_name("emblem-system-symbolic", Gtk::ICON_SIZE_MENU);
  preset_progress_.set_name("production-review-preset-progress");
  preset_progress_.set_size_request(14, 14);
  preset_progress_.set_no_show_all(true);
  preset_label_.set_ellipsize(Pango::ELLIPSIZE_END);
  preset_label_.set_xalign(0);
  preset_face_.pack_start(preset_icon_, false, false);
  preset_face_.pack_start(preset_progress_, false, false);
  preset_face_.pack_start(preset_label_, true, true);
  preset_picker_.add(preset_face_);
  buildPresetMenu();
  preset_picker_.set_popover(preset_menu_);
  header_box_.pack_start(preset_picker_, false, false);

  refresh_button_.set_name("production-timeline-refresh");
  refresh_button_.set_tooltip_text("Refresh timeline");
  setAccessibleName(refresh_button_, "Refresh timeline");
  refresh_icon_.set_from_icon_name("view-refresh-symbolic", Gtk::ICON_SIZE_MENU);
  refresh_button_.set_image(refresh_icon_);
  refresh_button_.set_relief(Gtk::RELIEF_NONE);
  refresh_button_.set_size_request(28, 28);
  refresh_button_.set_valign(Gtk::ALIGN_CENTER);
  refresh_button_.set_focus_on_click(false);
  refresh_button_.signal_clicked().connect([this] {
    if (actions_.refresh) actions_.refresh();
  });
  header_box_.pack_end(refresh_button_, false, false);
  // The header's buttons keep their 28-pixel sizes under the application's
  // theme, whose buttons are larger.
  auto compact = Gtk::CssProvider::create();
  compact->load_from_data("button { min-height: 0; min-width: 0; padding: 0 4px; margin: 0; }");
  for (Gtk::Widget* button : std::initializer_list<Gtk::Widget*>{&preset_picker_, &refresh_button_}) {
    button->get_style_context()->add_provider(compact, GTK_STYLE_PROVIDER_PRIORITY_USER + 1);
  }
  add_overlay(header_);
  syncHeader();
}

void TimelineStrip::buildPresetMenu() {
  preset_items_box_.set_margin_top(4);
  preset_items_box_.set_margin_bottom(4);
  for (const std::string& id : kPresetIds) {
    auto item = std::make_unique<Gtk::RadioButton>(preset_group_);
    item->set_name("production-review-preset-" + id);
    auto* box = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 0);
    auto* label = Gtk::make_managed<Gtk::Label>(timelineReviewPresetLabel(id));
    auto* description = Gtk::make_managed<Gtk::Label>(timelineReviewPresetDescription(id));
    label->set_xalign(0);
    description->set_xalign(0);
    description->get_style_context()->add_class("dim-label");
    box->pack_start(*label, false, false);
    box->pack_start(*description, false, false);
    item->add(*box);
    item->set_size_request(-1, 48);
    item->set_margin_start(8);
    item->set_margin_end(8);
    setAccessibleName(*item, timelineReviewPresetLabel(id) + ". " + timelineReviewPresetDescription(id));
    item->signal_clicked().connect([this, id, raw = item.get()] {
      // The item that lost the mark is told too; only the chosen one counts.
      if (syncing_preset_items_ || !raw->get_active()) return;
      preset_menu_.popdown();
      if (actions_.selectPreset) actions_.selectPreset(id);
      syncHeader();
    });
    preset_items_box_.pack_start(*item, false, false);
    preset_items_[id] = std::move(item);
  }
  preset_items_box_.show_all();
  preset_menu_.add(preset_items_box_);
}

void TimelineStrip::buildZoomControls() {
  zoom_band_.set_name("production-timeline-zoom-band");
  zoom_band_.set_valign(Gtk::ALIGN_END);
  zoom_band_.set_size_request(-1, kZoomBandHeight);
  zoom_band_.set_visible_window(false);
  zoom_band_.add_events(Gdk::ENTER_NOTIFY_MASK | Gdk::LEAVE_NOTIFY_MASK);
  zoom_band_.signal_enter_notify_event().connect([this](GdkEventCrossing*) {
    zoom_controls_hovered_ = true;
    revealZoomControls(false);
    return false;
  });
  zoom_band_.signal_leave_notify_event().connect([this](GdkEventCrossing* event) {
    if (event->detail == GDK_NOTIFY_INFERIOR) return false;
    zoom_controls_hovered_ = false;
    scheduleZoomControlsFade(kFadeAfterLeaveMs);
    return false;
  });
  zoom_box_.set_name("production-timeline-zoom-controls");
  zoom_box_.set_halign(Gtk::ALIGN_CENTER);
  zoom_box_.set_size_request(-1, kZoomBandHeight);
  zoom_box_.get_style_context()->add_class("linked");
  zoom_out_.set_name("production-timeline-zoom-out");
  zoom_out_.set_tooltip_text("Zoom out timeline");
  setAccessibleName(zoom_out_, "Zoom out timeline");
  zoom_out_icon_.set_from_icon_name("zoom-out-symbolic", Gtk::ICON_SIZE_MENU);
  zoom_out_.set_image(zoom_out_icon_);
  zoom_in_.set_name("production-timeline-zoom-in");
  zoom_in_.set_tooltip_text("Zoom in timeline");
  setAccessibleName(zoom_in_, "Zoom in timeline");
  zoom_in_icon_.set_from_icon_name("zoom-in-symbolic", Gtk::ICON_SIZE_MENU);
  zoom_in_.set_image(zoom_in_icon_);
  zoom_value_.set_name("production-timeline-zoom-value");
  zoom_value_.set_width_chars(5);
  for (Gtk::Button* button : {&zoom_out_, &zoom_in_}) {
    button->set_focus_on_click(false);
    button->signal_focus_in_event().connect([this](GdkEventFocus*) {
      revealZoomControls(false);
      return false;
    });
    button->signal_focus_out_event().connect([this](GdkEventFocus*) {
      if (!zoom_controls_hovered_) scheduleZoomControlsFade(kFadeAfterLeaveMs);
      return false;
    });
  }
  zoom_out_.signal_clicked().connect([this] { zoomByControl(-1); });
  zoom_in_.signal_clicked().connect([this] { zoomByControl(1); });
  zoom_box_.pack_start(zoom_out_, false, false);
  zoom_box_.pack_start(zoom_value_, false, false);
  zoom_box_.pack_start(zoom_in_, false, false);
  zoom_band_.add(zoom_box_);
  add_overlay(zoom_band_);
  setZoomControlsVisible(false);
  syncZoomControls();
}

void TimelineStrip::setContent(TimelineStripContent content) {
  // A drag gives a new preview on every move: the day's blocks stay as they
  // are, and only what the preview covered and covers is drawn again.
  if (laid_out_ && onlyPreviewDiffers(content)) {
    updatePendingPreview(std::move(content));
    return;
  }
  // A new capture state (every health observation brings one) only reaches
  // the current-time line, and a day that starts or ends loading only the
  // header: the day is not laid out again for them.
  if (laid_out_ && onlyUnplacedStateDiffers(content)) {
    const bool header = content.loading != content_.loading || content.presetId != content_.presetId ||
                        content.presetChanging != content_.presetChanging;
    const bool state = content.uiState != content_.uiState;
    content_ = std::move(content);
    if (state) now_indicator_->setState(content_.uiState);
    if (header) syncHeader();
    if (content_.revealRequest != handled_reveal_request_) scheduleCurrentTimeReveal();
    return;
  }
  // The hovered gap stays until the pointer leaves or the fill button is
  // tapped; the tap checks it against the gaps of then.
  content_ = std::move(content);
  gap_bounds_.clear();
  fill_names_.clear();
  for (const TimelineStripGap& gap : content_.gaps) gap_bounds_.push_back({gap.start, gap.end});
  geometry_.reset();
  relayout();
  syncHeader();
  if (content_.revealRequest != handled_reveal_request_) scheduleCurrentTimeReveal();
}

bool TimelineStrip::onlyPreviewDiffers(TimelineStripContent& next) const {
  if (next.spans.size() != content_.spans.size()) return false;
  // Everything else is compared with the preview lent from the current
  // content for a moment, so a field added later is not missed.
  std::vector<bool> replaced(next.spans.size());
  for (std::size_t i = 0; i < next.spans.size(); ++i) {
    replaced[i] = next.spans[i].inPendingPreview;
    next.spans[i].inPendingPreview = content_.spans[i].inPendingPreview;
  }
  std::vector<TimelineStripInterval> pending = content_.pendingPreview;
  std::vector<std::string> labels = content_.pendingLabels;
  std::string identity = content_.pendingVisualIdentity;
  bool valid = content_.pendingValid;
  std::swap(next.pendingPreview, pending);
  std::swap(next.pendingLabels, labels);
  std::swap(next.pendingVisualIdentity, identity);
  std::swap(next.pendingValid, valid);
  const bool same = next == content_;
  std::swap(next.pendingPreview, pending);
  std::swap(next.pendingLabels, labels);
  std::swap(next.pendingVisualIdentity, identity);
  std::swap(next.pendingValid, valid);
  for (std::size_t i = 0; i < next.spans.size(); ++i) next.spans[i].inPendingPreview = replaced[i];
  return same;
}

bool TimelineStrip::onlyUnplacedStateDiffers(TimelineStripContent& next) const {
  // Compared with the current values lent for a moment, as above.
  TimelineStripContent lent;
  auto swapUnplaced = [&] {
    std::swap(next.uiState, lent.uiState);
    std::swap(next.loading, lent.loading);
    std::swap(next.presetId, lent.presetId);
    std::swap(next.presetChanging, lent.presetChanging);
    std::swap(next.selectedDayIsToday, lent.selectedDayIsToday);
    std::swap(next.automaticFollowingAllowed, lent.automaticFollowingAllowed);
    std::swap(next.followsCurrentPeriod, lent.followsCurrentPeriod);
    std::swap(next.revealRequest, lent.revealRequest);
  };
  lent.uiState = content_.uiState;
  lent.loading = content_.loading;
  lent.presetId = content_.presetId;
  lent.presetChanging = content_.presetChanging;
  lent.selectedDayIsToday = content_.selectedDayIsToday;
  lent.automaticFollowingAllowed = content_.automaticFollowingAllowed;
  lent.followsCurrentPeriod = content_.followsCurrentPeriod;
  lent.revealRequest = content_.revealRequest;
  swapUnplaced();
  const bool same = next == content_;
  swapUnplaced();
  return same;
}

void TimelineStrip::updatePendingPreview(TimelineStripContent next) {
  invalidatePendingPreviews();
  for (const TimelineStripSpan& span : next.spans) {
    auto block = blocks_.find(span.id);
    if (block != blocks_.end()) block->second->setInPendingPreview(span.inPendingPreview);
  }
  content_ = std::move(next);
  placePendingPreviews();
  invalidatePendingPreviews();
}

void TimelineStrip::invalidatePendingPreviews() {
  Glib::RefPtr<Gdk::Window> bin = layout_.get_bin_window();
  if (!bin) return;
  const TimelineAxisGeometry& g = geometry();
  for (const TimelineStripInterval& pending : content_.pendingPreview) {
    const TimelineRect r = timelineSpanRect(g, pending.start, pending.end, paneWidth(), 2);
    // The dashed outline strokes a little outside the rectangle.
    const int left = static_cast<int>(std::floor(r.x)) - 2;
    const int top = static_cast<int>(std::floor(r.y)) - 2;
    const int right = static_cast<int>(std::ceil(r.x + r.width)) + 2;
    const int bottom = static_cast<int>(std::ceil(r.y + std::max(2.0, r.height))) + 2;
    bin->invalidate_rect(Gdk::Rectangle(left, top, right - left, bottom - top), true);
  }
}

TimelineAxisGeometry TimelineStrip::geometryFor(double zoom) const {
  return TimelineAxisGeometry(content_.dayStart, content_.dayEnd, zoom, compressed_gap_height_, gapBounds(),
                              expanded_gap_keys_);
}

const TimelineAxisGeometry& TimelineStrip::geometry() const {
  if (!geometry_) geometry_ = geometryFor(zoom_);
  return *geometry_;
}

double TimelineStrip::paneWidth() const { return std::max(0, layout_.get_allocated_width()); }

TimelineStripPalette TimelineStrip::palette() const {
  const AppFrame* frame = AppFrame::of(const_cast<TimelineStrip&>(*this));
  return TimelineStripPalette::of(frame != nullptr ? frame->activeTheme().scheme : MaterialTheme::lightScheme());
}

void TimelineStrip::on_size_allocate(Gtk::Allocation& allocation) {
  Gtk::Overlay::on_size_allocate(allocation);
  if (allocation.get_width() != last_pane_width_) {
    last_pane_width_ = allocation.get_width();
    auto context = layout_.get_pango_context();
    Pango::FontDescription font = layout_.get_style_context()->get_font();
    font.set_size(std::max(1, font.get_size() * 8 / 10));
    compressed_gap_height_ = compressedTimelineGapHeight(context, font);
    geometry_.reset();
    // Widths follow the pane: place the children after this allocation.
    Glib::signal_idle().connect_once([this, alive = alive_] {
      if (*alive) {
        relayout();
        syncHeader();
      }
    });
  }
}

void TimelineStrip::relayout() {
  laid_out_ = true;
  geometry_.reset();
  const TimelineAxisGeometry g = geometry();
  layout_.set_size(std::max(1, static_cast<int>(paneWidth())), static_cast<int>(std::ceil(timelineContentHeight(g))));
  visible_ticks_ = timelineVisibleTicks(g);
  placeHourLabels();
  placeBlocks();
  placeSharedBoundary();
  placeGapWidgets();
  placeOverlapBadges();
  placePendingPreviews();
  placeGapFillButton();
  now_indicator_->setState(content_.uiState);
  now_indicator_->setGeometry(nowAxis());
  now_indicator_->set_size_request(std::max(1, static_cast<int>(paneWidth())),
                                   static_cast<int>(std::ceil(timelineContentHeight(g))));
  // Above the blocks, which were put after it.
  if (Glib::RefPtr<Gdk::Window> window = now_indicator_->line().get_window()) window->raise();
  layout_.queue_draw();
}

qv::TimelineAxisGeometry TimelineStrip::nowAxis() const {
  const TimelineAxisGeometry g = geometry();
  // The indicator adds its own top inset.
  return {content_.dayStart, content_.dayEnd, [g](Instant t) { return g.offsetAt(t); }};
}

void TimelineStrip::placeChild(Gtk::Widget& child, int x, int y) {
  // Moving a child re-allocates every child of the layout, even to where it
  // was: on a drag preview that is the whole busy day.
  int atX = 0;
  int atY = 0;
  gtk_container_child_get(GTK_CONTAINER(layout_.gobj()), child.gobj(), "x", &atX, "y", &atY, nullptr);
  if (atX != x || atY != y) layout_.move(child, x, y);
}

void TimelineStrip::placeBlocks() {
  const TimelineAxisGeometry g = geometry();
  std::set<std::string> seen;
  for (const TimelineStripSpan& span : content_.spans) {
    seen.insert(span.id);
    auto& block = blocks_[span.id];
    if (!block) {
      block = std::make_unique<TimelineBlock>(actions_);
      layout_.put(*block, 0, 0);
    }
    const TimelineRect r = timelineSpanRect(g, span.start, span.end, paneWidth());
    const double top = std::round(r.y);
    block->setContext({zoom_, content_.dayStart, content_.dayEnd, content_.mutating, content_.boundaryAdjustmentHeld});
    block->setSpan(span, timelineSeparatorOffsets(g, span.boundaries, span.start, span.end, top));
    block->set_size_request(std::max(1, static_cast<int>(r.width)), std::max(2, static_cast<int>(std::round(r.height))));
    placeChild(*block, static_cast<int>(r.x), static_cast<int>(top));
    block->show();
  }
  for (auto it = blocks_.begin(); it != blocks_.end();) {
    if (seen.contains(it->first)) {
      ++it;
      continue;
    }
    layout_.remove(*it->second);
    it = blocks_.erase(it);
  }
}

void TimelineStrip::placeSharedBoundary() {
  const std::optional<TimelineStripSharedBoundary>& pair = content_.sharedBoundary;
  if (shared_boundary_ && (!pair || pair->firstId != shared_boundary_->pair().firstId ||
                           pair->secondId != shared_boundary_->pair().secondId)) {
    // A new selection: the old handle goes with whatever it held.
    layout_.remove(*shared_boundary_);
    shared_boundary_.reset();
  }
  if (!pair) return;
  const bool created = !shared_boundary_;
  if (created) {
    shared_boundary_ = std::make_unique<TimelineSharedBoundaryHandle>(actions_, *pair);
    layout_.put(*shared_boundary_, 0, 0);
  }
  const TimelineAxisGeometry& g = geometry();
  shared_boundary_->update(*pair, zoom_, content_.mutating);
  const double top = g.offsetAt(pair->shown) + kStripHeaderHeight - kSharedBoundaryHandleHeight / 2;
  shared_boundary_->set_size_request(std::max(1, static_cast<int>(timelineBlockWidth(paneWidth()))),
                                     static_cast<int>(kSharedBoundaryHandleHeight));
  placeChild(*shared_boundary_, static_cast<int>(kStripGutterWidth), static_cast<int>(std::round(top)));
  shared_boundary_->show();
  // Over the two blocks it sits between.
  if (auto window = shared_boundary_->get_window()) window->raise();
}

void TimelineStrip::placeGapWidgets() {
  const TimelineAxisGeometry g = geometry();
  std::set<std::string> breaks;
  std::set<std::string> compacts;
  const double width = timelineBlockWidth(paneWidth());
  for (const TimelineStripGap& gap : content_.gaps) {
    if (gap.end - gap.start < kCompressibleGapLength) continue;
    const std::string key = timelineGapKey(gap.start, gap.end);
    const std::string duration = timelineDuration(gap.end - gap.start);
    if (g.isCompressed({gap.start, gap.end})) {
      breaks.insert(key);
      auto& button = gap_breaks_[key];
      if (!button) {
        button = std::make_unique<TimelinePaintedButton>(nullptr);
        button->set_name("production-compressed-gap-" + key);
        button->set_can_focus(true);
        button->signal_clicked().connect([this, key] {
          expanded_gap_keys_.insert(key);
          relayout();
          scheduleHoverAtPointer();
        });
        layout_.put(*button, 0, 0);
      }
      TimelineCompressedGapBreakFace face{formatLocalClock(gap.start), formatLocalClock(gap.end),
                                          timelineCompressedGapCaption(gap.start, gap.end, gap.label)};
      // The face as last painted: the guide line passing over the break
      // redraws a few rows of it, which should not lay out its texts again.
      struct Painted {
        Cairo::RefPtr<Cairo::ImageSurface> image;
        double width = 0;
        double height = 0;
        bool hovered = false;
        bool pressed = false;
        TimelineStripPalette palette{};
      };
      auto painted = std::make_shared<Painted>();
      button->setPainter([face, painted, raw = button.get()](const Cairo::RefPtr<Cairo::Context>& cr, double w,
                                                             double h, const TimelineStripPalette& p, bool hovered) {
        const bool pressed = (raw->get_state_flags() & Gtk::STATE_FLAG_ACTIVE) != 0;
        if (!painted->image || painted->width != w || painted->height != h || painted->hovered != hovered ||
            painted->pressed != pressed || !(painted->palette == p)) {
          TimelineCompressedGapBreakFace shown = face;
          shown.hovered = hovered;
          shown.pressed = pressed;
          painted->image = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, std::max(1, static_cast<int>(w)),
                                                       std::max(1, static_cast<int>(h)));
          paintCompressedGapBreak(Cairo::Context::create(painted->image), w, h, shown, p);
          *painted = Painted{painted->image, w, h, hovered, pressed, p};
        }
        cr->set_source(painted->image, 0, 0);
        cr->paint();
      });
      setAccessibleName(*button, timelineCompressedGapName(gap.start, gap.end,
                                                           gap.accessibilityLabel.empty() ? gap.label : gap.accessibilityLabel));
      button->set_size_request(std::max(1, static_cast<int>(width)), static_cast<int>(g.compressedGapHeight()));
      placeChild(*button, static_cast<int>(kStripGutterWidth),
                   static_cast<int>(std::round(g.offsetAt(gap.start) + kStripHeaderHeight)));
      button->show();
    } else if (expanded_gap_keys_.contains(key)) {
      compacts.insert(key);
      auto& button = compact_buttons_[key];
      if (!button) {
        button = std::make_unique<TimelinePaintedButton>(paintCompact);
        button->set_name("production-compact-gap-" + key);
        button->set_tooltip_text("Compact this time gap");
        button->signal_clicked().connect([this, key] {
          expanded_gap_keys_.erase(key);
          relayout();
          scheduleHoverAtPointer();
        });
        layout_.put(*button, 0, 0);
      }
      setAccessibleName(*button, "Compact " + gap.label + ", " + duration);
      button->set_tooltip_text("Compact this time gap");
      button->set_size_request(32, 32);
      const double centre = kStripGutterWidth + width / 2;
      placeChild(*button, static_cast<int>(centre - 16),
                   static_cast<int>(std::round(g.offsetAt(gap.start) + kStripHeaderHeight + 2)));
      button->show();
    }
  }
  auto prune = [this](auto& widgets, const std::set<std::string>& keep) {
    for (auto it = widgets.begin(); it != widgets.end();) {
      if (keep.contains(it->first)) {
        ++it;
        continue;
      }
      layout_.remove(*it->second);
      it = widgets.erase(it);
    }
  };
  prune(gap_breaks_, breaks);
  prune(compact_buttons_, compacts);
}

void TimelineStrip::placeHourLabels() {
  const TimelineAxisGeometry g = geometry();
  static Glib::RefPtr<Gtk::CssProvider> css = [] {
    auto provider = Gtk::CssProvider::create();
    provider->load_from_data("label { font-size: 7pt; padding: 0; min-height: 0; }");
    return provider;
  }();
  while (hour_labels_.size() > visible_ticks_.size()) {
    layout_.remove(*hour_labels_.back());
    hour_labels_.pop_back();
  }
  for (std::size_t i = 0; i < visible_ticks_.size(); ++i) {
    const Instant tick = visible_ticks_[i];
    if (i == hour_labels_.size()) {
      auto label = std::make_unique<Gtk::Label>();
      label->get_style_context()->add_provider(css, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 1);
      label->get_style_context()->add_class("dim-label");
      label->set_size_request(static_cast<int>(kStripGutterWidth), 12);
      label->set_justify(Gtk::JUSTIFY_CENTER);
      layout_.put(*label, 0, 0);
      hour_labels_.push_back(std::move(label));
    }
    Gtk::Label& label = *hour_labels_[i];
    const std::string clock = formatLocalClock(tick);
    const std::string hour = std::to_string(toLocalDateTime(tick, TimeZone::local()).hour);
    if (label.get_text() != hour) label.set_text(hour);
    if (label.get_tooltip_text() != clock) {
      label.set_tooltip_text(clock);
      setAccessibleName(label, clock);
    }
    label.set_name(i == 0 ? "production-timeline-time-axis" : "production-timeline-hour-" + std::to_string(tick.micros()));
    placeChild(label, 0, static_cast<int>(std::round(g.offsetAt(tick) + kStripHeaderHeight - 6)));
    label.show();
  }
}

void TimelineStrip::placeOverlapBadges() {
  const TimelineAxisGeometry g = geometry();
  while (overlap_badges_.size() > content_.overlaps.size()) {
    layout_.remove(*overlap_badges_.back());
    overlap_badges_.pop_back();
  }
  for (std::size_t i = 0; i < content_.overlaps.size(); ++i) {
    if (i == overlap_badges_.size()) {
      auto badge = std::make_unique<TimelinePaintedButton>(paintBadge);
      badge->set_name("production-overlap-" + std::to_string(i));
      badge->set_tooltip_text("Resolve overlapping timeline blocks");
      setAccessibleName(*badge, "Resolve overlapping timeline blocks");
      badge->set_size_request(18, 24);
      badge->signal_clicked().connect([this, i] {
        if (actions_.resolveOverlap) actions_.resolveOverlap(i);
      });
      layout_.put(*badge, 0, 0);
      overlap_badges_.push_back(std::move(badge));
    }
    const TimelineRect r = timelineOverlapBadgeRect(g, content_.overlaps[i].start, content_.overlaps[i].end);
    placeChild(*overlap_badges_[i], static_cast<int>(r.x), static_cast<int>(std::round(r.y)));
    overlap_badges_[i]->show();
  }
}

void TimelineStrip::placePendingPreviews() {
  const TimelineAxisGeometry g = geometry();
  const std::size_t count = content_.pendingPreview.size();
  while (pending_blocks_.size() > count) {
    layout_.remove(*pending_blocks_.back());
    pending_blocks_.pop_back();
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (i == pending_blocks_.size()) {
      auto block = std::make_unique<Gtk::Box>();
      block->set_name("production-pending-preview-" + std::to_string(i));
      if (auto accessible = block->get_accessible()) accessible->set_role(Atk::ROLE_STATUSBAR);
      layout_.put(*block, 0, 0);
      pending_blocks_.push_back(std::move(block));
    }
    const TimelineStripInterval& pending = content_.pendingPreview[i];
    const TimelineRect r = timelineSpanRect(g, pending.start, pending.end, paneWidth(), 2);
    Gtk::Box& block = *pending_blocks_[i];
    block.set_size_request(std::max(1, static_cast<int>(r.width)), std::max(2, static_cast<int>(r.height)));
    if (i < content_.pendingLabels.size()) setAccessibleName(block, content_.pendingLabels[i]);
    placeChild(block, static_cast<int>(r.x), static_cast<int>(std::round(r.y)));
    block.show();
  }
}

void TimelineStrip::placeGapFillButton() {
  if (!hovered_gap_) {
    if (gap_fill_.get_child_visible()) gap_fill_.set_child_visible(false);
    return;
  }
  const TimelineRect r = timelineGapButtonRect(geometry(), hovered_gap_->start, hovered_gap_->end, hover_time_);
  if (fill_named_for_ != hovered_gap_->start) {
    fill_named_for_ = hovered_gap_->start;
    // Formatting a local clock is slow next to a hover move: once per gap.
    auto [name, added] = fill_names_.try_emplace(hovered_gap_->start);
    if (added) name->second = "Fill " + formatLocalClock(hovered_gap_->start) + " gap";
    gap_fill_.set_tooltip_text(name->second);
    setAccessibleName(gap_fill_, name->second);
  }
  // Moving a child of the content would lay all of it out again and redraw
  // the viewport; the button is allocated where it goes instead, and put
  // back there after any layout of the content.
  const int x = static_cast<int>(r.x);
  const int y = static_cast<int>(std::round(r.y));
  if (!fill_position_ || fill_position_->first != x || fill_position_->second != y) {
    fill_position_ = std::make_pair(x, y);
    allocateFillButton();
  }
  if (!gap_fill_.get_child_visible()) gap_fill_.set_child_visible(true);
}

void TimelineStrip::allocateFillButton() {
  if (!fill_position_) return;
  GtkAllocation allocation{fill_position_->first, fill_position_->second, static_cast<int>(kGapButtonSize),
                           static_cast<int>(kGapButtonSize)};
  gtk_widget_size_allocate(GTK_WIDGET(gap_fill_.gobj()), &allocation);
}

void TimelineStrip::syncHeader() {
  // Each day load passes here twice: a label or tooltip set again, even to
  // the same text, lays out and redraws the whole strip.
  auto showText = [](Gtk::Label& label, const std::string& text) {
    if (label.get_text() != text) label.set_text(text);
  };
  auto showTooltip = [](Gtk::Widget& widget, const std::string& text) {
    if (widget.get_tooltip_text() != text) widget.set_tooltip_text(text);
  };
  const std::string label = timelineReviewPresetLabel(content_.presetId);
  const bool changing = content_.presetChanging;
  const bool wide = paneWidth() - 36 >= 300;
  int width = 0;
  int height = 0;
  preset_picker_.get_size_request(width, height);
  if (width != (wide ? 104 : 36) || height != 28) preset_picker_.set_size_request(wide ? 104 : 36, 28);
  showText(preset_label_, label);
  preset_label_.set_visible(wide);
  preset_icon_.set_visible(!changing);
  preset_progress_.set_visible(changing);
  if (changing) {
    preset_progress_.start();
    preset_menu_.popdown();
  } else {
    preset_progress_.stop();
  }
  preset_picker_.set_sensitive(!changing);
  showTooltip(preset_picker_, changing ? "Changing review preset" : "Choose review preset. Current: " + label);
  if (auto accessible = preset_picker_.get_accessible()) {
    const std::string name = "Review preset: " + label;
    const std::string description = changing ? "Changing" : "Current selection";
    if (accessible->get_name() != name) accessible->set_name(name);
    if (accessible->get_description() != description) accessible->set_description(description);
  }
  syncing_preset_items_ = true;
  for (auto& [id, item] : preset_items_) {
    if (item->get_active() != (id == content_.presetId)) item->set_active(id == content_.presetId);
    if (auto accessible = item->get_accessible()) {
      const std::string description = id == content_.presetId ? "Selected" : "";
      if (accessible->get_description() != description) accessible->set_description(description);
    }
  }
  syncing_preset_items_ = false;
  refresh_button_.set_sensitive(!content_.loading);
}

void TimelineStrip::syncZoomControls() {
  const int percent = timelineZoomPercent(zoom_);
  zoom_value_.set_text(std::to_string(percent) + "%");
  setAccessibleName(zoom_value_, "Current timeline zoom: " + std::to_string(percent) + " percent");
  setAccessibleName(zoom_box_, "Timeline zoom, " + std::to_string(percent) + " percent");
  zoom_out_.set_sensitive(timelineZoomStep(-1, zoom_) != zoom_);
  zoom_in_.set_sensitive(timelineZoomStep(1, zoom_) != zoom_);
}

Gtk::RadioButton* TimelineStrip::presetItem(const std::string& presetId) {
  auto it = preset_items_.find(presetId);
  return it == preset_items_.end() ? nullptr : it->second.get();
}

TimelineBlock* TimelineStrip::blockFor(const std::string& spanId) {
  auto it = blocks_.find(spanId);
  return it == blocks_.end() ? nullptr : it->second.get();
}

Gtk::Button* TimelineStrip::compressedGapBreak(const std::string& gapKey) {
  auto it = gap_breaks_.find(gapKey);
  return it == gap_breaks_.end() ? nullptr : it->second.get();
}

Gtk::Button* TimelineStrip::compactButton(const std::string& gapKey) {
  auto it = compact_buttons_.find(gapKey);
  return it == compact_buttons_.end() ? nullptr : it->second.get();
}

Gtk::Button* TimelineStrip::overlapBadge(std::size_t index) {
  return index < overlap_badges_.size() ? overlap_badges_[index].get() : nullptr;
}

std::optional<std::pair<Instant, Instant>> TimelineStrip::dragRange() const {
  return touch_state_ ? touch_state_->rangeGesture().range() : std::nullopt;
}

// --- Painting

bool TimelineStrip::onLayoutDraw(const Cairo::RefPtr<Cairo::Context>& cr, bool foreground) {
  Glib::RefPtr<Gdk::Window> bin = layout_.get_bin_window();
  if (!bin || !gtk_cairo_should_draw_window(cr->cobj(), bin->gobj())) return false;
  cr->save();
  gtk_cairo_transform_to_window(cr->cobj(), GTK_WIDGET(layout_.gobj()), bin->gobj());
  if (foreground) {
    paintForeground(cr, palette());
  } else {
    paintBackground(cr, palette());
  }
  cr->restore();
  return false;
}

void TimelineStrip::paintBackground(const Cairo::RefPtr<Cairo::Context>& cr, const TimelineStripPalette& p) const {
  const TimelineAxisGeometry g = geometry();
  const double width = paneWidth();
  setSource(cr, p.surface);
  cr->paint();
  // A redraw of a few rows (a hover move) lays out only the hour labels there.
  double clipLeft = 0;
  double clipTop = 0;
  double clipRight = 0;
  double clipBottom = 0;
  cr->get_clip_extents(clipLeft, clipTop, clipRight, clipBottom);
  constexpr double kTickReach = 16;
  if (content_.workingWindow) {
    const Instant start = std::clamp(content_.workingWindow->start, content_.dayStart, content_.dayEnd);
    const Instant end = std::clamp(content_.workingWindow->end, content_.dayStart, content_.dayEnd);
    if (start < end) {
      paintWorkingHoursBand(
          cr, {kStripGutterWidth, g.offsetAt(start) + kStripHeaderHeight, timelineBlockWidth(width), g.offsetAt(end) - g.offsetAt(start)},
          p);
    }
  }
  for (Instant tick : visible_ticks_) {
    const double y = g.offsetAt(tick) + kStripHeaderHeight;
    if (y + kTickReach < clipTop || y - kTickReach > clipBottom) continue;
    paintHourTick(cr, y, width, p);
  }
}

void TimelineStrip::paintForeground(const Cairo::RefPtr<Cairo::Context>& cr, const TimelineStripPalette& p) const {
  const TimelineAxisGeometry g = geometry();
  const double width = paneWidth();
  const double blockWidth = timelineBlockWidth(width);
  if (content_.actionScope) {
    const double top = g.offsetAt(content_.actionScope->start) + kStripHeaderHeight;
    const double bottom = g.offsetAt(content_.actionScope->end) + kStripHeaderHeight;
    paintHighlight(cr, {kStripGutterWidth, top, blockWidth, std::max(4.0, bottom - top)}, p.tertiaryContainer);
  }
  // The strip's blocks, the previews and the hover card share one colour rule.
  const Rgba previewColour = !content_.pendingValid                  ? p.error
                             : content_.pendingVisualIdentity.empty() ? p.outline
                                                                      : colorForCategory(content_.pendingVisualIdentity, p.brightness);
  for (const TimelineStripInterval& pending : content_.pendingPreview) {
    const TimelineRect r = timelineSpanRect(g, pending.start, pending.end, width, 2);
    setSource(cr, previewColour, 0.14);
    roundedRectangle(cr, r, 6);
    cr->fill();
    paintDashedPreview(cr, r, previewColour);
  }
  if (content_.armedSplitAt) {
    // A 14-pixel row: scissors, then a 2-pixel line over the rest.
    const double rowTop = g.offsetAt(*content_.armedSplitAt) + kStripHeaderHeight - 7;
    paintScissors(cr, kStripGutterWidth, rowTop + 0.5, 13, p.primary);
    setSource(cr, p.primary);
    cr->set_line_width(2);
    cr->move_to(kStripGutterWidth + 17, rowTop + 7);
    cr->line_to(kStripGutterWidth + blockWidth, rowTop + 7);
    cr->stroke();
  }
  if (hover_time_) {
    // A 6-pixel dot, then a 1.5-pixel line across the pane.
    const double y = std::round(g.offsetAt(*hover_time_) + kStripHeaderHeight) + 0.5;
    setSource(cr, p.primary);
    cr->arc(3, y, 3, 0, 2 * M_PI);
    cr->fill();
    setSource(cr, p.primary, 0.9);
    cr->set_line_width(1.5);
    cr->move_to(6, y);
    cr->line_to(width, y);
    cr->stroke();
  }
}

// --- Pointer

namespace {

TimelinePointerKind pointerKindOf(const GdkEvent* event) {
  GdkDevice* device = gdk_event_get_source_device(event);
  if (device == nullptr) return TimelinePointerKind::mouse;
  switch (gdk_device_get_source(device)) {
    case GDK_SOURCE_TOUCHSCREEN:
      return TimelinePointerKind::touch;
    case GDK_SOURCE_PEN:
    case GDK_SOURCE_ERASER:
      return TimelinePointerKind::stylus;
    default:
      return TimelinePointerKind::mouse;
  }
}

std::int64_t pointerIdOf(const GdkEvent* event) {
  return static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(gdk_event_get_device(event)));
}

}  // namespace

bool TimelineStrip::onPress(GdkEventButton* event) {
  if (event->window != layout_.get_bin_window()->gobj()) return false;
  if (event->type != GDK_BUTTON_PRESS) return false;
  const GdkEvent* raw = reinterpret_cast<const GdkEvent*>(event);
  ProductionTimelineRangeGesture& range = touch_state_->rangeGesture();
  const bool wasActive = range.active();
  range.beginMouse({pointerIdOf(raw), pointerKindOf(raw), event->button == 1, event->y},
                   {content_.dayStart, content_.dayEnd});
  if (!wasActive && range.active()) {
    if (actions_.requestFocus) actions_.requestFocus();
    clearHover();
  }
  // A press that sweeps nothing may still be a tap on the background.
  if (event->button == 1) background_press_ = BackgroundPress{pointerIdOf(raw), event->y, range.active()};
  return event->button == 1;
}

bool TimelineStrip::onMotion(GdkEventMotion* event) {
  // Over a block or a button the event comes from that child's window: the
  // guide line follows the pointer there too, in content coordinates.
  GdkWindow* bin = layout_.get_bin_window()->gobj();
  GdkWindow* window = event->window;
  double x = event->x;
  double y = event->y;
  while (window != nullptr && window != bin) {
    gdk_window_coords_to_parent(window, x, y, &x, &y);
    window = gdk_window_get_parent(window);
  }
  if (window == nullptr) return false;
  const GdkEvent* raw = reinterpret_cast<const GdkEvent*>(event);
  if (background_press_ && std::abs(y - background_press_->y) >= kTapSlop) background_press_->moved = true;
  ProductionTimelineRangeGesture& range = touch_state_->rangeGesture();
  if (range.active()) {
    // The mouse never moves a sweep a finger began.
    if (range.touch()) return true;
    if (event->window != bin) return false;
    range.updateMouse({pointerIdOf(raw), pointerKindOf(raw), false, y});
    return true;
  }
  hoverAt(y);
  return false;
}

bool TimelineStrip::onRelease(GdkEventButton* event) {
  if (event->button != 1) return false;
  const GdkEvent* raw = reinterpret_cast<const GdkEvent*>(event);
  const std::int64_t pointer = pointerIdOf(raw);
  ProductionTimelineRangeGesture& range = touch_state_->rangeGesture();
  const std::optional<BackgroundPress> press = background_press_;
  background_press_.reset();
  // A mouse release never ends a sweep a finger began.
  const bool mouseSweep = range.active() && !range.touch() && range.pointer() == pointer;
  const bool swept = mouseSweep && range.moved();
  range.finishMouse(pointer);
  // A tap on the background clears the selection.
  const bool tap = press && press->pointer == pointer && (press->sweeping ? mouseSweep && !swept : !press->moved);
  if (tap && actions_.clearSelection) actions_.clearSelection();
  return mouseSweep || tap;
}

bool TimelineStrip::onGrabBroken() {
  // The pointer was taken away: its sweep ends without effect.
  background_press_.reset();
  ProductionTimelineRangeGesture& range = touch_state_->rangeGesture();
  if (range.active() && !range.touch() && range.pointer()) range.cancelMouse(*range.pointer());
  return false;
}

void TimelineStrip::placeDragRange() {
  const std::optional<std::pair<Instant, Instant>> swept = dragRange();
  if (!swept || !touch_state_->rangeGesture().moved()) {
    drag_range_.hide();
    return;
  }
  const Instant a = std::min(swept->first, swept->second);
  const Instant b = std::max(swept->first, swept->second);
  const TimelineRect r = timelineSpanRect(geometry(), a, b, paneWidth(), 2);
  drag_range_.setRange(swept->first, swept->second);
  drag_range_.setColour(palette().primary);
  drag_range_.set_size_request(std::max(1, static_cast<int>(std::round(r.width))),
                               std::max(2, static_cast<int>(std::round(r.height))));
  placeChild(drag_range_, static_cast<int>(std::round(r.x)), static_cast<int>(std::round(r.y)));
  drag_range_.show();
}

// The content fades out over the top and bottom of the viewport: the
// scrolled window draws itself and its children into a group, which is then
// painted through a vertical alpha ramp. Drawn here whole, so no other
// handler runs between the group's push and its pop.
bool TimelineStrip::onScrollerDraw(const Cairo::RefPtr<Cairo::Context>& cr) {
  GtkWidget* widget = GTK_WIDGET(scroller_.gobj());
  const double height = scroller_.get_allocated_height();
  // A redraw that stays clear of both fades (a hover's few rows) needs no
  // group: the mask is fully opaque there.
  double left = 0;
  double top = 0;
  double right = 0;
  double bottom = 0;
  cr->get_clip_extents(left, top, right, bottom);
  if (height > 0 && top >= height * kStripFadeFraction && bottom <= height * (1 - kStripFadeFraction)) {
    GTK_WIDGET_GET_CLASS(widget)->draw(widget, cr->cobj());
    return true;
  }
  cr->push_group();
  GTK_WIDGET_GET_CLASS(widget)->draw(widget, cr->cobj());
  cr->pop_group_to_source();
  if (height <= 0) {
    cr->paint();
    return true;
  }
  auto ramp = Cairo::LinearGradient::create(0, 0, 0, height);
  ramp->add_color_stop_rgba(0, 0, 0, 0, 0);
  ramp->add_color_stop_rgba(kStripFadeFraction, 0, 0, 0, 1);
  ramp->add_color_stop_rgba(1 - kStripFadeFraction, 0, 0, 0, 1);
  ramp->add_color_stop_rgba(1, 0, 0, 0, 0);
  cr->mask(ramp);
  return true;
}

void TimelineStrip::hoverAt(double contentY) {
  const TimelineAxisGeometry g = geometry();
  const Instant t = g.timeAt(contentY - kStripHeaderHeight);
  if (actions_.timelineHover) actions_.timelineHover(t);
  const std::optional<TimelineGapBounds> gap = timelineHoveredGap(g, gapBounds(), t);
  if (gap == hovered_gap_ && hover_time_ == t) return;
  const bool gapChanged = gap != hovered_gap_;
  invalidateGuideRow(g, hover_time_);
  hovered_gap_ = gap;
  hover_time_ = t;
  invalidateGuideRow(g, hover_time_);
  if (gapChanged || gap) placeGapFillButton();
}

void TimelineStrip::scheduleHoverAtPointer() {
  if (hover_at_pointer_scheduled_) return;
  hover_at_pointer_scheduled_ = true;
  // After the frame's layout, when the blocks sit where they are drawn.
  layout_.add_tick_callback([this, alive = alive_](const Glib::RefPtr<Gdk::FrameClock>&) {
    if (!*alive) return false;
    hover_at_pointer_scheduled_ = false;
    hoverAtPointer();
    return false;
  });
}

void TimelineStrip::hoverAtPointer() {
  Glib::RefPtr<Gdk::Window> bin = layout_.get_bin_window();
  if (!bin || !layout_.get_mapped()) return;
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(bin->gobj())));
  if (pointer == nullptr) return;
  int rootX = 0, rootY = 0;
  GdkWindow* under = gdk_device_get_window_at_position(pointer, &rootX, &rootY);
  while (under != nullptr && under != bin->gobj()) under = gdk_window_get_parent(under);
  if (under == nullptr) return;
  double x = 0, y = 0;
  GdkModifierType mask{};
  gdk_window_get_device_position_double(bin->gobj(), pointer, &x, &y, &mask);
  // A held button belongs to a drag, which reads the pointer itself.
  if ((mask & (GDK_BUTTON1_MASK | GDK_BUTTON2_MASK | GDK_BUTTON3_MASK)) != 0) return;
  if (touch_state_->rangeGesture().active()) return;
  // Over a block the block reports its own time, on its enter.
  for (const auto& [id, block] : blocks_) {
    if (!block->get_visible()) continue;
    const Gtk::Allocation a = block->get_allocation();
    if (x >= a.get_x() && x < a.get_x() + a.get_width() && y >= a.get_y() && y < a.get_y() + a.get_height()) return;
  }
  hoverAt(y);
}

void TimelineStrip::clearHover() {
  if (actions_.timelineHoverClear) actions_.timelineHoverClear();
  if (!hovered_gap_ && !hover_time_) return;
  invalidateGuideRow(geometry(), hover_time_);
  hovered_gap_.reset();
  hover_time_.reset();
  placeGapFillButton();
}

void TimelineStrip::invalidateGuideRow(const TimelineAxisGeometry& g, std::optional<Instant> at) {
  Glib::RefPtr<Gdk::Window> bin = layout_.get_bin_window();
  if (!at || !bin) return;
  // The line covers the pixel row at its rounded y; one row of slack on
  // each side keeps the rectangle whole under any rounding.
  const int row = static_cast<int>(std::round(g.offsetAt(*at) + kStripHeaderHeight));
  bin->invalidate_rect(Gdk::Rectangle(0, row - 4, std::max(1, static_cast<int>(paneWidth())), 9), true);
}

bool TimelineStrip::onLeave(GdkEventCrossing* event) {
  // Moving onto a block or a button is not leaving the strip.
  if (event->detail == GDK_NOTIFY_INFERIOR) return false;
  if (dragRange()) return false;
  clearHover();
  return false;
}

void TimelineStrip::onFillPressed() {
  if (!hovered_gap_) return;
  const TimelineGapBounds hovered = *hovered_gap_;
  const Instant middle = hovered.start + (hovered.end - hovered.start) / 2;
  // The gaps may have changed under the pointer since the button showed.
  const std::optional<TimelineGapBounds> now = gapAt(middle);
  hovered_gap_.reset();
  placeGapFillButton();
  if (now && *now == hovered && actions_.fill) actions_.fill(hovered.start, hovered.end);
}

std::optional<TimelineGapBounds> TimelineStrip::gapAt(Instant t) const {
  return timelineHoveredGap(geometry(), gapBounds(), t);
}

std::optional<std::string> TimelineStrip::validateRange(Instant start, Instant end) const {
  if (geometry().crossesCompressed(start, end)) {
    return "Expand the compressed time gap before creating a range across it.";
  }
  if (actions_.validateRange) return actions_.validateRange(start, end);
  return std::nullopt;
}

bool TimelineStrip::handleUserScroll(TimelineUserScrollDirection direction) {
  if (direction != TimelineUserScrollDirection::idle && actions_.suspendFollowing) actions_.suspendFollowing();
  return false;
}

bool TimelineStrip::onScroll(GdkEventScroll* event) {
  double dy = 0;
  if (event->direction == GDK_SCROLL_UP) dy = -1;
  if (event->direction == GDK_SCROLL_DOWN) dy = 1;
  if (event->direction == GDK_SCROLL_SMOOTH) dy = event->delta_y;
  // Only a mouse wheel zooms, and only with Control; Meta is not looked at.
  GdkDevice* source = gdk_event_get_source_device(reinterpret_cast<GdkEvent*>(event));
  const bool mouse = source == nullptr || gdk_device_get_source(source) == GDK_SOURCE_MOUSE;
  const bool control = (event->state & GDK_CONTROL_MASK) != 0;
  if (!control || !mouse) {
    if (dy != 0) handleUserScroll(dy < 0 ? TimelineUserScrollDirection::reverse : TimelineUserScrollDirection::forward);
    return false;
  }
  if (dy == 0) return false;
  int x = 0;
  int y = 0;
  // Event coordinates are in whichever window got the event; bring them to the content.
  double contentY = event->y;
  if (event->window != layout_.get_bin_window()->gobj()) {
    Gtk::Widget* source = nullptr;
    gpointer owner = nullptr;
    gdk_window_get_user_data(event->window, &owner);
    if (owner != nullptr) source = Glib::wrap(GTK_WIDGET(owner));
    if (source != nullptr && source->translate_coordinates(layout_, static_cast<int>(event->x), static_cast<int>(event->y), x, y)) {
      contentY = y + scroller_.get_vadjustment()->get_value();
    }
  }
  const double scroll = scroller_.get_vadjustment()->get_value();
  zoomAt(contentY, timelineZoomStep(dy >= 0 ? -1 : 1, zoom_), contentY - scroll);
  return true;
}

// --- Zoom

void TimelineStrip::zoomByControl(int direction) {
  const double next = timelineZoomStep(direction, zoom_);
  if (next == zoom_) return;
  if (get_realized() && scroller_.get_vadjustment()->get_page_size() > 0) {
    auto adjustment = scroller_.get_vadjustment();
    const double page = adjustment->get_page_size();
    zoomAt(adjustment->get_value() + page / 2, next, page / 2);
    return;
  }
  applyZoom(next);
  revealZoomControls(true);
}

void TimelineStrip::zoomAt(double contentDy, double nextZoom, double viewportDy) {
  if (!get_realized()) return;
  auto adjustment = scroller_.get_vadjustment();
  if (nextZoom == zoom_) {
    revealZoomControls(true);
    return;
  }
  const Instant anchor = geometryFor(zoom_).timeAt(contentDy - kStripHeaderHeight);
  const double page = adjustment->get_page_size();
  double target = geometryFor(nextZoom).offsetAt(anchor) + kStripHeaderHeight - viewportDy;
  target = std::clamp(target, 0.0, std::max(0.0, contentHeight(nextZoom) - page));
  const double nowClamped =
      std::clamp(target, adjustment->get_lower(), std::max(adjustment->get_lower(), adjustment->get_upper() - page));
  jumpTo(nowClamped);
  applyZoom(nextZoom);
  pending_scroll_ = target;
  revealZoomControls(true);
  scheduleScrollAdjustment();
  scheduleHoverAtPointer();
}

void TimelineStrip::applyZoom(double zoom) {
  zoom_ = zoom;
  geometry_.reset();
  syncZoomControls();
  relayout();
}

void TimelineStrip::jumpTo(double offset) {
  auto adjustment = scroller_.get_vadjustment();
  if (std::abs(adjustment->get_value() - offset) > 0.01) adjustment->set_value(offset);
}

void TimelineStrip::scheduleScrollAdjustment() {
  if (scroll_adjustment_scheduled_) return;
  scroll_adjustment_scheduled_ = true;
  layout_.add_tick_callback([this, alive = alive_](const Glib::RefPtr<Gdk::FrameClock>&) {
    if (!*alive) return false;
    scroll_adjustment_scheduled_ = false;
    if (!pending_scroll_) return false;
    const double target = *pending_scroll_;
    pending_scroll_.reset();
    auto adjustment = scroller_.get_vadjustment();
    const double upper = std::max(adjustment->get_lower(), adjustment->get_upper() - adjustment->get_page_size());
    jumpTo(std::clamp(target, adjustment->get_lower(), upper));
    return false;
  });
}

void TimelineStrip::revealZoomControls(bool autoHide) {
  fade_timer_.disconnect();
  if (!zoom_controls_visible_) setZoomControlsVisible(true);
  if (autoHide && !zoom_controls_hovered_) scheduleZoomControlsFade(kFadeAfterZoomMs);
}

void TimelineStrip::scheduleZoomControlsFade(int delayMs) {
  fade_timer_.disconnect();
  fade_timer_ = Glib::signal_timeout().connect(
      [this] {
        if (!zoom_controls_hovered_) setZoomControlsVisible(false);
        return false;
      },
      delayMs);
}

void TimelineStrip::setZoomControlsVisible(bool visible) {
  zoom_controls_visible_ = visible;
  zoom_box_.set_opacity(visible ? 1.0 : 0.0);
  // While faded out the band takes the clicks, so the invisible buttons get none.
  zoom_band_.set_above_child(!visible);
}

// --- Current-time reveal

void TimelineStrip::scheduleCurrentTimeReveal() {
  if (reveal_scheduled_) return;
  reveal_scheduled_ = true;
  add_tick_callback([this, alive = alive_](const Glib::RefPtr<Gdk::FrameClock>&) {
    if (!*alive) return false;
    reveal_scheduled_ = false;
    revealCurrentTime();
    return false;
  });
}

void TimelineStrip::revealCurrentTime() {
  if (!content_.automaticFollowingAllowed || !content_.followsCurrentPeriod) return;
  if (!get_realized() || !content_.selectedDayIsToday || !actions_.now) return;
  auto adjustment = scroller_.get_vadjustment();
  const double page = adjustment->get_page_size();
  if (page <= 0) return;
  const double y = geometry().offsetAt(actions_.now()) + kStripHeaderHeight;
  const double top = adjustment->get_value();
  if (y - top < kRevealEdge || (top + page) - y < kRevealEdge) {
    const double upper = std::max(adjustment->get_lower(), adjustment->get_upper() - page);
    jumpTo(std::clamp(y - page / 2, adjustment->get_lower(), upper));
  }
  handled_reveal_request_ = content_.revealRequest;
}

}  // namespace qv::timeline
