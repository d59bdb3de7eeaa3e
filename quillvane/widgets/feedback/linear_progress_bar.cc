#include "quillvane/widgets/feedback/linear_progress_bar.h"

namespace qv {

LinearProgressBar::LinearProgressBar() {
  get_style_context()->add_class("qv-linear");
  set_pulse_step(0.08);
  set_show_text(false);
  set_valign(Gtk::ALIGN_CENTER);
}

LinearProgressBar::~LinearProgressBar() { pulse_.disconnect(); }

void LinearProgressBar::setAccessibleLabel(const std::string& label) { get_accessible()->set_name(label); }

void LinearProgressBar::on_map() {
  Gtk::ProgressBar::on_map();
  pulse();
  pulse_.disconnect();
  pulse_ = Glib::signal_timeout().connect(
      [this] {
        pulse();
        return true;
      },
      80);
}

void LinearProgressBar::on_unmap() {
  pulse_.disconnect();
  Gtk::ProgressBar::on_unmap();
}

}  // namespace qv
