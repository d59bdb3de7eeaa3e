// Renders the task editor in both themes into
// <build>/screenshots/task-editor-<state>-<theme>.png for review: a new
// entry, a saved entry with related activities, and the overlap dialog.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "quillvane/screens/task_editor/testing/task_editor_world.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

class TaskEditorScreenshotsTest : public test::TaskEditorWorld {
 protected:
  std::string themeName() const { return theme_ == ThemeMode::dark ? "dark" : "light"; }

  void save(Gtk::Widget& shown, Gtk::Widget& rendered, const std::string& name) {
    qv::testing::waitForFrames(shown, 4);
    auto surface = qv::testing::renderWidget(rendered);
    const std::filesystem::path file =
        qv::testing::screenshotDirectory() / ("task-editor-" + name + "-" + themeName() + ".png");
    surface->write_to_png(file.string());
    EXPECT_TRUE(std::filesystem::exists(file)) << file;
  }
};

TEST_F(TaskEditorScreenshotsTest, NewSavedAndOverlappingEntriesInBothThemes) {
  const std::string saved = add(ended(at(9, 0), 90min, "QV@Design review", "Walked through the new editor."));
  add(ended(at(11, 0), 30min, "QV@Design review", "Follow-up"));
  for (ThemeMode mode : {ThemeMode::light, ThemeMode::dark}) {
    SCOPED_TRACE(themeName());
    theme_ = mode;
    {
      TaskEditor& editor = openEditor(fresh("Undefined"));
      save(editor, *frame_, "new");
    }
    {
      TaskEditor& editor = openEditor(*stored(saved));
      ASSERT_TRUE(waitFor([&] { return !editor.relatedEpochs().empty(); }));
      save(editor, *frame_, "existing");
    }
    {
      TaskEditor& editor = openEditor(fresh("Overlapping"));
      editor.range().setStart(DateTime::local(at(9, 30)));
      editor.range().setEnd(DateTime::local(at(10, 45)));
      editor.saveAction();
      ASSERT_TRUE(waitFor([&] { return editor.conflictDialog() != nullptr && editor.conflictDialog()->get_mapped(); }));
      save(*editor.conflictDialog(), *editor.conflictDialog(), "conflict-dialog");
    }
    closeEditor();
  }
}

}  // namespace
}  // namespace qv
