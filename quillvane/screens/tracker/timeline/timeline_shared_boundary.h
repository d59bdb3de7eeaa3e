// The bar on the boundary two selected, touching Epochs share. Dragging it
// moves the boundary: one Epoch grows, the other shrinks. Each move asks the
// view for a preview of the raw target instant (the controller clamps it);
// the release commits, a cancel drops the preview.
#pragma once

#include <gtkmm.h>

#include <optional>
#include <string>

#include "quillvane/screens/tracker/timeline/timeline_strip_content.h"

namespace qv::timeline {

inline constexpr double kSharedBoundaryHandleHeight = 12;

class TimelineSharedBoundaryHandle : public Gtk::DrawingArea {
 public:
  TimelineSharedBoundaryHandle(const TimelineStripActions& actions, const TimelineStripSharedBoundary& pair);

  // The stored boundary, the zoom and whether edits are refused now.
  void update(const TimelineStripSharedBoundary& pair, double pixelsPerMinute, bool mutating);
  const TimelineStripSharedBoundary& pair() const { return pair_; }
  bool dragging() const { return dragging_; }
  bool held() const { return held_; }
  // Ends a drag without committing, as a cancelled pointer does.
  void cancel();

  // Pointer input in root coordinates: the handle moves with its preview.
  bool press(guint button, double rootY);
  void move(double rootY);
  void release();

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;
  bool on_button_press_event(GdkEventButton* event) override;
  bool on_motion_notify_event(GdkEventMotion* event) override;
  bool on_button_release_event(GdkEventButton* event) override;
  void on_realize() override;

 private:
  const TimelineStripActions& actions_;
  TimelineStripSharedBoundary pair_;
  double pixels_per_minute_ = 1.6;
  bool mutating_ = false;
  bool held_ = false;
  double start_y_ = 0;
  std::optional<Instant> start_boundary_;
  bool dragging_ = false;
};

}  // namespace qv::timeline
