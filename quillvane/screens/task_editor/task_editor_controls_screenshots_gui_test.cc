// Renders the task editor's controls in both themes into
// <build>/screenshots/task-editor-controls-<state>-<theme>.png for review:
// unlocked with two workspaces (one without its team key) and the footer of
// a saved Epoch, locked, and the related activities table.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/time/iso8601.h"
#include "quillvane/screens/task_editor/task_editor_controls.h"
#include "quillvane/services/workspaces/workspace_metadata.h"
#include "quillvane/theme/app_frame.h"
#include "quillvane/theme/material_theme.h"
#include "quillvane/utils/testing/local_zone_scope.h"
#include "quillvane/widgets/testing/gui_test_support.h"
#include "quillvane/widgets/testing/themed_screenshot.h"

namespace qv {
namespace {

class TaskEditorControlsScreenshotsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::initGtkForTests(); }

  // Shows `widget` in a themed frame of the window's width and saves it.
  static void capture(Gtk::Widget& widget, const std::string& state, ThemeMode mode) {
    widget.set_margin_start(12);
    widget.set_margin_end(12);
    widget.set_margin_top(12);
    widget.set_margin_bottom(12);
    const std::string theme = mode == ThemeMode::dark ? "dark" : "light";
    testing::captureThemed(widget, "task-editor-controls-" + state + "-" + theme, mode);
  }

  static std::vector<WorkspaceMetadata> workspaces() {
    const DateTime fetched = DateTime::utc(parseIso8601("2026-03-10T12:00:00.000Z"));
    return {WorkspaceMetadata("w-ops", "Operations", "member", "active", fetched),
            WorkspaceMetadata("w-design", "Design", "member", "active", fetched)};
  }

  testing::LocalZoneScope zone_{"UTC"};
};

TEST_F(TaskEditorControlsScreenshotsTest, UnlockedLockedAndRelatedInBothThemes) {
  schema::EpochEntity saved;
  saved.id = "e-1";
  std::vector<schema::EpochEntity> related;
  for (int i = 0; i < 12; ++i) {
    schema::EpochEntity epoch;
    epoch.id = "r-" + std::to_string(i);
    epoch.title = i == 0 ? "QV@A rather long activity title that does not fit in its column"
                         : "QV@Release notes " + std::to_string(i);
    epoch.body = i % 3 == 0 ? "" : "Drafted the section on sync";
    epoch.start = parseIso8601("2026-03-10T08:00:00.000Z") + std::chrono::minutes(50 * i);
    if (i != 0) epoch.end = epoch.start + std::chrono::minutes(45);
    related.push_back(epoch);
  }

  for (ThemeMode mode : {ThemeMode::light, ThemeMode::dark}) {
    SCOPED_TRACE(mode == ThemeMode::dark ? "dark" : "light");
    for (bool locked : {false, true}) {
      Gtk::Box column(Gtk::ORIENTATION_VERTICAL, 16);
      TaskEditorPrivacyControls controls;
      controls.update(
          locked, std::string("w-ops"), workspaces(), {"w-ops"}, [](std::optional<std::string>) {},
          BillableSelection::billable, [](BillableSelection) {},
          billableHintText(true, false, BillableSelection::billable));
      TaskEditorFooterActions footer;
      footer.update(saved, locked, [] {}, [] {}, [] {});
      column.pack_start(controls, false, false);
      column.pack_start(footer, false, false);
      capture(column, locked ? "locked" : "unlocked", mode);
    }
    RelatedActivities table;
    table.update(related, [](const schema::EpochEntity&) {});
    capture(table, "related", mode);
  }
}

}  // namespace
}  // namespace qv
