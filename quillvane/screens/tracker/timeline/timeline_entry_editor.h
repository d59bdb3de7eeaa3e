// The new-entry editor of the day timeline and the controller that carries
// requests to it.
//
// ProductionTimelineEntryEditorController holds one pending request (start,
// end and a number one above the previous); the day view opens the editor
// for it and clears it by number, so a stale close never drops a newer
// request.
//
// ProductionTimelineEntryEditor is the form that takes the inspector's place
// while an entry is created: title with completion, notes, an optional
// captured draft to copy, the exact times, workspace and billing. It writes
// nothing: a finished result goes to its host, every problem to its
// validation line, and it never closes itself.
#pragma once

#include <gtkmm.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/clock.h"
#include "base/async/notifier.h"
#include "base/async/subscription.h"
#include "base/time/instant.h"
#include "quillvane/screens/tracker/timeline/timeline_entry_range.h"
#include "quillvane/screens/tracker/timeline/timeline_form_kit.h"
#include "quillvane/services/autotracking/review/review_documents.h"
#include "quillvane/services/workspaces/workspace_metadata.h"
#include "quillvane/widgets/classification/billable_toggle.h"
#include "quillvane/widgets/classification/workspace_picker.h"

namespace qv {

class EpochsBloc;
class EpochAutoComplete;
class DateTimeRangeManager;
class PreferenceStore;
class QVTextField;
class TextController;
class TimeRangeEditor;

struct ProductionTimelineEntryEditorRequest {
  Instant start;
  Instant end;
  std::int64_t id = 0;
  bool operator==(const ProductionTimelineEntryEditorRequest&) const = default;
};

class ProductionTimelineEntryEditorController : public ChangeNotifier {
 public:
  // Replaces any pending request.
  void open(Instant start, Instant end);
  // Drops the pending request only when it carries that id.
  void clear(std::int64_t id);
  const std::optional<ProductionTimelineEntryEditorRequest>& request() const { return request_; }
  std::int64_t lastRequestId() const { return last_request_id_; }

 private:
  std::optional<ProductionTimelineEntryEditorRequest> request_;
  std::int64_t last_request_id_ = 0;
};

struct ProductionTimelineEntryEditorResult {
  Instant start;
  Instant end;
  autotracking::AutotrackingPendingMapping mapping;
};

class ProductionTimelineEntryEditor : public Gtk::Box {
 public:
  struct Inputs {
    Instant start;
    Instant end;
    std::int64_t requestId = 0;
    std::function<ProductionTimelinePreparedEntryRange(Instant start, Instant end)> prepareRange;
    std::function<void(ProductionTimelineEntryEditorResult)> onSubmit;
    std::function<void()> onCancel;
    std::function<void(bool)> onDirtyChanged;
    std::function<void(const ProductionTimelinePreparedEntryRange&, const std::optional<std::string>&)>
        onPreviewChanged;
    // Title completion and the range editor's look-up; absent: neither.
    std::shared_ptr<EpochsBloc> epochsBloc;
    std::vector<WorkspaceMetadata> availableWorkspaces;
    std::vector<std::string> localKeyWorkspaceIds;
    std::optional<std::string> initialWorkspaceId;
    std::shared_ptr<PreferenceStore> preferences;
    const Clock* clock = &SystemClock::instance();
  };

  static constexpr int kTimeEditorMinimumWidth = 280;

  explicit ProductionTimelineEntryEditor(Inputs inputs);
  ~ProductionTimelineEntryEditor() override;

  // The host creates the entry from an earlier submit.
  void setCreating(bool creating);
  bool creating() const { return creating_; }
  bool dirty() const { return dirty_; }
  void submit();

  // --- For the host and tests
  ProductionTimelinePreparedEntryRange preparedRange() const;
  const std::optional<std::string>& leaderId() const { return leader_id_; }
  const std::optional<std::string>& projectKey() const { return project_key_; }
  const std::optional<std::string>& workspaceId() const { return workspace_id_; }
  BillableSelection billable() const { return billable_; }
  std::string titleText() const;
  std::string notesText() const;
  void setTitleText(const std::string& text);
  void setNotesText(const std::string& text);
  // As the draft chooser reports a choice (none: "None — enter details manually").
  void chooseDraft(const std::optional<std::string>& draftId);
  void chooseWorkspace(const std::optional<std::string>& workspaceId);
  void chooseBillable(BillableSelection selection);
  void setNotesExpanded(bool expanded);
  void setDetailsExpanded(bool expanded);
  bool notesExpanded() const { return notes_expanded_; }
  bool detailsExpanded() const { return details_expanded_; }

  TimelineFormShell& shell() { return *shell_; }
  Gtk::Label& validationLine() { return validation_; }
  Gtk::MenuButton& draftChooser() { return leader_; }
  // The chooser's items in order ("None — enter details manually" first),
  // the one shown as chosen, and a click on one.
  std::vector<std::string> draftChooserItems() const;
  int activeDraftItem() const;
  void clickDraftItem(std::size_t index);
  Gtk::Widget& draftSection() { return leader_box_; }
  Gtk::Label& coverageNote() { return coverage_; }
  EpochAutoComplete* titleInput() { return title_input_.get(); }
  Gtk::Entry& titleField();
  TimelineFormDisclosure& notesDisclosure() { return *notes_disclosure_; }
  TimelineFormDisclosure& detailsDisclosure() { return *details_disclosure_; }
  Gtk::ScrolledWindow& timeScroller() { return time_scroller_; }
  TimeRangeEditor& timeEditor() { return *time_editor_; }
  DateTimeRangeManager& rangeManager() { return *range_; }
  Gtk::Widget& workspaceSection() { return workspace_box_; }
  WorkspacePicker& workspacePicker() { return workspace_picker_; }
  BillableToggle& billableToggle() { return billable_toggle_; }
  Gtk::Label& billingCaption() { return billing_caption_; }
  Gtk::Button& cancelButton() { return cancel_; }
  Gtk::Button& createButton() { return create_; }
  TimelineFormActions& actions() { return *actions_; }

  // "All <n> covered draft remains / drafts remain represented in the created entry."
  static std::string coverageText(std::size_t count);
  // "<start>–<end> · <n> min" and "Project … · <workspace> · <billing>".
  static std::string detailsSummary(const ProductionTimelinePreparedEntryRange& range,
                                    const std::optional<std::string>& projectKey,
                                    const std::optional<std::string>& workspaceId,
                                    const std::vector<WorkspaceMetadata>& workspaces, BillableSelection billable);

 private:
  void buildForm();
  void buildDetails();
  void markDirty();
  void publishPreview();
  void refreshForm();
  void refreshDraftChooser(const ProductionTimelinePreparedEntryRange& range);
  void timeChanged();
  bool hasWorkspace(const std::optional<std::string>& id) const;
  void showMessage(const std::optional<std::string>& message);

  Inputs inputs_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::shared_ptr<TextController> title_text_;
  std::shared_ptr<TextController> notes_text_;
  std::unique_ptr<DateTimeRangeManager> range_;
  std::optional<std::string> workspace_id_;
  std::optional<std::string> project_key_;
  std::optional<std::string> leader_id_;
  BillableSelection billable_ = BillableSelection::auto_;
  std::optional<std::string> message_;
  bool dirty_ = false;
  bool notes_expanded_ = false;
  bool details_expanded_ = false;
  bool creating_ = false;
  bool filling_chooser_ = false;
  std::vector<std::optional<std::string>> chooser_ids_;
  Subscription title_watch_;
  Subscription notes_watch_;

  Gtk::Box body_{Gtk::ORIENTATION_VERTICAL, 8};
  Gtk::Box heading_{Gtk::ORIENTATION_HORIZONTAL, 8};
  Gtk::Image heading_icon_;
  Gtk::Label heading_text_;
  Gtk::Label validation_;
  Gtk::Box leader_box_{Gtk::ORIENTATION_VERTICAL, 4};
  Gtk::Label leader_label_;
  Gtk::MenuButton leader_;
  Gtk::Box leader_face_{Gtk::ORIENTATION_HORIZONTAL, 6};
  Gtk::Label leader_text_;
  Gtk::Image leader_arrow_;
  Gtk::Popover leader_menu_;
  Gtk::Box leader_items_box_{Gtk::ORIENTATION_VERTICAL, 0};
  Gtk::RadioButton::Group leader_group_;
  std::vector<std::unique_ptr<Gtk::RadioButton>> leader_items_;
  std::vector<std::string> leader_item_texts_;
  Gtk::Label coverage_;
  Gtk::Label title_label_;
  std::unique_ptr<EpochAutoComplete> title_input_;
  Gtk::Entry plain_title_;
  Gtk::Overlay notes_overlay_;
  std::unique_ptr<QVTextField> notes_field_;
  Gtk::Label notes_hint_;
  std::unique_ptr<TimelineFormDisclosure> notes_disclosure_;
  Gtk::Box details_{Gtk::ORIENTATION_VERTICAL, 6};
  TimelineFormSectionHeading time_heading_{"Time", std::string("Adjust the exact start and end.")};
  Gtk::ScrolledWindow time_scroller_;
  Gtk::Box time_holder_{Gtk::ORIENTATION_VERTICAL, 0};
  std::unique_ptr<TimeRangeEditor> time_editor_;
  TimelineFormSectionHeading classification_heading_{"Classification", std::string("Workspace and billing treatment.")};
  Gtk::Box workspace_box_{Gtk::ORIENTATION_VERTICAL, 4};
  Gtk::Label workspace_label_;
  WorkspacePicker workspace_picker_;
  Gtk::Label billable_label_;
  BillableToggle billable_toggle_;
  Gtk::Label billing_caption_;
  std::unique_ptr<TimelineFormDisclosure> details_disclosure_;
  Gtk::Button cancel_;
  Gtk::Button create_;
  Gtk::Image create_icon_;
  std::unique_ptr<TimelineFormActions> actions_;
  std::unique_ptr<TimelineFormShell> shell_;
};

}  // namespace qv
