// The task editor: the page on which the user adds an Epoch by hand or edits
// one (title with completion, note, start and end, private or team, billable),
// deletes it, or opens an Epoch with the same title and category. An Epoch
// without id is a new one.
//
// Every write goes through the Epoch store: a new Epoch without end starts
// running, a new ended one is saved as completed, a saved one is written by
// compare-and-set against the stored Epoch read when Save is pressed. Before
// a write the editor checks, in order, the time range, the access and
// encryption state, a note changed elsewhere, and overlaps with other Epochs.
// A refused save leaves the editor open with the user's values; a save or
// delete that succeeded closes it. Results that arrive after the editor is
// gone are dropped. Loop thread only.
#pragma once

#include <gtkmm.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/clock.h"
#include "base/async/subscription.h"
#include "base/async/task.h"
#include "base/async/timer_handle.h"
#include "quillvane/screens/task_editor/task_editor_bloc.h"
#include "quillvane/screens/task_editor/task_editor_controls.h"
#include "quillvane/screens/task_editor/task_editor_services.h"
#include "quillvane/screens/tracker/widgets/ai_note_epoch_editor.h"
#include "quillvane/widgets/base_scaffold.h"
#include "quillvane/widgets/focus/on_enter_run.h"
#include "quillvane/widgets/inputs/qv_text_field.h"
#include "quillvane/widgets/inputs/text_controller.h"
#include "quillvane/widgets/time_range/conflict_dialog.h"
#include "quillvane/widgets/time_range/date_time_range_manager.h"
#include "quillvane/widgets/time_range/time_range_editor.h"
#include "quillvane/widgets/title_autocomplete/epoch_auto_complete.h"

namespace qv {

// Whether `text`, laid out without a line limit at `width` pixels in the
// font of `context`, takes more than 3 lines; false for an empty text.
bool hasMultipleRenderedLines(const std::string& text, int width, Gtk::Widget& context);

class TaskEditor : public Gtk::Box {
 public:
  static constexpr int kNotesMinLines = 4;
  static constexpr int kNotesFocusedMaxLines = 10;
  static constexpr int kNotesBoxMinHeight = 120;
  static constexpr int kNotesBoxMaxHeight = 260;
  static constexpr std::chrono::milliseconds kNotesShrinkDelay{250};
  static constexpr std::chrono::milliseconds kNotesHeightAnimation{250};
  static constexpr std::chrono::seconds kErrorDisplayTime{5};
  static constexpr std::chrono::seconds kBlockedDisplayTime{8};
  static constexpr std::chrono::seconds kMessageDisplayTime{4};

  struct Options {
    const Clock* clock = &SystemClock::instance();
    // Where window requests go; the window the page is shown in by default.
    std::shared_ptr<WindowControls> windowControls;
    // The AI note card's; absent: the session's.
    std::optional<ai::AiNoteEpochEditorServices> aiNoteServices;
    std::function<Task<void>(std::shared_ptr<ai::AiNoteSettingsRepository>)> openAiNoteSettings;
    // Whether the profile of the editor is still attached; absent: asked of
    // the session.
    std::function<bool()> aiNoteProfileActive;
  };

  TaskEditor(schema::EpochEntity epoch, TaskEditorServices services, Options options);
  TaskEditor(schema::EpochEntity epoch, TaskEditorServices services)
      : TaskEditor(std::move(epoch), std::move(services), Options{}) {}
  ~TaskEditor() override;

  // Save, Enter in the title (while it holds the keys) and Enter in the note.
  // Returns at once while a save runs.
  void saveAction(bool skipConflict = false);
  // Goes back without writing.
  void closeAction();

  // What the form would write for `epoch`.
  schema::EpochEntity copyValuesFromForm(const schema::EpochEntity& epoch) const;
  // Whether the form differs from the Epoch as opened.
  bool hasChanges() const;

  // --- State, for the page's observers and tests.
  const schema::EpochEntity& openedEpoch() const { return opened_; }
  bool isNew() const { return !opened_.id.has_value(); }
  bool isLocked() const { return is_locked_; }
  bool isSaving() const { return is_saving_; }
  int saveAttempts() const { return save_attempts_; }
  bool isClosed() const { return closed_; }
  bool titleHasFocus() const { return editor_bloc_.titleHasFocus(); }
  const std::optional<bool>& protectionExpected() const { return protection_expected_; }
  bool encryptNewPrivate() const { return encrypt_new_private_; }
  const std::vector<WorkspaceMetadata>& workspaces() const { return workspaces_; }
  const std::vector<std::string>& workspaceIdsWithKeys() const { return workspace_ids_with_keys_; }
  const std::vector<schema::EpochEntity>& relatedEpochs() const { return related_epochs_; }
  const std::vector<schema::EpochEntity>& conflicts() const { return conflicts_; }
  const std::optional<std::string>& selectedWorkspaceId() const { return selected_workspace_id_; }
  BillableSelection billableSelection() const { return billable_selection_; }
  bool hasBillableDefault() const { return has_billable_default_; }
  bool billableDefault() const { return billable_default_; }
  int notesMaxLines() const { return notes_max_lines_; }
  // Whether every loader has answered (or failed).
  bool loadersSettled() const { return pending_loaders_ == 0; }

  // --- Parts of the page.
  BaseScaffold& scaffold() { return *scaffold_; }
  TextController& titleController() { return *title_controller_; }
  TextController& notesController() { return *notes_controller_; }
  Gtk::Label& titleLabel() { return title_label_; }
  Gtk::Label& notesLabel() { return notes_label_; }
  EpochAutoComplete& titleInput() { return *title_input_; }
  QVTextField& notesField() { return *notes_field_; }
  Gtk::Widget& notesBox() { return notes_box_; }
  // The height the note box is animating to.
  int notesBoxTargetHeight() const { return notes_target_height_; }
  int notesBoxHeight() const { return notes_height_; }
  DateTimeRangeManager& range() { return *date_time_range_; }
  TimeRangeEditor& timeRangeEditor() { return *time_range_widget_; }
  TaskEditorPrivacyControls& privacyControls() { return privacy_; }
  RelatedActivities& relatedActivities() { return related_; }
  TaskEditorFooterActions& footer() { return footer_; }
  // The conflict dialog while it is shown.
  ConflictDialog* conflictDialog() { return conflict_dialog_.get(); }
  // The AI note card, shown for a saved Epoch opened with a profile.
  ai::AiNoteEpochEditor* aiNoteCard() { return ai_note_.get(); }

 protected:
  void on_size_allocate(Gtk::Allocation& allocation) override;

 private:
  using Alive = std::shared_ptr<bool>;

  void buildPage();
  void redraw();

  // Loaders, started without waiting when the editor opens.
  void initializeBillableState();
  void loadRelatedEpochs();
  Task<void> loadWorkspaceMetadata(Alive alive);
  Task<void> loadAvailableWorkspaceKeys(Alive alive);
  Task<void> loadEncryptionPolicy(Alive alive);
  Task<void> determineLockState(Alive alive);
  void startLoader(Task<void> loader);
  // Counts the loader as answered; false (after logging it) when it failed.
  bool settleLoader(const std::exception_ptr& failure, const std::string& what);

  Task<void> runSave(bool skipConflict, Alive alive);
  // True when the Epoch was written and the editor closed.
  Task<bool> saveSteps(bool skipConflict, Alive alive);
  bool validateEncryptionSelection();
  void applySavedValues(const schema::EpochEntity& saved);
  void showSaveError(const std::string& prefix, const std::exception_ptr& error);
  void showMessage(const std::string& message);

  void deleteAction();
  Task<void> runDelete(Alive alive);
  void openRelatedActivity(const schema::EpochEntity& epoch);
  // Closes the editor, then, once the asking handler returned, navigates.
  void leave(std::function<void(NavigationService&)> go, std::string what);

  void scheduleConflictDialog();
  void showConflictDialog();
  void closeConflictDialog();

  void updateNotesFieldHeight();
  void animateNotesBoxTo(int height);
  bool stepNotesAnimation(const Glib::RefPtr<Gdk::FrameClock>& clock);
  void applyNotesMaxLines();

  // The AI note card's inputs as the form stands.
  ai::AiNoteEpochEditorInputs aiNoteInputs();
  ai::AiNoteEpochNoteTarget aiNoteTarget() const;
  bool aiNoteProfileActive() const;
  bool aiNoteSelectionCurrent() const;
  void refreshAiNote();

  void trace(const std::string& line) const;
  void warn(const std::string& line) const;

  schema::EpochEntity opened_;
  TaskEditorServices services_;
  Options options_;
  Alive alive_ = std::make_shared<bool>(true);

  Instant opened_at_;
  std::optional<std::string> opened_profile_id_;
  std::shared_ptr<TextController> title_controller_;
  std::shared_ptr<TextController> notes_controller_;
  std::vector<schema::EpochEntity> conflicts_;
  TaskEditorBloc editor_bloc_;
  std::vector<schema::EpochEntity> related_epochs_;
  std::optional<std::string> selected_workspace_id_;
  BillableSelection billable_selection_ = BillableSelection::auto_;
  bool has_billable_default_ = false;
  bool billable_default_ = false;
  std::vector<WorkspaceMetadata> workspaces_;
  std::vector<std::string> workspace_ids_with_keys_;
  int notes_max_lines_ = kNotesMinLines;
  bool is_locked_ = false;
  bool is_saving_ = false;
  int save_attempts_ = 0;
  std::optional<bool> protection_expected_;
  bool encrypt_new_private_ = false;
  bool sync_enabled_ = false;
  bool personal_key_available_ = false;
  std::unique_ptr<DateTimeRangeManager> date_time_range_;
  std::unique_ptr<TimeRangeEditor> time_range_widget_;
  bool conflict_dialog_scheduled_ = false;
  bool is_deleting_ = false;
  bool closed_ = false;
  int pending_loaders_ = 0;

  // Widgets, top to bottom.
  std::unique_ptr<BaseScaffold> scaffold_;
  Gtk::ScrolledWindow scroller_;
  Gtk::Box list_{Gtk::ORIENTATION_VERTICAL, 10};
  Gtk::Box title_section_{Gtk::ORIENTATION_VERTICAL, 4};
  Gtk::Label title_label_;
  Gtk::EventBox title_shield_;
  std::unique_ptr<OnEnterRun> title_enter_;
  std::unique_ptr<EpochAutoComplete> title_input_;
  Gtk::Box notes_section_{Gtk::ORIENTATION_VERTICAL, 4};
  Gtk::Label notes_label_;
  Gtk::EventBox notes_shield_;
  Gtk::Box notes_box_{Gtk::ORIENTATION_VERTICAL, 0};
  std::unique_ptr<OnEnterRun> notes_enter_;
  std::unique_ptr<QVTextField> notes_field_;
  TaskEditorPrivacyControls privacy_;
  RelatedActivities related_;
  TaskEditorFooterActions footer_;
  std::unique_ptr<ConflictDialog> conflict_dialog_;
  std::unique_ptr<ai::AiNoteEpochEditor> ai_note_;
  // Counts the saves started, the card's session signal.
  ValueNotifier<int> ai_note_saves_{0};
  std::optional<ai::AiNoteEpochNoteTarget> ai_note_target_;
  Subscription ai_note_title_subscription_;

  // The note box's height animation.
  int notes_height_ = kNotesBoxMinHeight;
  int notes_target_height_ = kNotesBoxMinHeight;
  int notes_from_height_ = kNotesBoxMinHeight;
  std::optional<gint64> notes_animation_start_;
  guint notes_tick_ = 0;
  TimerHandle notes_shrink_;
  int last_width_ = 0;

  Subscription notes_text_subscription_;
  sigc::connection notes_focus_in_;
  sigc::connection notes_focus_out_;
  sigc::connection title_focus_in_;
  sigc::connection title_focus_out_;
};

}  // namespace qv
