#include "quillvane/widgets/window_buttons/window_buttons.h"

#include <cmath>
#include <numbers>

namespace qv {
namespace {

constexpr double kIconBox = 10;
constexpr double kCloseBarLength = 14;

void setSource(const Cairo::RefPtr<Cairo::Context>& cr, Rgba color) {
  cr->set_source_rgba(color.redFraction(), color.greenFraction(), color.blueFraction(), color.alphaFraction());
}

// Pixel-centred coordinates, so 1-px strokes cover whole pixels.
double px(double at) { return std::floor(at) + 0.5; }

}  // namespace

void getPaint(const Cairo::RefPtr<Cairo::Context>& cr, Rgba color) {
  setSource(cr, color);
  cr->set_line_width(1);
  cr->set_antialias(Cairo::ANTIALIAS_NONE);
}

void paintWindowButtonIcon(const Cairo::RefPtr<Cairo::Context>& cr, WindowButtonIcon icon, Rgba color, int width,
                           int height) {
  cr->save();
  double x = std::floor((width - kIconBox) / 2);
  double y = std::floor((height - kIconBox) / 2);
  switch (icon) {
    case WindowButtonIcon::minimize:
      getPaint(cr, color);
      cr->move_to(x, px(y + kIconBox / 2));
      cr->line_to(x + kIconBox, px(y + kIconBox / 2));
      cr->stroke();
      break;
    case WindowButtonIcon::maximize:
      getPaint(cr, color);
      cr->rectangle(px(x), px(y), 9, 9);
      cr->stroke();
      break;
    case WindowButtonIcon::restore:
      getPaint(cr, color);
      cr->rectangle(px(x), px(y + 2), 8, 8);
      cr->move_to(px(x + 2), px(y + 2));
      cr->line_to(px(x + 2), px(y));
      cr->line_to(px(x + 10), px(y));
      cr->line_to(px(x + 10), px(y + 8));
      cr->line_to(px(x + 8), px(y + 8));
      cr->stroke();
      break;
    case WindowButtonIcon::close:
      setSource(cr, color);
      for (double angle : {std::numbers::pi / 4, -std::numbers::pi / 4}) {
        cr->save();
        cr->translate(width / 2.0, height / 2.0);
        cr->rotate(angle);
        cr->rectangle(-kCloseBarLength / 2, -0.5, kCloseBarLength, 1);
        cr->fill();
        cr->restore();
      }
      break;
  }
  cr->restore();
}

WindowButton::WindowButton(const WindowButtonColors& colors, WindowButtonIcon icon, std::function<void()> onPressed)
    : colors_(colors), icon_(icon), on_pressed_(std::move(onPressed)) {
  set_size_request(kSize, kSize);
  set_halign(Gtk::ALIGN_START);
  set_valign(Gtk::ALIGN_START);
  add_events(Gdk::ENTER_NOTIFY_MASK | Gdk::LEAVE_NOTIFY_MASK | Gdk::BUTTON_PRESS_MASK | Gdk::BUTTON_RELEASE_MASK);
  get_style_context()->add_class("qv-window-button");
}

void WindowButton::setIcon(WindowButtonIcon icon) {
  if (icon == icon_) return;
  icon_ = icon;
  queue_draw();
}

bool WindowButton::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  int width = get_allocated_width();
  int height = get_allocated_height();
  setSource(cr, backgroundColor());
  cr->rectangle(0, 0, width, height);
  cr->fill();
  paintWindowButtonIcon(cr, icon_, iconColor(), width, height);
  return true;
}

bool WindowButton::on_enter_notify_event(GdkEventCrossing*) {
  tracker_.pointerEntered();
  queue_draw();
  return false;
}

bool WindowButton::on_leave_notify_event(GdkEventCrossing*) {
  tracker_.pointerLeft();
  queue_draw();
  return false;
}

bool WindowButton::on_button_press_event(GdkEventButton* event) {
  if (event->button != 1 || event->type != GDK_BUTTON_PRESS) return true;
  tracker_.pressed();
  queue_draw();
  return true;
}

bool WindowButton::on_button_release_event(GdkEventButton* event) {
  if (event->button != 1) return true;
  bool inside = event->x >= 0 && event->y >= 0 && event->x < get_allocated_width() &&
                event->y < get_allocated_height();
  bool tapped = tracker_.released(inside);
  queue_draw();
  if (tapped) runAfterNextFrame();
  return true;
}

void WindowButton::runAfterNextFrame() {
  after_paint_.disconnect();
  auto clock = get_frame_clock();
  auto run = [this] {
    after_paint_.disconnect();
    // The action may destroy this button (closing the page), so call a copy.
    std::function<void()> action = on_pressed_;
    if (action) action();
  };
  if (!clock || !get_mapped()) {
    after_paint_ = Glib::signal_idle().connect([run] {
      run();
      return false;
    });
    return;
  }
  // The frame that draws the button unpressed paints first; the action runs
  // in the next main-loop turn after it.
  after_paint_ = clock->signal_paint().connect(
      [this, run] {
        after_paint_.disconnect();
        after_paint_ = Glib::signal_idle().connect([run] {
          run();
          return false;
        });
      },
      true);
}

WindowButtons::WindowButtons(std::shared_ptr<WindowControls> controls)
    : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 0),
      controls_(std::move(controls)),
      state_(*controls_,
             [this] {
               bool maximized = state_.maximized();
               maximize_.setIcon(maximized ? WindowButtonIcon::restore : WindowButtonIcon::maximize);
               maximize_.get_accessible()->set_name(maximized ? "Restore" : "Maximize");
             }),
      minimize_(buttonColors(), WindowButtonIcon::minimize, [this] { state_.minimize(); }),
      maximize_(buttonColors(), WindowButtonIcon::maximize, [this] { state_.maximizeOrRestore(); }),
      close_(closeButtonColors(), WindowButtonIcon::close, [this] { state_.close(); }) {
  get_style_context()->add_class("qv-window-buttons");
  set_halign(Gtk::ALIGN_END);
  set_valign(Gtk::ALIGN_START);
  pack_start(minimize_, Gtk::PACK_SHRINK);
  pack_start(maximize_, Gtk::PACK_SHRINK);
  pack_start(close_, Gtk::PACK_SHRINK);
  minimize_.get_accessible()->set_name("Minimize");
  maximize_.get_accessible()->set_name("Maximize");
  close_.get_accessible()->set_name("Close");
}

}  // namespace qv
