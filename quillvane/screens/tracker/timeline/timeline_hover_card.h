// What the inspector column shows above the inspector while the pointer is
// over the strip: the hover card of the activity under the mouse, with its
// representative frame, or the position card over empty time; and the
// centred message of the timeline's empty and error states.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "quillvane/screens/tracker/timeline/production_day_timeline_controller.h"
#include "quillvane/screens/tracker/timeline/timeline_evidence_card.h"

namespace qv {

// The first constituent without an instant; else the one with
// startAt <= t < endAt, or none.
std::optional<autotracking::AutotrackingReviewConstituent> timelineConstituentAt(const ProductionTimelineSpan& span,
                                                                                 std::optional<Instant> at);
// From 1; 1 without constituents, without an instant or when none holds it.
int timelineFrameIndex(const ProductionTimelineSpan& span, std::optional<Instant> at);

// "Pointing at " and the local clock of the instant.
class TimelinePositionPreview : public Gtk::Frame {
 public:
  explicit TimelinePositionPreview(Instant at);
  void setInstant(Instant at);
  std::string text() const { return text_.get_text(); }

 private:
  Gtk::Box row_{Gtk::ORIENTATION_HORIZONTAL, 8};
  Gtk::Image icon_;
  Gtk::Label text_;
};

class TimelineHoverPreviewCard : public Gtk::Frame {
 public:
  static constexpr int kFrameHeight = 120;

  TimelineHoverPreviewCard(std::shared_ptr<ProductionDayTimelineController> controller, ProductionTimelineSpan span,
                           std::optional<Instant> at);
  // Another span or instant: the frame is read again only when the
  // constituent, its reference, the privacy or the evidence revision changed.
  void update(ProductionTimelineSpan span, std::optional<Instant> at);

  const ProductionTimelineSpan& span() const { return span_; }
  RepresentativeFrameSurface* surface() { return surface_.get(); }
  std::string surfaceIdentity() const { return surface_identity_; }
  std::string titleText() const { return title_.get_text(); }
  std::string detailText() const { return detail_.get_text(); }
  std::string pointingText() const { return pointing_.get_visible() ? pointing_.get_text().raw() : ""; }
  // Empty while not shown.
  std::string timeBadgeText() const { return time_badge_.get_visible() ? time_badge_.text() : ""; }
  std::string frameBadgeText() const { return frame_badge_.get_visible() ? frame_badge_.text() : ""; }
  bool lockShown() const { return lock_.get_visible(); }
  Gtk::Widget& dot() { return dot_; }
  // In the theme shown now.
  Rgba dotColour();

 private:
  void refresh();

  std::shared_ptr<ProductionDayTimelineController> controller_;
  ProductionTimelineSpan span_;
  std::optional<Instant> at_;
  std::string identity_key_;
  std::string dot_identity_;
  bool dot_private_ = false;

  Gtk::Box column_{Gtk::ORIENTATION_VERTICAL, 0};
  Gtk::Overlay frame_area_;
  Gtk::Box frame_holder_{Gtk::ORIENTATION_VERTICAL, 0};
  std::unique_ptr<RepresentativeFrameSurface> surface_;
  std::string surface_identity_;
  TimelineFrameBadge time_badge_;
  TimelineFrameBadge frame_badge_;
  Gtk::Box details_{Gtk::ORIENTATION_HORIZONTAL, 8};
  Gtk::DrawingArea dot_;
  Gtk::Box texts_{Gtk::ORIENTATION_VERTICAL, 2};
  Gtk::Label title_;
  Gtk::Label detail_;
  Gtk::Image lock_;
  Gtk::Label pointing_;
};

// A centred icon, title, body and an optional action.
class TimelineMessage : public Gtk::Box {
 public:
  TimelineMessage(const std::string& icon, const std::string& title, const std::string& body,
                  const std::string& actionLabel = "", const std::string& actionIcon = "",
                  std::function<void()> action = nullptr);
  Gtk::Label& title() { return title_; }
  Gtk::Label& body() { return body_; }
  Gtk::Button& action() { return action_; }

 private:
  Gtk::Image icon_;
  Gtk::Label title_;
  Gtk::Label body_;
  Gtk::Button action_;
  std::function<void()> on_action_;
};

}  // namespace qv
