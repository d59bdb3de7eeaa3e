#include "quillvane/screens/tracker/timeline/timeline_inspector_layout.h"

#include <algorithm>
#include <cmath>

#include "quillvane/theme/app_frame.h"
#include "quillvane/theme/material_theme.h"

namespace qv {

namespace {

constexpr double kMinimumStrip = 56;
constexpr double kMinimumInspector = 320;
constexpr double kZoneReach = 12;
constexpr int kShowControlFromRight = 34;

double lerpShare(double t) { return 0.3 + 0.1 * std::clamp(t, 0.0, 1.0); }

// The input-only window GTK keeps for a windowless event box or button.
GdkWindow* inputWindowOf(Gtk::Widget& widget) {
  Glib::RefPtr<Gdk::Window> parent = widget.get_window();
  if (!parent) return nullptr;
  for (GList* child = gdk_window_peek_children(parent->gobj()); child != nullptr; child = child->next) {
    gpointer owner = nullptr;
    gdk_window_get_user_data(GDK_WINDOW(child->data), &owner);
    if (owner == widget.gobj() && gdk_window_is_input_only(GDK_WINDOW(child->data))) return GDK_WINDOW(child->data);
  }
  return nullptr;
}

}  // namespace

double timelineStripWidthForBody(double w) {
  if (!std::isfinite(w) || w <= 0) return 0;
  if (w - 321 <= 0) return 0;
  double share = 0.4;
  if (w < 400) {
    share = 0.2;
  } else if (w <= 500) {
    share = lerpShare((w - 400) / 100);
  }
  const double floor = w < kMinimumStrip ? w : kMinimumStrip;
  return std::min(w - 321, std::max({floor, share * w, w - 600}));
}

TimelineInspectorColumns timelineInspectorColumns(double width, std::optional<double> userWidth) {
  TimelineInspectorColumns c;
  const double minimumStrip = std::min(0.25 * width, kMinimumStrip);
  c.maximumInspector = std::max(0.0, width - minimumStrip - 1);
  c.minimumInspector = std::min(kMinimumInspector, c.maximumInspector);
  const double preferred = userWidth ? *userWidth : width - timelineStripWidthForBody(width) - 1;
  c.inspector = std::clamp(preferred, c.minimumInspector, c.maximumInspector);
  c.strip = std::max(0.0, width - c.inspector - 1);
  return c;
}

bool timelineInspectorHideZoneContains(double x, double y, double divider) {
  if (std::abs(x - divider) <= kZoneReach) return true;
  return y <= ProductionTimelineInspectorLayout::kControlSize && x >= divider + 4 &&
         x <= divider + 4 + ProductionTimelineInspectorLayout::kControlSize;
}

ProductionTimelineInspectorLayout::ProductionTimelineInspectorLayout(Gtk::Widget& strip, Gtk::Widget& inspector)
    : strip_(&strip), inspector_(&inspector) {
  set_has_window(false);
  set_name("production-inspector-layout");
  strip_->set_parent(*this);
  inspector_->set_parent(*this);

  handle_.set_name("production-inspector-resize");
  handle_.set_visible_window(false);
  handle_.set_above_child(true);
  handle_.add_events(Gdk::BUTTON_PRESS_MASK | Gdk::BUTTON_RELEASE_MASK | Gdk::BUTTON_MOTION_MASK |
                     Gdk::POINTER_MOTION_MASK);
  if (auto accessible = handle_.get_accessible()) {
    accessible->set_name("Resize inspector");
    accessible->set_role(Atk::ROLE_SEPARATOR);
  }
  handle_.signal_button_press_event().connect([this](GdkEventButton* event) {
    if (event->button != 1 || event->type != GDK_BUTTON_PRESS || !visible_) return false;
    beginResize(event->x_root);
    return true;
  });
  handle_.signal_motion_notify_event().connect([this](GdkEventMotion* event) {
    if (!resizing_) return false;
    updateResize(event->x_root);
    return true;
  });
  handle_.signal_button_release_event().connect([this](GdkEventButton* event) {
    if (event->button != 1 || !resizing_) return false;
    endResize();
    return true;
  });
  handle_.signal_grab_broken_event().connect([this](GdkEventGrabBroken*) {
    // A drag the system took away is cancelled.
    resizing_ = false;
    return false;
  });
  handle_.signal_realize().connect([this] {
    if (GdkWindow* window = inputWindowOf(handle_)) {
      GdkCursor* cursor = gdk_cursor_new_from_name(gdk_window_get_display(window), "col-resize");
      gdk_window_set_cursor(window, cursor);
      if (cursor != nullptr) g_object_unref(cursor);
    }
  });
  handle_.set_parent(*this);

  hide_.set_name("production-inspector-hide");
  hide_.set_relief(Gtk::RELIEF_NONE);
  hide_.set_tooltip_text("Hide inspector");
  hide_icon_.set_from_icon_name("go-next-symbolic", Gtk::ICON_SIZE_MENU);
  hide_.set_image(hide_icon_);
  hide_.get_style_context()->add_class("qv-inspector-edge-control");
  if (auto accessible = hide_.get_accessible()) accessible->set_name("Hide inspector");
  hide_.signal_clicked().connect([this] {
    if (hide_shown_ || hide_focused_) setInspectorVisible(false);
  });
  hide_.signal_focus_in_event().connect(
      [this](GdkEventFocus*) {
        hide_focused_ = true;
        applyControls();
        return false;
      },
      false);
  hide_.signal_focus_out_event().connect(
      [this](GdkEventFocus*) {
        hide_focused_ = false;
        pointer_in_zone_ = true;
        observeZone(false);
        applyControls();
        return false;
      },
      false);
  hide_.set_parent(*this);

  show_.set_name("production-inspector-show");
  show_.set_relief(Gtk::RELIEF_NONE);
  show_.set_tooltip_text("Show inspector");
  show_icon_.set_from_icon_name("go-previous-symbolic", Gtk::ICON_SIZE_MENU);
  show_icon_.set_pixel_size(18);
  show_.set_image(show_icon_);
  show_.get_style_context()->add_class("qv-inspector-edge-control");
  if (auto accessible = show_.get_accessible()) accessible->set_name("Show inspector");
  show_.signal_clicked().connect([this] { setInspectorVisible(true); });
  show_.set_no_show_all(true);
  show_.set_parent(*this);
  for (Gtk::Widget* control : {static_cast<Gtk::Widget*>(&hide_), static_cast<Gtk::Widget*>(&show_)}) {
    auto provider = Gtk::CssProvider::create();
    provider->load_from_data("button { min-height: 0; min-width: 0; padding: 0; border-radius: 14px; }");
    control->get_style_context()->add_provider(provider, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 2);
  }
  handle_.show();
  hide_.show_all();
  show_icon_.show();

  motion_ = gtk_event_controller_motion_new(GTK_WIDGET(gobj()));
  gtk_event_controller_set_propagation_phase(motion_, GTK_PHASE_CAPTURE);
  using MotionHandler = void (*)(GtkEventControllerMotion*, double, double, gpointer);
  using LeaveHandler = void (*)(GtkEventControllerMotion*, gpointer);
  MotionHandler onMotion = [](GtkEventControllerMotion*, double, double, gpointer self) {
    GdkEvent* event = gtk_get_current_event();
    double rootX = 0, rootY = 0;
    if (event != nullptr && gdk_event_get_root_coords(event, &rootX, &rootY)) {
      static_cast<ProductionTimelineInspectorLayout*>(self)->pointerAt(rootX, rootY);
    }
    if (event != nullptr) gdk_event_free(event);
  };
  LeaveHandler onLeave = [](GtkEventControllerMotion*, gpointer self) {
    GdkEvent* event = gtk_get_current_event();
    double rootX = 0, rootY = 0;
    if (event != nullptr && gdk_event_get_root_coords(event, &rootX, &rootY)) {
      static_cast<ProductionTimelineInspectorLayout*>(self)->pointerLeft(rootX, rootY);
    }
    if (event != nullptr) gdk_event_free(event);
  };
  g_signal_connect(motion_, "motion", reinterpret_cast<GCallback>(onMotion), this);
  g_signal_connect(motion_, "leave", reinterpret_cast<GCallback>(onLeave), this);
  applyControls();
}

ProductionTimelineInspectorLayout::~ProductionTimelineInspectorLayout() {
  *alive_ = false;
  reveal_timer_.disconnect();
  conceal_timer_.disconnect();
  if (motion_ != nullptr) g_object_unref(motion_);
  for (Gtk::Widget* child : {strip_, inspector_}) {
    if (child != nullptr) child->unparent();
  }
  handle_.unparent();
  hide_.unparent();
  show_.unparent();
}

// --- Inputs and state

void ProductionTimelineInspectorLayout::setRevealKey(const std::string& key) {
  const bool changed = reveal_key_.has_value() && *reveal_key_ != key;
  reveal_key_ = key;
  if (changed && !visible_) {
    visible_ = true;
    applyControls();
    queue_resize();
  }
}

void ProductionTimelineInspectorLayout::setInspectorVisible(bool visible) {
  reveal_timer_.disconnect();
  conceal_timer_.disconnect();
  visible_ = visible;
  hide_focused_ = false;
  hide_shown_ = false;
  pointer_in_zone_ = false;
  applyControls();
  queue_resize();
}

void ProductionTimelineInspectorLayout::observeZone(bool inZone) {
  if (inZone == pointer_in_zone_) return;
  pointer_in_zone_ = inZone;
  reveal_timer_.disconnect();
  conceal_timer_.disconnect();
  if (inZone) {
    reveal_timer_ = Glib::signal_timeout().connect(
        [this, alive = alive_] {
          if (*alive) {
            hide_shown_ = true;
            applyControls();
          }
          return false;
        },
        kRevealMs);
  } else {
    conceal_timer_ = Glib::signal_timeout().connect(
        [this, alive = alive_] {
          if (*alive && !hide_focused_ && !resizing_) {
            hide_shown_ = false;
            applyControls();
          }
          return false;
        },
        kConcealMs);
  }
}

bool ProductionTimelineInspectorLayout::rootToLocal(double rootX, double rootY, double& x, double& y) const {
  Glib::RefPtr<const Gdk::Window> window = get_window();
  if (!window) return false;
  int originX = 0, originY = 0;
  const_cast<Gdk::Window*>(window.get())->get_origin(originX, originY);
  const Gtk::Allocation allocation = get_allocation();
  x = rootX - originX - allocation.get_x();
  y = rootY - originY - allocation.get_y();
  return true;
}

void ProductionTimelineInspectorLayout::pointerAt(double rootX, double rootY) {
  double x = 0, y = 0;
  if (!rootToLocal(rootX, rootY, x, y)) return;
  observeZone(visible_ && timelineInspectorHideZoneContains(x, y, columns_.strip));
}

void ProductionTimelineInspectorLayout::pointerLeft(double rootX, double rootY) {
  double x = 0, y = 0;
  if (!rootToLocal(rootX, rootY, x, y)) return;
  const Gtk::Allocation allocation = get_allocation();
  // Crossings between the children arrive as leaves too; only leaving the
  // layout itself counts as out of the zone.
  const bool outside = x < 0 || y < 0 || x >= allocation.get_width() || y >= allocation.get_height();
  if (outside) observeZone(false);
}

void ProductionTimelineInspectorLayout::beginResize(double rootX) {
  resizing_ = true;
  drag_root_x_ = rootX;
  user_width_ = columns_.inspector;
}

void ProductionTimelineInspectorLayout::updateResize(double rootX) {
  const double delta = rootX - drag_root_x_;
  drag_root_x_ = rootX;
  const double current = user_width_.value_or(columns_.inspector);
  user_width_ = std::clamp(current - delta, columns_.minimumInspector, columns_.maximumInspector);
  queue_resize();
}

void ProductionTimelineInspectorLayout::endResize() {
  resizing_ = false;
  if (!pointer_in_zone_) {
    hide_shown_ = false;
    applyControls();
  }
}

void ProductionTimelineInspectorLayout::applyControls() {
  const bool usable = visible_ && (hide_shown_ || hide_focused_);
  hide_.set_opacity(usable ? 1.0 : 0.0);
  hide_.set_visible(visible_);
  show_.set_visible(!visible_);
  handle_.set_visible(visible_);
  // Hidden, the inspector keeps its widgets but neither draws nor takes focus.
  inspector_->set_child_visible(visible_);
  inspector_->set_sensitive(visible_);
  if (auto accessible = hide_.get_accessible()) accessible->set_description(usable ? "" : "Shown near the divider");
  placeInputWindows();
}

void ProductionTimelineInspectorLayout::placeInputWindows() {
  if (!get_realized()) return;
  const bool usable = visible_ && (hide_shown_ || hide_focused_);
  if (GdkWindow* window = inputWindowOf(hide_)) {
    if (usable) {
      gdk_window_input_shape_combine_region(window, nullptr, 0, 0);
    } else {
      // The concealed control lets the pointer through to the inspector.
      cairo_region_t* empty = cairo_region_create();
      gdk_window_input_shape_combine_region(window, empty, 0, 0);
      cairo_region_destroy(empty);
    }
  }
  // Windows of children realized later stack above the controls otherwise.
  for (Gtk::Widget* control : {static_cast<Gtk::Widget*>(&handle_), static_cast<Gtk::Widget*>(&hide_),
                               static_cast<Gtk::Widget*>(&show_)}) {
    if (GdkWindow* window = inputWindowOf(*control)) gdk_window_raise(window);
  }
}

// --- Layout

Gtk::SizeRequestMode ProductionTimelineInspectorLayout::get_request_mode_vfunc() const {
  return Gtk::SIZE_REQUEST_CONSTANT_SIZE;
}

void ProductionTimelineInspectorLayout::get_preferred_width_vfunc(int& minimum, int& natural) const {
  // The rule shares whatever width there is; nothing below asks for more.
  minimum = 0;
  natural = 0;
  int childMin = 0, childNat = 0;
  if (strip_ != nullptr) {
    strip_->get_preferred_width(childMin, childNat);
    natural += childNat;
  }
  if (inspector_ != nullptr) {
    inspector_->get_preferred_width(childMin, childNat);
    natural += childNat + 1;
  }
}

void ProductionTimelineInspectorLayout::get_preferred_height_vfunc(int& minimum, int& natural) const {
  minimum = natural = 0;
  for (const Gtk::Widget* child : {strip_, inspector_}) {
    if (child == nullptr) continue;
    int childMin = 0, childNat = 0;
    child->get_preferred_height(childMin, childNat);
    natural = std::max(natural, childNat);
  }
}

void ProductionTimelineInspectorLayout::get_preferred_height_for_width_vfunc(int, int& minimum, int& natural) const {
  get_preferred_height_vfunc(minimum, natural);
}

void ProductionTimelineInspectorLayout::get_preferred_width_for_height_vfunc(int, int& minimum, int& natural) const {
  get_preferred_width_vfunc(minimum, natural);
}

void ProductionTimelineInspectorLayout::on_size_allocate(Gtk::Allocation& allocation) {
  set_allocation(allocation);
  const int x = allocation.get_x();
  const int y = allocation.get_y();
  const int height = allocation.get_height();
  width_ = allocation.get_width();
  columns_ = timelineInspectorColumns(width_, user_width_);
  const int inspectorWidth = static_cast<int>(std::floor(columns_.inspector));
  const int divider = width_ - inspectorWidth - 1;
  columns_.strip = std::max(0, divider);
  auto allocateChild = [](Gtk::Widget& child, int cx, int cy, int cw, int ch) {
    // Measured first, as GTK asks; a child may get less than it wishes.
    int minimum = 0, natural = 0;
    child.get_preferred_width(minimum, natural);
    child.get_preferred_height_for_width(std::max(0, cw), minimum, natural);
    Gtk::Allocation box(cx, cy, std::max(0, cw), std::max(0, ch));
    child.size_allocate(box);
  };
  if (strip_ != nullptr) {
    const int stripWidth = visible_ ? columns_.strip : width_;
    allocateChild(*strip_, x, y, stripWidth, height);
  }
  if (inspector_ != nullptr) allocateChild(*inspector_, x + width_ - inspectorWidth, y, inspectorWidth, height);
  const double handleLeft = columns_.strip - 3.5;
  allocateChild(handle_, x + static_cast<int>(std::floor(handleLeft)), y, kHandleWidth, height);
  allocateChild(hide_, x + columns_.strip + 4, y, kControlSize, kControlSize);
  allocateChild(show_, x + width_ - kShowControlFromRight - kControlSize, y, kControlSize, kControlSize);
  placeInputWindows();
}

bool ProductionTimelineInspectorLayout::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  Gtk::Container::on_draw(cr);
  if (!visible_) return false;
  AppFrame* frame = AppFrame::of(*this);
  const ColorScheme scheme = frame != nullptr ? frame->activeTheme().scheme : MaterialTheme::lightScheme();
  cr->set_source_rgba(scheme.outlineVariant.redFraction(), scheme.outlineVariant.greenFraction(),
                      scheme.outlineVariant.blueFraction(), 1.0);
  cr->rectangle(columns_.strip, 0, 1, get_allocated_height());
  cr->fill();
  return false;
}

void ProductionTimelineInspectorLayout::on_map() {
  Gtk::Container::on_map();
  placeInputWindows();
}

void ProductionTimelineInspectorLayout::forall_vfunc(gboolean, GtkCallback callback, gpointer data) {
  if (strip_ != nullptr) callback(strip_->gobj(), data);
  if (inspector_ != nullptr) callback(inspector_->gobj(), data);
  callback(GTK_WIDGET(handle_.gobj()), data);
  callback(GTK_WIDGET(hide_.gobj()), data);
  callback(GTK_WIDGET(show_.gobj()), data);
}

void ProductionTimelineInspectorLayout::on_add(Gtk::Widget*) {}

void ProductionTimelineInspectorLayout::on_remove(Gtk::Widget* child) {
  if (child == strip_ && strip_ != nullptr) {
    strip_->unparent();
    strip_ = nullptr;
  } else if (child == inspector_ && inspector_ != nullptr) {
    inspector_->unparent();
    inspector_ = nullptr;
  }
  queue_resize();
}

GType ProductionTimelineInspectorLayout::child_type_vfunc() const { return G_TYPE_NONE; }

}  // namespace qv
