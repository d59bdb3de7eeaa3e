#include "quillvane/screens/tracker/live_capture_status.h"

#include <utility>

namespace qv {

LiveCaptureStatus::LiveCaptureStatus(NowFunction now)
    : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 6), now_(std::move(now)) {
  set_name("live-capture-status");
  label_.set_ellipsize(Pango::ELLIPSIZE_END);
  label_.set_single_line_mode(true);
  label_.set_xalign(0);
  label_.get_style_context()->add_class("qv-live-status");
  icon_.set_pixel_size(12);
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
  icon_.set_from_icon_name(shown_.needsAttention ? "dialog-information-symbolic" : "media-record-symbolic",
                           Gtk::ICON_SIZE_MENU);
  // A live region: each change of wording is announced.
  if (auto accessible = label_.get_accessible()) accessible->set_name(shown_.label);
}

}  // namespace qv
