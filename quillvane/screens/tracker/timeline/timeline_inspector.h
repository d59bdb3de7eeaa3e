// The inspector column beside the day timeline's strip. TimelineInspector
// hosts one TimelineInspectorPanel per selection identity (mode, the
// selected spans' identities and the controller's inspector-source
// generation): another entry, another mode or a taken refreshed source gives
// a fresh form, while a reload of the same entries keeps the user's edits.
// The panel edits one Epoch or suggestion, prepares a split or a merge, or
// summarises a selection; it publishes its draft into the controller after
// every change and never writes stores itself.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "base/async/subscription.h"
#include "base/async/task.h"
#include "quillvane/screens/tracker/timeline/ai_note_inputs.h"
#include "quillvane/screens/tracker/timeline/production_day_timeline_controller.h"
#include "quillvane/screens/tracker/timeline/timeline_evidence_card.h"
#include "quillvane/screens/tracker/timeline/timeline_form_kit.h"
#include "quillvane/screens/tracker/timeline/timeline_merge_plan.h"
#include "quillvane/screens/tracker/timeline/timeline_undo.h"
#include "quillvane/screens/tracker/widgets/ai_note_epoch_editor.h"
#include "quillvane/services/workspaces/workspace_metadata.h"
#include "quillvane/widgets/classification/billable_toggle.h"
#include "quillvane/widgets/classification/workspace_picker.h"

namespace qv {

class EpochsBloc;
class EpochAutoComplete;
class DateTimeRangeManager;
class QVTextField;
class TextController;
class TimeRangeEditor;

struct TimelineInspectorActionScope {
  std::string id;
  Instant start;
  Instant end;
  bool operator==(const TimelineInspectorActionScope&) const = default;
};

// "suggestion:<length>:<id>" of the earliest constituent, else the lineage key.
std::string timelineInspectorSelectionIdentity(const ProductionTimelineSpan& span);
// Mode name, ":", the selected spans' identities joined by ",", ":", the
// inspector-source generation.
std::string timelineInspectorIdentity(const ProductionDayTimelineController& controller);

struct TimelineDisplayedBoundaryChoice {
  std::string label;
  Instant time;
  bool operator==(const TimelineDisplayedBoundaryChoice&) const = default;
};
// A suggestion's captured boundaries; an Epoch's whole minutes at least 300 s
// inside it, plus an armed point that is not among them.
std::vector<TimelineDisplayedBoundaryChoice> timelineSplitBoundaryChoices(const ProductionTimelineSpan& span,
                                                                          std::optional<Instant> armed);
// Sorted, one per local clock label; the armed point wins its label.
std::vector<TimelineDisplayedBoundaryChoice> timelineDisplayedBoundaryChoices(std::vector<Instant> instants,
                                                                              std::optional<Instant> armed);
std::string timelineMergeGapText(std::size_t index, const ProductionTimelineMergeGap& gap);
std::string timelineMergePreviewAccessibleLabel(const ProductionTimelineMergePlan& plan);
std::string timelineMergeConfirmLabel(const ProductionTimelineMergePlan& plan);
// The banner's message for a conflict reason.
std::string timelineInspectorConflictMessage(ProductionTimelineInspectorConflictReason reason);

struct TimelineInspectorInputs {
  std::shared_ptr<ProductionDayTimelineController> controller;
  std::function<void(const std::string&)> onDismissSuggestion;
  std::function<void()> onCloseDetails;
  std::shared_ptr<EpochsBloc> epochsBloc;
  std::function<std::vector<std::string>()> localKeyWorkspaceIds;
  std::function<std::vector<WorkspaceMetadata>()> availableWorkspaces;
  std::function<void(bool)> onEvidenceExpandedChanged;
  std::function<void(bool)> onDirtyChanged;
  std::function<void()> onRequestSplit;
  std::function<void(std::optional<TimelineInspectorActionScope>)> onActionScopeChanged;
  // Message, undo and how far above the bottom the notice floats.
  std::function<void(const std::string&, TimelineUndoCallback, int)> showUndo;
  // Any notice of the selected-evidence card.
  std::function<void(TimelineNotice)> showNotice;
  // The profile attached when the timeline opened; none: no AI note card.
  std::function<std::optional<std::string>()> aiNoteProfileId;
  std::function<bool()> isAiNoteProfileCurrent;
  // The card's; absent: the session's.
  std::optional<ai::AiNoteEpochEditorServices> aiNoteServices;
};

class TimelineInspectorPanel : public Gtk::Box {
 public:
  TimelineInspectorPanel(const TimelineInspectorInputs& inputs, std::string identity, bool evidenceExpanded);
  ~TimelineInspectorPanel() override;

  // Drops its draft and reports nothing unsaved; the panel stays inert.
  void dispose();
  // New inputs for the same identity: refreshed values fill untouched fields.
  void update(bool evidenceExpanded);
  const std::string& identity() const { return identity_; }

  bool dirty() const;
  bool fieldsDirty() const;
  bool timeDirty() const;
  std::set<ProductionTimelineInspectorField> dirtyFields() const;
  std::optional<Instant> effectiveStart(const std::optional<ProductionTimelineSpan>& span) const;
  std::optional<Instant> effectiveEnd(const std::optional<ProductionTimelineSpan>& span) const;
  bool saving() const { return saving_; }
  std::int64_t revision() const { return revision_; }
  bool focusedControlOwnsEnter() const;
  // Handled or not.
  bool onInspectorKey(GdkEventKey* event);

  Task<bool> saveSelected();
  Task<bool> acceptSelected(ProductionTimelineSpan span);
  Task<void> requestMerge();

  // --- For tests
  std::string titleText() const;
  void setTitleText(const std::string& text);
  std::string noteText() const;
  void setNoteText(const std::string& text);
  const std::string& projectText() const { return project_; }
  void setProjectText(const std::string& text);
  void setWorkspace(std::optional<std::string> id);
  void setBillable(BillableSelection selection);
  DateTimeRangeManager* timeRange() { return range_.get(); }
  TimeRangeEditor* timeEditor() { return time_editor_.get(); }
  Gtk::Entry* titleEntry();
  Gtk::Entry& hiddenTitleEntry() { return form().hiddenTitle; }
  Gtk::Button& revealButton() { return reveal_; }
  Gtk::Widget& heading() { return heading_; }
  Gtk::Label& headingName() { return heading_name_; }
  Gtk::Label& headingTimes() { return heading_times_; }
  Gtk::Widget& evidenceToggle() { return heading_chevron_; }
  Gtk::Widget& runningStatus() { return running_; }
  Gtk::Label& runningStatusText() { return running_text_; }
  Gtk::Label& runningTimeRange() { return running_range_; }
  Gtk::ScrolledWindow& timeScroller() { return form().timeScroller; }
  Gtk::Widget& timeHolder() { return time_holder_; }
  Gtk::Widget& protection() { return protection_; }
  Gtk::Label& protectionText() { return protection_text_; }
  Gtk::Widget& workspaceBox() { return workspace_box_; }
  Gtk::Label& billingCaption() { return billing_caption_; }
  TimelineFormDisclosure* notesDisclosure() { return notes_disclosure_.get(); }
  // The AI note card around the notes field, while the timeline has a profile.
  ai::AiNoteEpochEditor* aiNoteCard() { return ai_note_.get(); }
  TimelineFormDisclosure* detailsDisclosure() { return details_disclosure_.get(); }
  Gtk::Widget& notice() { return notice_; }
  // Present while the selected evidence is shown.
  ProductionSelectedEvidenceCard* evidenceCard() { return evidence_card_.get(); }
  Gtk::Label& noticeText() { return notice_text_; }
  Gtk::Label& validationLine() { return validation_; }
  Gtk::Label& saveErrorLine() { return save_error_; }
  Gtk::Widget& guidance() { return guidance_; }
  Gtk::Label& guidanceTitle() { return guidance_title_; }
  Gtk::Label& guidanceText() { return guidance_text_; }
  Gtk::Widget& conflictBanner() { return conflict_; }
  Gtk::Label& conflictText() { return conflict_text_; }
  Gtk::Button& keepDraftButton() { return keep_draft_; }
  Gtk::Button& useRefreshButton() { return use_refresh_; }
  TimelineFormShell* shell() { return shell_.get(); }
  TimelineFormActions* shelf() { return actions_.get(); }
  // The shelf's buttons by identifier, or nullptr.
  Gtk::Button* button(const std::string& name);
  Gtk::ComboBoxText* splitField() { return split_field_.get(); }
  const std::vector<TimelineDisplayedBoundaryChoice>& splitChoices() const { return split_choices_; }
  Gtk::Label& splitFirstResult() { return split_first_; }
  Gtk::Label& splitSecondResult() { return split_second_; }
  Gtk::Label& splitGuidance() { return split_guidance_; }
  Gtk::Label& sectionTitle() { return section_title_; }
  Gtk::Label& sectionSubtitle() { return section_subtitle_; }
  Gtk::Box& mergeSummary() { return merge_summary_; }
  Gtk::Dialog* largeGapDialog() { return dialog_.get(); }

 private:
  // The edit form's costlier controls. A panel showing guidance, a split or
  // a selection never shows them, so they are made with the first form.
  struct FormControls {
    Gtk::Entry hiddenTitle;
    Gtk::ScrolledWindow timeScroller;
    WorkspacePicker workspacePicker;
    BillableToggle billableToggle;
  };
  FormControls& form();

  void buildConflict();
  void buildEditForm(const ProductionTimelineSpan& span);
  void buildGuidance();
  void buildSplit(const ProductionTimelineSpan& span);
  void buildSelection(bool merge);
  void buildShelf();
  Gtk::Button& shelfButton(const std::string& name, const std::string& label, const std::string& icon,
                           const std::string& tooltip, const char* cssClass);
  void refresh();
  void refreshConflict();
  void refreshEditForm(const ProductionTimelineSpan& span);
  struct ClockLine {
    Instant start;
    Instant end;
    bool running = false;
    std::string zone;
    std::optional<std::string> text;
  };
  const std::string& clockLine(ClockLine& line, Instant start, Instant end, bool running);
  void refreshEvidence(const ProductionTimelineSpan& span);
  void refreshSplit(const ProductionTimelineSpan& span);
  void refreshSelection();
  void refreshShelf();
  void rebuildSplitField(const ProductionTimelineSpan& span);
  void fillMergeSummary(Gtk::Box& box, const ProductionTimelineMergePlan& plan);

  void buildAiNote(const ProductionTimelineSpan& span);
  void refreshAiNote(const ProductionTimelineSpan& span);
  ai::AiNoteEpochEditorInputs aiNoteInputs(const ProductionTimelineSpan& span);
  void handleEditorTextChanged();
  void publishDraft();
  void markDirty();
  void publishTimePreview();
  void markClean();
  void mergeRefreshed();
  void toggleEvidence();
  void enter();
  bool busy() const;
  std::optional<ProductionTimelineSpan> selected() const;
  std::tuple<std::string, std::string, std::string> editorTexts() const;

  static Task<bool> runSave(TimelineInspectorPanel* self, std::shared_ptr<bool> alive);
  static Task<bool> runAccept(TimelineInspectorPanel* self, std::shared_ptr<bool> alive, ProductionTimelineSpan span);
  static Task<void> runDeleteEpoch(TimelineInspectorPanel* self, std::shared_ptr<bool> alive, std::string id);
  static Task<void> runDeleteSelection(TimelineInspectorPanel* self, std::shared_ptr<bool> alive);
  static Task<void> runMerge(TimelineInspectorPanel* self, std::shared_ptr<bool> alive);
  Task<bool> askLargeGap(ProductionTimelineMergePlan plan);

  const TimelineInspectorInputs& inputs_;
  std::shared_ptr<ProductionDayTimelineController> controller_;
  std::string identity_;
  ProductionTimelineInspectorMode mode_;
  bool evidence_expanded_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  std::shared_ptr<TextController> title_;
  std::shared_ptr<TextController> body_;
  std::string project_;
  std::unique_ptr<DateTimeRangeManager> range_;
  std::unique_ptr<TimeRangeEditor> time_editor_;
  std::optional<std::string> workspace_id_;
  std::optional<bool> billable_;
  bool title_revealed_ = false;
  bool notes_expanded_ = false;
  bool details_expanded_ = false;
  std::string loaded_title_;
  std::string loaded_body_;
  std::string loaded_project_;
  std::optional<std::string> loaded_workspace_id_;
  std::optional<bool> loaded_billable_;
  std::optional<Instant> loaded_start_;
  std::optional<Instant> loaded_end_;
  std::optional<std::string> draft_source_id_;
  bool saving_ = false;
  std::int64_t revision_ = 0;
  std::tuple<std::string, std::string, std::string> last_editor_text_;
  Subscription title_watch_;
  Subscription body_watch_;
  bool has_form_ = false;
  bool refreshing_ = false;
  bool has_toggle_ = false;
  std::optional<Instant> split_field_armed_;
  bool split_field_built_ = false;
  ClockLine heading_clock_;
  ClockLine details_clock_;

  // Conflict banner
  Gtk::Box conflict_{Gtk::ORIENTATION_VERTICAL, 6};
  Gtk::Box conflict_head_{Gtk::ORIENTATION_HORIZONTAL, 8};
  Gtk::Image conflict_icon_;
  Gtk::Label conflict_text_;
  Gtk::Box conflict_buttons_{Gtk::ORIENTATION_HORIZONTAL, 8};
  Gtk::Button keep_draft_;
  Gtk::Button use_refresh_;
  Gtk::Box conflict_spacing_{Gtk::ORIENTATION_VERTICAL, 0};

  // Body
  Gtk::Box body_box_{Gtk::ORIENTATION_VERTICAL, 10};
  Gtk::EventBox body_guard_;
  Gtk::Box guidance_{Gtk::ORIENTATION_VERTICAL, 6};
  Gtk::Image guidance_icon_;
  Gtk::Label guidance_title_;
  Gtk::Label guidance_text_;

  Gtk::EventBox heading_;
  Gtk::Box heading_row_{Gtk::ORIENTATION_HORIZONTAL, 8};
  Gtk::Image heading_icon_;
  Gtk::Box heading_texts_{Gtk::ORIENTATION_VERTICAL, 2};
  Gtk::Label heading_name_;
  Gtk::Label heading_times_;
  Gtk::Image heading_chevron_;
  Gtk::Box running_{Gtk::ORIENTATION_HORIZONTAL, 6};
  Gtk::Image running_icon_;
  Gtk::Label running_text_;
  Gtk::Box notice_{Gtk::ORIENTATION_HORIZONTAL, 8};
  Gtk::Label notice_text_;
  Gtk::Button notice_dismiss_{"Dismiss message"};
  Gtk::Box evidence_slot_{Gtk::ORIENTATION_VERTICAL, 0};
  std::unique_ptr<ProductionSelectedEvidenceCard> evidence_card_;
  std::unique_ptr<TimelineFormSectionHeading> activity_heading_;
  Gtk::Label title_label_;
  std::unique_ptr<EpochAutoComplete> title_input_;
  // Only without an Epoch store to complete titles from.
  std::unique_ptr<Gtk::Entry> plain_title_;
  Gtk::Box hidden_title_box_{Gtk::ORIENTATION_VERTICAL, 2};
  Gtk::Box hidden_title_row_{Gtk::ORIENTATION_HORIZONTAL, 4};
  Gtk::Button reveal_;
  Gtk::Label hidden_caption_;
  bool syncing_title_ = false;
  Gtk::Box protection_{Gtk::ORIENTATION_HORIZONTAL, 6};
  Gtk::Image protection_icon_;
  Gtk::Label protection_text_;
  std::unique_ptr<QVTextField> notes_field_;
  Gtk::Box notes_box_{Gtk::ORIENTATION_VERTICAL, 4};
  Gtk::Label notes_label_;
  std::unique_ptr<TimelineFormDisclosure> notes_disclosure_;
  std::optional<TimelineAiNoteInputs> ai_note_inputs_;
  ChangeNotifier ai_note_local_;
  std::unique_ptr<ai::AiNoteEpochEditor> ai_note_;
  Gtk::Box details_{Gtk::ORIENTATION_VERTICAL, 8};
  std::unique_ptr<TimelineFormSectionHeading> time_heading_;
  Gtk::Label running_range_;
  Gtk::Box time_holder_{Gtk::ORIENTATION_VERTICAL, 0};
  std::unique_ptr<TimelineFormSectionHeading> classification_heading_;
  Gtk::Box workspace_box_{Gtk::ORIENTATION_VERTICAL, 4};
  Gtk::Label workspace_label_;
  Gtk::Label billable_label_;
  std::unique_ptr<FormControls> form_;
  Gtk::Label billing_caption_;
  std::unique_ptr<TimelineFormDisclosure> details_disclosure_;
  Gtk::Label validation_;
  Gtk::Label save_error_;

  // Split, merge and selection
  Gtk::Box section_{Gtk::ORIENTATION_HORIZONTAL, 8};
  Gtk::Image section_icon_;
  Gtk::Box section_texts_{Gtk::ORIENTATION_VERTICAL, 2};
  Gtk::Label section_title_;
  Gtk::Label section_subtitle_;
  Gtk::Label mode_text_;
  Gtk::Box split_slot_{Gtk::ORIENTATION_VERTICAL, 2};
  Gtk::Label split_caption_;
  std::unique_ptr<Gtk::ComboBoxText> split_field_;
  std::vector<TimelineDisplayedBoundaryChoice> split_choices_;
  bool filling_split_ = false;
  Gtk::Label split_guidance_;
  Gtk::Box split_results_{Gtk::ORIENTATION_VERTICAL, 6};
  std::unique_ptr<TimelineFormSectionHeading> result_heading_;
  Gtk::Label split_first_;
  Gtk::Label split_second_;
  Gtk::Label selection_message_;
  Gtk::Label selection_error_;
  std::unique_ptr<TimelineFormSectionHeading> details_heading_;
  Gtk::Box merge_summary_{Gtk::ORIENTATION_VERTICAL, 4};

  // Shelf
  Gtk::Box secondary_{Gtk::ORIENTATION_HORIZONTAL, 8};
  Gtk::Box primary_pair_{Gtk::ORIENTATION_HORIZONTAL, 8};
  std::vector<std::unique_ptr<Gtk::Button>> buttons_;
  Gtk::Button* primary_ = nullptr;
  std::unique_ptr<TimelineFormActions> actions_;
  std::unique_ptr<TimelineFormShell> shell_;
  std::unique_ptr<Gtk::Dialog> dialog_;
};

class TimelineInspector : public Gtk::Box {
 public:
  explicit TimelineInspector(TimelineInspectorInputs inputs);
  ~TimelineInspector() override;

  // The view's rebuild: a fresh panel when the identity changed, else the
  // same panel gets the new inputs.
  void update(bool evidenceExpanded);
  TimelineInspectorPanel* panel() { return panel_.get(); }

 private:
  TimelineInspectorInputs inputs_;
  std::unique_ptr<TimelineInspectorPanel> panel_;
  std::vector<std::unique_ptr<TimelineInspectorPanel>> retired_;
  bool retire_pending_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace qv
