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

#include "quillvane/screens/tracker/timeline/timeline_inspector_parts.h"

namespace qv {

using namespace inspector_parts;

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

// --- Refresh

namespace {

// Setting an image's icon clears it and lays the window out again, even to
// the same icon: the panel refreshes with every capture state.
void showIcon(Gtk::Image& image, const char* name, Gtk::IconSize size) {
  if (image.property_icon_name().get_value() == name && image.property_icon_size().get_value() == size) return;
  image.set_from_icon_name(name, size);
}
void showText(Gtk::Label& label, const std::string& text) {
  if (label.get_text() != text) label.set_text(text);
}

}  // namespace

void TimelineInspectorPanel::refresh() {
  refreshConflict();
  const bool conflict = controller_->inspectorConflict().has_value();
  const std::optional<ProductionTimelineSpan> span = selected();
  if (mode_ == ProductionTimelineInspectorMode::edit && !span && !has_form_) {
    const bool empty = controller_->spans().empty();
    showIcon(guidance_icon_, empty ? "alarm-symbolic" : "input-mouse-symbolic", Gtk::ICON_SIZE_DIALOG);
    guidance_.set_name(empty ? "production-timeline-empty-guidance" : "production-timeline-selection-guidance");
    showText(guidance_text_, empty ? "This day has no captured work yet. Drag across the time axis to create the "
                                     "first entry."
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

std::string TimelineInspectorPanel::titleText() const { return title_->text(); }
void TimelineInspectorPanel::setTitleText(const std::string& text) { title_->setText(text); }
std::string TimelineInspectorPanel::noteText() const { return body_->text(); }
void TimelineInspectorPanel::setNoteText(const std::string& text) { body_->setText(text); }
void TimelineInspectorPanel::setProjectText(const std::string& text) {
  project_ = text;
  handleEditorTextChanged();
}

}  // namespace qv
