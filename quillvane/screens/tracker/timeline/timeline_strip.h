// TimelineStrip: the left pane of the day timeline. A Gtk::Layout in a
// scrolled window holds the day at the current zoom: hour ticks, the
// working-hours band, compressed gap breaks, highlights and previews are
// painted with Cairo; blocks and buttons are child widgets placed by time.
// A fixed 30-pixel header carries the review-preset picker and the refresh
// button; a zoom control fades in over the bottom 28 pixels.
//
// The strip owns the zoom (one of eleven levels, 1.6 px/min at start), the
// scroll position, the gaps the user expanded, the hovered gap and the zoom
// controls' visibility; all day data comes in through setContent and every
// change goes out through the view's actions.
#pragma once

#include <gtkmm.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "quillvane/screens/tracker/timeline/timeline_axis_geometry.h"
#include "quillvane/screens/tracker/timeline/timeline_block.h"
#include "quillvane/screens/tracker/timeline/timeline_shared_boundary.h"
#include "quillvane/screens/tracker/live_capture_widgets.h"
#include "quillvane/screens/tracker/timeline/timeline_strip_content.h"
#include "quillvane/screens/tracker/timeline/timeline_strip_layout.h"
#include "quillvane/screens/tracker/timeline/timeline_strip_painter.h"
#include "quillvane/screens/tracker/timeline/timeline_touch.h"

namespace qv::timeline {

// A button whose face is painted by a function (gap breaks, badges, the
// fill button).
class TimelinePaintedButton : public Gtk::Button {
 public:
  using Painter = std::function<void(const Cairo::RefPtr<Cairo::Context>&, double width, double height,
                                     const TimelineStripPalette&, bool hovered)>;
  explicit TimelinePaintedButton(Painter painter);
  void setPainter(Painter painter);

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

 private:
  Painter painter_;
};

// "Precise", "Balanced", "Flow".
std::string timelineReviewPresetLabel(const std::string& presetId);
std::string timelineReviewPresetDescription(const std::string& presetId);

// The range a mouse drag marks: painted over the content and, for
// assistive technology, a status line that reads "New entry from <anchor>
// to <current>" as the pointer moves. Takes no pointer input.
class TimelineDragRange : public Gtk::Widget {
 public:
  TimelineDragRange();
  void setRange(Instant anchor, Instant current);
  void setColour(Rgba colour);
  const std::string& announcement() const { return announcement_; }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

 private:
  std::string announcement_;
  Rgba colour_;
};

enum class TimelineUserScrollDirection { idle, forward, reverse };

// The share of the viewport that fades out at the top and at the bottom.
inline constexpr double kStripFadeFraction = 0.035;

// The strip's content. GTK's layout maps every shown child, also one kept
// unmapped with set_child_visible(false) (the gap's fill button between
// hovers), which GTK refuses with a critical: such a child sits the map out.
class TimelineStripContentLayout : public Gtk::Layout {
 protected:
  void on_map() override;
};

class TimelineStrip : public Gtk::Overlay {
 public:
  explicit TimelineStrip(TimelineStripActions actions);
  ~TimelineStrip() override;

  void setContent(TimelineStripContent content);
  const TimelineStripContent& content() const { return content_; }

  double zoom() const { return zoom_; }
  // The geometry at the current zoom, kept until the day, the zoom, the
  // expanded gaps or the compressed height change.
  const TimelineAxisGeometry& geometry() const;
  TimelineAxisGeometry geometryFor(double zoom) const;
  double contentHeight(double zoom) const { return timelineContentHeight(geometryFor(zoom)); }
  const std::set<std::string>& expandedGapKeys() const { return expanded_gap_keys_; }
  std::optional<TimelineGapBounds> hoveredGap() const { return hovered_gap_; }
  std::optional<Instant> hoverTime() const { return hover_time_; }
  bool zoomControlsVisible() const { return zoom_controls_visible_; }
  // The range a sweep marks, anchor first.
  std::optional<std::pair<Instant, Instant>> dragRange() const;

  void zoomByControl(int direction);
  // Zooms so the instant at contentDy stays at viewportDy of the viewport.
  void zoomAt(double contentDy, double nextZoom, double viewportDy);

  // Content y -> instant under it.
  Instant timeAtContentY(double y) const { return geometry().timeAt(y - kStripHeaderHeight); }
  // Why a new entry may not span start..end (start first): a range across a
  // compressed gap is refused here, anything else is the controller's call.
  std::optional<std::string> validateRange(Instant start, Instant end) const;
  // A scroll made by the user (wheel, scrollbar drag): any direction but
  // idle stops the current-period following. Never consumes the scroll.
  bool handleUserScroll(TimelineUserScrollDirection direction);
  // The uncovered gap whose hover band holds `t`, skipping compressed ones.
  std::optional<TimelineGapBounds> gapAt(Instant t) const;
  // The hour labels in top-to-bottom order.
  const std::vector<std::unique_ptr<Gtk::Label>>& hourLabels() const { return hour_labels_; }
  // Paints what lies under and over the child widgets; the benchmark paints
  // with them too.
  void paintBackground(const Cairo::RefPtr<Cairo::Context>& cr, const TimelineStripPalette& palette) const;
  void paintForeground(const Cairo::RefPtr<Cairo::Context>& cr, const TimelineStripPalette& palette) const;
  // The mouse over the content at content y (what a motion event does):
  // only the guide line's old and new rows are redrawn.
  void hoverAt(double contentY);
  void clearHover();

  Gtk::ScrolledWindow& scroller() { return scroller_; }
  // The header row with the preset picker and the refresh button.
  Gtk::Widget& header() { return header_; }
  Gtk::Layout& layout() { return layout_; }
  Gtk::MenuButton& presetPicker() { return preset_picker_; }
  Gtk::Button& refreshButton() { return refresh_button_; }
  Gtk::Button& zoomInButton() { return zoom_in_; }
  Gtk::Button& zoomOutButton() { return zoom_out_; }
  Gtk::Label& zoomValue() { return zoom_value_; }
  Gtk::Widget& zoomControls() { return zoom_box_; }
  Gtk::Button& gapFillButton() { return gap_fill_; }
  // Shown only while a drag has moved.
  TimelineDragRange& dragRangeWidget() { return drag_range_; }
  qv::TimelineNowIndicator& nowIndicator() { return *now_indicator_; }
  TimelineBlock* blockFor(const std::string& spanId);
  // The bar on the selected pair's shared boundary, while there is one.
  TimelineSharedBoundaryHandle* sharedBoundaryHandle() { return shared_boundary_.get(); }
  Gtk::Button* compressedGapBreak(const std::string& gapKey);
  Gtk::Button* compactButton(const std::string& gapKey);
  Gtk::Button* overlapBadge(std::size_t index);
  Gtk::Popover& presetMenu() { return preset_menu_; }
  Gtk::RadioButton* presetItem(const std::string& presetId);
  // Touch: the pinch and the long-press range.
  TimelineTouchAdapter& touchAdapter() { return *touch_adapter_; }
  ProductionTimelineTouchGestureDetector& touchDetector() { return *touch_detector_; }
  ProductionTimelineTouchState& touchState() { return *touch_state_; }
  Gtk::Spinner& presetProgress() { return preset_progress_; }

 protected:
  void on_size_allocate(Gtk::Allocation& allocation) override;

 private:
  struct GapWidgets;

  void buildHeader();
  void attachTouch();
  void buildZoomControls();
  void buildPresetMenu();
  void applyZoom(double zoom);
  void relayout();
  // Moves a child of the layout, unless it is there already.
  void placeChild(Gtk::Widget& child, int x, int y);
  void placeBlocks();
  void placeSharedBoundary();
  void placeGapWidgets();
  void placeOverlapBadges();
  void placeGapFillButton();
  void placeHourLabels();
  void allocateFillButton();
  // Marks the row of the guide line at `at` for redrawing.
  void invalidateGuideRow(const TimelineAxisGeometry& geometry, std::optional<Instant> at);
  void syncHeader();
  void placePendingPreviews();
  bool onlyPreviewDiffers(TimelineStripContent& next) const;
  // Whether `next` differs from the shown content only in what places no
  // block: the capture state, the header's load and preset state and the
  // current-time reveal.
  bool onlyUnplacedStateDiffers(TimelineStripContent& next) const;
  void updatePendingPreview(TimelineStripContent next);
  void invalidatePendingPreviews();
  void syncZoomControls();
  double paneWidth() const;
  qv::TimelineAxisGeometry nowAxis() const;
  TimelineStripPalette palette() const;
  const std::vector<TimelineGapBounds>& gapBounds() const { return gap_bounds_; }

  bool onLayoutDraw(const Cairo::RefPtr<Cairo::Context>& cr, bool foreground);
  bool onPress(GdkEventButton* event);
  bool onRelease(GdkEventButton* event);
  bool onMotion(GdkEventMotion* event);
  bool onLeave(GdkEventCrossing* event);
  bool onGrabBroken();
  bool onScroll(GdkEventScroll* event);
  void placeDragRange();
  bool onScrollerDraw(const Cairo::RefPtr<Cairo::Context>& cr);
  void onFillPressed();
  // A relayout under a pointer that stays still moves times and blocks under
  // it: the hover is read again where the pointer is, once laid out.
  void scheduleHoverAtPointer();
  void hoverAtPointer();

  void revealZoomControls(bool autoHide);
  void scheduleZoomControlsFade(int delayMs);
  void setZoomControlsVisible(bool visible);
  void scheduleScrollAdjustment();
  void scheduleCurrentTimeReveal();
  void revealCurrentTime();
  void jumpTo(double offset);

  TimelineStripActions actions_;
  TimelineStripContent content_;
  // relayout has placed the children for content_ at least once.
  bool laid_out_ = false;
  double zoom_ = kDefaultTimelineZoom;
  std::set<std::string> expanded_gap_keys_;
  std::optional<TimelineGapBounds> hovered_gap_;
  std::optional<Instant> hover_time_;
  bool hover_at_pointer_scheduled_ = false;
  std::optional<double> pending_scroll_;
  bool scroll_adjustment_scheduled_ = false;
  bool reveal_scheduled_ = false;
  bool zoom_controls_visible_ = false;
  bool zoom_controls_hovered_ = false;
  int handled_reveal_request_ = -1;
  int last_pane_width_ = -1;

  // A primary press on the background: a tap unless it moved (a stylus or
  // an emulated touch, which sweep nothing) or swept a range (a mouse).
  struct BackgroundPress {
    std::int64_t pointer = 0;
    double y = 0;
    bool sweeping = false;
    bool moved = false;
  };
  static constexpr double kTapSlop = 8;
  std::optional<BackgroundPress> background_press_;

  Gtk::ScrolledWindow scroller_;
  TimelineStripContentLayout layout_;
  Gtk::EventBox header_;
  Gtk::Box header_box_{Gtk::ORIENTATION_HORIZONTAL, 0};
  Gtk::MenuButton preset_picker_;
  Gtk::Box preset_face_{Gtk::ORIENTATION_HORIZONTAL, 4};
  Gtk::Image preset_icon_;
  Gtk::Spinner preset_progress_;
  Gtk::Label preset_label_;
  Gtk::Popover preset_menu_;
  Gtk::Box preset_items_box_{Gtk::ORIENTATION_VERTICAL, 0};
  Gtk::RadioButton::Group preset_group_;
  std::map<std::string, std::unique_ptr<Gtk::RadioButton>> preset_items_;
  bool syncing_preset_items_ = false;
  Gtk::Button refresh_button_;
  Gtk::Image refresh_icon_;
  Gtk::EventBox zoom_band_;
  Gtk::Box zoom_box_{Gtk::ORIENTATION_HORIZONTAL, 2};
  Gtk::Button zoom_out_;
  Gtk::Label zoom_value_;
  Gtk::Button zoom_in_;
  Gtk::Image zoom_out_icon_;
  Gtk::Image zoom_in_icon_;
  TimelinePaintedButton gap_fill_;
  TimelineDragRange drag_range_;

  std::map<std::string, std::unique_ptr<TimelineBlock>> blocks_;
  std::unique_ptr<TimelineSharedBoundaryHandle> shared_boundary_;
  std::map<std::string, std::unique_ptr<TimelinePaintedButton>> gap_breaks_;
  std::map<std::string, std::unique_ptr<TimelinePaintedButton>> compact_buttons_;
  std::vector<std::unique_ptr<TimelinePaintedButton>> overlap_badges_;
  // Windowless, so the pointer passes through: only their names are read.
  std::vector<std::unique_ptr<Gtk::Box>> pending_blocks_;
  std::vector<std::unique_ptr<Gtk::Label>> hour_labels_;
  // Where the fill button is allocated, in content coordinates.
  std::optional<std::pair<int, int>> fill_position_;
  std::vector<TimelineGapBounds> gap_bounds_;
  mutable std::optional<TimelineAxisGeometry> geometry_;
  // The gap start the fill button's name was written for.
  std::optional<Instant> fill_named_for_;
  std::map<Instant, std::string> fill_names_;
  // The scrollbar is held down: its moves are the user's.
  bool scrollbar_held_ = false;
  double last_scroll_value_ = 0;

  std::unique_ptr<qv::TimelineNowIndicator> now_indicator_;
  sigc::connection fade_timer_;
  double compressed_gap_height_ = 36;
  // The hour ticks drawn, found again on every layout (finding local hours
  // is too slow for every paint).
  std::vector<Instant> visible_ticks_;
  std::unique_ptr<ProductionTimelineTouchState> touch_state_;
  std::unique_ptr<ProductionTimelineTouchGestureDetector> touch_detector_;
  std::unique_ptr<TimelineTouchAdapter> touch_adapter_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace qv::timeline
