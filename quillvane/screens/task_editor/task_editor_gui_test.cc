// The task editor under Xvfb over a real entry database file and a real
// Epoch store: new and edited Epochs, the unchanged save, the refusals in
// their order, the overlap choices, the store's failures as snack bars,
// delete, the lock state, related activities and the note's height.
#include "quillvane/screens/task_editor/task_editor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "quillvane/screens/task_editor/epoch_store_range_query.h"
#include "quillvane/services/epochs/epoch_entity_rules.h"
#include "quillvane/screens/task_editor/testing/task_editor_world.h"
#include "quillvane/widgets/snack_bar/app_snack_bar.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using schema::EpochEntity;

constexpr char kStale[] = "This activity changed elsewhere. Your edits remain open. Refresh before saving.";

class TaskEditorTest : public test::TaskEditorWorld {
 protected:
  // Runs the save and waits until it finished.
  void save(TaskEditor& editor, bool skipConflict = false) {
    editor.saveAction(skipConflict);
    ASSERT_TRUE(waitFor([&] { return !editor.isSaving(); }));
    qv::testing::pumpEvents();
  }

  ConflictDialog& conflictDialogOf(TaskEditor& editor) {
    EXPECT_TRUE(waitFor([&] { return editor.conflictDialog() != nullptr && editor.conflictDialog()->get_mapped(); }));
    return *editor.conflictDialog();
  }

  void focus(Gtk::Widget& widget) {
    widget.grab_focus();
    ASSERT_TRUE(waitFor([&] { return widget.has_focus(); }));
  }

  std::size_t liveCount() { return live().size(); }
};

TEST_F(TaskEditorTest, ANewEpochWithoutEndStartsRunningAndWithAnEndIsSavedCompleted) {
  struct Case {
    const char* name;
    bool withEnd;
  } cases[] = {{"running", false}, {"completed", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TaskEditor& editor = openEditor(fresh(c.name));
    EXPECT_EQ(editor.titleLabel().get_text(), "Enter activity title");
    EXPECT_EQ(editor.notesLabel().get_text(), "Enter activity notes");
    editor.notesController().setText("typed note");
    if (c.withEnd) {
      editor.range().setStart(DateTime::local(at(13, 0)));
      editor.range().setEnd(DateTime::local(at(14, 0)));
    }
    const int pops = navigator_.pops;
    save(editor);
    EXPECT_EQ(navigator_.pops, pops + 1) << "a successful save closes the editor";
    bool found = false;
    for (const schema::Epoch& row : live()) {
      if (row.title != c.name) continue;
      found = true;
      EXPECT_EQ(row.body, "typed note");
      EXPECT_EQ(row.end.has_value(), c.withEnd);
      if (c.withEnd) {
        EXPECT_EQ(row.start, at(13, 0));
        EXPECT_EQ(*row.end, at(14, 0));
      }
    }
    EXPECT_TRUE(found);
    closeEditor();
  }
}

TEST_F(TaskEditorTest, AnUnchangedSaveClosesWithoutWritingAndEachEditCounts) {
  const std::string id = add(ended(at(9, 0), 1h, "Review", "kept"));
  TaskEditor& editor = openEditor(*stored(id));
  const EpochEntity values = editor.copyValuesFromForm(editor.openedEpoch());
  EXPECT_EQ(values.visibility, "private");
  EXPECT_FALSE(values.isEncrypted) << "protection is off and sync is not on";
  EXPECT_FALSE(values.encryptedPayload.has_value());
  EXPECT_EQ(values.id, id);
  EXPECT_EQ(values.userId, "user-1");
  EXPECT_EQ(editor.titleLabel().get_text(), "Edit activity title:");
  EXPECT_EQ(editor.notesLabel().get_text(), "Edit activity notes:");
  EXPECT_FALSE(editor.hasChanges());
  const std::string before = stampOf(id);
  ASSERT_FALSE(before.empty());
  save(editor);
  EXPECT_EQ(navigator_.pops, 1);
  EXPECT_EQ(stampOf(id), before) << "no new CRDT stamp";

  struct Edit {
    const char* what;
    std::function<void(TaskEditor&)> apply;
  } edits[] = {
      {"title", [](TaskEditor& e) { e.titleController().setText("Review 2"); }},
      {"note", [](TaskEditor& e) { e.notesController().setText("other"); }},
      {"start", [](TaskEditor& e) { e.range().setStart(DateTime::local(at(8, 30))); }},
      {"end", [](TaskEditor& e) { e.range().setEnd(DateTime::local(at(10, 30))); }},
      {"billable",
       [](TaskEditor& e) {
         e.privacyControls().billableToggle().segment(BillableSelection::billable).clicked();
       }},
  };
  for (const Edit& edit : edits) {
    SCOPED_TRACE(edit.what);
    TaskEditor& changed = openEditor(*stored(id));
    edit.apply(changed);
    EXPECT_TRUE(changed.hasChanges());
  }
}

TEST_F(TaskEditorTest, TwoQuickEntersSaveOnce) {
  struct Case {
    const char* field;
    std::function<Gtk::Widget&(TaskEditor&)> widget;
  } cases[] = {
      {"title", [](TaskEditor& e) -> Gtk::Widget& { return e.titleInput().entry(); }},
      {"note", [](TaskEditor& e) -> Gtk::Widget& { return e.notesField().inputWidget(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    navigator_.pops = 0;
    const std::size_t before = liveCount();
    EpochEntity epoch = fresh(std::string("Once in the ") + c.field);
    epoch.start = at(8, 0) + (before == 0 ? 0min : 2h);
    epoch.end = epoch.start + 1h;
    TaskEditor& editor = openEditor(epoch);
    focus(c.widget(editor));
    qv::testing::tapKey(window_, GDK_KEY_Return);
    qv::testing::tapKey(window_, GDK_KEY_Return);
    EXPECT_EQ(editor.saveAttempts(), 1) << "the second Enter came while the first save ran";
    ASSERT_TRUE(waitFor([&] { return navigator_.pops == 1; }));
    qv::testing::pumpEvents();
    EXPECT_EQ(liveCount(), before + 1);
    EXPECT_EQ(navigator_.pops, 1);
    closeEditor();
  }
}

TEST_F(TaskEditorTest, ANoteChangedElsewhereRefusesTheSaveAndATitleChangedElsewhereDoesNot) {
  const std::string id = add(ended(at(9, 0), 1h, "Original", "first note"));
  {
    TaskEditor& editor = openEditor(*stored(id));
    EpochEntity elsewhere = *stored(id);
    elsewhere.body = "written by another editor";
    runTask(store_->updateEpochIfUnchanged(elsewhere, *stored(id)));
    editor.titleController().setText("Mine");
    save(editor);
    EXPECT_EQ(snackBarText(editor), kStale);
    EXPECT_EQ(shownMessage(editor)->severity, AppSnackBarSeverity::error);
    EXPECT_EQ(shownMessage(editor)->displayTime, std::chrono::milliseconds(5000));
    EXPECT_EQ(navigator_.pops, 0) << "the editor stays open";
    EXPECT_EQ(stored(id)->title, "Original");
    EXPECT_EQ(editor.titleController().text(), "Mine") << "the user's values stay";
  }
  {
    TaskEditor& editor = openEditor(*stored(id));
    EpochEntity elsewhere = *stored(id);
    elsewhere.title = "Renamed elsewhere";
    runTask(store_->updateEpochIfUnchanged(elsewhere, *stored(id)));
    editor.range().setEnd(DateTime::local(at(10, 30)));
    save(editor);
    EXPECT_EQ(navigator_.pops, 1);
    EXPECT_EQ(stored(id)->end, at(10, 30));
    EXPECT_EQ(stored(id)->title, "Original") << "the editor's title is written";
  }
}

TEST_F(TaskEditorTest, AnOverlapOffersThreeChoices) {
  struct Case {
    const char* choice;
    std::optional<std::pair<int, int>> savedHours;
  } cases[] = {
      {"suggestion", std::make_pair(11 * 60, 12 * 60)},
      {"manage manually", std::make_pair(10 * 60 + 30, 12 * 60)},
      {"cancel", std::nullopt},
  };
  Duration day{};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.choice);
    day -= 24h;
    add(ended(at(10, 0) + day, 1h, "Other"));
    TaskEditor& editor = openEditor(fresh(c.choice));
    editor.range().setStart(DateTime::local(at(10, 30) + day));
    editor.range().setEnd(DateTime::local(at(12, 0) + day));
    save(editor);
    EXPECT_EQ(navigator_.pops, 0);
    ASSERT_EQ(editor.conflicts().size(), 1u);
    ConflictDialog& dialog = conflictDialogOf(editor);
    ASSERT_EQ(dialog.rows().size(), 1u);
    EXPECT_EQ(dialog.rows()[0].first->get_text(), "Other");
    EXPECT_TRUE(dialog.suggestion().available());
    const std::string choice = c.choice;
    if (choice == "suggestion") dialog.suggestionButton().clicked();
    if (choice == "manage manually") dialog.manageManuallyButton().clicked();
    if (choice == "cancel") dialog.cancelButton().clicked();
    EXPECT_EQ(editor.conflictDialog(), nullptr);
    EXPECT_TRUE(editor.conflicts().empty());
    ASSERT_TRUE(waitFor([&] { return !editor.isSaving(); }));
    if (c.savedHours) {
      ASSERT_TRUE(waitFor([&] { return navigator_.pops == 1; }));
    }
    qv::testing::pumpEvents();
    std::optional<schema::Epoch> row;
    for (const schema::Epoch& found : live()) {
      if (found.title == c.choice) row = found;
    }
    if (!c.savedHours) {
      EXPECT_FALSE(row.has_value()) << "nothing saved";
      EXPECT_EQ(navigator_.pops, 0) << "the editor stays open";
    } else {
      ASSERT_TRUE(row.has_value());
      EXPECT_EQ(row->start, at(0, 0) + day + std::chrono::minutes(c.savedHours->first));
      EXPECT_EQ(row->end, at(0, 0) + day + std::chrono::minutes(c.savedHours->second));
    }
    navigator_.pops = 0;
    closeEditor();
  }
}

TEST_F(TaskEditorTest, NoTimeSlotAvailableClosesTheDialogWithoutSaving) {
  add(ended(at(9, 0), 4h, "Covering"));
  TaskEditor& editor = openEditor(fresh("Inside"));
  editor.range().setStart(DateTime::local(at(10, 0)));
  editor.range().setEnd(DateTime::local(at(11, 0)));
  save(editor);
  ConflictDialog& dialog = conflictDialogOf(editor);
  EXPECT_FALSE(dialog.suggestion().available());
  dialog.suggestionButton().clicked();
  qv::testing::pumpEvents();
  EXPECT_EQ(editor.conflictDialog(), nullptr);
  EXPECT_FALSE(editor.isSaving());
  EXPECT_EQ(navigator_.pops, 0);
  EXPECT_EQ(liveCount(), 1u);
}

TEST_F(TaskEditorTest, TheEditedEpochIsNoConflictOfItself) {
  const std::string id = add(ended(at(10, 0), 1h, "Self"));
  TaskEditor& editor = openEditor(*stored(id));
  editor.range().setEnd(DateTime::local(at(11, 30)));
  save(editor);
  EXPECT_TRUE(editor.conflicts().empty());
  EXPECT_EQ(navigator_.pops, 1);
  EXPECT_EQ(stored(id)->end, at(11, 30));
}

TEST_F(TaskEditorTest, AnEpochDeletedElsewhereFailsTheUpdateAndTheEditorStaysOpen) {
  const std::string id = add(ended(at(9, 0), 1h, "Gone soon"));
  TaskEditor& editor = openEditor(*stored(id));
  runTask(store_->removeEpoch(*stored(id)));
  editor.titleController().setText("Edited");
  save(editor);
  EXPECT_EQ(snackBarText(editor),
            "Failed to update task: The activity no longer exists. Keep this editor open and refresh the List before "
            "trying again.");
  EXPECT_EQ(navigator_.pops, 0);
  EXPECT_TRUE(live().empty());
}

TEST_F(TaskEditorTest, AWorkspaceSelectedWhileNoWorkspaceIsKnownIsRefused) {
  EpochEntity team = ended(at(9, 0), 1h, "Team work");
  team.visibility = "team";
  team.workspaceId = "w-1";
  const std::string id = add(team);
  TaskEditor& editor = openEditor(*stored(id));
  EXPECT_TRUE(editor.workspaces().empty());
  const EpochEntity values = editor.copyValuesFromForm(editor.openedEpoch());
  EXPECT_EQ(values.visibility, "team");
  EXPECT_EQ(values.workspaceId, "w-1");
  EXPECT_TRUE(values.isEncrypted) << "a team Epoch is always written encrypted";
  EXPECT_FALSE(values.isBillable.has_value()) << "Auto leaves the project default";
  EXPECT_TRUE(editor.hasChanges()) << "the encryption it would be written with differs";
  editor.titleController().setText("Team work 2");
  save(editor);
  EXPECT_EQ(snackBarText(editor), "Add team access before selecting a workspace.");
  EXPECT_EQ(shownMessage(editor)->displayTime, std::chrono::milliseconds(4000));
  EXPECT_EQ(navigator_.pops, 0);
  EXPECT_EQ(stored(id)->title, "Team work");
}

TEST_F(TaskEditorTest, ALockedEpochCannotBeSavedButCanBeDeleted) {
  EpochEntity locked = ended(at(9, 0), 1h, "");
  locked.isEncrypted = true;
  locked.encryptedPayload = "not-a-payload";
  locked.dekId = "missing-dek";
  const std::string id = add(locked);
  locked.id = id;
  TaskEditor& editor = openEditor(locked);
  ASSERT_TRUE(waitFor([&] { return editor.isLocked(); }));
  qv::testing::pumpEvents();
  EXPECT_FALSE(editor.footer().saveButton().get_sensitive());
  EXPECT_TRUE(editor.privacyControls().lockedRow().get_visible());

  focus(editor.titleInput().entry());
  qv::testing::tapKey(window_, GDK_KEY_Return);
  EXPECT_EQ(editor.saveAttempts(), 1) << "Enter in the title saves";
  EXPECT_EQ(snackBarText(editor), "Unlock access to edit this protected entry.");
  EXPECT_EQ(navigator_.pops, 0);

  editor.footer().deleteButton().clicked();
  ASSERT_TRUE(waitFor([&] { return navigator_.pops == 1; }));
  EXPECT_TRUE(live().empty());
}

TEST_F(TaskEditorTest, DeleteWaitsForTheStoreAndShowsItsFailure) {
  const std::string id = add(ended(at(9, 0), 1h, "Keep me"));
  TaskEditor& editor = openEditor(*stored(id));
  refuseMutations_ = true;
  editor.footer().deleteButton().clicked();
  EXPECT_EQ(snackBarText(editor), "Failed to delete task: Personal changes are on hold.");
  EXPECT_EQ(navigator_.pops, 0) << "the editor closes only after the delete succeeded";
  EXPECT_EQ(liveCount(), 1u);

  refuseMutations_ = false;
  editor.footer().deleteButton().clicked();
  ASSERT_TRUE(waitFor([&] { return navigator_.pops == 1; }));
  EXPECT_TRUE(live().empty());
}

TEST_F(TaskEditorTest, TheListsRefreshedEpochOpenedAgainSavesCleanly) {
  const std::string id = add(ended(at(9, 0), 1h, "First"));
  TaskEditor& editor = openEditor(*stored(id));
  editor.titleController().setText("Second");
  editor.range().setEnd(DateTime::local(at(10, 15)));
  save(editor);
  ASSERT_EQ(navigator_.pops, 1);
  EXPECT_EQ(editor.openedEpoch().title, "Second") << "the opened Epoch carries the saved values";
  EXPECT_TRUE(epochs::sameEpochEntity(editor.openedEpoch(), *stored(id))) << "a plain Epoch saves as it is shown";

  auto shown = [&]() -> std::optional<EpochEntity> {
    if (!store_->epochs().hasValue()) return std::nullopt;
    for (const EpochEntity& epoch : store_->epochs().value()) {
      if (epoch.id == id && epoch.title == "Second") return epoch;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(waitFor([&] { return shown().has_value(); }));
  TaskEditor& again = openEditor(*shown());
  again.notesController().setText("added later");
  save(again);
  EXPECT_EQ(navigator_.pops, 2) << "no stale-write refusal";
  EXPECT_EQ(stored(id)->body, "added later");
  EXPECT_EQ(stored(id)->title, "Second");
}

TEST_F(TaskEditorTest, ANegativeRangeIsRefusedWithTheCorrectedRange) {
  TaskEditor& editor = openEditor(fresh("Backwards"));
  editor.range().setStart(DateTime::local(at(10, 0)));
  editor.range().setEnd(DateTime::local(at(9, 0)));
  save(editor);
  EXPECT_EQ(navigator_.pops, 0);
  EXPECT_EQ(editor.timeRangeEditor().messageLine().get_text(), "Time range was negative!");
  EXPECT_EQ(editor.range().end(), DateTime::local(at(10, 15)));
  EXPECT_TRUE(live().empty());
}

TEST_F(TaskEditorTest, AnArgumentThatIsNoEpochShowsNoActivitySelected) {
  TaskEditorPage& page = openPage(std::string("not an epoch"));
  EXPECT_EQ(page.editor(), nullptr);
  ASSERT_NE(page.emptyPage(), nullptr);
  auto* title = dynamic_cast<Gtk::Label*>(&page.emptyPage()->title());
  ASSERT_NE(title, nullptr);
  EXPECT_EQ(title->get_text(), "Edit Activity");
  EXPECT_EQ(page.emptyLabel().get_text(), "No activity selected.");
}

TEST_F(TaskEditorTest, LoaderFailuresGoToTheLogAndLeaveTheDefaults) {
  workspaces_ = []() -> Task<std::vector<WorkspaceMetadata>> {
    throw std::runtime_error("offline");
    co_return {};
  };
  TaskEditor& editor = openEditor(fresh("Offline"));
  EXPECT_TRUE(editor.workspaces().empty());
  EXPECT_TRUE(sink_->contains("[TASK_EDITOR] Warning: Failed to load workspace metadata: offline"));
  EXPECT_EQ(editor.protectionExpected(), std::optional<bool>(false));
  EXPECT_FALSE(editor.encryptNewPrivate());
}

TEST_F(TaskEditorTest, ALoaderAnsweringAfterTheEditorClosedIsDropped) {
  Completer<std::vector<WorkspaceMetadata>> answer;
  workspaces_ = [&answer]() -> Task<std::vector<WorkspaceMetadata>> { co_return co_await answer.future(); };
  TaskEditor* editor = openPage(fresh("Short-lived")).editor();
  ASSERT_NE(editor, nullptr);
  EXPECT_FALSE(editor->loadersSettled());
  closeEditor();
  answer.complete({});
  qv::testing::pumpEvents();
  EXPECT_FALSE(sink_->contains("[TASK_EDITOR]")) << "nothing reached the closed editor";
}

TEST_F(TaskEditorTest, ARelatedActivityReplacesTheEditor) {
  const std::string first = add(ended(at(9, 0), 1h, "Same"));
  const std::string second = add(ended(at(11, 0), 1h, "Same", "the other one"));
  add(ended(at(13, 0), 1h, "Different"));
  TaskEditor& editor = openEditor(*stored(first));
  ASSERT_TRUE(waitFor([&] { return editor.relatedEpochs().size() == 1; }));
  EXPECT_EQ(editor.relatedEpochs()[0].id, second);
  EXPECT_TRUE(editor.relatedActivities().get_visible());
  ASSERT_FALSE(editor.relatedActivities().shownRows().empty());
  editor.relatedActivities().shownRows()[0].row->activate();
  ASSERT_TRUE(waitFor([&] { return !navigator_.replaced.empty(); }));
  EXPECT_EQ(navigator_.replaced, std::vector<std::string>{"/taskEditor"});
  EXPECT_EQ(navigator_.replacedWith[0].id, second);
}

TEST_F(TaskEditorTest, TheNoteGrowsWhileFocusedWithLongTextAndShrinksAQuarterSecondAfterLeaving) {
  TaskEditor& editor = openEditor(fresh("Notes"));
  EXPECT_EQ(editor.notesMaxLines(), TaskEditor::kNotesMinLines);
  focus(editor.notesField().inputWidget());
  editor.notesController().setText("one\ntwo\nthree\nfour\nfive");
  EXPECT_EQ(editor.notesMaxLines(), TaskEditor::kNotesFocusedMaxLines);
  EXPECT_EQ(editor.notesBoxTargetHeight(), TaskEditor::kNotesBoxMaxHeight);
  ASSERT_TRUE(waitFor([&] { return editor.notesBoxHeight() == TaskEditor::kNotesBoxMaxHeight; }));

  focus(editor.titleInput().entry());
  EXPECT_EQ(editor.notesBoxTargetHeight(), TaskEditor::kNotesBoxMinHeight) << "the box shrinks at once";
  EXPECT_EQ(editor.notesMaxLines(), TaskEditor::kNotesFocusedMaxLines) << "the line limit waits";
  ASSERT_TRUE(waitFor([&] { return editor.notesMaxLines() == TaskEditor::kNotesMinLines; }));
  ASSERT_TRUE(waitFor([&] { return editor.notesBoxHeight() == TaskEditor::kNotesBoxMinHeight; }));
}

TEST_F(TaskEditorTest, TheStoreRangeQueryAnswersTheEpochsInTheRangeWithTheRunningOne) {
  makeStore();
  add(ended(at(9, 0), 1h, "Before"));
  add(ended(at(10, 0), 1h, "Inside"));
  EpochEntity running = fresh("Running");
  running.start = at(10, 30);
  add(running);
  EpochStoreRangeQuery query(store_);
  struct Case {
    Instant start;
    Instant end;
    std::vector<std::string> titles;
    const char* why;
  };
  for (const Case& c : std::vector<Case>{
           {at(10, 0), at(12, 0), {"Before", "Inside", "Running"}, "touching counts, and the running one"},
           {at(8, 0), at(10, 0), {"Before", "Inside"}, "the running one starts after the range"},
           {at(10, 30), at(10, 30), {"Inside", "Running"}, "a start on the range's end counts"},
       }) {
    const std::vector<EpochEntity> found =
        runTask(query.epochsBetween(DateTimeRange{DateTime::local(c.start), DateTime::local(c.end)}));
    std::vector<std::string> titles;
    for (const EpochEntity& epoch : found) titles.push_back(epoch.title);
    std::sort(titles.begin(), titles.end());
    EXPECT_EQ(titles, c.titles) << c.why;
  }
}

// The clock reads 15:00; "Running" started at 14:00.
TEST_F(TaskEditorTest, AnEndedEntryOverTheRunningOneShowsTheOverlapButANewRunningOneDoesNot) {
  makeStore();
  EpochEntity running = fresh("Running");
  running.start = at(14, 0);
  runTask(store_->startTracking(running));
  ASSERT_TRUE(runTask(store_->isTracking()));

  const std::string id = add(ended(at(12, 0), 1h, "Moved"));
  TaskEditor& editor = openEditor(*stored(id));
  editor.range().setStart(DateTime::local(at(13, 30)));
  editor.range().setEnd(DateTime::local(at(14, 30)));
  save(editor);
  ASSERT_EQ(editor.conflicts().size(), 1u) << "the running entry counts up to now";
  EXPECT_EQ(editor.conflicts()[0].title, "Running");
  ConflictDialog& dialog = conflictDialogOf(editor);
  EXPECT_EQ(dialog.suggestion(), (TimeSlotSuggestion{DateTime::local(at(13, 30)), DateTime::local(at(14, 0))}));
  dialog.cancelButton().clicked();
  qv::testing::pumpEvents();
  EXPECT_EQ(stored(id)->end, at(13, 0)) << "nothing saved";
  closeEditor();

  // A new running entry from 14:30 stops the running one there: no overlap.
  TaskEditor& fresher = openEditor(fresh("Next"));
  fresher.range().setStart(DateTime::local(at(14, 30)));
  save(fresher);
  EXPECT_TRUE(fresher.conflicts().empty());
  EXPECT_EQ(navigator_.pops, 1);
}

TEST_F(TaskEditorTest, ACompletedEntryEndingInTheFutureIsRefusedAndItsFixUpStopsAtNow) {
  TaskEditor& editor = openEditor(fresh("Later"));
  editor.range().setStart(DateTime::local(at(14, 0)));
  editor.range().setEnd(DateTime::local(at(15, 5)));
  save(editor);
  EXPECT_EQ(editor.timeRangeEditor().messageLine().get_text(), "End time cannot be in the future.");
  EXPECT_EQ(navigator_.pops, 0);

  // An end before the start comes back as 15 minutes, but no later than now.
  editor.range().setStart(DateTime::local(at(14, 50)));
  editor.range().setEnd(DateTime::local(at(14, 0)));
  save(editor);
  EXPECT_EQ(editor.timeRangeEditor().messageLine().get_text(), "Time range was negative!");
  EXPECT_EQ(editor.range().end(), DateTime::local(at(15, 0)));
  save(editor);
  EXPECT_EQ(navigator_.pops, 1);
  ASSERT_EQ(liveCount(), 1u);
  EXPECT_EQ(live()[0].end, at(15, 0));
}

}  // namespace
}  // namespace qv
