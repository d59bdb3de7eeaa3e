// ProductionDayTimelineView: one day of the timeline on screen. The strip on
// the left, beside it the resizable, hideable inspector column (hover
// preview, the refresh row of a failed reload, then the inspector or the
// new-entry editor). While the day
// first loads it shows a progress indicator, after a failed load with
// nothing to show "Timeline unavailable"; a review-preset change covers it
// with "Updating timeline". Feedback and undo notices show at its bottom
// for 4 and 10 seconds.
//
// The view owns only what is view-only: focus, hover, the open editor and
// its discard guard, the inspector-evidence preference and the notices.
// Every change goes through the controller; the view refreshes the day
// every 60 seconds and when its window becomes active again, never while a
// change or a preset switch runs.
#pragma once

#include <gtkmm.h>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/async/subscription.h"
#include "base/async/task.h"
#include "quillvane/screens/tracker/timeline/production_day_timeline_controller.h"
#include "quillvane/screens/tracker/timeline/timeline_entry_editor.h"
#include "quillvane/screens/tracker/timeline/timeline_hover_card.h"
#include "quillvane/screens/tracker/timeline/timeline_inspector.h"
#include "quillvane/screens/tracker/timeline/timeline_inspector_layout.h"
#include "quillvane/screens/tracker/timeline/timeline_period_controller.h"
#include "quillvane/screens/tracker/timeline/timeline_strip.h"
#include "quillvane/widgets/feedback/cairo_spinner.h"
#include "quillvane/widgets/theme_css/scheme_css.h"

namespace qv {

class EpochsBloc;
class PreferenceStore;
class WorkspaceFilterBloc;

inline constexpr char kTimelineEvidenceExpandedKey[] = "production_day_timeline_inspector_evidence_expanded";

class ProductionDayTimelineView : public Gtk::Overlay {
 public:
  struct Inputs {
    std::shared_ptr<ProductionDayTimelineController> controller;
    std::shared_ptr<ProductionTimelineEntryEditorController> entryEditor;
    std::shared_ptr<TimelinePeriodController> period;
    // Follows the current period, then reloads the day.
    std::function<Task<void>()> refresh;
    // A period key's navigation that failed (its guard or day load threw);
    // absent: written to standard error.
    std::function<void(std::exception_ptr)> navigationFailed;
    // Device-wide; absent: the evidence flag starts off and is not kept.
    std::shared_ptr<PreferenceStore> preferences;
    std::function<void(const ProductionTimelineSpan&)> onUserSelection;
    // Title completion and the range look-up of the new-entry editor.
    std::shared_ptr<EpochsBloc> epochs;
    // The workspaces an entry may be filed in and the filter's workspace.
    WorkspaceFilterBloc* workspaceFilter = nullptr;
    // Ids of the workspaces whose keys are on this device.
    std::function<std::vector<std::string>()> localKeyWorkspaceIds;
    // The session's attached profile, read once when the view appears.
    std::function<std::optional<std::string>()> attachedProfileId;
    // The AI note card's services; absent: the session's.
    std::optional<ai::AiNoteEpochEditorServices> aiNoteServices;
    // Room kept free under the inspector column, for a page's floating
    // button over the view's bottom right.
    int bottomInset = 0;
  };

  explicit ProductionDayTimelineView(Inputs inputs);
  ~ProductionDayTimelineView() override;

  // What the 60-second timer, a window that became active again and a newer
  // capture observation run: nothing while a structural change or a
  // review-preset change runs.
  void refreshAndFollow();
  // Answers whether the user let go of unsaved input (dialogs when dirty).
  Task<bool> confirmDiscardIfNeeded();
  Task<std::optional<bool>> confirmPeriodNavigation();
  bool allowsAutomaticFollowing() const;
  void setInspectorEvidenceExpanded(bool expanded);
  bool inspectorEvidenceExpanded() const { return evidence_expanded_; }
  void setInspectorDirty(bool dirty) { inspector_dirty_ = dirty; }
  // What the inspector's evidence card shows at the view's bottom.
  void showTimelineNotice(TimelineNotice notice) { showNotice(std::move(notice)); }

  // Runs once the strip and the inspector exist (at once when they do).
  void whenWorkingPageBuilt(std::function<void()> built);

  // --- For tests and the tracker page (the strip and the inspector are built
  // when first asked for)
  timeline::TimelineStrip& strip() {
    ensureWorkingPage();
    return *strip_;
  }
  // The draggable strip and the inspector column, as regions to point at.
  Gtk::Widget& stripRegion() { return strip_box_; }
  Gtk::Widget& inspectorRegion() { return inspector_column_; }
  Gtk::Stack& body() { return body_; }
  Gtk::Spinner& loadingSpinner() { return loading_; }
  ProductionTimelineEntryEditor* editor() { return editor_.get(); }
  ProductionTimelineInspectorLayout& inspectorLayout() {
    ensureWorkingPage();
    return *layout_;
  }
  const std::optional<std::string>& openedAiNoteProfileId() const { return opened_ai_note_profile_id_; }
  // The value that brings a hidden inspector back when it changes.
  std::string revealKey() const;
  TimelineInspector& inspector() {
    ensureWorkingPage();
    return *inspector_;
  }
  Gtk::Label& snackBarText() { return snack_text_; }
  Gtk::Button& snackBarUndo() { return snack_undo_; }
  // The notice's second action ("Change"), when it has one.
  Gtk::Button& snackBarAction() { return snack_action_; }
  Gtk::Widget& snackBar() { return snack_bar_; }
  Gtk::Widget& updatingOverlay() { return updating_; }
  // Shown while a block other than the one selected alone is hovered.
  TimelineHoverPreviewCard* hoverCard() { return hover_card_ && hover_card_->get_visible() ? hover_card_.get() : nullptr; }
  // Shown while free time is hovered.
  TimelinePositionPreview* positionCard() {
    return position_card_ && position_card_->get_visible() ? position_card_.get() : nullptr;
  }
  Gtk::Widget& refreshFeedbackRow() { return refresh_row_; }
  Gtk::Button& tryAgainButton() { return try_again_; }
  Gtk::Dialog* discardDialog() { return dialog_.get(); }
  std::optional<std::string> hoveredSpanId() const { return hovered_span_id_; }
  std::optional<Instant> hoveredTime() const { return hovered_time_; }

 protected:
  bool on_key_press_event(GdkEventKey* event) override;
  void on_hierarchy_changed(Gtk::Widget* previousToplevel) override;

 private:
  void buildLayout();
  void ensureWorkingPage();
  void ensureUnavailablePage();
  void rebuild();
  timeline::TimelineStripContent stripContent() const;
  timeline::TimelineStripActions stripActions();
  void updateHoverSlot();
  void updateRefreshRow();
  void showFeedback(const std::string& text);
  // `lift` floats the notice that far higher, clear of the inspector's shelf.
  void showUndoNotice(const std::string& text, TimelineUndoCallback undo, int lift = 0);
  void showNotice(const std::string& text, std::optional<TimelineUndoCallback> undo, int seconds, int lift = 0);
  void showNotice(TimelineNotice notice);
  bool placeNotice(Gtk::Widget* child, Gdk::Rectangle& allocation);
  void clearTimelineHover();

  void startUp();
  std::vector<WorkspaceMetadata> availableWorkspaces() const;
  std::optional<std::string> filteredWorkspaceId() const;
  static Task<void> loadInspectorEvidenceExpandedPreference(ProductionDayTimelineView* self,
                                                            std::shared_ptr<bool> alive);
  void restoreInspectorOnSelection() { ++reveal_counter_; }
  void handleEntryEditorRequest();
  static Task<void> openRequestedEditor(ProductionDayTimelineView* self, std::shared_ptr<bool> alive,
                                        ProductionTimelineEntryEditorRequest request);
  void closeEntryEditor(bool restoreSelection);
  static Task<void> cancelEntryEditor(ProductionDayTimelineView* self, std::shared_ptr<bool> alive);
  static Task<void> createEntry(ProductionDayTimelineView* self, std::shared_ptr<bool> alive,
                                ProductionTimelineEntryEditorResult result);
  static Task<void> navigateFromEditor(ProductionDayTimelineView* self, std::shared_ptr<bool> alive,
                                       std::function<void()> action);
  static Task<void> dismiss(ProductionDayTimelineView* self, std::shared_ptr<bool> alive, std::string id);
  static Task<void> deleteSelection(ProductionDayTimelineView* self, std::shared_ptr<bool> alive);
  static Task<void> acceptSelection(ProductionDayTimelineView* self, std::shared_ptr<bool> alive);
  // Commits the dragged edge or shared boundary.
  static Task<void> commitBoundary(ProductionDayTimelineView* self, std::shared_ptr<bool> alive);
  Task<bool> askDiscard(const std::string& title, const std::string& text, const std::string& keepKey,
                        const std::string& discardKey);
  void guarded(std::function<void()> action);

  Inputs inputs_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  std::optional<std::string> hovered_span_id_;
  std::optional<Instant> hovered_time_;
  // The hover slot shows the hovered time ("Pointing at"), so it follows it.
  bool hover_slot_shows_time_ = false;
  std::optional<timeline::TimelineActionScope> action_scope_;
  std::optional<ProductionTimelineEntryEditorRequest> open_request_;
  std::vector<std::string> selection_snapshot_;
  std::optional<std::string> anchor_snapshot_;
  std::optional<std::string> saved_hover_span_;
  std::optional<Instant> saved_hover_time_;
  bool editor_dirty_ = false;
  bool creating_entry_ = false;
  bool inspector_dirty_ = false;
  bool evidence_expanded_ = false;
  bool evidence_preference_touched_ = false;
  std::optional<std::string> opened_ai_note_profile_id_;
  std::int64_t reveal_counter_ = 0;
  // Hardware keys held down, to tell a repeat from a press.
  std::set<guint16> pressed_keys_;
  Gtk::Window* key_window_ = nullptr;
  sigc::connection key_release_watch_;
  sigc::connection key_focus_watch_;

  Gtk::Stack body_;
  CairoSpinner loading_;
  Gtk::Box unavailable_{Gtk::ORIENTATION_VERTICAL, 8};
  Gtk::Label unavailable_title_;
  Gtk::Label unavailable_body_;
  Gtk::Button try_again_;
  Gtk::Box working_{Gtk::ORIENTATION_VERTICAL, 0};
  Gtk::Box strip_box_{Gtk::ORIENTATION_VERTICAL, 0};
  std::unique_ptr<timeline::TimelineStrip> strip_;
  Gtk::Box inspector_column_{Gtk::ORIENTATION_VERTICAL, 0};
  Gtk::Box hover_slot_{Gtk::ORIENTATION_VERTICAL, 0};
  std::unique_ptr<TimelineHoverPreviewCard> hover_card_;
  std::unique_ptr<TimelinePositionPreview> position_card_;
  Gtk::Box refresh_slot_{Gtk::ORIENTATION_VERTICAL, 0};
  Gtk::Box refresh_row_{Gtk::ORIENTATION_HORIZONTAL, 8};
  Gtk::Label refresh_error_;
  Gtk::Label refresh_message_;
  Gtk::Button refresh_retry_;
  std::unique_ptr<TimelineInspector> inspector_;
  std::unique_ptr<ProductionTimelineEntryEditor> editor_;
  std::unique_ptr<ProductionTimelineInspectorLayout> layout_;
  std::vector<std::function<void()>> on_working_built_;
  Gtk::EventBox updating_;
  Gtk::Box updating_card_{Gtk::ORIENTATION_HORIZONTAL, 8};
  CairoSpinner updating_progress_;
  Gtk::Label updating_text_{"Updating timeline"};
  Gtk::EventBox snack_bar_;
  Gtk::Box snack_box_{Gtk::ORIENTATION_HORIZONTAL, 8};
  Gtk::Label snack_text_;
  Gtk::Button snack_undo_{"Undo"};
  std::optional<TimelineUndoCallback> snack_undo_callback_;
  Gtk::Button snack_action_;
  std::function<void()> snack_action_callback_;
  sigc::connection snack_timer_;
  // How far above the view's bottom the notice floats at least.
  int snack_lift_ = 0;
  std::unique_ptr<SchemeCss> snack_css_;
  std::unique_ptr<Gtk::MessageDialog> dialog_;

  // Capture republishes its live activity every few seconds: a newer
  // observation (a switch, a title change, a re-observation) reloads the
  // day, so the span that just ended shows without waiting for the minute,
  // unless the observation last shown is less than a minute older; the
  // minute's refresh then shows it.
  void followCapture();
  void followMinute();
  void onMinute();
  std::optional<Instant> capture_observed_at_;
  // The newest observation a load was started for.
  std::optional<Instant> capture_shown_at_;

  sigc::connection refresh_timer_;
  sigc::connection active_watch_;
  Subscription controller_subscription_;
  Subscription editor_subscription_;
  Subscription period_subscription_;
};

}  // namespace qv
