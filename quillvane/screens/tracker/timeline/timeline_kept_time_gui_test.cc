// The selected-evidence card's count-time notice over the real engine under
// Xvfb: "Keep its time as work" from the activity options, then "Change"
// in the notice, a destination picked in "Count time in…", and Undo.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "quillvane/screens/integrations/testing/privacy_gui_driver.h"
#include "quillvane/screens/tracker/timeline/timeline_curation_world.h"
#include "quillvane/screens/tracker/timeline/timeline_day_view_testing.h"
#include "quillvane/screens/tracker/timeline/timeline_evidence_card.h"
#include "quillvane/screens/tracker/timeline/timeline_inspector.h"
#include "quillvane/screens/tracker/timeline/timeline_view.h"
#include "quillvane/theme/app_frame.h"
#include "quillvane/theme/material_theme.h"
#include "quillvane/widgets/testing/gui_test_support.h"

namespace qv {
namespace {

using autotracking::AutotrackingReviewConstituent;
using autotracking::test::click;
using autotracking::test::findNamed;
using curation_test::at;
using qv::testing::runUntil;

class CountTimeChange : public curation_test::TimelineCurationWorld {
 protected:
  void SetUp() override {
    qv::testing::initGtkForTests();
    TimelineCurationWorld::SetUp();
    view_ = timeline_test::dayViewOver(controller_);
    window_ = std::make_unique<qv::testing::TestWindow>();
    window_->set_default_size(1100, 900);
    frame_ = std::make_unique<AppFrame>("Quillvane", material_.light(), material_.dark(), ThemeMode::light);
    frame_->add(*view_);
    window_->add(*frame_);
    window_->showAndWait();
    view_->setInspectorEvidenceExpanded(true);
  }
  void TearDown() override {
    for (Gtk::Window* window : Gtk::Window::list_toplevels()) {
      if (window->get_name() == "count-time-destination-dialog") window->hide();
    }
    view_.reset();
    frame_.reset();
    window_.reset();
    qv::testing::pumpEvents();
    TimelineCurationWorld::TearDown();
  }

  void settle() {
    qv::testing::waitForFrames(*view_, 3);
    qv::testing::pumpEvents();
  }

  ProductionSelectedEvidenceCard* card() {
    return view_->inspector().panel() ? view_->inspector().panel()->evidenceCard() : nullptr;
  }

  // The mapped "Count time in…" dialog, once it is on screen.
  Gtk::Window* destinationDialog() {
    for (Gtk::Window* window : Gtk::Window::list_toplevels()) {
      if (window->get_name() == "count-time-destination-dialog" && window->get_mapped()) return window;
    }
    return nullptr;
  }

  // Read on screen: a notice shown again since the last layout has its
  // window still hidden, and a click on it goes nowhere.
  bool noticeReads(const std::string& text) {
    Gtk::Widget& bar = view_->snackBar();
    return bar.get_visible() && bar.get_window() && gdk_window_is_viewable(bar.get_window()->gobj()) &&
           view_->snackBarText().get_text() == text;
  }

  MaterialTheme material_;
  std::unique_ptr<qv::testing::TestWindow> window_;
  std::unique_ptr<AppFrame> frame_;
  std::unique_ptr<ProductionDayTimelineView> view_;
};

TEST_F(CountTimeChange, ChangeMovesTheKeptTimeToThePickedActivityAndUndoBringsTheFirstBack) {
  const auto [suggestion, terminal] = activity("make test \u2014 Konsole", at(9, 40));
  const auto [earlier, report] = activity("report.md \u2014 Kate", at(9, 20, 45));
  const auto [later, notes] = activity("notes.md \u2014 Kate", at(10, 5));
  controller_->selectSingle(suggestion.id);
  settle();
  ASSERT_TRUE(runUntil([&] { return card() != nullptr; }));
  std::size_t index = 0;
  while (index < suggestion.constituents.size() && suggestion.constituents[index].id != terminal.id) ++index;
  card()->setFrameIndex(index);
  settle();
  ASSERT_EQ(card()->titleLine().get_text(), "Konsole \u00b7 make test \u2014 Konsole");

  AutotrackingPrivacyOperationBoundary& options = card()->activityOptions();
  click(options.openButton());
  ASSERT_TRUE(runUntil([&] { return options.dialog() && options.dialog()->get_mapped(); }));
  qv::testing::waitForFrames(*options.dialog(), 2);
  Gtk::Widget* keep = findNamed(*options.dialog(), "privacy-operation-count_time_only");
  ASSERT_NE(keep, nullptr);
  click(*keep);
  const std::string first = "Konsole hidden \u00b7 25m retained in report.md \u2014 Kate.";
  ASSERT_TRUE(runUntil([&] { return noticeReads(first); })) << view_->snackBarText().get_text();
  EXPECT_EQ(workOfTheTerminalTime(), "window:report.md \u2014 Kate");
  EXPECT_EQ(view_->snackBarAction().get_name(), "count-time-change-destination");

  click(view_->snackBarAction());
  ASSERT_TRUE(runUntil([&] { return destinationDialog() != nullptr; }));
  Gtk::Window& dialog = *destinationDialog();
  qv::testing::waitForFrames(dialog, 2);
  EXPECT_EQ(dialog.get_title(), "Count time in\u2026");
  ASSERT_NE(findNamed(dialog, "count-time-destination-" + report.id), nullptr);
  Gtk::Widget* toNotes = findNamed(dialog, "count-time-destination-" + notes.id);
  ASSERT_NE(toNotes, nullptr);
  EXPECT_EQ(toNotes->get_accessible()->get_name(), "notes.md \u2014 Kate");
  click(*toNotes);

  const std::string moved = "Konsole hidden \u00b7 25m retained in notes.md \u2014 Kate.";
  ASSERT_TRUE(runUntil([&] { return noticeReads(moved); })) << view_->snackBarText().get_text();
  EXPECT_EQ(destinationDialog(), nullptr);
  EXPECT_EQ(workOfTheTerminalTime(), "window:notes.md \u2014 Kate");
  EXPECT_TRUE(view_->snackBarAction().get_visible()) << "the kept time can be moved again";

  click(view_->snackBarUndo());
  ASSERT_TRUE(runUntil([&] { return workOfTheTerminalTime() == "window:report.md \u2014 Kate"; }))
      << "Undo gives the time back to the first destination";
  EXPECT_EQ(controller_->latestUndoLabel(), "Keep its time as work");
}

}  // namespace
}  // namespace qv
