#include "quillvane/screens/startup/stopwatch_logo.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace qv {

StopwatchLogo::StopwatchLogo(int size) {
  set_size_request(size, size);
  set_halign(Gtk::ALIGN_CENTER);
  get_style_context()->add_class("qv-logo");
  get_accessible()->set_role(Atk::ROLE_IMAGE);
  get_accessible()->set_name("Quillvane");
}

bool StopwatchLogo::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  const double size = std::min(get_allocated_width(), get_allocated_height());
  const Gdk::RGBA color = get_style_context()->get_color(get_state_flags());
  auto ink = [&](double alpha) {
    cr->set_source_rgba(color.get_red(), color.get_green(), color.get_blue(), color.get_alpha() * alpha);
  };
  const double unit = size / 88.0;
  const double cx = get_allocated_width() / 2.0;
  const double cy = get_allocated_height() / 2.0 + 5 * unit;
  const double radius = 31 * unit;
  cr->set_line_cap(Cairo::LINE_CAP_ROUND);

  // Face, tinted, and its ring.
  ink(0.12);
  cr->arc(cx, cy, radius, 0, 2 * std::numbers::pi);
  cr->fill();
  ink(1);
  cr->set_line_width(6 * unit);
  cr->arc(cx, cy, radius, 0, 2 * std::numbers::pi);
  cr->stroke();

  // Crown and stem on top, a pusher at the upper right.
  cr->set_line_width(5 * unit);
  cr->move_to(cx, cy - radius - 3 * unit);
  cr->line_to(cx, cy - radius - 9 * unit);
  cr->stroke();
  cr->set_line_width(6 * unit);
  cr->move_to(cx - 8 * unit, cy - radius - 11 * unit);
  cr->line_to(cx + 8 * unit, cy - radius - 11 * unit);
  cr->stroke();
  const double pusher = -std::numbers::pi / 4;
  cr->set_line_width(5 * unit);
  cr->move_to(cx + std::cos(pusher) * (radius + 5 * unit), cy + std::sin(pusher) * (radius + 5 * unit));
  cr->line_to(cx + std::cos(pusher) * (radius + 10 * unit), cy + std::sin(pusher) * (radius + 10 * unit));
  cr->stroke();

  // Hands at twelve and at two, like a started timer.
  cr->set_line_width(5 * unit);
  cr->move_to(cx, cy);
  cr->line_to(cx, cy - radius * 0.62);
  cr->stroke();
  const double two = -std::numbers::pi / 6;
  cr->move_to(cx, cy);
  cr->line_to(cx + std::cos(two) * radius * 0.48, cy + std::sin(two) * radius * 0.48);
  cr->stroke();
  cr->arc(cx, cy, 4 * unit, 0, 2 * std::numbers::pi);
  cr->fill();
  return true;
}

}  // namespace qv
