#include "quillvane/screens/tracker/timeline/timeline_entry_editor.h"

#include <algorithm>

#include "quillvane/bloc/epochs_bloc.h"
#include "quillvane/screens/task_editor/epoch_store_range_query.h"
#include "quillvane/screens/tracker/timeline/timeline_selection.h"
#include "quillvane/utils/time_utils.h"
#include "quillvane/widgets/inputs/qv_text_field.h"
#include "quillvane/widgets/inputs/text_controller.h"
#include "quillvane/widgets/time_range/date_time_range_manager.h"
#include "quillvane/widgets/time_range/date_time_validation_error.h"
#include "quillvane/widgets/time_range/time_range_editor.h"
#include "quillvane/widgets/title_autocomplete/epoch_auto_complete.h"

namespace qv {

using autotracking::AutotrackingPendingMapping;

// --- Controller

void ProductionTimelineEntryEditorController::open(Instant start, Instant end) {
  request_ = ProductionTimelineEntryEditorRequest{start, end, ++last_request_id_};
  notifyListeners();
}

void ProductionTimelineEntryEditorController::clear(std::int64_t id) {
  if (!request_ || request_->id != id) return;
  request_.reset();
  notifyListeners();
}

// --- Editor

namespace {

constexpr int kNotesMinLines = 3;
constexpr int kNotesMaxLines = 7;

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

void label(Gtk::Label& widget, const std::string& text, const char* cssClass = "qv-body") {
  widget.set_text(text);
  widget.set_xalign(0);
  widget.set_line_wrap(true);
  widget.get_style_context()->add_class(cssClass);
}

// A local clock for the chooser's items: a whole-second start as "HH:mm (UTC±hh:mm)".
std::string draftItem(const ProductionTimelineSpan& span) {
  return formatLocalClock(span.start) + " · " + (span.titleHidden ? std::string("Private draft") : span.title);
}

class EllipsizedComboText {
 public:
  static void apply(Gtk::ComboBoxText& combo) {
    for (Gtk::CellRenderer* cell : combo.get_cells()) {
      if (auto* text = dynamic_cast<Gtk::CellRendererText*>(cell)) {
        text->property_ellipsize() = Pango::ELLIPSIZE_END;
        text->property_width_chars() = 12;
      }
    }
  }
};

// Without the Epoch store there are no saved Epochs to find.
class NoSavedEpochs final : public EpochRangeQuery {
 public:
  Task<std::vector<schema::EpochEntity>> epochsBetween(DateTimeRange) override { co_return std::vector<schema::EpochEntity>{}; }
};

}  // namespace

std::string ProductionTimelineEntryEditor::coverageText(std::size_t count) {
  return "All " + std::to_string(count) + " covered " + (count == 1 ? "draft remains" : "drafts remain") +
         " represented in the created entry.";
}

std::string ProductionTimelineEntryEditor::detailsSummary(const ProductionTimelinePreparedEntryRange& range,
                                                          const std::optional<std::string>& projectKey,
                                                          const std::optional<std::string>& workspaceId,
                                                          const std::vector<WorkspaceMetadata>& workspaces,
                                                          BillableSelection billable) {
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(range.end - range.start).count();
  std::string first = formatLocalClock(range.start) + "\u2013" + formatLocalClock(range.end) + " · " +
                      std::to_string(minutes) + " min";
  std::string project = projectKey && !projectKey->empty() ? "Project " + *projectKey : "No project mapping";
  std::string workspace = "Private";
  if (workspaceId) {
    workspace = *workspaceId;
    for (const WorkspaceMetadata& candidate : workspaces) {
      if (candidate.id() == *workspaceId) workspace = candidate.name();
    }
  }
  std::string billing = billable == BillableSelection::billable      ? "Billable"
                        : billable == BillableSelection::nonBillable ? "Not billable"
                                                                     : "Automatic billing";
  return first + "\n" + project + " · " + workspace + " · " + billing;
}

ProductionTimelineEntryEditor::ProductionTimelineEntryEditor(Inputs inputs)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0), inputs_(std::move(inputs)) {
  set_name("production-entry-editor");
  if (auto accessible = get_accessible()) accessible->set_name("New entry");
  // 1. The initial workspace.
  if (hasWorkspace(inputs_.initialWorkspaceId)) workspace_id_ = inputs_.initialWorkspaceId;
  // 2. The range manager over the request in local time, and its editor.
  std::shared_ptr<EpochRangeQuery> query;
  if (inputs_.epochsBloc) {
    query = std::make_shared<EpochStoreRangeQuery>(inputs_.epochsBloc);
  } else {
    query = std::make_shared<NoSavedEpochs>();
  }
  range_ = std::make_unique<DateTimeRangeManager>(DateTime::local(inputs_.start), DateTime::local(inputs_.end),
                                                  std::move(query), *inputs_.clock);
  time_editor_ = std::make_unique<TimeRangeEditor>(
      *range_, [this](StartOrEnd, std::optional<DateTime>) { timeChanged(); }, true, true, inputs_.preferences,
      *inputs_.clock);
  title_text_ = std::make_shared<TextController>();
  notes_text_ = std::make_shared<TextController>();
  buildForm();
  // 3. Both texts mark the form dirty; the notes also redraw their disclosure.
  title_watch_ = title_text_->addListener([this] { markDirty(); });
  notes_watch_ = notes_text_->addListener([this] {
    markDirty();
    refreshForm();
  });
  refreshForm();
  show_all();
  // 4. The pending entry is drawn on the strip once the form is on screen.
  add_tick_callback([this, alive = alive_](const Glib::RefPtr<Gdk::FrameClock>&) {
    if (*alive) publishPreview();
    return false;
  });
}

ProductionTimelineEntryEditor::~ProductionTimelineEntryEditor() {
  *alive_ = false;
  title_watch_ = {};
  notes_watch_ = {};
}

void ProductionTimelineEntryEditor::buildForm() {
  heading_icon_.set_from_icon_name("list-add-symbolic", Gtk::ICON_SIZE_MENU);
  heading_icon_.set_pixel_size(20);
  heading_icon_.get_style_context()->add_class("qv-icon");
  heading_text_.set_text("New entry");
  heading_text_.set_xalign(0);
  heading_text_.get_style_context()->add_class("qv-title");
  heading_.pack_start(heading_icon_, false, false);
  heading_.pack_start(heading_text_, true, true);
  body_.pack_start(heading_, false, false);

  validation_.set_name("production-entry-validation");
  label(validation_, "", "qv-error-text");
  // Announced as it changes, like a status line.
  if (auto accessible = validation_.get_accessible()) accessible->set_role(Atk::ROLE_STATUSBAR);
  validation_.set_no_show_all(true);
  body_.pack_start(validation_, false, false);

  label(leader_label_, "Use details from a captured draft (optional)", "qv-muted");
  leader_.set_name("production-entry-leader");
  if (auto accessible = leader_.get_accessible()) accessible->set_name("Use details from a captured draft (optional)");
  EllipsizedComboText::apply(leader_);
  leader_.signal_changed().connect([this] {
    if (filling_chooser_) return;
    const int row = leader_.get_active_row_number();
    if (row < 0 || static_cast<std::size_t>(row) >= chooser_ids_.size()) return;
    chooseDraft(chooser_ids_[static_cast<std::size_t>(row)]);
  });
  label(coverage_, "", "qv-muted");
  leader_box_.pack_start(leader_label_, false, false);
  leader_box_.pack_start(leader_, false, false);
  leader_box_.pack_start(coverage_, false, false);
  leader_box_.set_no_show_all(true);
  body_.pack_start(leader_box_, false, false);

  label(title_label_, "Title");
  body_.pack_start(title_label_, false, false);
  if (inputs_.epochsBloc) {
    EpochAutoComplete::Options titleOptions;
    titleOptions.onSubmitted = [this](const std::string&) { submit(); };
    title_input_ = std::make_unique<EpochAutoComplete>(inputs_.epochsBloc, title_text_, std::move(titleOptions));
    title_input_->set_name("production-entry-title");
    body_.pack_start(*title_input_, false, false);
  } else {
    plain_title_.set_name("production-entry-title");
    plain_title_.signal_changed().connect([this] { title_text_->setText(plain_title_.get_text()); });
    plain_title_.signal_activate().connect([this] { submit(); });
    body_.pack_start(plain_title_, false, false);
  }
  if (auto accessible = titleField().get_accessible()) accessible->set_name("Title");

  QVTextField::Options notes;
  notes.keyboardType = KeyboardType::multiline;
  notes.minLines = kNotesMinLines;
  notes_field_ = std::make_unique<QVTextField>(notes_text_, kNotesMaxLines, std::move(notes));
  notes_field_->set_name("production-entry-notes");
  if (auto accessible = notes_field_->inputWidget().get_accessible()) accessible->set_name("Notes (optional)…");
  notes_hint_.set_text("Notes (optional)…");
  notes_hint_.set_xalign(0);
  notes_hint_.set_yalign(0);
  notes_hint_.set_margin_start(10);
  notes_hint_.set_margin_top(8);
  notes_hint_.get_style_context()->add_class("qv-muted");
  notes_overlay_.add(*notes_field_);
  notes_overlay_.add_overlay(notes_hint_);
  notes_overlay_.set_overlay_pass_through(notes_hint_, true);
  notes_disclosure_ = std::make_unique<TimelineFormDisclosure>(
      TimelineFormDisclosure::Ids{"production-entry-notes-disclosure", "production-entry-notes-semantics",
                                  "production-entry-notes-summary"},
      notes_overlay_, [this](bool expanded) { setNotesExpanded(expanded); });
  body_.pack_start(*notes_disclosure_, false, false);

  buildDetails();
  details_disclosure_ = std::make_unique<TimelineFormDisclosure>(
      TimelineFormDisclosure::Ids{"production-entry-details-disclosure", "production-entry-details-semantics",
                                  "production-entry-details-summary"},
      details_, [this](bool expanded) { setDetailsExpanded(expanded); });
  body_.pack_start(*details_disclosure_, false, false);
  body_.set_margin_start(16);
  body_.set_margin_end(16);
  body_.set_margin_top(12);
  body_.set_margin_bottom(12);

  cancel_.set_label("Cancel");
  cancel_.set_name("production-entry-cancel");
  cancel_.get_style_context()->add_class("qv-text");
  cancel_.signal_clicked().connect([this] {
    if (!creating_ && inputs_.onCancel) inputs_.onCancel();
  });
  create_.set_name("production-entry-create");
  create_.get_style_context()->add_class("qv-filled");
  create_.set_image(create_icon_);
  create_.set_always_show_image(true);
  create_.signal_clicked().connect([this] { submit(); });
  actions_ = std::make_unique<TimelineFormActions>(cancel_, create_, true);
  shell_ = std::make_unique<TimelineFormShell>(body_, actions_.get());
  pack_start(*shell_, true, true);
}

void ProductionTimelineEntryEditor::buildDetails() {
  details_.pack_start(time_heading_, false, false);
  // The time editor keeps its width; a narrower panel scrolls it sideways.
  time_scroller_.set_name("production-entry-time-scroller");
  time_scroller_.set_policy(Gtk::POLICY_AUTOMATIC, Gtk::POLICY_NEVER);
  time_scroller_.set_propagate_natural_height(true);
  time_holder_.set_size_request(kTimeEditorMinimumWidth, -1);
  time_holder_.pack_start(*time_editor_, true, true);
  time_scroller_.add(time_holder_);
  details_.pack_start(time_scroller_, false, false);
  details_.pack_start(classification_heading_, false, false);
  label(workspace_label_, "Workspace", "qv-body-secondary");
  workspace_box_.pack_start(workspace_label_, false, false);
  workspace_box_.pack_start(workspace_picker_, false, false);
  workspace_box_.set_no_show_all(true);
  details_.pack_start(workspace_box_, false, false);
  label(billable_label_, "Billable", "qv-body-secondary");
  details_.pack_start(billable_label_, false, false);
  details_.pack_start(billable_toggle_, false, false);
  label(billing_caption_, "", "qv-muted");
  details_.pack_start(billing_caption_, false, false);
}

Gtk::Entry& ProductionTimelineEntryEditor::titleField() {
  return title_input_ ? title_input_->entry() : plain_title_;
}

std::string ProductionTimelineEntryEditor::titleText() const { return title_text_->text(); }
std::string ProductionTimelineEntryEditor::notesText() const { return notes_text_->text(); }
void ProductionTimelineEntryEditor::setTitleText(const std::string& text) {
  title_text_->setText(text);
  if (!title_input_ && plain_title_.get_text() != text) plain_title_.set_text(text);
}
void ProductionTimelineEntryEditor::setNotesText(const std::string& text) { notes_text_->setText(text); }

bool ProductionTimelineEntryEditor::hasWorkspace(const std::optional<std::string>& id) const {
  if (!id) return false;
  return std::any_of(inputs_.availableWorkspaces.begin(), inputs_.availableWorkspaces.end(),
                     [&id](const WorkspaceMetadata& workspace) { return workspace.id() == *id; });
}

ProductionTimelinePreparedEntryRange ProductionTimelineEntryEditor::preparedRange() const {
  const Instant start = range_->start() ? range_->start()->instant() : inputs_.start;
  const Instant end = range_->end() ? range_->end()->instant() : inputs_.end;
  if (!inputs_.prepareRange) return ProductionTimelinePreparedEntryRange{start, end, {}, std::nullopt};
  return inputs_.prepareRange(start, end);
}

void ProductionTimelineEntryEditor::markDirty() {
  if (dirty_) return;
  dirty_ = true;
  if (inputs_.onDirtyChanged) inputs_.onDirtyChanged(true);
}

void ProductionTimelineEntryEditor::publishPreview() {
  if (!inputs_.onPreviewChanged) return;
  std::optional<std::string> identity;
  if (workspace_id_) identity = "workspace:" + *workspace_id_;
  inputs_.onPreviewChanged(preparedRange(), identity);
}

void ProductionTimelineEntryEditor::timeChanged() {
  markDirty();
  message_.reset();
  publishPreview();
  refreshForm();
}

void ProductionTimelineEntryEditor::chooseWorkspace(const std::optional<std::string>& workspaceId) {
  workspace_id_ = workspaceId;
  markDirty();
  publishPreview();
  refreshForm();
}

void ProductionTimelineEntryEditor::chooseBillable(BillableSelection selection) {
  billable_ = selection;
  markDirty();
  refreshForm();
}

void ProductionTimelineEntryEditor::chooseDraft(const std::optional<std::string>& draftId) {
  const ProductionTimelinePreparedEntryRange range = preparedRange();
  const std::optional<AutotrackingPendingMapping> mapping = range.seedFrom(draftId);
  leader_id_ = mapping ? draftId : std::nullopt;
  if (mapping) {
    setTitleText(mapping->title);
    setNotesText(mapping->body);
    project_key_ = mapping->project;
    workspace_id_ = hasWorkspace(mapping->workspaceId) ? mapping->workspaceId : std::nullopt;
    billable_ = billableSelectionOf(mapping->isBillable);
  }
  markDirty();
  publishPreview();
  refreshForm();
}

void ProductionTimelineEntryEditor::setNotesExpanded(bool expanded) {
  notes_expanded_ = expanded;
  refreshForm();
}

void ProductionTimelineEntryEditor::setDetailsExpanded(bool expanded) {
  details_expanded_ = expanded;
  refreshForm();
}

void ProductionTimelineEntryEditor::setCreating(bool creating) {
  creating_ = creating;
  refreshForm();
}

void ProductionTimelineEntryEditor::showMessage(const std::optional<std::string>& message) {
  message_ = message;
  refreshForm();
}

void ProductionTimelineEntryEditor::refreshForm() {
  const ProductionTimelinePreparedEntryRange range = preparedRange();
  // The draft whose details were copied no longer lies under the range.
  if (leader_id_ && std::none_of(range.coveredSuggestions.begin(), range.coveredSuggestions.end(),
                                 [this](const ProductionTimelineSpan& span) { return span.id == *leader_id_; })) {
    leader_id_.reset();
    project_key_.reset();
  }
  const std::optional<std::string> shown = message_ ? message_ : range.errorMessage;
  if (validation_.get_text() != shown.value_or("")) validation_.set_text(shown.value_or(""));
  if (auto accessible = validation_.get_accessible()) accessible->set_name(shown.value_or(""));
  validation_.set_visible(shown.has_value());

  refreshDraftChooser(range);

  const std::string notes = trimmed(notes_text_->text());
  notes_hint_.set_visible(notes_text_->text().empty());
  notes_disclosure_->update(notes.empty() ? "Add notes" : "Edit notes", notes.empty() ? "Optional" : notes,
                            notes_expanded_);
  details_disclosure_->update(
      "Time & billing",
      detailsSummary(range, project_key_, workspace_id_, inputs_.availableWorkspaces, billable_), details_expanded_);

  const bool withWorkspaces = !inputs_.availableWorkspaces.empty();
  workspace_box_.set_visible(withWorkspaces);
  if (withWorkspaces) {
    workspace_box_.show_all();
    workspace_picker_.update(
        workspace_id_, [this](std::optional<std::string> id) { chooseWorkspace(id); }, inputs_.availableWorkspaces,
        inputs_.localKeyWorkspaceIds, true);
  }
  billable_toggle_.update(billable_, [this](BillableSelection selection) { chooseBillable(selection); });
  billing_caption_.set_text(billable_ == BillableSelection::auto_ ? "Auto (defaults to Non-billable)"
                                                                  : "Explicit override");

  create_.set_label(creating_ ? "Creating…" : "Create");
  create_icon_.set_from_icon_name(creating_ ? "content-loading-symbolic" : "object-select-symbolic",
                                  Gtk::ICON_SIZE_BUTTON);
  create_.set_sensitive(!range.errorMessage && !creating_);
  cancel_.set_sensitive(!creating_);
}

void ProductionTimelineEntryEditor::refreshDraftChooser(const ProductionTimelinePreparedEntryRange& range) {
  const bool any = !range.coveredSuggestions.empty();
  leader_box_.set_visible(any);
  if (!any) return;
  leader_box_.show_all();
  std::vector<std::optional<std::string>> ids{std::nullopt};
  std::vector<std::string> items{"None \u2014 enter details manually"};
  for (const ProductionTimelineSpan& span : range.coveredSuggestions) {
    ids.emplace_back(span.id);
    items.push_back(draftItem(span));
  }
  filling_chooser_ = true;
  if (ids != chooser_ids_) {
    chooser_ids_ = ids;
    leader_.remove_all();
    for (const std::string& item : items) leader_.append(item);
  }
  const auto at = std::find(chooser_ids_.begin(), chooser_ids_.end(), leader_id_);
  leader_.set_active(at == chooser_ids_.end() ? 0 : static_cast<int>(at - chooser_ids_.begin()));
  filling_chooser_ = false;
  coverage_.set_text(coverageText(range.coveredSuggestions.size()));
}

void ProductionTimelineEntryEditor::submit() {
  if (creating_) return;
  // 1. A title.
  const std::string title = trimmed(title_text_->text());
  if (title.empty()) {
    showMessage(std::string("Enter a title."));
    return;
  }
  // 2. The range manager's own checks.
  try {
    range_->validate();
  } catch (const NegativeDurationError&) {
    details_expanded_ = true;
    time_editor_->refresh();
    showMessage(std::string("End time must be after start time."));
    return;
  } catch (const FutureRunningStartError&) {
    details_expanded_ = true;
    showMessage(std::string("Start time cannot be in the future."));
    return;
  } catch (const DateTimeValidationError& error) {
    // Any other refusal of the range is shown, not thrown out of the click.
    details_expanded_ = true;
    showMessage(error.message());
    return;
  }
  // 3. The day's own rules.
  const ProductionTimelinePreparedEntryRange range = preparedRange();
  if (range.errorMessage) {
    showMessage(range.errorMessage);
    return;
  }
  // 4. The mapping.
  AutotrackingPendingMapping mapping;
  mapping.title = title;
  mapping.body = trimmed(notes_text_->text());
  mapping.project = project_key_;
  if (!inputs_.availableWorkspaces.empty()) mapping.workspaceId = workspace_id_;
  mapping.isBillable = billableValueOf(billable_);
  mapping.startNudge = Duration{0};
  mapping.endNudge = Duration{0};
  // 5. The host creates it.
  if (inputs_.onSubmit) inputs_.onSubmit(ProductionTimelineEntryEditorResult{range.start, range.end, mapping});
}

}  // namespace qv
