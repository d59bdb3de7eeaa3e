// The selected span's screenshot evidence in the inspector. The card shows
// one constituent at a time as a frame (its representative screenshot, the
// application, title and time) and, for a suggestion, removes the frame's
// screenshot from the review session or opens the privacy chooser for the
// frame's activity. Every change goes through the day timeline controller;
// the card keeps only the frame position and whether a removal runs.
// Captured titles and application names are plain text everywhere.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/async/task.h"
#include "quillvane/screens/tracker/timeline/privacy_operation_boundary.h"
#include "quillvane/screens/tracker/timeline/production_day_timeline_controller.h"
#include "quillvane/screens/tracker/timeline/timeline_undo.h"

namespace qv {

// A notice at the bottom of the day view. A new one replaces those shown.
struct TimelineNotice {
  std::string text{};
  std::optional<TimelineUndoCallback> undo{};
  // An action beside "Undo" ("Change"), with its widget name.
  std::string actionLabel{};
  std::string actionName{};
  std::function<void()> action{};
  int seconds = 4;
};

// The range the card's chooser would act on, for the strip's highlight.
struct TimelineEvidenceScope {
  std::string id;
  Instant start;
  Instant end;
  bool operator==(const TimelineEvidenceScope&) const = default;
};

struct TimelineFramePlaceholder {
  std::string icon;
  std::string caption;
  bool operator==(const TimelineFramePlaceholder&) const = default;
};

// The placeholder's icon and caption, first rule that holds: the message,
// hidden, capture off, unsupported desktop, permission, else unavailable.
TimelineFramePlaceholder timelineFramePlaceholder(
    bool hidden, const std::optional<std::string>& message,
    const std::optional<autotracking::AutotrackingRepresentativeFrame>& frame,
    const autotracking::AutotrackingUiState* captureState);

struct RepresentativeFrameSurfaceInputs {
  std::optional<autotracking::AutotrackingReviewConstituent> constituent;
  std::shared_ptr<ProductionDayTimelineController> controller;
  bool hidden = false;
  // Read the accepted evidence (an Epoch) instead of the suggestion's.
  bool accepted = false;
  std::optional<std::string> message;
  std::string imageName = "production-representative-frame";
  std::string placeholderName = "production-screenshot-placeholder";
  int height = 220;
};

// One frame read per surface: a new constituent, reference or privacy state
// gets a new surface. The image is fitted into the frame area.
class RepresentativeFrameSurface : public Gtk::Overlay {
 public:
  explicit RepresentativeFrameSurface(RepresentativeFrameSurfaceInputs inputs);
  ~RepresentativeFrameSurface() override;

  bool showsImage() const { return shows_image_; }
  const std::optional<autotracking::AutotrackingRepresentativeFrame>& frame() const { return frame_; }
  bool reading() const { return reading_; }
  std::string caption() const { return caption_.get_text(); }
  std::string iconName() const { return icon_name_; }
  Gtk::Widget& image() { return image_; }
  Gtk::Widget& placeholder() { return placeholder_; }

 private:
  static Task<void> read(RepresentativeFrameSurface* self, std::shared_ptr<bool> alive);
  static Task<Glib::RefPtr<Gdk::Pixbuf>> decodeScreenshot(std::string bytes);
  void present();
  bool drawImage(const Cairo::RefPtr<Cairo::Context>& cr);

  RepresentativeFrameSurfaceInputs inputs_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::optional<autotracking::AutotrackingRepresentativeFrame> frame_;
  Glib::RefPtr<Gdk::Pixbuf> pixbuf_;
  // The frame's bytes did not decode as a bounded JPEG.
  bool broken_ = false;
  bool reading_ = false;
  bool shows_image_ = false;
  std::string icon_name_;
  Gtk::Stack stack_;
  Gtk::DrawingArea image_;
  Gtk::EventBox placeholder_;
  Gtk::Box placeholder_box_{Gtk::ORIENTATION_VERTICAL, 6};
  Gtk::Image icon_;
  Gtk::Label caption_;
};

// The white bold small text on a dark rounded box, over a frame.
class TimelineFrameBadge : public Gtk::EventBox {
 public:
  explicit TimelineFrameBadge(const std::string& text = "");
  void setText(const std::string& text);
  std::string text() const { return label_.get_text(); }

 private:
  Gtk::Label label_;
};

struct ProductionSelectedEvidenceCardInputs {
  std::shared_ptr<ProductionDayTimelineController> controller;
  // Highlights a range of a span on the strip; none clears it.
  std::function<void(std::optional<TimelineEvidenceScope>)> setActionScope;
  std::function<void(TimelineNotice)> showNotice;
};

class ProductionSelectedEvidenceCard : public Gtk::Box {
 public:
  static constexpr int kFrameHeight = 220;
  // From this many constituents on the scrubber has step buttons.
  static constexpr std::size_t kButtonsFrom = 9;

  ProductionSelectedEvidenceCard(ProductionSelectedEvidenceCardInputs inputs, ProductionTimelineSpan span);
  ~ProductionSelectedEvidenceCard() override;

  // The span as refreshed: the position stays, clamped to the new count.
  void update(ProductionTimelineSpan span);

  std::size_t frameIndex() const { return frame_index_; }
  void setFrameIndex(std::size_t index);
  // -1 or +1, wrapping around.
  void step(int delta);
  bool removing() const { return removing_; }
  Task<void> removeScreenshot();

  const ProductionTimelineSpan& span() const { return span_; }
  std::string surfaceIdentity() const { return surface_identity_; }
  RepresentativeFrameSurface* surface() { return surface_.get(); }
  Gtk::Label& badge() { return badge_label_; }
  Gtk::Label& titleLine() { return title_line_; }
  Gtk::Label& timeLine() { return time_line_; }
  Gtk::Widget& scrubber() { return scrubber_; }
  Gtk::Scale& slider() { return slider_; }
  Gtk::Button& previousButton() { return previous_; }
  Gtk::Button& nextButton() { return next_; }
  Gtk::Button& removeButton() { return remove_; }
  AutotrackingPrivacyOperationBoundary& activityOptions() { return *options_; }
  Gtk::Dialog* confirmDialog() { return dialog_.get(); }

 private:
  struct Derived {
    std::optional<autotracking::AutotrackingReviewConstituent> constituent;
    ProductionTimelinePrivacyState privacy;
    std::string title;
    std::string application;
    std::string label;
    Instant start;
    Instant end;
    std::string durationText;
  };
  Derived derive() const;
  void refresh();
  AutotrackingPrivacyOperationBoundaryInputs chooserInputs(const Derived& d);
  Task<bool> askRemove();
  static Task<void> runRemove(ProductionSelectedEvidenceCard* self, std::shared_ptr<bool> alive);
  static Task<void> applyOnce(ProductionSelectedEvidenceCard* self, std::shared_ptr<bool> alive,
                              autotracking::QuillvaneAutotrackingActivityCurationOperation operation);
  static Task<void> createRule(ProductionSelectedEvidenceCard* self, std::shared_ptr<bool> alive,
                               AutotrackingPrivacyOperationIntent intent);

  ProductionSelectedEvidenceCardInputs inputs_;
  ProductionTimelineSpan span_;
  std::size_t frame_index_ = 0;
  bool removing_ = false;
  bool syncing_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  Gtk::Box frame_area_{Gtk::ORIENTATION_VERTICAL, 0};
  std::unique_ptr<RepresentativeFrameSurface> surface_;
  std::string surface_identity_;
  Gtk::Box header_{Gtk::ORIENTATION_HORIZONTAL, 8};
  Gtk::Label heading_;
  Gtk::EventBox badge_box_;
  Gtk::Label badge_label_;
  Gtk::Label title_line_;
  Gtk::Label time_line_;
  Gtk::Box scrubber_{Gtk::ORIENTATION_HORIZONTAL, 4};
  Gtk::Button previous_;
  Gtk::Scale slider_{Gtk::ORIENTATION_HORIZONTAL};
  Gtk::Button next_;
  Gtk::Button remove_;
  Gtk::Box remove_box_{Gtk::ORIENTATION_HORIZONTAL, 6};
  Gtk::Image remove_icon_;
  Gtk::Label remove_label_{"Remove from this session"};
  std::unique_ptr<AutotrackingPrivacyOperationBoundary> options_;
  std::string options_key_;
  std::unique_ptr<Gtk::Dialog> dialog_;
};

}  // namespace qv
