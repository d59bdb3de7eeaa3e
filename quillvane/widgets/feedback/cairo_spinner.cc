#include "quillvane/widgets/feedback/cairo_spinner.h"

#include <algorithm>
#include <cmath>

namespace qv {

namespace {

constexpr int kSegments = 24;

}  // namespace

CairoSpinner::CairoSpinner() = default;

void CairoSpinner::start() {
  wanted_ = true;
  follow();
}

void CairoSpinner::stop() {
  wanted_ = false;
  follow();
}

void CairoSpinner::on_map() {
  Gtk::Spinner::on_map();
  follow();
}

void CairoSpinner::on_unmap() {
  Gtk::Spinner::on_unmap();
  follow();
}

void CairoSpinner::follow() {
  const bool turning = wanted_ && get_mapped();
  if (property_active().get_value() == turning) return;
  if (turning) {
    Gtk::Spinner::start();
  } else {
    Gtk::Spinner::stop();
  }
}

bool CairoSpinner::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  const int width = get_allocated_width();
  const int height = get_allocated_height();
  const double size = std::min(width, height);
  if (size <= 0) return true;
  // The theme turns its icon with a CSS animation that redraws each frame
  // while the spinner is active; the angle comes from the frame clock, so
  // a stopped or motionless spinner stays where it was drawn last.
  double turn = 0;
  if (property_active().get_value()) {
    if (Glib::RefPtr<Gdk::FrameClock> clock = get_frame_clock()) {
      const double seconds = static_cast<double>(clock->get_frame_time()) / 1e6;
      turn = std::fmod(seconds, kTurnSeconds) / kTurnSeconds;
    }
  }
  const Gdk::RGBA colour = get_style_context()->get_color(get_state_flags());
  cr->save();
  cr->translate((width - size) / 2, (height - size) / 2);
  paint(cr, size, turn, colour);
  cr->restore();
  return true;
}

void CairoSpinner::paint(const Cairo::RefPtr<Cairo::Context>& cr, double size, double turn, const Gdk::RGBA& colour) {
  const double centre = size / 2;
  const double lineWidth = std::max(1.0, size / 8);
  const double radius = (size - lineWidth) / 2;
  cr->save();
  cr->set_line_width(lineWidth);
  cr->set_line_cap(Cairo::LINE_CAP_BUTT);
  const double start = -M_PI / 2 + turn * 2 * M_PI;
  const double step = 2 * M_PI / kSegments;
  // The head is the last segment, in the full colour; the tail fades out.
  for (int i = 0; i < kSegments; ++i) {
    const double fade = static_cast<double>(i + 1) / kSegments;
    cr->set_source_rgba(colour.get_red(), colour.get_green(), colour.get_blue(), colour.get_alpha() * fade);
    cr->arc(centre, centre, radius, start + i * step, start + (i + 1) * step);
    cr->stroke();
  }
  cr->restore();
}

}  // namespace qv
