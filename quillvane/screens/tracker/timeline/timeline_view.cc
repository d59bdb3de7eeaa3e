#include "quillvane/screens/tracker/timeline/timeline_view.h"

#include "quillvane/screens/tracker/timeline/timeline_keyboard.h"

#include <algorithm>
#include <utility>

#include "base/async/completer.h"
#include "base/async/detach.h"
#include "quillvane/bloc/workspace_filter_bloc.h"
#include "quillvane/screens/tracker/timeline/timeline_axis_geometry.h"
#include "quillvane/screens/tracker/timeline/timeline_block.h"
#include "quillvane/screens/tracker/timeline/timeline_identity_colors.h"
#include "quillvane/screens/tracker/timeline/timeline_notice_placement.h"
#include "quillvane/screens/tracker/timeline/timeline_preview.h"
#include "quillvane/services/profile/preference_store.h"
#include "quillvane/utils/time_utils.h"

namespace qv {

namespace {

using timeline::TimelineStripContent;
using timeline::TimelineStripSpan;

constexpr int kFeedbackSeconds = 4;
constexpr int kUndoSeconds = 10;
constexpr int kHoverCardMinimumHeight = 500;

std::string presetIdOf(autotracking::QuillvaneAutotrackingReviewPresetId id) {
  switch (id) {
    case autotracking::QuillvaneAutotrackingReviewPresetId::precise:
      return "precise";
    case autotracking::QuillvaneAutotrackingReviewPresetId::flow:
      return "flow";
    default:
      return "balanced";
  }
}

std::optional<autotracking::QuillvaneAutotrackingReviewPresetId> presetFrom(const std::string& id) {
  if (id == "precise") return autotracking::QuillvaneAutotrackingReviewPresetId::precise;
  if (id == "balanced") return autotracking::QuillvaneAutotrackingReviewPresetId::balanced;
  if (id == "flow") return autotracking::QuillvaneAutotrackingReviewPresetId::flow;
  return std::nullopt;
}

void named(Gtk::Widget& widget, const std::string& name, const std::string& accessible = "") {
  widget.set_name(name);
  if (!accessible.empty()) {
    if (auto object = widget.get_accessible()) object->set_name(accessible);
  }
}

Task<void> reload(std::shared_ptr<ProductionDayTimelineController> controller) { co_await controller->load(); }

// How much newer than the one last shown a capture observation must be to
// reload the day at once.
constexpr Duration kCaptureShownEvery = std::chrono::seconds(60);

std::optional<Instant> captureObservedAt(const ProductionDayTimelineController& controller) {
  const std::shared_ptr<const autotracking::AutotrackingUiState> state = controller.captureState();
  if (!state || !state->liveActivity) return std::nullopt;
  return state->liveActivity->observedAt;
}

// Only a return to the foreground refreshes: a window's first activation
// comes with the start, whose own load is under way, and a refresh then
// would run the whole review before the first frame. Kept on the window,
// which outlives the views a session rebuild puts into it. True when the
// window had been in the foreground before.
bool markForegroundSeen(Gtk::Window& window) {
  static const char kForegroundSeen[] = "qv-foreground-seen";
  const bool seen = window.get_data(kForegroundSeen) != nullptr;
  window.set_data(kForegroundSeen, GINT_TO_POINTER(1));
  return seen;
}

}  // namespace

ProductionDayTimelineView::ProductionDayTimelineView(Inputs inputs) : inputs_(std::move(inputs)) {
  set_name("production-day-timeline");
  set_can_focus(true);
  buildLayout();
  startUp();
  rebuild();
}

void ProductionDayTimelineView::startUp() {
  // 1. The profile the inspector may offer the AI note card for, once.
  g_assert(!opened_ai_note_profile_id_.has_value());
  opened_ai_note_profile_id_ = inputs_.attachedProfileId ? inputs_.attachedProfileId() : std::nullopt;
  // 2. The remembered evidence choice, without waiting for it.
  detach(loadInspectorEvidenceExpandedPreference(this, alive_));
  // 3. The window becoming active again refreshes (on_hierarchy_changed).
  // 4. The period-navigation guard.
  auto& controller = *inputs_.controller;
  controller.attachPeriodNavigationGuard(
      this, [this, alive = alive_]() -> Task<std::optional<bool>> {
        if (!*alive) co_return false;
        co_return co_await confirmPeriodNavigation();
      },
      [this, alive = alive_] { return *alive && allowsAutomaticFollowing(); });
  // The day's own load covers what capture had seen when the view opened.
  capture_observed_at_ = captureObservedAt(controller);
  capture_shown_at_ = capture_observed_at_;
  controller_subscription_ = controller.addListener([this] {
    followCapture();
    rebuild();
  });
  if (inputs_.period) period_subscription_ = inputs_.period->addListener([this] { rebuild(); });
  // 5. and 6. Editor requests, one already pending after the first frame.
  if (inputs_.entryEditor) {
    editor_subscription_ = inputs_.entryEditor->addListener([this] { handleEntryEditorRequest(); });
  }
  const bool requestPending = inputs_.entryEditor && inputs_.entryEditor->request().has_value();
  // 7. The day loads after the first frame. A tick runs before its frame is
  // painted, so the load waits for the loop's next idle turn, after the paint.
  add_tick_callback([this, alive = alive_, requestPending](const Glib::RefPtr<Gdk::FrameClock>&) {
    Glib::signal_idle().connect_once([this, alive, requestPending] {
      if (!*alive) return;
      if (requestPending) handleEntryEditorRequest();
      auto controller = inputs_.controller;
      detach(controller->initialize());
    });
    return false;
  });
  // 8. The minute refresh, while today is shown.
  followMinute();
}

// Only today has a current-time line to move; another day's minute changes
// nothing, and midnight is the page's calendar check.
void ProductionDayTimelineView::followMinute() {
  const bool today = inputs_.controller->currentTimeOnSelectedDay().has_value();
  if (today == refresh_timer_.connected()) return;
  if (!today) {
    refresh_timer_.disconnect();
    return;
  }
  refresh_timer_ = Glib::signal_timeout().connect_seconds(
      [this] {
        onMinute();
        return true;
      },
      60);
}

// With capture off and no Epoch running the day's stores hold what the last
// load read: the minute moves the line and reads nothing.
void ProductionDayTimelineView::onMinute() {
  const ProductionDayTimelineController& c = *inputs_.controller;
  const std::shared_ptr<const autotracking::AutotrackingUiState> capture = c.captureState();
  const bool captureMayWrite =
      !capture || capture->explicitlyEnabled ||
      (capture->lifecycle != autotracking::AutotrackingLifecycleState::disabled &&
       capture->lifecycle != autotracking::AutotrackingLifecycleState::unavailable);
  const std::vector<ProductionTimelineSpan> spans = c.spans();
  const bool running = std::any_of(spans.begin(), spans.end(), [](const auto& span) { return span.isRunning; });
  if (captureMayWrite || running || c.status() == ProductionTimelineStatus::error) {
    capture_shown_at_ = capture_observed_at_;
    refreshAndFollow();
  } else {
    rebuild();
  }
}

Task<void> ProductionDayTimelineView::loadInspectorEvidenceExpandedPreference(ProductionDayTimelineView* self,
                                                                             std::shared_ptr<bool> alive) {
  // The store answers at once; a turn of the loop lets a choice made first win.
  Completer<void> turned;
  Glib::signal_idle().connect_once([turned]() mutable { turned.complete(); });
  co_await turned.future();
  if (!*alive || self->evidence_preference_touched_ || !self->inputs_.preferences) co_return;
  const bool stored = self->inputs_.preferences->getBool(kTimelineEvidenceExpandedKey).value_or(false);
  if (stored == self->evidence_expanded_) co_return;
  self->evidence_expanded_ = stored;
  self->rebuild();
}

std::string ProductionDayTimelineView::revealKey() const {
  const ProductionDayTimelineController& c = *inputs_.controller;
  std::string ids;
  for (const std::string& id : c.selectedIds()) ids += (ids.empty() ? "" : ",") + id;
  const char* mode = "edit";
  switch (c.inspectorMode()) {
    case ProductionTimelineInspectorMode::split:
      mode = "split";
      break;
    case ProductionTimelineInspectorMode::merge:
      mode = "merge";
      break;
    case ProductionTimelineInspectorMode::selectionGuidance:
      mode = "selectionGuidance";
      break;
    case ProductionTimelineInspectorMode::edit:
      break;
  }
  return std::to_string(reveal_counter_) + "|" + ids + "|" + mode + "|" + std::to_string(c.inspectorRevision()) + "|" +
         (open_request_ ? std::to_string(open_request_->id) : std::string());
}

ProductionDayTimelineView::~ProductionDayTimelineView() {
  *alive_ = false;
  refresh_timer_.disconnect();
  active_watch_.disconnect();
  snack_timer_.disconnect();
  key_release_watch_.disconnect();
  key_focus_watch_.disconnect();
  inputs_.controller->detachPeriodNavigationGuard(this);
}

void ProductionDayTimelineView::buildLayout() {
  loading_.set_name("production-timeline-loading");
  loading_.set_size_request(32, 32);
  loading_.set_halign(Gtk::ALIGN_CENTER);
  loading_.set_valign(Gtk::ALIGN_CENTER);
  body_.add(loading_, "loading");

  add(body_);

  named(updating_, "production-timeline-updating-overlay");
  updating_.set_visible_window(true);
  updating_.signal_draw().connect(
      [](const Cairo::RefPtr<Cairo::Context>& cr) {
        cr->set_source_rgba(0.5, 0.5, 0.5, 0.35);
        cr->paint();
        return false;
      },
      false);
  named(updating_progress_, "production-timeline-updating-progress");
  named(updating_card_, "production-timeline-updating-status", "Updating timeline");
  updating_card_.set_halign(Gtk::ALIGN_CENTER);
  updating_card_.set_valign(Gtk::ALIGN_CENTER);
  updating_card_.get_style_context()->add_class("app-notification");
  updating_card_.pack_start(updating_progress_, false, false);
  updating_card_.pack_start(updating_text_, false, false);
  updating_.add(updating_card_);
  updating_.set_no_show_all(true);
  updating_card_.show_all();
  add_overlay(updating_);

  named(snack_bar_, "production-timeline-snackbar");
  snack_bar_.set_valign(Gtk::ALIGN_END);
  snack_bar_.set_halign(Gtk::ALIGN_FILL);
  snack_bar_.set_visible_window(true);
  snack_bar_.get_style_context()->add_class("app-notification");
  snack_bar_.signal_button_press_event().connect([this](GdkEventButton*) {
    snack_bar_.hide();
    return false;
  });
  snack_text_.set_name("production-timeline-snackbar-text");
  snack_text_.set_xalign(0);
  snack_text_.set_line_wrap(true);
  named(snack_undo_, "production-timeline-snackbar-undo", "Undo");
  snack_undo_.signal_clicked().connect([this] {
    snack_bar_.hide();
    if (snack_undo_callback_) {
      TimelineUndoCallback undo = *snack_undo_callback_;
      snack_undo_callback_.reset();
      detach(undo());
    }
  });
  snack_action_.signal_clicked().connect([this] {
    snack_bar_.hide();
    if (auto action = std::exchange(snack_action_callback_, nullptr)) action();
  });
  snack_action_.set_no_show_all(true);
  snack_box_.set_margin_start(12);
  snack_box_.set_margin_end(8);
  snack_box_.set_margin_top(6);
  snack_box_.set_margin_bottom(6);
  snack_box_.pack_start(snack_text_, true, true);
  snack_box_.pack_start(snack_action_, false, false);
  snack_box_.pack_start(snack_undo_, false, false);
  snack_bar_.add(snack_box_);
  snack_bar_.set_no_show_all(true);
  snack_box_.show_all();
  add_overlay(snack_bar_);
  signal_get_child_position().connect(sigc::mem_fun(*this, &ProductionDayTimelineView::placeNotice), false);
  snack_css_ = std::make_unique<SchemeCss>(
      std::vector<Gtk::Widget*>{&snack_bar_, &snack_text_, &snack_undo_, &snack_action_},
      [](const ColorScheme& scheme, const std::string& c) {
        const TimelineNoticeColours colours = timelineNoticeColours(scheme);
        return "." + c + " { background-color: " + colours.background.css() + "; color: " + colours.text.css() +
               "; }\nbutton." + c + " { background: none; border-color: transparent; box-shadow: none; color: " +
               colours.action.css() + "; font-weight: bold; }\nlabel." + c + " { background: none; }\n";
      });
  body_.show_all();
}

// The strip and the inspector are built when the day first has something
// to show: behind the first load's spinner they would only be styled and
// measured with the first frame, unseen.
void ProductionDayTimelineView::ensureWorkingPage() {
  if (strip_) return;
  strip_ = std::make_unique<timeline::TimelineStrip>(stripActions());
  named(strip_box_, "production-timeline-strip");
  strip_box_.set_margin_start(10);
  strip_box_.pack_start(*strip_, true, true);
  working_.add_events(Gdk::BUTTON_PRESS_MASK);
  named(inspector_column_, "production-timeline-inspector");
  hover_slot_.set_name("production-timeline-hover-slot");
  hover_slot_.set_margin_start(20);
  hover_slot_.set_margin_end(20);
  hover_slot_.set_no_show_all(true);
  named(refresh_slot_, "production-entry-refresh-feedback-slot");
  named(refresh_error_, "production-entry-refresh-error");
  refresh_error_.set_text("Timeline refresh failed");
  refresh_error_.set_xalign(0);
  refresh_message_.set_xalign(0);
  refresh_message_.set_lines(2);
  refresh_message_.set_ellipsize(Pango::ELLIPSIZE_END);
  refresh_message_.set_line_wrap(true);
  refresh_retry_.set_label("Try again");
  refresh_retry_.set_image_from_icon_name("view-refresh-symbolic");
  refresh_retry_.set_always_show_image(true);
  named(refresh_retry_, "production-entry-refresh-retry");
  refresh_retry_.signal_clicked().connect([this] { detach(reload(inputs_.controller)); });
  auto* texts = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 2);
  texts->pack_start(refresh_error_, false, false);
  texts->pack_start(refresh_message_, false, false);
  auto* errorIcon = Gtk::make_managed<Gtk::Image>();
  errorIcon->set_from_icon_name("dialog-error-symbolic", Gtk::ICON_SIZE_MENU);
  refresh_row_.set_margin_start(12);
  refresh_row_.set_margin_end(12);
  refresh_row_.pack_start(*errorIcon, false, false);
  refresh_row_.pack_start(*texts, true, true);
  refresh_row_.pack_start(refresh_retry_, false, false);
  refresh_row_.set_no_show_all(true);
  refresh_slot_.pack_start(refresh_row_, false, false);
  TimelineInspectorInputs inspectorInputs;
  inspectorInputs.controller = inputs_.controller;
  inspectorInputs.epochsBloc = inputs_.epochs;
  inspectorInputs.onDismissSuggestion = [this](const std::string& id) { detach(dismiss(this, alive_, id)); };
  inspectorInputs.onCloseDetails = [this] {
    auto controller = inputs_.controller;
    guarded([controller] { controller->clearSelection(); });
  };
  inspectorInputs.localKeyWorkspaceIds = [this] {
    return inputs_.localKeyWorkspaceIds ? inputs_.localKeyWorkspaceIds() : std::vector<std::string>{};
  };
  inspectorInputs.availableWorkspaces = [this] { return availableWorkspaces(); };
  inspectorInputs.onEvidenceExpandedChanged = [this](bool expanded) { setInspectorEvidenceExpanded(expanded); };
  inspectorInputs.onDirtyChanged = [this](bool dirty) { inspector_dirty_ = dirty; };
  inspectorInputs.onRequestSplit = [this] {
    auto controller = inputs_.controller;
    guarded([this, controller] {
      restoreInspectorOnSelection();
      controller->enterSplitMode();
    });
  };
  inspectorInputs.onActionScopeChanged = [this](std::optional<TimelineInspectorActionScope> scope) {
    std::optional<timeline::TimelineActionScope> next;
    if (scope) next = timeline::TimelineActionScope{scope->id, scope->start, scope->end};
    if (next == action_scope_) return;
    action_scope_ = next;
    strip_->setContent(stripContent());
  };
  inspectorInputs.showUndo = [this, alive = alive_](const std::string& text, TimelineUndoCallback undo, int lift) {
    if (*alive) showUndoNotice(text, std::move(undo), lift);
  };
  inspectorInputs.showNotice = [this, alive = alive_](TimelineNotice notice) {
    if (*alive) showNotice(std::move(notice));
  };
  inspectorInputs.aiNoteProfileId = [this] { return opened_ai_note_profile_id_; };
  inspectorInputs.isAiNoteProfileCurrent = [this, alive = alive_] {
    if (!*alive || !opened_ai_note_profile_id_ || !inputs_.attachedProfileId) return false;
    return inputs_.attachedProfileId() == opened_ai_note_profile_id_;
  };
  inspectorInputs.aiNoteServices = inputs_.aiNoteServices;
  inspector_ = std::make_unique<TimelineInspector>(std::move(inspectorInputs));
  inspector_column_.pack_start(hover_slot_, false, false);
  inspector_column_.pack_start(refresh_slot_, false, false);
  inspector_column_.pack_start(*inspector_, true, true);
  inspector_column_.set_margin_bottom(std::max(0, inputs_.bottomInset));
  layout_ = std::make_unique<ProductionTimelineInspectorLayout>(strip_box_, inspector_column_);
  working_.pack_start(*layout_, true, true);
  body_.add(working_, "working");
  working_.show_all();
  for (auto& built : on_working_built_) built();
  on_working_built_.clear();
}

void ProductionDayTimelineView::whenWorkingPageBuilt(std::function<void()> built) {
  if (strip_) {
    built();
  } else {
    on_working_built_.push_back(std::move(built));
  }
}

// Shown only after a failed load: out of the stack until then, where it
// would be measured, and its icon loaded, with the first frame.
void ProductionDayTimelineView::ensureUnavailablePage() {
  if (unavailable_.get_parent() != nullptr) return;
  named(unavailable_, "production-timeline-unavailable");
  unavailable_.set_valign(Gtk::ALIGN_CENTER);
  unavailable_.set_halign(Gtk::ALIGN_CENTER);
  auto* icon = Gtk::make_managed<Gtk::Image>();
  icon->set_from_icon_name("dialog-error-symbolic", Gtk::ICON_SIZE_DIALOG);
  unavailable_title_.set_text("Timeline unavailable");
  unavailable_title_.get_style_context()->add_class("title");
  unavailable_body_.set_line_wrap(true);
  unavailable_body_.set_justify(Gtk::JUSTIFY_CENTER);
  unavailable_body_.set_max_width_chars(36);
  try_again_.set_label("Try again");
  try_again_.set_image_from_icon_name("view-refresh-symbolic");
  try_again_.set_always_show_image(true);
  try_again_.set_halign(Gtk::ALIGN_CENTER);
  named(try_again_, "production-timeline-try-again");
  try_again_.signal_clicked().connect([this] { detach(reload(inputs_.controller)); });
  unavailable_.pack_start(*icon, false, false);
  unavailable_.pack_start(unavailable_title_, false, false);
  unavailable_.pack_start(unavailable_body_, false, false);
  unavailable_.pack_start(try_again_, false, false);
  body_.add(unavailable_, "unavailable");
  unavailable_.show_all();
}

timeline::TimelineStripActions ProductionDayTimelineView::stripActions() {
  timeline::TimelineStripActions a;
  a.fill = [this](Instant start, Instant end) {
    if (inputs_.entryEditor) inputs_.entryEditor->open(start, end);
  };
  a.feedback = [this](const std::string& text) { showFeedback(text); };
  a.requestFocus = [this] { grab_focus(); };
  a.spanHover = [this](const std::string& id, Instant at) {
    if (hovered_span_id_ == id && hovered_time_ == at) return;
    hovered_span_id_ = id;
    hovered_time_ = at;
    updateHoverSlot();
  };
  a.spanHoverClear = [this](const std::string& id) {
    if (hovered_span_id_ != id) return;
    hovered_span_id_.reset();
    updateHoverSlot();
  };
  a.timelineHover = [this](Instant at) {
    if (hovered_time_ == at) return;
    hovered_time_ = at;
    // Over a block the strip reports the time too; the block's card stays.
    if (!hovered_span_id_ || hover_slot_shows_time_) updateHoverSlot();
  };
  a.timelineHoverClear = [this] { clearTimelineHover(); };
  auto controller = inputs_.controller;
  a.clearSelection = [this, controller] { guarded([controller] { controller->clearSelection(); }); };
  // Each selection change is guarded, then reported when it selected the span.
  auto select = [this, controller](std::function<void(const std::string&)> op) {
    return [this, controller, op](const std::string& id) {
      guarded([this, controller, op, id] {
        restoreInspectorOnSelection();
        op(id);
        if (!inputs_.onUserSelection) return;
        for (const ProductionTimelineSpan& span : controller->selectedSpans()) {
          if (span.id == id) inputs_.onUserSelection(span);
        }
      });
    };
  };
  a.selectSingle = select([controller](const std::string& id) { controller->selectSingle(id); });
  a.toggleSelection = select([controller](const std::string& id) { controller->toggleSelection(id); });
  a.rangeSelect = select([controller](const std::string& id) { controller->rangeSelect(id); });
  a.refresh = [controller] { detach(reload(controller)); };
  a.selectPreset = [controller](const std::string& id) {
    if (auto preset = presetFrom(id)) detach(controller->selectReviewPreset(*preset));
  };
  a.resolveOverlap = [this, controller](std::size_t index) {
    // The badge's position in the controller's current list of overlaps.
    guarded([controller, index] {
      const auto& overlaps = controller->overlaps();
      if (index < overlaps.size()) controller->resolveOverlap(overlaps[index]);
    });
  };
  a.validateRange = [controller](Instant start, Instant end) { return controller->validateEntryRange(start, end); };
  a.suspendFollowing = [this] {
    if (inputs_.period) inputs_.period->suspendCurrentPeriodFollowing();
  };
  a.now = [controller] { return controller->currentLocalTime(); };
  a.armSplitAt = [controller](const std::string& id, Instant at) {
    if (!controller->splitMode() || controller->selectedIds() != std::vector<std::string>{id}) return false;
    controller->armSplitAt(at);
    return true;
  };
  a.canEnterSplit = [controller] { return controller->canEnterSplit(); };
  a.requestSplit = [this, controller](const std::string&, Instant at) {
    guarded([controller, at] { controller->enterSplitMode(at); });
  };
  a.previewManipulation = [controller](const std::string& id, Instant start, Instant end, bool clampEdges) {
    if (controller->mutating()) return;
    controller->previewBoundaryRange(id, end, start, clampEdges, false);
  };
  a.clearBoundaryPreview = [controller] { controller->clearBoundaryPreview(); };
  a.commitManipulation = [this] { detach(commitBoundary(this, alive_)); };
  a.previewSharedBoundary = [controller](Instant at) {
    if (!controller->mutating()) controller->previewSharedBoundary(at);
  };
  return a;
}

TimelineStripContent ProductionDayTimelineView::stripContent() const {
  const ProductionDayTimelineController& c = *inputs_.controller;
  TimelineStripContent content;
  const autotracking::AutotrackingDayWindow window = c.window();
  content.dayStart = window.start();
  content.dayEnd = window.end();
  const autotracking::AutotrackingDayWindow working = c.workingWindow();
  content.workingWindow = timeline::TimelineStripInterval{working.start(), working.end()};
  const std::vector<ProductionTimelineSpan> spans = c.spans();
  const std::optional<ProductionTimelineSpan> single = c.singleSelected();
  const std::optional<ProductionTimelinePendingPreview> pending = c.pendingPreview();
  for (const ProductionTimelineSpan& span : spans) {
    TimelineStripSpan s;
    s.id = span.id;
    s.suggestion = span.isSuggestion();
    s.start = span.start;
    s.end = span.end;
    const ProductionTimelinePrivacyState privacy = c.privacyFor(span);
    s.title = privacy.titleHidden ? "Private" : span.title;
    s.masked = span.isSuggestion() && privacy.titleHidden;
    s.label = s.masked ? "Private" : timeline::timelineCategory(span.title);
    s.task = s.masked ? "" : timeline::timelineTask(span.title);
    s.note = span.body.value_or("");
    s.visualIdentity = span.visualIdentity;
    if (span.isSuggestion()) s.projectKey = span.project.value_or("");
    s.privacyMark = privacy.privacyProtected;
    s.lockLabel = privacy.label();
    s.boundaries = span.boundaries;
    s.running = span.isRunning;
    s.selected = c.isSelected(span.id);
    s.soleSelection = single && single->id == span.id;
    if (pending) s.inPendingPreview = pending->sourceIds.contains(span.id);
    content.spans.push_back(std::move(s));
  }
  for (const ProductionTimelineGap& gap : c.gaps()) {
    content.gaps.push_back({gap.start, gap.end, gap.label(), gap.accessibilityLabel()});
  }
  for (const ProductionTimelineOverlap& overlap : c.overlaps()) content.overlaps.push_back({overlap.start, overlap.end});
  if (pending) {
    for (std::size_t i = 0; i < pending->spans.size(); ++i) {
      content.pendingPreview.push_back({pending->spans[i].start, pending->spans[i].end});
      content.pendingLabels.push_back(timelinePendingPreviewLabel(*pending, i));
    }
    content.pendingVisualIdentity = pending->concealed ? "" : pending->visualIdentity;
    content.pendingValid = pending->valid;
  }
  content.armedSplitAt = c.armedSplitAt();
  content.actionScope = action_scope_;
  content.uiState = c.captureState();
  content.loading = c.status() == ProductionTimelineStatus::loading;
  const auto preset = c.presetState();
  content.presetId = presetIdOf(preset.presetId);
  content.presetChanging = preset.changing;
  content.mutating = c.mutating();
  content.boundaryAdjustmentHeld = c.boundaryAdjustment().has_value();
  if (const auto pair = c.sharedBoundaryPair()) {
    timeline::TimelineStripSharedBoundary shared{pair->first.id, pair->second.id, pair->first.end, pair->first.end};
    if (c.boundaryAdjustment() && pending && pending->spans.size() == 2) shared.shown = pending->spans[0].end;
    content.sharedBoundary = shared;
  }
  content.selectedDayIsToday = c.currentTimeOnSelectedDay().has_value();
  content.automaticFollowingAllowed = allowsAutomaticFollowing();
  content.followsCurrentPeriod = inputs_.period ? inputs_.period->followingCurrentPeriod() : false;
  content.revealRequest = inputs_.period ? inputs_.period->currentTimeRevealRequest() : 0;
  return content;
}

void ProductionDayTimelineView::rebuild() {
  if (!*alive_) return;
  const ProductionDayTimelineController& c = *inputs_.controller;
  const bool nothing = c.spans().empty();
  const bool editorOpen = editor_ != nullptr;
  const bool loadingShown = c.status() == ProductionTimelineStatus::loading && nothing && !editorOpen;
  // A started spinner animates even while another page is shown, waking the
  // loop every frame; it runs only while the loading page is up.
  if (loadingShown) {
    loading_.start();
  } else {
    loading_.stop();
  }
  if (loadingShown) {
    body_.set_visible_child("loading");
  } else if (c.status() == ProductionTimelineStatus::error && nothing && !editorOpen) {
    ensureUnavailablePage();
    unavailable_body_.set_text(c.message().value_or("The selected day could not load."));
    body_.set_visible_child("unavailable");
  } else {
    ensureWorkingPage();
    body_.set_visible_child("working");
  }
  if (strip_) {
    strip_->setContent(stripContent());
    inspector_->update(evidence_expanded_);
    inspector_->set_visible(!editorOpen);
    layout_->setRevealKey(revealKey());
  }
  updateRefreshRow();
  updateHoverSlot();
  followMinute();
  const bool changing = c.presetChanging();
  updating_.set_visible(changing);
  if (changing) {
    updating_progress_.start();
  } else {
    updating_progress_.stop();
  }
  working_.set_sensitive(!changing);
}

void ProductionDayTimelineView::updateRefreshRow() {
  const ProductionDayTimelineController& c = *inputs_.controller;
  const bool show = editor_ && c.status() == ProductionTimelineStatus::error && c.spans().empty();
  if (show) refresh_message_.set_text(c.message().value_or("The selected day could not load."));
  refresh_row_.set_visible(show);
  if (show) refresh_row_.show_all();
}

void ProductionDayTimelineView::updateHoverSlot() {
  hover_slot_shows_time_ = false;
  std::optional<ProductionTimelineSpan> card;
  if (hovered_time_) {
    std::optional<ProductionTimelineSpan> hovered;
    if (hovered_span_id_) {
      for (const ProductionTimelineSpan& span : inputs_.controller->spans()) {
        if (span.id == *hovered_span_id_) hovered = span;
      }
    }
    const std::optional<ProductionTimelineSpan> single = inputs_.controller->singleSelected();
    if (!hovered) {
      hover_slot_shows_time_ = true;
    } else if (get_allocated_height() >= kHoverCardMinimumHeight && !(single && single->id == hovered->id)) {
      card = hovered;
    }
  }
  if (card) {
    if (hover_card_) {
      hover_card_->update(*card, hovered_time_);
    } else {
      hover_card_ = std::make_unique<TimelineHoverPreviewCard>(inputs_.controller, *card, hovered_time_);
      hover_slot_.pack_start(*hover_card_, false, false);
    }
    hover_card_->show();
  } else if (hover_card_) {
    hover_slot_.remove(*hover_card_);
    hover_card_.reset();
  }
  if (hover_slot_shows_time_) {
    if (position_card_) {
      position_card_->setInstant(*hovered_time_);
    } else {
      position_card_ = std::make_unique<TimelinePositionPreview>(*hovered_time_);
      hover_slot_.pack_start(*position_card_, false, false);
    }
    position_card_->show();
  } else if (position_card_) {
    position_card_->hide();
  }
  const bool shown = card.has_value() || hover_slot_shows_time_;
  hover_slot_.set_margin_top(shown ? 20 : 0);
  hover_slot_.set_visible(shown);
}

void ProductionDayTimelineView::clearTimelineHover() {
  if (!hovered_span_id_ && !hovered_time_) return;
  hovered_span_id_.reset();
  hovered_time_.reset();
  updateHoverSlot();
}

bool ProductionDayTimelineView::allowsAutomaticFollowing() const {
  const ProductionDayTimelineController& c = *inputs_.controller;
  return !editor_ && !inspector_dirty_ && c.selectedIds().empty() && !c.mutating();
}

void ProductionDayTimelineView::refreshAndFollow() {
  if (!*alive_ || inputs_.controller->mutating() || !inputs_.refresh) return;
  detach(inputs_.refresh());
}

void ProductionDayTimelineView::followCapture() {
  const std::optional<Instant> observedAt = captureObservedAt(*inputs_.controller);
  if (!observedAt || observedAt == capture_observed_at_) return;
  capture_observed_at_ = observedAt;
  // Each reload materializes the day's review: a person moving between
  // windows every few seconds would pay that at every move. Within a
  // minute of the observation last shown, the minute's refresh shows it.
  if (capture_shown_at_ && *observedAt > *capture_shown_at_ && *observedAt - *capture_shown_at_ < kCaptureShownEvery) {
    return;
  }
  capture_shown_at_ = observedAt;
  refreshAndFollow();
  // The next minute's refresh counts from this load.
  refresh_timer_.disconnect();
  followMinute();
}

void ProductionDayTimelineView::on_hierarchy_changed(Gtk::Widget* previous) {
  Gtk::Overlay::on_hierarchy_changed(previous);
  snack_css_->follow(*this);
  active_watch_.disconnect();
  auto* window = dynamic_cast<Gtk::Window*>(get_toplevel());
  if (window == nullptr) return;
  if (window->is_active()) markForegroundSeen(*window);
  active_watch_ = window->property_is_active().signal_changed().connect([this, window] {
    if (window->is_active() && markForegroundSeen(*window)) refreshAndFollow();
  });
}

// --- Notices

void ProductionDayTimelineView::showFeedback(const std::string& text) {
  showNotice(text, std::nullopt, kFeedbackSeconds);
}

void ProductionDayTimelineView::showUndoNotice(const std::string& text, TimelineUndoCallback undo, int lift) {
  showNotice(text, std::move(undo), kUndoSeconds, lift);
}

void ProductionDayTimelineView::showNotice(TimelineNotice notice) {
  showNotice(notice.text, std::move(notice.undo), notice.seconds);
  snack_action_callback_ = std::move(notice.action);
  snack_action_.set_label(notice.actionLabel);
  snack_action_.set_name(notice.actionName.empty() ? "production-timeline-snackbar-action" : notice.actionName);
  if (auto accessible = snack_action_.get_accessible()) accessible->set_name(notice.actionLabel);
  snack_action_.set_visible(static_cast<bool>(snack_action_callback_));
}

void ProductionDayTimelineView::showNotice(const std::string& text, std::optional<TimelineUndoCallback> undo,
                                           int seconds, int lift) {
  snack_timer_.disconnect();
  snack_lift_ = std::max(0, lift);
  queue_resize();
  snack_action_callback_ = nullptr;
  snack_action_.hide();
  snack_text_.set_text(text);
  snack_undo_callback_ = std::move(undo);
  snack_undo_.set_visible(snack_undo_callback_.has_value());
  if (auto accessible = snack_bar_.get_accessible()) accessible->set_name(text);
  snack_bar_.show();
  snack_timer_ = Glib::signal_timeout().connect_seconds(
      [this] {
        snack_bar_.hide();
        snack_undo_callback_.reset();
        return false;
      },
      seconds);
}

// Above the page's floating button and the requested lift, and then above
// every fixed control the notice would cover, so none is ever hidden.
bool ProductionDayTimelineView::placeNotice(Gtk::Widget* child, Gdk::Rectangle& allocation) {
  if (child != &snack_bar_) return false;
  const int width = get_allocated_width();
  int minimum = 0, natural = 0;
  snack_bar_.get_preferred_height_for_width(width, minimum, natural);
  const int bottom = get_allocated_height() - std::max(0, inputs_.bottomInset) - snack_lift_;
  const std::vector<Gdk::Rectangle> controls = timelineFixedButtons(*this, {&snack_bar_, &updating_});
  allocation = Gdk::Rectangle(0, timelineNoticeTop(width, natural, bottom, controls), width, natural);
  return true;
}

// --- Editor

void ProductionDayTimelineView::handleEntryEditorRequest() {
  if (!*alive_ || !inputs_.entryEditor) return;
  const auto& request = inputs_.entryEditor->request();
  if (!request || (open_request_ && open_request_->id == request->id)) return;
  detach(openRequestedEditor(this, alive_, *request));
}

Task<void> ProductionDayTimelineView::openRequestedEditor(ProductionDayTimelineView* self, std::shared_ptr<bool> alive,
                                                         ProductionTimelineEntryEditorRequest request) {
  const bool wasOpen = self->editor_ != nullptr;
  if (wasOpen) {
    const bool discard = co_await self->confirmDiscardIfNeeded();
    if (!*alive) co_return;
    if (!discard) {
      self->inputs_.entryEditor->clear(request.id);
      co_return;
    }
  }
  auto& controller = *self->inputs_.controller;
  const ProductionTimelinePreparedEntryRange range = controller.prepareEntryRange(request.start, request.end);
  if (range.errorMessage) {
    self->inputs_.entryEditor->clear(request.id);
    self->showFeedback(*range.errorMessage);
    co_return;
  }
  if (!wasOpen) {
    self->selection_snapshot_ = controller.selectedIds();
    self->anchor_snapshot_ = controller.selectionAnchorId();
    self->saved_hover_span_ = self->hovered_span_id_;
    self->saved_hover_time_ = self->hovered_time_;
  }
  self->open_request_ = request;
  self->editor_dirty_ = false;
  if (self->editor_) {
    self->inspector_column_.remove(*self->editor_);
    Glib::signal_idle().connect_once(
        [editor = std::shared_ptr<ProductionTimelineEntryEditor>(self->editor_.release())] {});
  }
  ProductionTimelineEntryEditor::Inputs inputs;
  inputs.start = request.start;
  inputs.end = request.end;
  inputs.requestId = request.id;
  auto controllerRef = self->inputs_.controller;
  inputs.prepareRange = [controllerRef](Instant start, Instant end) {
    return controllerRef->prepareEntryRange(start, end);
  };
  inputs.onSubmit = [self, alive](ProductionTimelineEntryEditorResult result) {
    detach(createEntry(self, alive, std::move(result)));
  };
  inputs.onCancel = [self, alive] { detach(cancelEntryEditor(self, alive)); };
  inputs.onDirtyChanged = [self](bool dirty) { self->editor_dirty_ = dirty; };
  inputs.onPreviewChanged = [controllerRef](const ProductionTimelinePreparedEntryRange& prepared,
                                            const std::optional<std::string>& identity) {
    controllerRef->updateEntryPreview(prepared, identity);
  };
  inputs.epochsBloc = self->inputs_.epochs;
  inputs.availableWorkspaces = self->availableWorkspaces();
  inputs.localKeyWorkspaceIds =
      self->inputs_.localKeyWorkspaceIds ? self->inputs_.localKeyWorkspaceIds() : std::vector<std::string>{};
  inputs.initialWorkspaceId = self->filteredWorkspaceId();
  inputs.preferences = self->inputs_.preferences;
  self->ensureWorkingPage();
  self->editor_ = std::make_unique<ProductionTimelineEntryEditor>(std::move(inputs));
  self->editor_->set_name("production-entry-editor:" + std::to_string(request.id));
  self->inspector_column_.pack_start(*self->editor_, true, true);
  if (!wasOpen) controller.clearSelection();
  controller.updateEntryPreview(range);
  self->rebuild();
  self->editor_->titleField().grab_focus();
}

std::vector<WorkspaceMetadata> ProductionDayTimelineView::availableWorkspaces() const {
  if (inputs_.workspaceFilter == nullptr) return {};
  try {
    return inputs_.workspaceFilter->availableWorkspacesValue();
  } catch (const std::exception&) {
    // The filter has not published its list yet.
    return {};
  }
}

std::optional<std::string> ProductionDayTimelineView::filteredWorkspaceId() const {
  if (inputs_.workspaceFilter == nullptr) return std::nullopt;
  if (const auto* one = std::get_if<WorkspaceIdFilter>(&inputs_.workspaceFilter->currentFilterValue())) {
    return one->workspaceId;
  }
  return std::nullopt;
}

void ProductionDayTimelineView::closeEntryEditor(bool restoreSelection) {
  if (!editor_) return;
  const std::int64_t id = open_request_ ? open_request_->id : 0;
  inspector_column_.remove(*editor_);
  // Its own button may be what got us here: let the handler return first.
  Glib::signal_idle().connect_once([editor = std::shared_ptr<ProductionTimelineEntryEditor>(editor_.release())] {});
  open_request_.reset();
  editor_dirty_ = false;
  creating_entry_ = false;
  if (restoreSelection) {
    hovered_span_id_ = saved_hover_span_;
    hovered_time_ = saved_hover_time_;
  }
  if (inputs_.entryEditor) inputs_.entryEditor->clear(id);
  inputs_.controller->clearEntryPreview();
  if (restoreSelection) inputs_.controller->restoreSelection(selection_snapshot_, anchor_snapshot_);
  rebuild();
}

Task<void> ProductionDayTimelineView::cancelEntryEditor(ProductionDayTimelineView* self, std::shared_ptr<bool> alive) {
  const bool discard = co_await self->confirmDiscardIfNeeded();
  if (discard && *alive) self->closeEntryEditor(true);
}

Task<void> ProductionDayTimelineView::createEntry(ProductionDayTimelineView* self, std::shared_ptr<bool> alive,
                                                  ProductionTimelineEntryEditorResult result) {
  if (self->creating_entry_) co_return;
  self->creating_entry_ = true;
  if (self->editor_) self->editor_->setCreating(true);
  auto controller = self->inputs_.controller;
  ProductionTimelinePreparedEntryRange range = controller->prepareEntryRange(result.start, result.end);
  const std::optional<TimelineUndoCallback> undo =
      co_await controller->createPreparedEntryRange(std::move(range), result.mapping);
  if (!*alive) co_return;
  if (!undo) {
    self->creating_entry_ = false;
    if (self->editor_) self->editor_->setCreating(false);
    self->showFeedback(controller->message().value_or("The timeline could not save that entry."));
    co_return;
  }
  self->closeEntryEditor(false);
  self->showUndoNotice("Time entry created", *undo);
}

Task<bool> ProductionDayTimelineView::confirmDiscardIfNeeded() {
  if (creating_entry_) co_return false;
  if (editor_) {
    if (!editor_dirty_) co_return true;
    co_return co_await askDiscard("Discard this new entry?", "Your uncreated changes will be lost.",
                                  "production-entry-keep-editing", "production-entry-discard");
  }
  if (inspector_dirty_) {
    co_return co_await askDiscard("Discard activity edits?",
                                  "Your unsaved activity changes will be lost before this structural action.",
                                  "production-activity-keep-editing", "production-activity-discard");
  }
  co_return true;
}

Task<bool> ProductionDayTimelineView::askDiscard(const std::string& title, const std::string& text,
                                                 const std::string& keepKey, const std::string& discardKey) {
  auto* window = dynamic_cast<Gtk::Window*>(get_toplevel());
  dialog_ = window != nullptr
                ? std::make_unique<Gtk::MessageDialog>(*window, title, false, Gtk::MESSAGE_QUESTION, Gtk::BUTTONS_NONE, true)
                : std::make_unique<Gtk::MessageDialog>(title, false, Gtk::MESSAGE_QUESTION, Gtk::BUTTONS_NONE, true);
  dialog_->set_secondary_text(text);
  Gtk::Button* keep = dialog_->add_button("Keep editing", Gtk::RESPONSE_CANCEL);
  Gtk::Button* discard = dialog_->add_button("Discard", Gtk::RESPONSE_ACCEPT);
  keep->set_name(keepKey);
  discard->set_name(discardKey);
  discard->get_style_context()->add_class("suggested-action");
  Completer<bool> answer;
  dialog_->signal_response().connect([answer](int response) mutable {
    if (!answer.isCompleted()) answer.complete(response == Gtk::RESPONSE_ACCEPT);
  });
  dialog_->show();
  const bool result = co_await answer.future();
  if (dialog_) {
    dialog_->hide();
    Glib::signal_idle().connect_once([dialog = std::shared_ptr<Gtk::MessageDialog>(dialog_.release())] {});
  }
  co_return result;
}

Task<std::optional<bool>> ProductionDayTimelineView::confirmPeriodNavigation() {
  if (!editor_ && !inspector_dirty_) co_return true;
  std::shared_ptr<bool> alive = alive_;
  const bool discard = co_await confirmDiscardIfNeeded();
  if (!*alive || !discard) co_return false;
  if (editor_) {
    closeEntryEditor(false);
  } else {
    inspector_dirty_ = false;
  }
  co_return true;
}

void ProductionDayTimelineView::guarded(std::function<void()> action) {
  detach(navigateFromEditor(this, alive_, std::move(action)));
}

Task<void> ProductionDayTimelineView::navigateFromEditor(ProductionDayTimelineView* self, std::shared_ptr<bool> alive,
                                                         std::function<void()> action) {
  if (self->editor_ || self->inspector_dirty_) {
    const bool discard = co_await self->confirmDiscardIfNeeded();
    if (!*alive || !discard) co_return;
    if (self->editor_) {
      self->closeEntryEditor(false);
    } else {
      self->inspector_dirty_ = false;
    }
  }
  self->clearTimelineHover();
  action();
}

// --- Changes

Task<void> ProductionDayTimelineView::dismiss(ProductionDayTimelineView* self, std::shared_ptr<bool> alive,
                                              std::string id) {
  std::optional<ProductionTimelineSpan> span;
  for (const ProductionTimelineSpan& candidate : self->inputs_.controller->spans()) {
    if (candidate.id == id) span = candidate;
  }
  self->action_scope_.reset();
  auto controller = self->inputs_.controller;
  const std::optional<TimelineUndoCallback> undo = co_await controller->dismiss(id);
  if (!*alive || !undo) co_return;
  std::string text = "Suggestion dismissed";
  if (span) text += " · " + timeline::timelineDuration(span->end - span->start);
  self->showUndoNotice(text, *undo);
}

Task<void> ProductionDayTimelineView::deleteSelection(ProductionDayTimelineView* self, std::shared_ptr<bool> alive) {
  auto controller = self->inputs_.controller;
  const std::vector<ProductionTimelineSpan> selected = controller->selectedSpans();
  const std::size_t count = controller->selectedIds().size();
  const bool allSuggestions = !selected.empty() && std::all_of(selected.begin(), selected.end(), [](const auto& s) {
    return s.isSuggestion();
  });
  const std::optional<TimelineUndoCallback> undo = co_await controller->deleteSelected();
  if (!*alive || !undo) co_return;
  const std::string noun = allSuggestions ? (count == 1 ? "suggestion" : "suggestions") : (count == 1 ? "Epoch" : "Epochs");
  self->showUndoNotice(std::to_string(count) + " " + noun + (allSuggestions ? " dismissed" : " deleted"), *undo);
}

Task<void> ProductionDayTimelineView::acceptSelection(ProductionDayTimelineView* self, std::shared_ptr<bool> alive) {
  auto controller = self->inputs_.controller;
  const bool accepted = co_await controller->acceptSelectedSuggestion();
  if (!*alive) co_return;
  if (accepted) {
    self->inspector_dirty_ = false;
  } else if (controller->message()) {
    self->showFeedback(*controller->message());
  }
}

Task<void> ProductionDayTimelineView::commitBoundary(ProductionDayTimelineView* self, std::shared_ptr<bool> alive) {
  auto controller = self->inputs_.controller;
  const std::optional<TimelineUndoCallback> undo = co_await controller->confirmBoundaryPreview();
  // A refused drag leaves nothing drawn behind once the edge is let go.
  controller->clearBoundaryPreview();
  if (!*alive) co_return;
  if (undo) {
    self->showUndoNotice("Timeline time corrected", *undo);
  } else if (controller->message()) {
    self->showFeedback(*controller->message());
  }
}

bool ProductionDayTimelineView::on_key_press_event(GdkEventKey* event) {
  if (Gtk::Overlay::on_key_press_event(event)) return true;
  auto* window = dynamic_cast<Gtk::Window*>(get_toplevel());
  // GTK sends a held key again as presses; only the first one counts. The
  // window sees every release, also those a dialog or a field takes.
  if (window != nullptr && window != key_window_) {
    key_window_ = window;
    key_release_watch_.disconnect();
    key_release_watch_ = window->signal_key_release_event().connect(
        [this](GdkEventKey* released) {
          pressed_keys_.erase(released->hardware_keycode);
          return false;
        },
        false);
    key_focus_watch_.disconnect();
    key_focus_watch_ = window->signal_focus_out_event().connect(
        [this](GdkEventFocus*) {
          pressed_keys_.clear();
          return false;
        },
        false);
  }
  const bool repeat = !pressed_keys_.insert(event->hardware_keycode).second;
  TimelineKeyHandlerHooks hooks;
  hooks.focus = [window]() -> Gtk::Widget* { return window != nullptr ? window->get_focus() : nullptr; };
  hooks.editorOpen = [this] { return editor_ != nullptr; };
  hooks.cancelEntryEditor = [this] { detach(cancelEntryEditor(this, alive_)); };
  hooks.guarded = [this](std::function<void()> action) { guarded(std::move(action)); };
  hooks.deleteSelection = [this] { detach(deleteSelection(this, alive_)); };
  hooks.acceptSelection = [this] { detach(acceptSelection(this, alive_)); };
  if (timelineOnKey(*event, repeat, *inputs_.controller, hooks)) return true;
  return false;
}

void ProductionDayTimelineView::setInspectorEvidenceExpanded(bool expanded) {
  if (expanded == evidence_expanded_) return;
  evidence_preference_touched_ = true;
  evidence_expanded_ = expanded;
  if (inputs_.preferences) detach(inputs_.preferences->setBool(kTimelineEvidenceExpandedKey, expanded));
  // The heading's chevron and the evidence follow at once, not at the next
  // change of the day.
  rebuild();
}

}  // namespace qv
