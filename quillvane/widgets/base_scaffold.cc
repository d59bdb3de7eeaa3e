#include "quillvane/widgets/base_scaffold.h"

#include <cmath>

#include "quillvane/services/navigation/navigator.h"

namespace qv {
namespace {

constexpr std::array<WindowEdge, 5> kEdges = {WindowEdge::left, WindowEdge::right, WindowEdge::bottom,
                                              WindowEdge::bottomLeft, WindowEdge::bottomRight};

const char* cursorName(WindowEdge edge) {
  switch (edge) {
    case WindowEdge::left:
      return "w-resize";
    case WindowEdge::right:
      return "e-resize";
    case WindowEdge::bottom:
      return "s-resize";
    case WindowEdge::bottomLeft:
      return "sw-resize";
    case WindowEdge::bottomRight:
      return "se-resize";
  }
  return "default";
}

PointerPress pressOf(const GdkEventButton& event) {
  return PointerPress{static_cast<int>(event.button), event.x_root, event.y_root, event.time};
}

// The navigator the page is shown in and the page itself: the navigator's
// child that holds `widget`. Its first child is the root route, which cannot
// go back.
struct ShownPage {
  Gtk::Container* stack = nullptr;
  Navigator* navigator = nullptr;
  Gtk::Widget* page = nullptr;

  bool canGoBack() const {
    if (navigator == nullptr) return false;
    std::vector<Gtk::Widget*> pages = stack->get_children();
    return !pages.empty() && pages.front() != page;
  }
  // The page on top, the one that goes when the navigator pops.
  bool isOnTop() const {
    auto* pages = dynamic_cast<Gtk::Stack*>(stack);
    return pages == nullptr || pages->get_visible_child() == page;
  }
};

ShownPage shownPageOf(Gtk::Widget& widget) {
  Gtk::Widget* page = &widget;
  for (Gtk::Widget* parent = widget.get_parent(); parent != nullptr; page = parent, parent = parent->get_parent()) {
    if (auto* navigator = dynamic_cast<Navigator*>(parent)) {
      if (auto* stack = dynamic_cast<Gtk::Container*>(parent)) return ShownPage{stack, navigator, page};
    }
  }
  return {};
}

int dragThreshold() {
  auto settings = Gtk::Settings::get_default();
  return settings ? settings->property_gtk_dnd_drag_threshold().get_value() : 8;
}

}  // namespace

BaseScaffold::BaseScaffold(const std::string& title, std::vector<Gtk::Widget*> children, Options options)
    : BaseScaffold(*Gtk::make_managed<Gtk::Label>(title), std::move(children), std::move(options)) {}

BaseScaffold::BaseScaffold(Gtk::Widget& title, std::vector<Gtk::Widget*> children, Options options)
    : title_(&title),
      controls_(options.windowControls ? std::move(options.windowControls)
                                       : std::make_shared<ToplevelWindowControls>(*this)) {
  get_style_context()->add_class("qv-scaffold");
  window_buttons_ = std::make_unique<WindowButtons>(controls_);
  buildTitleBar(options.leading);
  buildBody(children, options.bodyPadding.value_or(EdgeInsets::all(kDefaultBodyPadding)));
  buildResizeStrips();
  buildFooter(options.persistentFooterButtons);
  add(column_);

  if (options.floatingActionButton != nullptr) {
    Gtk::Widget& fab = *options.floatingActionButton;
    fab.set_halign(Gtk::ALIGN_END);
    fab.set_valign(Gtk::ALIGN_END);
    fab.set_margin_end(16);
    fab.set_margin_bottom(16);
    add_overlay(fab);
  }
  add_overlay(snack_bar_host_);
  set_overlay_pass_through(snack_bar_host_, true);
  snack_bar_host_.serve(*this);
  show_all_children();
  snack_bar_host_.show();
}

Gtk::EventBox& BaseScaffold::resizeStrip(WindowEdge edge) { return strips_[static_cast<std::size_t>(edge)]; }

void BaseScaffold::trackScrolling(Gtk::ScrolledWindow& scroller) {
  scroll_watch_.disconnect();
  auto adjustment = scroller.get_vadjustment();
  auto update = [this, adjustment] {
    auto style = title_bar_.get_style_context();
    if (adjustment->get_value() > adjustment->get_lower()) {
      style->add_class("qv-scrolled-under");
    } else {
      style->remove_class("qv-scrolled-under");
    }
  };
  scroll_watch_ = adjustment->signal_value_changed().connect(update);
  update();
}

void BaseScaffold::buildTitleBar(Gtk::Widget* leading) {
  title_bar_.set_visible_window(false);
  title_bar_.set_size_request(-1, kTitleBarHeight);
  title_bar_.get_style_context()->add_class("qv-title-bar");
  title_bar_.add_events(Gdk::BUTTON_PRESS_MASK | Gdk::BUTTON_RELEASE_MASK | Gdk::BUTTON1_MOTION_MASK);
  title_bar_.signal_button_press_event().connect(sigc::mem_fun(*this, &BaseScaffold::onTitleBarPress), false);
  title_bar_.signal_motion_notify_event().connect(sigc::mem_fun(*this, &BaseScaffold::onTitleBarMotion), false);
  title_bar_.signal_button_release_event().connect(sigc::mem_fun(*this, &BaseScaffold::onTitleBarRelease), false);

  if (auto* label = dynamic_cast<Gtk::Label*>(title_)) {
    label->get_style_context()->add_class("qv-title");
    label->set_ellipsize(Pango::ELLIPSIZE_END);
    label->set_xalign(0);
  }
  title_->set_valign(Gtk::ALIGN_CENTER);
  title_->set_margin_start(16);
  // Room for the caption buttons, so a long title never runs under them.
  title_->set_margin_end(3 * WindowButton::kSize + 8);
  has_own_leading_ = leading != nullptr;
  if (leading == nullptr) {
    buildBackButton();
    leading = &back_;
  }
  leading->set_valign(Gtk::ALIGN_CENTER);
  leading->set_margin_start(8);
  app_bar_.pack_start(*leading, Gtk::PACK_SHRINK);
  if (has_own_leading_) title_->set_margin_start(8);
  app_bar_.pack_start(*title_, Gtk::PACK_EXPAND_WIDGET);
  app_bar_.set_size_request(-1, kTitleBarHeight);
  title_overlay_.add(app_bar_);
  title_overlay_.add_overlay(*window_buttons_);
  title_bar_.add(title_overlay_);
  // Painted by the title bar's CSS node, which the event box lacks.
  title_bar_.signal_draw().connect(
      [this](const Cairo::RefPtr<Cairo::Context>& cr) {
        auto style = title_bar_.get_style_context();
        style->render_background(cr, 0, 0, title_bar_.get_allocated_width(), title_bar_.get_allocated_height());
        return false;
      },
      false);
  column_.pack_start(title_bar_, Gtk::PACK_SHRINK);
}

void BaseScaffold::buildBackButton() {
  back_icon_.set_from_icon_name("go-previous-symbolic", Gtk::ICON_SIZE_BUTTON);
  back_.set_image(back_icon_);
  back_.set_relief(Gtk::RELIEF_NONE);
  back_.set_tooltip_text("Back");
  back_.set_name("qv-back-button");
  back_.get_accessible()->set_name("Back");
  back_.signal_clicked().connect([this] { goBack(); });
  // Shown by showBackButton() alone, whatever the page shows.
  back_.set_no_show_all(true);
  back_icon_.show();
}

void BaseScaffold::on_map() {
  Gtk::Overlay::on_map();
  // A page keeps its place in the navigator while it shows.
  if (!has_own_leading_) showBackButton(shownPageOf(*this).canGoBack());
}

void BaseScaffold::showBackButton(bool shown) {
  back_.set_visible(shown);
  title_->set_margin_start(shown ? 8 : 16);
}

void BaseScaffold::goBack() {
  // Out of the button's handler: going back destroys this page, and with it
  // this pending call.
  Glib::signal_idle().connect_once(sigc::mem_fun(*this, &BaseScaffold::popPage), Glib::PRIORITY_DEFAULT);
}

void BaseScaffold::popPage() {
  // Only the page on top goes back: not one that another page covers.
  ShownPage shown = shownPageOf(*this);
  if (shown.canGoBack() && shown.isOnTop()) shown.navigator->pop({});
}

void BaseScaffold::buildBody(const std::vector<Gtk::Widget*>& children, const EdgeInsets& padding) {
  content_.set_margin_start(kEdgeInset);
  content_.set_margin_end(kEdgeInset);
  content_.set_margin_bottom(kEdgeInset);
  content_.set_vexpand(true);
  padded_.set_margin_start(padding.left);
  padded_.set_margin_end(padding.right);
  padded_.set_margin_top(padding.top);
  padded_.set_margin_bottom(padding.bottom);
  padded_.set_vexpand(true);
  padded_.get_style_context()->add_class("qv-body-column");
  for (Gtk::Widget* child : children) {
    // Natural height from the top; a child that asks to expand takes the rest.
    if (child != nullptr) padded_.pack_start(*child, false, true);
  }
  content_.pack_start(padded_, Gtk::PACK_EXPAND_WIDGET);
  body_overlay_.add(content_);
  body_overlay_.set_vexpand(true);
  column_.pack_start(body_overlay_, Gtk::PACK_EXPAND_WIDGET);
}

void BaseScaffold::buildResizeStrips() {
  for (WindowEdge edge : kEdges) {
    Gtk::EventBox& strip = resizeStrip(edge);
    strip.set_visible_window(false);
    strip.set_above_child(true);
    strip.add_events(Gdk::BUTTON_PRESS_MASK | Gdk::ENTER_NOTIFY_MASK);
    bool corner = edge == WindowEdge::bottomLeft || edge == WindowEdge::bottomRight;
    bool vertical = edge == WindowEdge::left || edge == WindowEdge::right;
    strip.set_halign(edge == WindowEdge::left || edge == WindowEdge::bottomLeft    ? Gtk::ALIGN_START
                     : edge == WindowEdge::right || edge == WindowEdge::bottomRight ? Gtk::ALIGN_END
                                                                                    : Gtk::ALIGN_FILL);
    strip.set_valign(vertical ? Gtk::ALIGN_FILL : Gtk::ALIGN_END);
    if (corner) {
      strip.set_size_request(kResizeCorner, kResizeCorner);
    } else if (vertical) {
      strip.set_size_request(kResizeEdge, -1);
    } else {
      strip.set_size_request(-1, kResizeEdge);
    }
    strip.signal_button_press_event().connect(
        [this, edge](GdkEventButton* event) {
          if (event->button != 1 || event->type != GDK_BUTTON_PRESS) return false;
          controls_->startResize(edge, pressOf(*event));
          return true;
        },
        false);
    // Each overlay child has a window of its own, exactly the strip's area.
    // Its cursor is loaded when the pointer first comes to it: five cursor
    // files read before the window's first frame would delay it.
    strip.signal_enter_notify_event().connect([&strip, edge](GdkEventCrossing*) {
      if (auto window = strip.get_window(); window && !window->get_cursor()) {
        window->set_cursor(Gdk::Cursor::create(window->get_display(), cursorName(edge)));
      }
      return false;
    });
    body_overlay_.add_overlay(strip);
  }
}

void BaseScaffold::buildFooter(const std::vector<Gtk::Widget*>& buttons) {
  if (buttons.empty()) return;
  footer_.set_halign(Gtk::ALIGN_END);
  footer_.set_margin_start(kEdgeInset + 8);
  footer_.set_margin_end(kEdgeInset + 8);
  footer_.set_margin_bottom(kEdgeInset + 8);
  footer_.get_style_context()->add_class("qv-footer");
  for (Gtk::Widget* button : buttons) {
    if (button != nullptr) footer_.pack_start(*button, Gtk::PACK_SHRINK);
  }
  column_.pack_start(footer_, Gtk::PACK_SHRINK);
}

bool BaseScaffold::onTitleBarPress(GdkEventButton* event) {
  if (event->button != 1) return false;
  if (event->type == GDK_2BUTTON_PRESS) {
    title_press_.reset();
    if (controls_->isMaximized()) {
      controls_->unmaximize();
    } else {
      controls_->maximize();
    }
    return true;
  }
  if (event->type == GDK_BUTTON_PRESS) title_press_ = pressOf(*event);
  return true;
}

bool BaseScaffold::onTitleBarMotion(GdkEventMotion* event) {
  if (!title_press_ || (event->state & GDK_BUTTON1_MASK) == 0) return false;
  double distance = std::hypot(event->x_root - title_press_->rootX, event->y_root - title_press_->rootY);
  if (distance < dragThreshold()) return true;
  PointerPress press = *title_press_;
  title_press_.reset();
  controls_->startMove(press);
  return true;
}

bool BaseScaffold::onTitleBarRelease(GdkEventButton* event) {
  if (event->button == 1) title_press_.reset();
  return false;
}

}  // namespace qv
