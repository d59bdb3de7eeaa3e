// The inspector panel's edit form: the guidance without a selection, and
// the heading, title, notes, time and billing of one selected entry.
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
  const std::optional<std::string> aiProfile = inputs_.aiNoteProfileId ? inputs_.aiNoteProfileId() : std::nullopt;
  if (aiProfile && ai::aiNoteEpochEditorAvailable(inputs_.aiNoteServices)) {
    buildAiNote(span);
  } else {
    notes_box_.pack_start(notes_label_, false, false);
    notes_box_.pack_start(*notes_field_, false, false);
  }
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
  refreshAiNote(span);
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

// --- The AI note card

ai::AiNoteEpochEditorInputs TimelineInspectorPanel::aiNoteInputs(const ProductionTimelineSpan& span) {
  TimelineAiNoteInputsHost host;
  host.controller = controller_;
  host.aiNoteProfileId = inputs_.aiNoteProfileId ? inputs_.aiNoteProfileId() : std::nullopt;
  host.isAiNoteProfileCurrent = inputs_.isAiNoteProfileCurrent;
  host.panelShown = [alive = alive_] { return *alive; };
  host.saving = [this, alive = alive_] { return *alive && saving_; };
  ai_note_inputs_.emplace(std::move(host), span);
  ai::AiNoteEpochEditorInputs inputs;
  inputs.profileId = ai_note_inputs_->target().profileId;
  inputs.target = ai_note_inputs_->target();
  inputs.target.note = body_->text();
  inputs.noteController = body_;
  TimelineAiNoteInputs built = *ai_note_inputs_;
  std::function<bool()> profileCurrent = inputs_.isAiNoteProfileCurrent;
  inputs.isProfileActive = [profileCurrent] { return profileCurrent && profileCurrent(); };
  inputs.isSelectionCurrent = [built, alive = alive_] { return *alive && built.selectionCheck(); };
  inputs.savedNote = span.body.value_or("");
  inputs.sessionChanges = {controller_.get(), &ai_note_local_};
  return inputs;
}

void TimelineInspectorPanel::buildAiNote(const ProductionTimelineSpan& span) {
  ai::AiNoteEpochEditor::Options card;
  card.services = inputs_.aiNoteServices;
  ai::AiNoteEpochEditorInputs inputs = aiNoteInputs(span);
  const std::string identity = "ai-note-epoch:" + inputs.profileId + ":" + span.id;
  ai_note_ = std::make_unique<ai::AiNoteEpochEditor>(
      std::move(inputs), *notes_field_, dynamic_cast<Gtk::TextView*>(&notes_field_->inputWidget()), std::move(card));
  ai_note_->set_name(identity);
  notes_box_.pack_start(*ai_note_, false, false);
}

void TimelineInspectorPanel::refreshAiNote(const ProductionTimelineSpan& span) {
  if (!ai_note_) return;
  ai_note_->update(aiNoteInputs(span));
  ai_note_local_.notifyListeners();
}

}  // namespace qv
