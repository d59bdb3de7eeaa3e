// LiveCaptureStatus: the one-line capture status at the top of the tracker
// page's body. It redraws each second only while its wording can change
// with time (capture on and running, where a health observation goes
// stale); otherwise it waits for the next published state, so an idle
// program does not wake up for it.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <memory>

#include "quillvane/screens/tracker/live_capture_presentation.h"

namespace qv {

class LiveCaptureStatus : public Gtk::Box {
 public:
  using NowFunction = std::function<Instant()>;
  explicit LiveCaptureStatus(NowFunction now);
  ~LiveCaptureStatus() override;

  void setState(std::shared_ptr<const autotracking::AutotrackingUiState> state);
  const LiveCapturePresentation& presentation() const { return shown_; }
  Gtk::Label& label() { return label_; }
  Gtk::Image& icon() { return icon_; }
  bool ticking() const { return tick_.connected(); }

 private:
  void redraw();

  NowFunction now_;
  std::shared_ptr<const autotracking::AutotrackingUiState> state_;
  LiveCapturePresentation shown_;
  Gtk::Image icon_;
  Gtk::Label label_;
  sigc::connection tick_;
};

}  // namespace qv
