#include "quillvane/screens/tracker/live_capture_status.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace qv {

LiveStatusIcon::LiveStatusIcon() {
  set_name("live-capture-status-icon");
  set_size_request(kSize, kSize);
  set_valign(Gtk::ALIGN_CENTER);
}

void LiveStatusIcon::setIconName(const std::string& name) {
  if (name == name_) return;
  name_ = name;
  queue_draw();
}

bool LiveStatusIcon::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  const Gdk::RGBA colour = get_style_context()->get_color(get_state_flags());
  const double size = std::min(get_allocated_width(), get_allocated_height());
  cr->save();
  cr->translate((get_allocated_width() - size) / 2, (get_allocated_height() - size) / 2);
  cr->set_source_rgba(colour.get_red(), colour.get_green(), colour.get_blue(), colour.get_alpha());
  paint(cr, size, name_ == kAttention);
  cr->restore();
  return true;
}

void LiveStatusIcon::paint(const Cairo::RefPtr<Cairo::Context>& cr, double size, bool info) {
  // Laid out on a 12 px grid (the stem on whole pixels), scaled to `size`.
  const double unit = size / kSize;
  const double centre = size / 2;
  if (!info) {
    cr->arc(centre, centre, 5.25 * unit, 0, 2 * M_PI);
    cr->fill();
    return;
  }
  cr->set_line_width(1.5 * unit);
  cr->arc(centre, centre, 5.25 * unit, 0, 2 * M_PI);
  cr->stroke();
  cr->arc(centre, 3.6 * unit, 0.95 * unit, 0, 2 * M_PI);
  cr->fill();
  cr->rectangle(centre - unit, 5.25 * unit, 2 * unit, 4 * unit);
  cr->fill();
}

LiveCaptureStatus::LiveCaptureStatus(NowFunction now)
    : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 6), now_(std::move(now)) {
  set_name("live-capture-status");
  label_.set_ellipsize(Pango::ELLIPSIZE_END);
  label_.set_single_line_mode(true);
  label_.set_xalign(0);
  label_.get_style_context()->add_class("qv-live-status");
  icon_.get_style_context()->add_class("qv-live-status");
  pack_start(icon_, false, false);
  pack_start(label_, true, true);
  if (auto accessible = label_.get_accessible()) accessible->set_role(Atk::ROLE_STATUSBAR);
  redraw();
}

LiveCaptureStatus::~LiveCaptureStatus() { tick_.disconnect(); }

void LiveCaptureStatus::setState(std::shared_ptr<const autotracking::AutotrackingUiState> state) {
  state_ = std::move(state);
  const bool canChangeWithTime =
      state_ && state_->explicitlyEnabled && state_->lifecycle == autotracking::AutotrackingLifecycleState::running;
  if (canChangeWithTime && !tick_.connected()) {
    tick_ = Glib::signal_timeout().connect(
        [this] {
          redraw();
          return true;
        },
        1000);
  } else if (!canChangeWithTime) {
    tick_.disconnect();
  }
  redraw();
}

void LiveCaptureStatus::redraw() {
  const autotracking::AutotrackingUiState empty;
  const LiveCapturePresentation next = LiveCapturePresentation::fromState(state_ ? *state_ : empty, now_());
  if (next == shown_ && !label_.get_text().empty()) return;
  shown_ = next;
  label_.set_text(shown_.label);
  auto style = label_.get_style_context();
  auto iconStyle = icon_.get_style_context();
  for (const char* name : {"qv-live-status-attention", "qv-live-status-observing"}) {
    style->remove_class(name);
    iconStyle->remove_class(name);
  }
  const char* tone = shown_.needsAttention ? "qv-live-status-attention"
                     : shown_.isObserving  ? "qv-live-status-observing"
                                           : nullptr;
  if (tone) {
    style->add_class(tone);
    iconStyle->add_class(tone);
  }
  icon_.setIconName(shown_.needsAttention ? LiveStatusIcon::kAttention : LiveStatusIcon::kObserving);
  // A live region: each change of wording is announced.
  if (auto accessible = label_.get_accessible()) accessible->set_name(shown_.label);
}

}  // namespace qv
