// LiveCaptureStatus: the one-line capture status at the top of the tracker
// page's body. It redraws each second only while its wording can change
// with time (capture on and running, where a health observation goes
// stale); otherwise it waits for the next published state, so an idle
// program does not wake up for it. Its icon is drawn with Cairo: at 12 px
// an icon from the theme would be scaled from its SVG, which maps the
// whole SVG loader into the process for two shapes.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <string>

#include "quillvane/screens/tracker/live_capture_presentation.h"

namespace qv {

// The status line's 12 px icon in the CSS foreground colour: a filled
// circle, or an outlined circle with an "i" (the info-outline shape).
class LiveStatusIcon : public Gtk::DrawingArea {
 public:
  static constexpr int kSize = 12;
  static constexpr const char* kObserving = "media-record-symbolic";
  static constexpr const char* kAttention = "dialog-information-symbolic";

  LiveStatusIcon();

  // The themed icon this shape stands for.
  void setIconName(const std::string& name);
  const std::string& iconName() const { return name_; }

  static void paint(const Cairo::RefPtr<Cairo::Context>& cr, double size, bool info);

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

 private:
  std::string name_ = kObserving;
};

class LiveCaptureStatus : public Gtk::Box {
 public:
  using NowFunction = std::function<Instant()>;
  explicit LiveCaptureStatus(NowFunction now);
  ~LiveCaptureStatus() override;

  void setState(std::shared_ptr<const autotracking::AutotrackingUiState> state);
  const LiveCapturePresentation& presentation() const { return shown_; }
  Gtk::Label& label() { return label_; }
  LiveStatusIcon& icon() { return icon_; }
  bool ticking() const { return tick_.connected(); }

 private:
  void redraw();

  NowFunction now_;
  std::shared_ptr<const autotracking::AutotrackingUiState> state_;
  LiveCapturePresentation shown_;
  LiveStatusIcon icon_;
  Gtk::Label label_;
  sigc::connection tick_;
};

}  // namespace qv
