#include "quillvane/screens/tracker/timeline/timeline_inspector.h"

#include <unicode/locid.h>

#include <algorithm>

#include "base/async/completer.h"
#include "base/async/detach.h"
#include "quillvane/bloc/epochs_bloc.h"
#include "quillvane/screens/task_editor/epoch_store_range_query.h"
#include "quillvane/screens/tracker/timeline/desktop_shortcut_catalog.h"
#include "quillvane/screens/tracker/timeline/timeline_axis_geometry.h"
#include "quillvane/screens/tracker/timeline/timeline_confirm_dialog.h"
#include "quillvane/screens/tracker/timeline/timeline_privacy.h"
#include "quillvane/utils/time_utils.h"
#include "quillvane/widgets/inputs/qv_text_field.h"
#include "quillvane/widgets/inputs/text_controller.h"
#include "quillvane/widgets/time_range/date_time_range_manager.h"
#include "quillvane/widgets/time_range/time_range_editor.h"
#include "quillvane/widgets/title_autocomplete/epoch_auto_complete.h"

namespace qv {

namespace {

constexpr int kTimeEditorMinimumWidth = 280;
constexpr int kUndoAboveShelf = 112;

using Field = ProductionTimelineInspectorField;

// An empty query: without the Epoch store no neighbours are known.
class NoNeighbourEpochs : public EpochRangeQuery {
 public:
  Task<std::vector<schema::EpochEntity>> epochsBetween(DateTimeRange) override { co_return {}; }
};

Task<void> dropResult(Task<bool> task) { co_await std::move(task); }

std::string trimmed(const std::string& text) { return timelineTrim(text); }

Instant wholeSeconds(Instant at) {
  std::int64_t micros = at.micros();
  std::int64_t rest = micros % 1000000;
  if (rest < 0) rest += 1000000;
  return Instant::fromMicros(micros - rest);
}

void textLabel(Gtk::Label& label, const std::string& text, const char* cssClass = "qv-body") {
  label.set_text(text);
  label.set_xalign(0);
  label.set_line_wrap(true);
  label.get_style_context()->add_class(cssClass);
}

// Shows a part kept out of the panel's show_all, children included.
void showWhole(Gtk::Widget& widget) {
  widget.set_no_show_all(false);
  widget.show_all();
  widget.set_no_show_all(true);
}

void liveRegion(Gtk::Widget& widget) {
  if (auto accessible = widget.get_accessible()) accessible->set_role(Atk::ROLE_STATUSBAR);
}

// Each set announces a change to assistive tools, so an unchanged name is left alone.
void accessibleName(Gtk::Widget& widget, const std::string& name) {
  if (auto accessible = widget.get_accessible(); accessible && accessible->get_name() != name) {
    accessible->set_name(name);
  }
}

// A tooltip set asks the display where the pointer is, a round trip per call.
void tooltip(Gtk::Widget& widget, const std::string& text) {
  if (widget.get_tooltip_text() != text) widget.set_tooltip_text(text);
}

// An entry's text set re-lays out its whole line; only a differing one is set.
void syncEntry(Gtk::Entry& entry, const std::string& text) {
  if (entry.get_text() != text) entry.set_text(text);
}

std::string modeName(ProductionTimelineInspectorMode mode) {
  switch (mode) {
    case ProductionTimelineInspectorMode::split:
      return "split";
    case ProductionTimelineInspectorMode::merge:
      return "merge";
    case ProductionTimelineInspectorMode::selectionGuidance:
      return "selectionGuidance";
    case ProductionTimelineInspectorMode::edit:
      break;
  }
  return "edit";
}

std::string clockRange(Instant start, Instant end) {
  return formatLocalClock(start) + "–" + formatLocalClock(end) + " · " + timeline::timelineDuration(end - start);
}

std::string protectionLabel(const std::string& label) {
  std::string lower = label;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower;
}

}  // namespace

// --- Pure helpers

std::string timelineInspectorSelectionIdentity(const ProductionTimelineSpan& span) {
  if (span.isSuggestion() && !span.constituents.empty()) {
    const autotracking::AutotrackingReviewConstituent* earliest = &span.constituents.front();
    for (const auto& constituent : span.constituents) {
      if (constituent.startAt < earliest->startAt ||
          (constituent.startAt == earliest->startAt && constituent.id < earliest->id)) {
        earliest = &constituent;
      }
    }
    // The lineage key counts UTF-16 units; ids here are plain text.
    return "suggestion:" + std::to_string(earliest->id.size()) + ":" + earliest->id;
  }
  return span.lineageKey();
}

std::string timelineInspectorIdentity(const ProductionDayTimelineController& controller) {
  std::string ids;
  for (const ProductionTimelineSpan& span : controller.selectedSpans()) {
    ids += (ids.empty() ? "" : ",") + timelineInspectorSelectionIdentity(span);
  }
  return modeName(controller.inspectorMode()) + ":" + ids + ":" + std::to_string(controller.inspectorRevision());
}

std::vector<TimelineDisplayedBoundaryChoice> timelineDisplayedBoundaryChoices(std::vector<Instant> instants,
                                                                              std::optional<Instant> armed) {
  std::sort(instants.begin(), instants.end());
  std::vector<TimelineDisplayedBoundaryChoice> choices;
  for (Instant at : instants) {
    const std::string label = formatLocalClock(at);
    auto found = std::find_if(choices.begin(), choices.end(),
                              [&label](const TimelineDisplayedBoundaryChoice& c) { return c.label == label; });
    if (found == choices.end()) {
      choices.push_back({label, at});
    } else if (armed && at == *armed) {
      found->time = at;
    }
  }
  return choices;
}

std::vector<TimelineDisplayedBoundaryChoice> timelineSplitBoundaryChoices(const ProductionTimelineSpan& span,
                                                                          std::optional<Instant> armed) {
  if (span.isSuggestion()) return timelineDisplayedBoundaryChoices(span.boundaries, armed);
  constexpr std::int64_t kMinute = 60'000'000;
  const std::int64_t s = span.start.micros();
  std::int64_t c = s - (((s % kMinute) + kMinute) % kMinute);
  if (c <= s) c += kMinute;
  const std::int64_t lo = s + 300'000'000;
  const std::int64_t hi = span.end.micros() - 300'000'000;
  while (c < lo) c += kMinute;
  std::vector<Instant> list;
  for (; c <= hi; c += kMinute) list.push_back(Instant::fromMicros(c));
  if (armed && std::find(list.begin(), list.end(), *armed) == list.end()) list.push_back(*armed);
  return timelineDisplayedBoundaryChoices(std::move(list), armed);
}

std::string timelineMergeGapText(std::size_t index, const ProductionTimelineMergeGap& gap) {
  return "Gap " + std::to_string(index + 1) + ": " + clockRange(gap.start, gap.end);
}

std::string timelineMergePreviewAccessibleLabel(const ProductionTimelineMergePlan& plan) {
  const std::size_t n = plan.gaps.size();
  return "Merge preview. " + std::to_string(n) + " included " + (n == 1 ? "gap" : "gaps") + ", " +
         timeline::timelineDuration(plan.totalUncovered()) + " uncovered, resulting entry " +
         timeline::timelineDuration(plan.end - plan.start) + ".";
}

std::string timelineMergeConfirmLabel(const ProductionTimelineMergePlan& plan) {
  return "Merge and include " + timeline::timelineDuration(plan.totalUncovered()) + " gap";
}

std::string timelineInspectorConflictMessage(ProductionTimelineInspectorConflictReason reason) {
  switch (reason) {
    case ProductionTimelineInspectorConflictReason::removed:
      return "The selected source was removed or accepted while you were editing. Your local work is retained and "
             "will not be saved over the refreshed timeline.";
    case ProductionTimelineInspectorConflictReason::split:
      return "The selected source split into multiple refreshed items. Your local work is retained until you choose "
             "which refreshed source to review.";
    case ProductionTimelineInspectorConflictReason::regrouped:
      return "The selected source was regrouped with different activity. Your local work is retained and cannot be "
             "applied to the changed lineage.";
    case ProductionTimelineInspectorConflictReason::merged:
      return "The selected sources merged during refresh. Your local work is retained and will not overwrite the "
             "regrouped timeline.";
    case ProductionTimelineInspectorConflictReason::incompatible:
      break;
  }
  return "Refreshed boundaries no longer support this split, merge, or precise time preview. Your local work is "
         "retained for safe recovery.";
}

// --- Host

TimelineInspector::TimelineInspector(TimelineInspectorInputs inputs)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0), inputs_(std::move(inputs)) {
  set_name("production-timeline-inspector-body");
}

TimelineInspector::~TimelineInspector() {
  *alive_ = false;
  if (panel_) remove(*panel_);
  panel_.reset();
  retired_.clear();
}

void TimelineInspector::update(bool evidenceExpanded) {
  const std::string identity = timelineInspectorIdentity(*inputs_.controller);
  if (panel_ && panel_->identity() == identity) {
    panel_->update(evidenceExpanded);
    return;
  }
  // The old panel drops its draft before the new one publishes its own. Its
  // widgets go on the next turn: this may run inside one of its handlers.
  if (panel_) {
    panel_->dispose();
    remove(*panel_);
    retired_.push_back(std::move(panel_));
    if (!retire_pending_) {
      retire_pending_ = true;
      Glib::signal_idle().connect_once([this, alive = alive_] {
        if (!*alive) return;
        retire_pending_ = false;
        retired_.clear();
      });
    }
  }
  panel_ = std::make_unique<TimelineInspectorPanel>(inputs_, identity, evidenceExpanded);
  pack_start(*panel_, true, true);
  panel_->show_all();
}

// --- Panel: creation and disposal

TimelineInspectorPanel::TimelineInspectorPanel(const TimelineInspectorInputs& inputs, std::string identity,
                                               bool evidenceExpanded)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0),
      inputs_(inputs),
      controller_(inputs.controller),
      identity_(std::move(identity)),
      mode_(inputs.controller->inspectorMode()),
      evidence_expanded_(evidenceExpanded) {
  set_name("production-inspector-panel");
  const std::optional<ProductionTimelineSpan> span = selected();
  // 2. Start and end.
  const Instant start = span ? span->start : controller_->currentLocalTime();
  const Instant end = span ? span->end : start + std::chrono::seconds(900);
  // 3. The three texts.
  title_ = std::make_shared<TextController>(span ? span->title : "");
  body_ = std::make_shared<TextController>(span ? span->body.value_or("") : "");
  project_ = span ? span->project.value_or("") : "";
  // 4.-5. The range and its editor.
  std::shared_ptr<EpochRangeQuery> query;
  if (inputs_.epochsBloc) {
    query = std::make_shared<EpochStoreRangeQuery>(inputs_.epochsBloc);
  } else {
    query = std::make_shared<NoNeighbourEpochs>();
  }
  range_ = std::make_unique<DateTimeRangeManager>(DateTime::local(wholeSeconds(start)),
                                                  DateTime::local(wholeSeconds(end)), std::move(query));
  // The range's editor comes with the edit form, the only place it shows.
  // 7.-8. Classification and the loaded values.
  workspace_id_ = span ? span->workspaceId : std::nullopt;
  billable_ = span ? span->isBillable : std::nullopt;
  loaded_title_ = title_->text();
  loaded_body_ = body_->text();
  loaded_project_ = project_;
  loaded_workspace_id_ = workspace_id_;
  loaded_billable_ = billable_;
  if (range_->start()) loaded_start_ = range_->start()->instant();
  if (range_->end()) loaded_end_ = range_->end()->instant();
  // 9. Text changes.
  last_editor_text_ = editorTexts();
  title_watch_ = title_->addListener([this] { handleEditorTextChanged(); });
  body_watch_ = body_->addListener([this] { handleEditorTextChanged(); });

  buildConflict();
  switch (mode_) {
    case ProductionTimelineInspectorMode::edit:
      if (span) {
        buildEditForm(*span);
      } else {
        buildGuidance();
      }
      break;
    case ProductionTimelineInspectorMode::split:
      if (span) buildSplit(*span);
      break;
    case ProductionTimelineInspectorMode::merge:
      buildSelection(true);
      break;
    case ProductionTimelineInspectorMode::selectionGuidance:
      buildSelection(false);
      break;
  }
  body_box_.set_margin_start(16);
  body_box_.set_margin_end(16);
  body_box_.set_margin_top(12);
  body_box_.set_margin_bottom(12);
  body_guard_.set_visible_window(false);
  body_guard_.add(body_box_);
  buildShelf();
  shell_ = std::make_unique<TimelineFormShell>(body_guard_, actions_.get());
  shell_->scroller().set_name("production-inspector-scroll");
  pack_start(conflict_, false, false);
  pack_start(conflict_spacing_, false, false);
  pack_start(*shell_, true, true);
  signal_key_press_event().connect([this](GdkEventKey* event) { return onInspectorKey(event); }, false);
  // 10. The first draft.
  publishDraft();
  refresh();
}

TimelineInspectorPanel::~TimelineInspectorPanel() { dispose(); }

void TimelineInspectorPanel::dispose() {
  if (!*alive_) return;
  *alive_ = false;
  title_watch_ = {};
  body_watch_ = {};
  if (dialog_) dialog_->hide();
  controller_->clearInspectorDraft(draft_source_id_);
  if (inputs_.onDirtyChanged) inputs_.onDirtyChanged(false);
}

std::optional<ProductionTimelineSpan> TimelineInspectorPanel::selected() const { return controller_->singleSelected(); }

bool TimelineInspectorPanel::busy() const { return controller_->mutating(); }

std::tuple<std::string, std::string, std::string> TimelineInspectorPanel::editorTexts() const {
  return {title_->text(), body_->text(), project_};
}

// --- Dirty rules and the draft

bool TimelineInspectorPanel::fieldsDirty() const {
  return title_->text() != loaded_title_ || body_->text() != loaded_body_ ||
         trimmed(project_) != trimmed(loaded_project_) || workspace_id_ != loaded_workspace_id_ ||
         billable_ != loaded_billable_;
}

bool TimelineInspectorPanel::timeDirty() const {
  const std::optional<Instant> start = range_->start() ? std::optional(range_->start()->instant()) : std::nullopt;
  const std::optional<Instant> end = range_->end() ? std::optional(range_->end()->instant()) : std::nullopt;
  return !start || !loaded_start_ || *start != *loaded_start_ || !end || !loaded_end_ || *end != *loaded_end_;
}

bool TimelineInspectorPanel::dirty() const {
  return fieldsDirty() || timeDirty() || controller_->boundaryAdjustment().has_value();
}

std::set<ProductionTimelineInspectorField> TimelineInspectorPanel::dirtyFields() const {
  std::set<Field> fields;
  if (title_->text() != loaded_title_) fields.insert(Field::title);
  if (body_->text() != loaded_body_) fields.insert(Field::body);
  if (trimmed(project_) != trimmed(loaded_project_)) fields.insert(Field::project);
  if (workspace_id_ != loaded_workspace_id_) fields.insert(Field::workspace);
  if (billable_ != loaded_billable_) fields.insert(Field::billable);
  const std::optional<Instant> start = range_->start() ? std::optional(range_->start()->instant()) : std::nullopt;
  const std::optional<Instant> end = range_->end() ? std::optional(range_->end()->instant()) : std::nullopt;
  if (!start || start != loaded_start_) fields.insert(Field::start);
  if (!end || end != loaded_end_) fields.insert(Field::end);
  return fields;
}

std::optional<Instant> TimelineInspectorPanel::effectiveStart(const std::optional<ProductionTimelineSpan>& span) const {
  if (span && !dirtyFields().contains(Field::start)) return span->start;
  return range_->start() ? std::optional(range_->start()->instant()) : std::nullopt;
}

std::optional<Instant> TimelineInspectorPanel::effectiveEnd(const std::optional<ProductionTimelineSpan>& span) const {
  if (span && !dirtyFields().contains(Field::end)) return span->end;
  return range_->end() ? std::optional(range_->end()->instant()) : std::nullopt;
}

void TimelineInspectorPanel::handleEditorTextChanged() {
  if (refreshing_) return;
  auto texts = editorTexts();
  if (texts == last_editor_text_) return;
  last_editor_text_ = std::move(texts);
  markDirty();
  refresh();
}

void TimelineInspectorPanel::publishDraft() {
  const std::optional<ProductionTimelineSpan> span = selected();
  if (!span) return;
  const std::optional<Instant> start = effectiveStart(span);
  const std::optional<Instant> end = effectiveEnd(span);
  if (!start || !end) return;
  draft_source_id_ = span->id;
  controller_->setInspectorDraft(ProductionTimelineInspectorDraft{
      span->id, *start, *end, title_->text(), body_->text(), project_, workspace_id_, billable_, dirtyFields()});
}

void TimelineInspectorPanel::markDirty() {
  publishDraft();
  if (inputs_.onDirtyChanged) inputs_.onDirtyChanged(dirty());
  ++revision_;
}

void TimelineInspectorPanel::publishTimePreview() {
  const std::optional<ProductionTimelineSpan> span = selected();
  const std::optional<Instant> start = effectiveStart(span);
  const std::optional<Instant> end = effectiveEnd(span);
  if (!span || !start || !end) return;
  controller_->previewBoundaryRange(span->id, *end, *start);
  markDirty();
}

void TimelineInspectorPanel::markClean() {
  loaded_title_ = title_->text();
  loaded_body_ = body_->text();
  loaded_project_ = trimmed(project_);
  loaded_workspace_id_ = workspace_id_;
  loaded_billable_ = billable_;
  loaded_start_ = range_->start() ? std::optional(range_->start()->instant()) : std::nullopt;
  loaded_end_ = range_->end() ? std::optional(range_->end()->instant()) : std::nullopt;
  markDirty();
}

namespace {
// The text changes only when it differs; the field keeps its caret, clamped
// by the entry itself.
void refreshInspectorText(TextController& editor, const std::string& text) {
  if (editor.text() == text) return;
  editor.setText(text);
}
}  // namespace

void TimelineInspectorPanel::mergeRefreshed() {
  const std::optional<ProductionTimelineSpan> span = selected();
  if (span && !controller_->inspectorConflict()) {
    const std::set<Field> fields = dirtyFields();
    // The editors' listeners would count the refresh as typing.
    refreshing_ = true;
    if (!fields.contains(Field::title)) refreshInspectorText(*title_, span->title);
    if (!fields.contains(Field::body)) refreshInspectorText(*body_, span->body.value_or(""));
    if (!fields.contains(Field::project)) project_ = span->project.value_or("");
    refreshing_ = false;
    last_editor_text_ = editorTexts();
    if (!fields.contains(Field::workspace)) workspace_id_ = span->workspaceId;
    if (!fields.contains(Field::billable)) billable_ = span->isBillable;
    bool timesMoved = false;
    if (!fields.contains(Field::start) && range_->start()->instant() != wholeSeconds(span->start)) {
      range_->setStart(DateTime::local(wholeSeconds(span->start)));
      timesMoved = true;
    }
    if (!fields.contains(Field::end) && (!range_->end() || range_->end()->instant() != wholeSeconds(span->end))) {
      range_->setEnd(DateTime::local(wholeSeconds(span->end)));
      timesMoved = true;
    }
    if (timesMoved && time_editor_) time_editor_->refresh();
    loaded_title_ = span->title;
    loaded_body_ = span->body.value_or("");
    loaded_project_ = span->project.value_or("");
    loaded_workspace_id_ = span->workspaceId;
    loaded_billable_ = span->isBillable;
    loaded_start_ = wholeSeconds(span->start);
    loaded_end_ = wholeSeconds(span->end);
  }
  markDirty();
}

void TimelineInspectorPanel::update(bool evidenceExpanded) {
  evidence_expanded_ = evidenceExpanded;
  mergeRefreshed();
  refresh();
}

// --- Keyboard

bool TimelineInspectorPanel::focusedControlOwnsEnter() const {
  auto* toplevel = dynamic_cast<const Gtk::Window*>(get_toplevel());
  if (toplevel == nullptr) return false;
  const Gtk::Widget* focus = toplevel->get_focus();
  if (focus == nullptr) return false;
  for (const Gtk::Widget* at = focus; at != nullptr; at = at->get_parent()) {
    if (auto* completion = dynamic_cast<const EpochAutoComplete*>(at)) {
      if (completion->hasOpenSuggestions()) return true;
    }
    // A closed drop-down lets Enter through (it opens on Space and a click),
    // so a split's Enter is still the panel's.
    if (dynamic_cast<const Gtk::Button*>(at) != nullptr || dynamic_cast<const Gtk::Scale*>(at) != nullptr) {
      return true;
    }
  }
  return false;
}

bool TimelineInspectorPanel::onInspectorKey(GdkEventKey* event) {
  if (event->type != GDK_KEY_PRESS) return false;
  if (controller_->inspectorConflict()) return false;
  const guint mods = event->state & (GDK_CONTROL_MASK | GDK_SHIFT_MASK | GDK_MOD1_MASK | GDK_META_MASK |
                                     GDK_SUPER_MASK);
  if (mods != 0) return false;
  if (event->keyval == GDK_KEY_Escape) {
    if (busy()) return false;
    switch (controller_->inspectorMode()) {
      case ProductionTimelineInspectorMode::merge:
      case ProductionTimelineInspectorMode::selectionGuidance:
        controller_->clearSelection();
        break;
      case ProductionTimelineInspectorMode::split:
        controller_->cancelArmedSplit();
        break;
      case ProductionTimelineInspectorMode::edit:
        if (inputs_.onCloseDetails) inputs_.onCloseDetails();
        break;
    }
    return true;
  }
  if (event->keyval == GDK_KEY_Return || event->keyval == GDK_KEY_KP_Enter) {
    if (focusedControlOwnsEnter() || busy()) return false;
    const ProductionTimelineInspectorMode mode = controller_->inspectorMode();
    if (mode == ProductionTimelineInspectorMode::merge || mode == ProductionTimelineInspectorMode::selectionGuidance) {
      return false;
    }
    // Entering may replace this panel; nothing of it is read afterwards.
    const bool handled = mode == ProductionTimelineInspectorMode::split || selected().has_value();
    enter();
    return handled;
  }
  return false;
}

void TimelineInspectorPanel::enter() {
  if (controller_->inspectorConflict() || busy()) return;
  const ProductionTimelineInspectorMode mode = controller_->inspectorMode();
  if (mode == ProductionTimelineInspectorMode::split) {
    const auto preview = controller_->pendingPreview();
    if (preview && preview->valid && controller_->armedSplitAt()) detach(controller_->confirmSplit());
    return;
  }
  if (mode != ProductionTimelineInspectorMode::edit) return;
  const std::optional<ProductionTimelineSpan> span = selected();
  if (!span) return;
  if (span->isSuggestion()) {
    detach(dropResult(acceptSelected(*span)));
  } else {
    detach(dropResult(saveSelected()));
  }
}

// --- Conflict banner

void TimelineInspectorPanel::buildConflict() {
  conflict_.set_name("production-inspector-conflict");
  conflict_.set_margin_start(16);
  conflict_.set_margin_end(16);
  conflict_.set_margin_top(12);
  conflict_spacing_.set_name("production-inspector-conflict-spacing");
  conflict_spacing_.set_size_request(-1, 12);
  conflict_text_.set_xalign(0);
  conflict_text_.set_line_wrap(true);
  conflict_text_.set_name("production-inspector-conflict-text");
  liveRegion(conflict_text_);
  conflict_head_.pack_start(conflict_icon_, false, false);
  conflict_head_.pack_start(conflict_text_, true, true);
  keep_draft_.set_label("Keep draft");
  keep_draft_.set_name("production-conflict-keep-draft");
  keep_draft_.set_tooltip_text("Keep local draft");
  keep_draft_.get_style_context()->add_class("qv-text");
  keep_draft_.signal_clicked().connect([this] { controller_->keepInspectorDraft(); });
  use_refresh_.set_name("production-conflict-use-refresh");
  use_refresh_.get_style_context()->add_class("qv-outlined");
  use_refresh_.signal_clicked().connect([this] { controller_->useRefreshedInspectorSource(); });
  conflict_buttons_.pack_start(keep_draft_, false, false);
  conflict_buttons_.pack_start(use_refresh_, false, false);
  conflict_.pack_start(conflict_head_, false, false);
  conflict_.pack_start(conflict_buttons_, false, false);
  conflict_.set_no_show_all(true);
  conflict_spacing_.set_no_show_all(true);
}

void TimelineInspectorPanel::refreshConflict() {
  const auto& conflict = controller_->inspectorConflict();
  conflict_.set_visible(conflict.has_value());
  conflict_spacing_.set_visible(conflict.has_value());
  if (!conflict) return;
  const bool exists = controller_->inspectorSourceStillExists();
  showWhole(conflict_);
  if (!conflict->acknowledged) {
    conflict_icon_.set_from_icon_name("dialog-warning-symbolic", Gtk::ICON_SIZE_MENU);
    conflict_text_.set_text(timelineInspectorConflictMessage(conflict->reason));
    keep_draft_.show();
    conflict_.set_orientation(Gtk::ORIENTATION_VERTICAL);
    use_refresh_.set_label(exists ? "Review refreshed" : "Discard draft");
    use_refresh_.set_tooltip_text(exists ? "Review refreshed source" : "Discard local draft");
    use_refresh_.get_style_context()->remove_class("qv-text");
    use_refresh_.get_style_context()->add_class("qv-outlined");
  } else {
    conflict_icon_.set_from_icon_name("document-edit-symbolic", Gtk::ICON_SIZE_MENU);
    conflict_text_.set_text("Local draft kept");
    keep_draft_.hide();
    conflict_.set_orientation(Gtk::ORIENTATION_HORIZONTAL);
    use_refresh_.set_label(exists ? "Review" : "Discard");
    use_refresh_.set_tooltip_text(exists ? "Review refreshed source" : "Discard local draft");
    use_refresh_.get_style_context()->remove_class("qv-outlined");
    use_refresh_.get_style_context()->add_class("qv-text");
  }
}

// --- Edit form

void TimelineInspectorPanel::buildGuidance() {
  guidance_.set_name("production-timeline-empty-guidance");
  guidance_icon_.set_pixel_size(32);
  guidance_icon_.set_halign(Gtk::ALIGN_START);
  textLabel(guidance_title_, "The day, end to end", "qv-title");
  textLabel(guidance_text_, "", "qv-body-secondary");
  guidance_.pack_start(guidance_icon_, false, false);
  guidance_.pack_start(guidance_title_, false, false);
  guidance_.pack_start(guidance_text_, false, false);
  body_box_.pack_start(guidance_, false, false);
}

void TimelineInspectorPanel::buildEditForm(const ProductionTimelineSpan& span) {
  has_form_ = true;
  has_toggle_ = !span.constituents.empty();
  // 1. The heading.
  heading_.set_name("production-inspector-entry-heading");
  heading_.set_visible_window(false);
  heading_icon_.set_pixel_size(20);
  if (span.isSuggestion()) {
    heading_icon_.set_from_icon_name("starred-symbolic", Gtk::ICON_SIZE_MENU);
  } else {
    heading_icon_.set_from_icon_name("emblem-ok-symbolic", Gtk::ICON_SIZE_MENU);
  }
  heading_name_.set_name("production-inspector-entry-name");
  textLabel(heading_name_, "", "qv-title");
  heading_name_.set_line_wrap(false);
  heading_name_.set_ellipsize(Pango::ELLIPSIZE_END);
  textLabel(heading_times_, "", "qv-body-secondary");
  heading_texts_.pack_start(heading_name_, false, false);
  heading_texts_.pack_start(heading_times_, false, false);
  heading_row_.pack_start(heading_icon_, false, false);
  heading_row_.pack_start(heading_texts_, true, true);
  if (has_toggle_) {
    heading_chevron_.set_name("production-inspector-evidence-toggle");
    heading_row_.pack_start(heading_chevron_, false, false);
    heading_.set_can_focus(true);
    heading_.add_events(Gdk::BUTTON_PRESS_MASK | Gdk::KEY_PRESS_MASK);
    heading_.signal_button_press_event().connect([this](GdkEventButton* event) {
      if (event->type != GDK_BUTTON_PRESS || event->button != 1) return false;
      toggleEvidence();
      return true;
    });
    heading_.signal_key_press_event().connect([this](GdkEventKey* event) {
      if (event->keyval == GDK_KEY_Return || event->keyval == GDK_KEY_KP_Enter || event->keyval == GDK_KEY_space) {
        toggleEvidence();
        return true;
      }
      return false;
    });
    if (auto accessible = heading_.get_accessible()) accessible->set_role(Atk::ROLE_PUSH_BUTTON);
  } else {
    heading_.set_can_focus(false);
    if (auto accessible = heading_.get_accessible()) accessible->set_role(Atk::ROLE_HEADER);
  }
  heading_.add(heading_row_);
  body_box_.pack_start(heading_, false, false);
  // 2. Running status.
  running_.set_name("production-inspector-running-status");
  running_icon_.set_from_icon_name("media-record-symbolic", Gtk::ICON_SIZE_MENU);
  running_text_.set_markup("<b><small>" +
                           Glib::Markup::escape_text(span.isEpoch() ? "Active Epoch · updates live"
                                                                    : "Running suggestion · accepting continues tracking") +
                           "</small></b>");
  running_.pack_start(running_icon_, false, false);
  running_.pack_start(running_text_, false, false);
  accessibleName(running_, std::string(span.isEpoch() ? "Active Epoch" : "Running suggestion") + "; updates live");
  liveRegion(running_);
  running_.set_no_show_all(true);
  body_box_.pack_start(running_, false, false);
  // 3. Selection notice.
  notice_.set_name("production-interaction-notice");
  textLabel(notice_text_, "");
  liveRegion(notice_text_);
  notice_dismiss_.set_name("production-interaction-notice-dismiss");
  notice_dismiss_.get_style_context()->add_class("qv-text");
  notice_dismiss_.signal_clicked().connect([this] { controller_->clearSelectionNotice(); });
  notice_.pack_start(notice_text_, true, true);
  notice_.pack_start(notice_dismiss_, false, false);
  notice_.set_no_show_all(true);
  body_box_.pack_start(notice_, false, false);
  // 4. Where the selected-evidence card goes.
  evidence_slot_.set_name("production-inspector-evidence-slot");
  body_box_.pack_start(evidence_slot_, false, false);
  // 5.-6. Activity and title.
  activity_heading_ = std::make_unique<TimelineFormSectionHeading>("Activity");
  activity_heading_->set_name("production-inspector-activity-section");
  body_box_.pack_start(*activity_heading_, false, false);
  textLabel(title_label_, "Title", "qv-body-secondary");
  body_box_.pack_start(title_label_, false, false);
  if (inputs_.epochsBloc) {
    EpochAutoComplete::Options titleOptions;
    titleOptions.onSubmitted = [this](const std::string&) {
      if (!focusedControlOwnsEnter()) enter();
    };
    // A selection made on the strip keeps the strip's keys.
    title_input_ = std::make_unique<EpochAutoComplete>(inputs_.epochsBloc, title_, std::move(titleOptions), false);
    title_input_->set_name("production-inspector-title-field");
    // Kept out of the panel's show_all: an obscured title must not show in the clear.
    title_input_->set_no_show_all(true);
    body_box_.pack_start(*title_input_, false, false);
  } else {
    plain_title_ = std::make_unique<Gtk::Entry>();
    plain_title_->set_name("production-inspector-title-field");
    plain_title_->set_text(title_->text());
    plain_title_->signal_changed().connect([this] {
      if (!syncing_title_) title_->setText(plain_title_->get_text());
    });
    plain_title_->signal_activate().connect([this] { enter(); });
    plain_title_->set_no_show_all(true);
    body_box_.pack_start(*plain_title_, false, false);
  }
  if (Gtk::Entry* entry = titleEntry()) accessibleName(*entry, "Title");
  // The obscured title: the same text, shown as dots.
  Gtk::Entry& hidden = form().hiddenTitle;
  hidden.set_name("production-inspector-title-field");
  hidden.set_visibility(false);
  hidden.set_invisible_char(U'•');
  hidden.set_input_hints(Gtk::INPUT_HINT_NO_SPELLCHECK);
  hidden.set_text(title_->text());
  accessibleName(hidden, "Title");
  hidden.signal_changed().connect([this] {
    if (!syncing_title_) title_->setText(form_->hiddenTitle.get_text());
  });
  hidden.signal_activate().connect([this] { enter(); });
  reveal_.set_name("production-inspector-reveal");
  reveal_.set_image_from_icon_name("view-reveal-symbolic", Gtk::ICON_SIZE_MENU);
  reveal_.set_tooltip_text("Reveal title");
  accessibleName(reveal_, "Reveal title");
  reveal_.signal_clicked().connect([this] {
    title_revealed_ = true;
    refresh();
  });
  textLabel(hidden_caption_, "Hidden by a privacy rule", "qv-muted");
  hidden_title_row_.pack_start(hidden, true, true);
  hidden_title_row_.pack_start(reveal_, false, false);
  hidden_title_box_.pack_start(hidden_title_row_, false, false);
  hidden_title_box_.pack_start(hidden_caption_, false, false);
  hidden_title_box_.set_no_show_all(true);
  body_box_.pack_start(hidden_title_box_, false, false);
  // Typing into one title field is shown by the other; one out of sight is
  // filled when it is shown.
  title_watch_ = title_->addListener([this] {
    syncing_title_ = true;
    if (hidden_title_box_.get_visible()) syncEntry(form_->hiddenTitle, title_->text());
    if (plain_title_ && plain_title_->get_visible()) syncEntry(*plain_title_, title_->text());
    syncing_title_ = false;
    handleEditorTextChanged();
  });
  // 7. Protection.
  protection_.set_name("production-privacy-protection");
  protection_icon_.set_from_icon_name("changes-prevent-symbolic", Gtk::ICON_SIZE_MENU);
  textLabel(protection_text_, "", "qv-body-secondary");
  protection_.pack_start(protection_icon_, false, false);
  protection_.pack_start(protection_text_, true, true);
  protection_.set_no_show_all(true);
  body_box_.pack_start(protection_, false, false);
  // 8. Notes.
  QVTextField::Options notes;
  notes.keyboardType = KeyboardType::multiline;
  notes.minLines = 3;
  notes_field_ = std::make_unique<QVTextField>(body_, 8, std::move(notes));
  notes_field_->set_name("production-inspector-notes-field");
  accessibleName(notes_field_->inputWidget(), "Notes (optional)");
  textLabel(notes_label_, "Notes (optional)", "qv-body-secondary");
  notes_box_.pack_start(notes_label_, false, false);
  notes_box_.pack_start(*notes_field_, false, false);
  notes_disclosure_ = std::make_unique<TimelineFormDisclosure>(
      TimelineFormDisclosure::Ids{"production-notes-disclosure", "production-notes-disclosure-semantics",
                                  "production-inspector-notes-summary"},
      notes_box_, [this](bool expanded) {
        notes_expanded_ = expanded;
        refresh();
      });
  accessibleName(notes_disclosure_->toggle(), "production-inspector-notes-disclosure");
  body_box_.pack_start(*notes_disclosure_, false, false);
  // 9. Time & billing.
  time_editor_ = std::make_unique<TimeRangeEditor>(
      *range_,
      [this](StartOrEnd, std::optional<DateTime>) {
        markDirty();
        publishTimePreview();
        refresh();
      },
      false, true, nullptr);
  FormControls& controls = form();
  const bool running = span.isRunning;
  time_heading_ = std::make_unique<TimelineFormSectionHeading>(
      "Time", std::string(running ? "The end stays open while tracking continues." : "Adjust the exact start and end."));
  time_heading_->set_name("production-inspector-time-section");
  details_.pack_start(*time_heading_, false, false);
  if (running) {
    running_range_.set_name("production-running-time-range");
    textLabel(running_range_, formatLocalClock(span.start) + " → Running");
    details_.pack_start(running_range_, false, false);
  } else {
    controls.timeScroller.set_name("production-selected-time-range");
    controls.timeScroller.set_policy(Gtk::POLICY_AUTOMATIC, Gtk::POLICY_NEVER);
    controls.timeScroller.set_propagate_natural_height(true);
    time_holder_.set_size_request(kTimeEditorMinimumWidth, -1);
    time_holder_.pack_start(*time_editor_, true, true);
    controls.timeScroller.add(time_holder_);
    details_.pack_start(controls.timeScroller, false, false);
  }
  classification_heading_ =
      std::make_unique<TimelineFormSectionHeading>("Classification", std::string("Workspace and billing treatment."));
  classification_heading_->set_name("production-inspector-classification-section");
  details_.pack_start(*classification_heading_, false, false);
  textLabel(workspace_label_, "Workspace", "qv-body-secondary");
  workspace_box_.pack_start(workspace_label_, false, false);
  workspace_box_.pack_start(controls.workspacePicker, false, false);
  workspace_box_.set_no_show_all(true);
  details_.pack_start(workspace_box_, false, false);
  textLabel(billable_label_, "Billable", "qv-body-secondary");
  details_.pack_start(billable_label_, false, false);
  details_.pack_start(controls.billableToggle, false, false);
  textLabel(billing_caption_, "", "qv-muted");
  details_.pack_start(billing_caption_, false, false);
  details_disclosure_ = std::make_unique<TimelineFormDisclosure>(
      TimelineFormDisclosure::Ids{"production-details-disclosure", "production-details-disclosure-semantics",
                                  "production-inspector-details-summary"},
      details_, [this](bool expanded) {
        details_expanded_ = expanded;
        refresh();
      });
  accessibleName(details_disclosure_->toggle(), "production-inspector-details-disclosure");
  body_box_.pack_start(*details_disclosure_, false, false);
  // 10.-11. Inline messages.
  validation_.set_name("production-selected-time-validation");
  textLabel(validation_, "", "qv-error-text");
  liveRegion(validation_);
  validation_.set_no_show_all(true);
  body_box_.pack_start(validation_, false, false);
  save_error_.set_name("production-selected-save-error");
  textLabel(save_error_, "", "qv-error-text");
  liveRegion(save_error_);
  save_error_.set_no_show_all(true);
  body_box_.pack_start(save_error_, false, false);
}

TimelineInspectorPanel::FormControls& TimelineInspectorPanel::form() {
  if (!form_) form_ = std::make_unique<FormControls>();
  return *form_;
}

Gtk::Entry* TimelineInspectorPanel::titleEntry() {
  if (!has_form_) return nullptr;
  return title_input_ ? &title_input_->entry() : plain_title_.get();
}

void TimelineInspectorPanel::refreshEvidence(const ProductionTimelineSpan& span) {
  const bool shown = span.constituents.empty() || evidence_expanded_;
  if (!shown) {
    if (evidence_card_) evidence_slot_.remove(*evidence_card_);
    evidence_card_.reset();
    return;
  }
  if (evidence_card_) {
    evidence_card_->update(span);
    return;
  }
  ProductionSelectedEvidenceCardInputs in;
  in.controller = controller_;
  in.setActionScope = [this, alive = alive_](std::optional<TimelineEvidenceScope> scope) {
    if (!*alive || !inputs_.onActionScopeChanged) return;
    if (!scope) {
      inputs_.onActionScopeChanged(std::nullopt);
      return;
    }
    inputs_.onActionScopeChanged(TimelineInspectorActionScope{scope->id, scope->start, scope->end});
  };
  in.showNotice = inputs_.showNotice;
  evidence_card_ = std::make_unique<ProductionSelectedEvidenceCard>(std::move(in), span);
  evidence_slot_.pack_start(*evidence_card_, false, false);
  evidence_card_->show_all();
}

void TimelineInspectorPanel::toggleEvidence() {
  const std::optional<ProductionTimelineSpan> span = selected();
  if (!span || span->constituents.empty()) return;
  heading_.grab_focus();
  if (inputs_.onEvidenceExpandedChanged) inputs_.onEvidenceExpandedChanged(!evidence_expanded_);
}

void TimelineInspectorPanel::setWorkspace(std::optional<std::string> id) {
  workspace_id_ = std::move(id);
  markDirty();
  refresh();
}

void TimelineInspectorPanel::setBillable(BillableSelection selection) {
  billable_ = billableValueOf(selection);
  markDirty();
  refresh();
}

// Formatting a clock time costs more than the rest of a keystroke's refresh,
// so a line is made again only when its times, the zone or the locale moved.
const std::string& TimelineInspectorPanel::clockLine(ClockLine& line, Instant start, Instant end, bool running) {
  const std::string zone = formatLocalOffset(start) + formatLocalOffset(end) + icu::Locale::getDefault().getName();
  if (!line.text || line.start != start || line.end != end || line.running != running || line.zone != zone) {
    line.start = start;
    line.end = end;
    line.running = running;
    line.zone = zone;
    line.text = formatLocalClock(start) + "–" + (running ? std::string("Running") : formatLocalClock(end)) + " · " +
                timeline::timelineDuration(end - start);
  }
  return *line.text;
}

void TimelineInspectorPanel::refreshEditForm(const ProductionTimelineSpan& span) {
  const bool conflict = controller_->inspectorConflict().has_value();
  const bool isBusy = busy();
  // The form takes no pointer input while a conflict is pending.
  body_guard_.set_above_child(conflict);
  body_guard_.set_visible_window(conflict);
  body_box_.set_sensitive(!conflict);
  // 1. Heading: the stored times.
  const std::string name = span.isSuggestion() ? (span.isRunning ? "Running suggestion" : "Suggested entry")
                                               : (trimmed(span.title).empty() ? "Untitled entry" : trimmed(span.title));
  const std::string& times = clockLine(heading_clock_, span.start, span.end, span.isRunning);
  if (heading_name_.get_text() != name) heading_name_.set_text(name);
  if (heading_times_.get_text() != times) heading_times_.set_text(times);
  if (has_toggle_) {
    // A keystroke rebuilds the form: only a changed icon may ask for a new layout.
    const char* chevron = evidence_expanded_ ? "pan-up-symbolic" : "pan-down-symbolic";
    if (heading_chevron_.get_icon_name() != chevron) heading_chevron_.set_from_icon_name(chevron, Gtk::ICON_SIZE_MENU);
    const std::string hint = evidence_expanded_ ? "Hide evidence" : "Show evidence";
    accessibleName(heading_chevron_, hint);
    tooltip(heading_, hint);
    accessibleName(heading_, name + ", " + times + ", " +
                                 (evidence_expanded_ ? "Evidence expanded" : "Evidence collapsed"));
    if (auto accessible = heading_.get_accessible(); accessible && accessible->get_description() != hint) {
      accessible->set_description(hint);
    }
  } else {
    accessibleName(heading_, name + ", " + times);
  }
  // 2. Running.
  running_.set_visible(span.isRunning);
  if (span.isRunning) showWhole(running_);
  // 3. Notice.
  const auto& notice = controller_->selectionNotice();
  notice_.set_visible(notice.has_value());
  if (notice) {
    if (notice_text_.get_text() != *notice) notice_text_.set_text(*notice);
    showWhole(notice_);
  }
  // 4. The selected evidence: always for a span without constituents.
  refreshEvidence(span);
  // 6.-7. Title and protection.
  const ProductionTimelinePrivacyState privacy = controller_->privacyFor(span);
  const bool protectedTitle =
      span.isSuggestion() && (privacy.actions.contains(autotracking::AutotrackingPrivacyAction::redactTitle) ||
                              privacy.actions.contains(autotracking::AutotrackingPrivacyAction::dropBeforeStorage));
  const bool obscured = protectedTitle && !title_revealed_;
  syncing_title_ = true;
  if (obscured) syncEntry(form_->hiddenTitle, title_->text());
  if (!obscured && plain_title_) syncEntry(*plain_title_, title_->text());
  syncing_title_ = false;
  hidden_title_box_.set_visible(obscured);
  if (obscured) showWhole(hidden_title_box_);
  Gtk::Widget& clearTitle = title_input_ ? static_cast<Gtk::Widget&>(*title_input_) : *plain_title_;
  if (obscured) {
    clearTitle.hide();
  } else if (!clearTitle.get_visible()) {
    showWhole(clearTitle);
  }
  protection_.set_visible(privacy.privacyProtected);
  if (privacy.privacyProtected) {
    const std::string protection = "Protected by " + protectionLabel(privacy.label());
    if (protection_text_.get_text() != protection) protection_text_.set_text(protection);
    showWhole(protection_);
  }
  // 8. Notes.
  const std::string note = trimmed(body_->text());
  notes_disclosure_->update(note.empty() ? "Add notes" : "Edit notes", note.empty() ? "Optional" : note,
                            notes_expanded_);
  if (auto* view = dynamic_cast<Gtk::TextView*>(&notes_field_->inputWidget())) {
    view->set_editable(!saving_ && !isBusy);
  }
  // 9. Time & billing.
  const Instant start = range_->start() ? range_->start()->instant() : span.start;
  const Instant end = range_->end() ? range_->end()->instant() : span.end;
  const std::string& line1 = clockLine(details_clock_, start, end, span.isRunning);
  const std::string project = trimmed(project_);
  std::string workspace = "Private";
  const std::vector<WorkspaceMetadata> workspaces =
      inputs_.availableWorkspaces ? inputs_.availableWorkspaces() : std::vector<WorkspaceMetadata>{};
  if (workspace_id_) {
    workspace = span.workspaceId.value_or(*workspace_id_);
    for (const WorkspaceMetadata& candidate : workspaces) {
      if (candidate.id() == *workspace_id_) workspace = candidate.name();
    }
  }
  const std::string billing = billable_ ? (*billable_ ? "Billable" : "Not billable") : "Automatic billing";
  details_disclosure_->update(
      "Time & billing",
      line1 + "\n" + (project.empty() ? std::string("No project mapping") : "Project " + project) + " · " + workspace +
          " · " + billing,
      details_expanded_);
  workspace_box_.set_visible(!workspaces.empty());
  if (!workspaces.empty()) {
    form_->workspacePicker.update(
        workspace_id_, [this](std::optional<std::string> id) { setWorkspace(std::move(id)); }, workspaces,
        inputs_.localKeyWorkspaceIds ? inputs_.localKeyWorkspaceIds() : std::vector<std::string>{}, !isBusy);
    showWhole(workspace_box_);
  }
  const BillableSelection selection = billableSelectionOf(billable_);
  form_->billableToggle.update(selection, [this](BillableSelection chosen) { setBillable(chosen); });
  const std::string caption =
      selection == BillableSelection::auto_ ? "Auto (defaults to Non-billable)" : "Explicit override";
  if (billing_caption_.get_text() != caption) billing_caption_.set_text(caption);
  // 10.-11. Messages.
  const auto preview = controller_->pendingPreview();
  const bool invalid = preview && preview->message;
  validation_.set_visible(invalid);
  if (invalid && validation_.get_text() != *preview->message) validation_.set_text(*preview->message);
  const auto& error = controller_->mutationError();
  save_error_.set_visible(error.has_value());
  if (error && save_error_.get_text() != *error) save_error_.set_text(*error);
}

// --- Split

void TimelineInspectorPanel::buildSplit(const ProductionTimelineSpan& span) {
  body_box_.set_name("production-split-mode");
  section_icon_.set_from_icon_name("edit-cut-symbolic", Gtk::ICON_SIZE_MENU);
  textLabel(section_title_, span.isEpoch() ? "Split Epoch" : "Split suggestion", "qv-title");
  textLabel(section_subtitle_, clockRange(span.start, span.end), "qv-body-secondary");
  section_texts_.pack_start(section_title_, false, false);
  section_texts_.pack_start(section_subtitle_, false, false);
  section_.pack_start(section_icon_, false, false);
  section_.pack_start(section_texts_, true, true);
  body_box_.pack_start(section_, false, false);
  textLabel(mode_text_, span.isEpoch() ? "Choose the exact minute where this Epoch becomes two records."
                                       : "Choose where this suggestion becomes two entries.");
  body_box_.pack_start(mode_text_, false, false);
  split_slot_.set_name("production-split-boundary");
  body_box_.pack_start(split_slot_, false, false);
  textLabel(split_caption_,
            span.isEpoch() ? "Precise timestamp; local evidence is optional" : "Captured activity boundary",
            "qv-muted");
  textLabel(split_guidance_, "Select a split point to preview the two entries.", "qv-body-secondary");
  body_box_.pack_start(split_guidance_, false, false);
  result_heading_ = std::make_unique<TimelineFormSectionHeading>(
      "Result preview", std::string("Nothing changes until you confirm the split."));
  split_first_.set_name("production-split-first-result");
  split_second_.set_name("production-split-second-result");
  textLabel(split_first_, "");
  textLabel(split_second_, "");
  liveRegion(split_first_);
  liveRegion(split_second_);
  split_results_.pack_start(*result_heading_, false, false);
  split_results_.pack_start(split_first_, false, false);
  split_results_.pack_start(split_second_, false, false);
  split_results_.set_no_show_all(true);
  body_box_.pack_start(split_results_, false, false);
  selection_error_.set_name("production-split-guidance");
  textLabel(selection_error_, "", "qv-error-text");
  selection_error_.set_no_show_all(true);
  body_box_.pack_start(selection_error_, false, false);
  rebuildSplitField(span);
}

void TimelineInspectorPanel::rebuildSplitField(const ProductionTimelineSpan& span) {
  const std::optional<Instant> armed = controller_->armedSplitAt();
  if (split_field_built_ && armed == split_field_armed_) return;
  split_field_built_ = true;
  split_field_armed_ = armed;
  for (Gtk::Widget* child : split_slot_.get_children()) split_slot_.remove(*child);
  split_field_ = std::make_unique<Gtk::ComboBoxText>();
  split_field_->set_name("production-split-boundary-field-" + (armed ? std::to_string(armed->micros()) : "none"));
  accessibleName(*split_field_, "Split point");
  split_choices_ = timelineSplitBoundaryChoices(span, armed);
  filling_split_ = true;
  for (std::size_t i = 0; i < split_choices_.size(); ++i) {
    split_field_->append("production-split-boundary-option-" + split_choices_[i].label, split_choices_[i].label);
    if (armed && split_choices_[i].time == *armed) split_field_->set_active(static_cast<int>(i));
  }
  filling_split_ = false;
  split_field_->signal_changed().connect([this] {
    if (filling_split_) return;
    const int row = split_field_->get_active_row_number();
    if (row < 0 || static_cast<std::size_t>(row) >= split_choices_.size()) return;
    const Instant at = split_choices_[static_cast<std::size_t>(row)].time;
    // The field is made anew for the armed point; not from inside its own signal.
    Glib::signal_idle().connect_once([controller = controller_, at, alive = alive_] {
      if (*alive) controller->armSplitAt(at);
    });
  });
  auto* label = Gtk::make_managed<Gtk::Label>();
  textLabel(*label, "Split point", "qv-body-secondary");
  split_slot_.pack_start(*label, false, false);
  split_slot_.pack_start(*split_field_, false, false);
  split_slot_.pack_start(split_caption_, false, false);
  split_slot_.show_all();
  if (!armed) {
    Glib::signal_idle().connect_once([field = split_field_.get(), alive = alive_, this] {
      if (*alive && split_field_.get() == field && field->get_mapped()) field->grab_focus();
    });
  }
}

void TimelineInspectorPanel::refreshSplit(const ProductionTimelineSpan& span) {
  rebuildSplitField(span);
  split_field_->set_sensitive(!busy());
  const std::optional<Instant> armed = controller_->armedSplitAt();
  const auto preview = controller_->pendingPreview();
  split_guidance_.set_visible(!armed);
  const bool results = armed && preview && !preview->spans.empty();
  split_results_.set_visible(results);
  if (results) {
    const auto& first = preview->spans.front();
    const auto& last = preview->spans.back();
    split_first_.set_text("First entry\n" + clockRange(first.start, first.end));
    split_second_.set_text("Second entry\n" + clockRange(last.start, last.end));
    accessibleName(split_first_, "First entry. " + clockRange(first.start, first.end));
    accessibleName(split_second_, "Second entry. " + clockRange(last.start, last.end));
    showWhole(split_results_);
  }
  const auto& notice = controller_->selectionNotice();
  selection_error_.set_visible(notice.has_value());
  if (notice) selection_error_.set_text(*notice);
}

// --- Selection and merge

namespace {

std::string mergeNoun(const std::vector<ProductionTimelineSpan>& spans) {
  return spans.empty() || spans.front().isSuggestion() ? "suggestions" : "Epochs";
}

}  // namespace

void TimelineInspectorPanel::buildSelection(bool merge) {
  body_box_.set_name(merge ? "production-merge-mode" : "production-selection-guidance");
  section_icon_.set_from_icon_name(merge ? "object-merge-symbolic" : "edit-select-all-symbolic", Gtk::ICON_SIZE_MENU);
  textLabel(section_title_, "", "qv-title");
  textLabel(section_subtitle_, "", "qv-body-secondary");
  section_texts_.pack_start(section_title_, false, false);
  section_texts_.pack_start(section_subtitle_, false, false);
  section_.pack_start(section_icon_, false, false);
  section_.pack_start(section_texts_, true, true);
  body_box_.pack_start(section_, false, false);
  textLabel(selection_message_, "", "qv-body-secondary");
  selection_message_.set_no_show_all(true);
  body_box_.pack_start(selection_message_, false, false);
  selection_error_.set_name("production-selection-save-error");
  textLabel(selection_error_, "", "qv-error-text");
  selection_error_.set_no_show_all(true);
  body_box_.pack_start(selection_error_, false, false);
  details_heading_ = std::make_unique<TimelineFormSectionHeading>(
      merge ? "Merge preview" : "Selection details",
      std::string(merge ? "Confirm only after reviewing the complete contiguous selection."
                        : "Use the actions below to change or clear this selection."));
  body_box_.pack_start(*details_heading_, false, false);
  merge_summary_.set_name("production-merge-preview");
  body_box_.pack_start(merge_summary_, false, false);
}

void TimelineInspectorPanel::fillMergeSummary(Gtk::Box& box, const ProductionTimelineMergePlan& plan) {
  for (Gtk::Widget* child : box.get_children()) box.remove(*child);
  auto add = [&box](const std::string& text, const std::string& name, const char* css) {
    auto* label = Gtk::make_managed<Gtk::Label>();
    textLabel(*label, text, css);
    if (!name.empty()) label->set_name(name);
    box.pack_start(*label, false, false);
    return label;
  };
  for (std::size_t i = 0; i < plan.gaps.size(); ++i) {
    Gtk::Label* row = add(timelineMergeGapText(i, plan.gaps[i]), "production-merge-gap-" + std::to_string(i), "qv-body");
    row->set_lines(2);
    row->set_ellipsize(Pango::ELLIPSIZE_END);
  }
  if (plan.gaps.empty()) {
    add("No uncovered time will be included.", "", "qv-body-secondary");
  } else {
    add("Total uncovered: " + timeline::timelineDuration(plan.totalUncovered()), "", "qv-body");
  }
  Gtk::Label* result = add("", "production-merge-result", "qv-body");
  result->set_markup("<b>" +
                     Glib::Markup::escape_text("Resulting entry: " + formatLocalClock(plan.start) + "–" +
                                               formatLocalClock(plan.end) + " · " +
                                               timeline::timelineDuration(plan.mergedDuration())) +
                     "</b>");
  accessibleName(box, timelineMergePreviewAccessibleLabel(plan));
  box.show_all();
}

void TimelineInspectorPanel::refreshSelection() {
  std::vector<ProductionTimelineSpan> spans = controller_->selectedSpans();
  std::sort(spans.begin(), spans.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
  Duration total{0};
  for (const auto& span : spans) total += span.end - span.start;
  if (mode_ == ProductionTimelineInspectorMode::merge) {
    const std::string noun = mergeNoun(spans);
    section_title_.set_text("Merge " + noun);
    section_subtitle_.set_text(std::to_string(spans.size()) + " " + noun + " · " + timeline::timelineDuration(total));
    const auto& plan = controller_->mergePlan();
    if (plan) {
      fillMergeSummary(merge_summary_, *plan);
    } else {
      for (Gtk::Widget* child : merge_summary_.get_children()) merge_summary_.remove(*child);
    }
  } else {
    section_title_.set_text("Selection");
    section_subtitle_.set_text(std::to_string(spans.size()) + " entries selected");
  }
  const std::optional<std::string> message = controller_->selectionActionMessage();
  selection_message_.set_visible(message.has_value());
  if (message) selection_message_.set_text(*message);
  const auto& error = controller_->mutationError();
  selection_error_.set_visible(error.has_value());
  if (error) selection_error_.set_text(*error);
}

// --- Shelf

Gtk::Button& TimelineInspectorPanel::shelfButton(const std::string& name, const std::string& label,
                                                 const std::string& icon, const std::string& tooltip,
                                                 const char* cssClass) {
  auto button = std::make_unique<Gtk::Button>(label);
  button->set_name(name);
  if (!icon.empty()) {
    button->set_image_from_icon_name(icon, Gtk::ICON_SIZE_BUTTON);
    button->set_always_show_image(true);
  }
  if (!tooltip.empty()) button->set_tooltip_text(tooltip);
  accessibleName(*button, label);
  button->get_style_context()->add_class(cssClass);
  Gtk::Button& ref = *button;
  buttons_.push_back(std::move(button));
  return ref;
}

Gtk::Button* TimelineInspectorPanel::button(const std::string& name) {
  for (const auto& candidate : buttons_) {
    if (candidate->get_name() == name) return candidate.get();
  }
  return nullptr;
}

void TimelineInspectorPanel::buildShelf() {
  const std::optional<ProductionTimelineSpan> span = selected();
  Gtk::Widget* secondary = &secondary_;
  bool expand = true;
  secondary_.set_homogeneous(true);
  auto splitAction = [this](const ProductionTimelineSpan& s) -> Gtk::Button& {
    Gtk::Button& split = shelfButton("production-visible-split", "Split", "edit-cut-symbolic",
                                     s.isSuggestion() ? "Split suggestion" : "Split Epoch", "qv-text");
    split.signal_clicked().connect([this] {
      if (inputs_.onRequestSplit) inputs_.onRequestSplit();
    });
    return split;
  };
  switch (mode_) {
    case ProductionTimelineInspectorMode::edit: {
      if (!span) return;
      secondary_.pack_start(splitAction(*span), true, true);
      if (span->isEpoch()) {
        expand = false;
        Gtk::Button& close = shelfButton("production-close-details", "Close details", "window-close-symbolic",
                                         "Close details", "qv-text");
        close.signal_clicked().connect([this] {
          if (inputs_.onCloseDetails) inputs_.onCloseDetails();
        });
        Gtk::Button& remove = shelfButton("production-epoch-delete", "Delete", "user-trash-symbolic",
                                          "Delete entry", "qv-text");
        const std::string id = span->id;
        remove.signal_clicked().connect([this, id] { detach(runDeleteEpoch(this, alive_, id)); });
        secondary_.pack_start(close, true, true);
        secondary_.pack_start(remove, true, true);
        Gtk::Button& save = shelfButton("production-epoch-save", "Save", "document-save-symbolic", "Save changes",
                                        "qv-filled");
        save.signal_clicked().connect([this] { detach(dropResult(saveSelected())); });
        primary_ = &save;
      } else {
        Gtk::Button& dismiss = shelfButton("production-suggestion-dismiss", "Dismiss", "view-conceal-symbolic",
                                           "Dismiss suggestion", "qv-text");
        const ProductionTimelineSpan s = *span;
        dismiss.add_events(Gdk::ENTER_NOTIFY_MASK | Gdk::LEAVE_NOTIFY_MASK);
        dismiss.signal_enter_notify_event().connect([this, s](GdkEventCrossing*) {
          if (inputs_.onActionScopeChanged) inputs_.onActionScopeChanged(TimelineInspectorActionScope{s.id, s.start, s.end});
          return false;
        });
        dismiss.signal_leave_notify_event().connect([this](GdkEventCrossing*) {
          if (inputs_.onActionScopeChanged) inputs_.onActionScopeChanged(std::nullopt);
          return false;
        });
        dismiss.signal_clicked().connect([this, id = s.id] {
          if (inputs_.onActionScopeChanged) inputs_.onActionScopeChanged(std::nullopt);
          if (inputs_.onDismissSuggestion) inputs_.onDismissSuggestion(id);
        });
        secondary_.pack_start(dismiss, true, true);
        // The pending suggestion's pair: both accept with the form's values.
        Gtk::Button& saveAccept = shelfButton("production-suggestion-save", "Save and accept", "",
                                              "Save these details and accept this suggestion as an Epoch",
                                              "qv-outlined");
        // Half a narrow shelf: the words wrap instead of being cut.
        auto* words = Gtk::make_managed<Gtk::Label>("Save and accept");
        words->set_line_wrap(true);
        words->set_justify(Gtk::JUSTIFY_CENTER);
        saveAccept.remove();
        saveAccept.add(*words);
        Gtk::Button& accept =
            shelfButton("production-suggestion-accept", "Accept", "object-select-symbolic", "Accept suggestion",
                        "qv-filled");
        auto run = [this] {
          if (const auto current = selected()) detach(dropResult(acceptSelected(*current)));
        };
        saveAccept.signal_clicked().connect(run);
        accept.signal_clicked().connect(run);
        primary_pair_.set_homogeneous(true);
        primary_pair_.pack_start(saveAccept, true, true);
        primary_pair_.pack_start(accept, true, true);
        primary_ = &accept;
      }
      break;
    }
    case ProductionTimelineInspectorMode::split: {
      Gtk::Button& cancel = shelfButton("production-split-cancel", "Cancel", "", "", "qv-outlined");
      cancel.signal_clicked().connect([this] { controller_->cancelArmedSplit(); });
      secondary = &cancel;
      Gtk::Button& confirm = shelfButton("production-split-confirm", "Split", "edit-cut-symbolic", "Confirm split",
                                         "qv-filled");
      confirm.signal_clicked().connect([this] { enter(); });
      primary_ = &confirm;
      break;
    }
    case ProductionTimelineInspectorMode::merge: {
      Gtk::Button& cancel = shelfButton("production-merge-cancel", "Cancel", "", "", "qv-outlined");
      cancel.signal_clicked().connect([this] { controller_->clearSelection(); });
      secondary = &cancel;
      Gtk::Button& merge = shelfButton("production-merge-confirm", "Merge", "object-merge-symbolic", "Confirm merge",
                                       "qv-filled");
      merge.signal_clicked().connect([this] { detach(requestMerge()); });
      primary_ = &merge;
      break;
    }
    case ProductionTimelineInspectorMode::selectionGuidance: {
      Gtk::Button& clear = shelfButton("production-clear-selection", "Clear", "", "Clear selection", "qv-text");
      clear.signal_clicked().connect([this] { controller_->clearSelection(); });
      secondary = &clear;
      const std::vector<ProductionTimelineSpan> spans = controller_->selectedSpans();
      const bool allSuggestions = !spans.empty() && std::all_of(spans.begin(), spans.end(), [](const auto& s) {
        return s.isSuggestion();
      });
      Gtk::Button& remove =
          allSuggestions ? shelfButton("production-delete-selection", "Dismiss", "view-conceal-symbolic",
                                       "Dismiss selected suggestions", "qv-outlined")
                         : shelfButton("production-delete-selection", "Delete", "user-trash-symbolic",
                                       "Delete selected entries", "qv-outlined");
      remove.signal_clicked().connect([this] { detach(runDeleteSelection(this, alive_)); });
      primary_ = &remove;
      break;
    }
  }
  if (primary_ == nullptr) return;
  if (mode_ == ProductionTimelineInspectorMode::edit && span && span->isSuggestion()) {
    // The pair is the primary; the guard keeps its filled half readable.
    primary_pair_.set_name("production-suggestion-primary-actions");
    actions_ = std::make_unique<TimelineFormActions>(*secondary, primary_pair_, expand, primary_);
  } else {
    actions_ = std::make_unique<TimelineFormActions>(*secondary, *primary_, expand);
  }
}

void TimelineInspectorPanel::refreshShelf() {
  if (!actions_) return;
  const bool isBusy = busy();
  // Each button's state is set once: a flip and back on every keystroke
  // restyles and redraws the shelf.
  const auto preview = controller_->pendingPreview();
  for (const auto& candidate : buttons_) {
    const std::string name = candidate->get_name();
    bool sensitive = !isBusy;
    if (name == "production-visible-split") sensitive = sensitive && controller_->canEnterSplit();
    if (name == "production-suggestion-save") sensitive = sensitive && dirty() && !saving_;
    if (name == "production-split-confirm") {
      sensitive = sensitive && controller_->armedSplitAt() && preview && preview->valid;
    }
    if (name == "production-merge-confirm") sensitive = sensitive && controller_->canMerge();
    candidate->set_sensitive(sensitive);
  }
  auto spin = [](Gtk::Button& button, bool spinning, const std::string& idle, const std::string& busyLabel,
                 const std::string& icon) {
    button.set_label(spinning ? busyLabel : idle);
    if (spinning) {
      auto* spinner = Gtk::make_managed<Gtk::Spinner>();
      spinner->start();
      button.set_image(*spinner);
    } else {
      button.set_image_from_icon_name(icon, Gtk::ICON_SIZE_BUTTON);
    }
    button.set_always_show_image(true);
  };
  if (Gtk::Button* save = button("production-epoch-save")) {
    if ((save->get_label() == "Saving…") != isBusy) spin(*save, isBusy, "Save", "Saving…", "document-save-symbolic");
  }
  if (Gtk::Button* saveAccept = button("production-suggestion-save")) {
    const std::string label = saving_ ? "Saving…" : "Save and accept";
    auto* words = dynamic_cast<Gtk::Label*>(saveAccept->get_child());
    if (words != nullptr && words->get_text() != label) words->set_text(label);
  }
  if (Gtk::Button* accept = button("production-suggestion-accept")) {
    const bool spinning = isBusy;
    const std::string label = isBusy && !saving_ ? "Accepting…" : "Accept";
    if (accept->get_label() != label || spinning != (accept->get_label() == "Accepting…")) {
      spin(*accept, spinning, "Accept", label, "object-select-symbolic");
    }
  }
  if (Gtk::Button* confirm = button("production-split-confirm")) {
    if ((confirm->get_label() == "Splitting…") != isBusy) spin(*confirm, isBusy, "Split", "Splitting…", "edit-cut-symbolic");
  }
  if (Gtk::Button* merge = button("production-merge-confirm")) {
    if ((merge->get_label() == "Merging…") != isBusy) spin(*merge, isBusy, "Merge", "Merging…", "object-merge-symbolic");
  }
}

// --- Refresh

void TimelineInspectorPanel::refresh() {
  refreshConflict();
  const bool conflict = controller_->inspectorConflict().has_value();
  const std::optional<ProductionTimelineSpan> span = selected();
  if (mode_ == ProductionTimelineInspectorMode::edit && !span && !has_form_) {
    const bool empty = controller_->spans().empty();
    guidance_icon_.set_from_icon_name(empty ? "alarm-symbolic" : "input-mouse-symbolic", Gtk::ICON_SIZE_DIALOG);
    guidance_.set_name(empty ? "production-timeline-empty-guidance" : "production-timeline-selection-guidance");
    guidance_text_.set_text(empty ? "This day has no captured work yet. Drag across the time axis to create the first "
                                    "entry."
                                  : desktopTimelineSelectionGuidance());
  }
  if (has_form_ && span) refreshEditForm(*span);
  if (mode_ == ProductionTimelineInspectorMode::split && span) refreshSplit(*span);
  if (mode_ == ProductionTimelineInspectorMode::merge || mode_ == ProductionTimelineInspectorMode::selectionGuidance) {
    refreshSelection();
  }
  if (actions_) {
    // No shelf while a conflict is pending.
    shell_->shelfSurface().set_visible(!conflict);
    actions_->set_visible(!conflict);
    refreshShelf();
  }
}

// --- Operations

Task<bool> TimelineInspectorPanel::saveSelected() { return runSave(this, alive_); }

Task<bool> TimelineInspectorPanel::runSave(TimelineInspectorPanel* self, std::shared_ptr<bool> alive) {
  const std::optional<ProductionTimelineSpan> span = self->selected();
  if (self->saving_ || self->busy() || !span) co_return false;
  const std::optional<Instant> start = self->effectiveStart(span);
  const std::optional<Instant> end = self->effectiveEnd(span);
  if (!start || !end) co_return false;
  self->saving_ = true;
  ++self->revision_;
  self->refresh();
  ProductionTimelineEntryEdit edit;
  edit.id = span->id;
  edit.title = self->title_->text();
  edit.body = self->body_->text();
  edit.expectedBody = self->loaded_body_;
  edit.project = self->project_;
  edit.workspaceId = self->workspace_id_;
  edit.isBillable = self->billable_;
  if (span->isRunning) {
    edit.start = span->start;
    edit.end = span->end;
    edit.timeChanged = false;
  } else {
    edit.start = *start;
    edit.end = *end;
    edit.timeChanged = self->timeDirty();
  }
  edit.baseline = span->baseline;
  auto controller = self->controller_;
  bool saved = false;
  std::exception_ptr failure;
  try {
    saved = co_await controller->editSelected(std::move(edit));
  } catch (...) {
    failure = std::current_exception();
  }
  if (*alive) {
    if (saved && !failure) self->markClean();
    self->saving_ = false;
    self->refresh();
  }
  if (failure) std::rethrow_exception(failure);
  co_return saved;
}

Task<bool> TimelineInspectorPanel::acceptSelected(ProductionTimelineSpan span) {
  return runAccept(this, alive_, std::move(span));
}

Task<bool> TimelineInspectorPanel::runAccept(TimelineInspectorPanel* self, std::shared_ptr<bool> alive,
                                             ProductionTimelineSpan span) {
  if (!self->effectiveStart(span) || !self->effectiveEnd(span)) co_return false;
  if (self->inputs_.onActionScopeChanged) self->inputs_.onActionScopeChanged(std::nullopt);
  // The controller takes the form's values from the draft and decides the
  // times it writes (a running suggestion keeps its own).
  self->publishDraft();
  auto controller = self->controller_;
  auto showUndo = self->inputs_.showUndo;
  const bool accepted = co_await controller->acceptSelectedSuggestion();
  if (!accepted) co_return accepted;
  // The form that accepted is replaced by the Epoch's; the notice is the view's.
  if (*alive) self->markClean();
  const std::optional<ProductionTimelineSpan> now = controller->singleSelected();
  if (now && now->isEpoch() && controller->latestUndoLabel() == std::optional<std::string>("Accept suggestion")) {
    if (const auto undo = controller->latestUndoOperation(); undo && showUndo) {
      showUndo("Suggestion accepted", *undo, kUndoAboveShelf);
    }
  }
  co_return accepted;
}

Task<void> TimelineInspectorPanel::runDeleteEpoch(TimelineInspectorPanel* self, std::shared_ptr<bool> alive,
                                                  std::string id) {
  auto controller = self->controller_;
  auto showUndo = self->inputs_.showUndo;
  const auto undo = co_await controller->deleteEpoch(id);
  // The panel goes with the deleted entry; the notice is the view's.
  (void)alive;
  if (!undo || !showUndo) co_return;
  showUndo("Entry deleted", *undo, 0);
}

Task<void> TimelineInspectorPanel::runDeleteSelection(TimelineInspectorPanel* self, std::shared_ptr<bool> alive) {
  auto controller = self->controller_;
  auto showUndo = self->inputs_.showUndo;
  const std::vector<ProductionTimelineSpan> spans = controller->selectedSpans();
  const bool allSuggestions = !spans.empty() && std::all_of(spans.begin(), spans.end(), [](const auto& s) {
    return s.isSuggestion();
  });
  const auto undo = co_await controller->deleteSelected();
  // The panel goes with the selection; the notice is the view's.
  (void)alive;
  if (!undo || !showUndo) co_return;
  showUndo(std::to_string(spans.size()) + (allSuggestions ? " suggestions dismissed" : " entries deleted"), *undo, 0);
}

Task<void> TimelineInspectorPanel::requestMerge() { return runMerge(this, alive_); }

Task<bool> TimelineInspectorPanel::askLargeGap(ProductionTimelineMergePlan plan) {
  auto* toplevel = dynamic_cast<Gtk::Window*>(get_toplevel());
  dialog_ = std::make_unique<Gtk::Dialog>("Include uncovered time?", true);
  if (toplevel != nullptr) dialog_->set_transient_for(*toplevel);
  dialog_->set_name("production-large-gap-warning");
  Gtk::Box* content = dialog_->get_content_area();
  content->set_spacing(8);
  content->set_margin_start(16);
  content->set_margin_end(16);
  content->set_margin_top(12);
  auto* text = Gtk::make_managed<Gtk::Label>();
  std::vector<ProductionTimelineSpan> spans = controller_->selectedSpans();
  std::sort(spans.begin(), spans.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
  const std::string target = spans.empty() || spans.front().isSuggestion() ? "a suggestion" : "the selected Epochs";
  textLabel(*text,
            "This merge includes more than five minutes that was not covered by " + target +
                ". Review the included intervals before continuing.");
  text->set_max_width_chars(48);
  content->pack_start(*text, false, false);
  auto* summary = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 4);
  fillMergeSummary(*summary, plan);
  content->pack_start(*summary, false, false);
  co_return co_await confirmInDialog(*dialog_, "production-merge-large-gap-cancel", timelineMergeConfirmLabel(plan),
                                     "production-merge-large-gap-confirm");
}

Task<void> TimelineInspectorPanel::runMerge(TimelineInspectorPanel* self, std::shared_ptr<bool> alive) {
  auto controller = self->controller_;
  auto showUndo = self->inputs_.showUndo;
  const std::optional<ProductionTimelineMergePlan> plan = controller->mergePlan();
  if (self->busy() || !plan) co_return;
  std::optional<TimelineUndoCallback> undo;
  if (plan->requiresAdditionalConfirmation()) {
    const bool confirmed = co_await self->askLargeGap(*plan);
    if (!*alive) co_return;
    if (self->dialog_) self->dialog_->hide();
    if (!confirmed) co_return;
    undo = co_await controller->mergeSelected(*plan, true);
  } else {
    undo = co_await controller->mergeSelected();
  }
  if (!undo || !showUndo) co_return;
  showUndo("Entries merged", *undo, kUndoAboveShelf);
}

std::string TimelineInspectorPanel::titleText() const { return title_->text(); }
void TimelineInspectorPanel::setTitleText(const std::string& text) { title_->setText(text); }
std::string TimelineInspectorPanel::noteText() const { return body_->text(); }
void TimelineInspectorPanel::setNoteText(const std::string& text) { body_->setText(text); }
void TimelineInspectorPanel::setProjectText(const std::string& text) {
  project_ = text;
  handleEditorTextChanged();
}

}  // namespace qv
