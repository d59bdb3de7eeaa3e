// The task editor's controls under Xvfb: what the privacy controls show for
// the workspaces and keys they are given, that every choice only calls back
// (the page redraws), the footer's buttons and the paged related table.
#include "quillvane/screens/task_editor/task_editor_controls.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/time/iso8601.h"
#include "quillvane/services/workspaces/workspace_metadata.h"
#include "quillvane/theme/app_frame.h"
#include "quillvane/theme/material_theme.h"
#include "quillvane/utils/testing/local_zone_scope.h"
#include "quillvane/widgets/testing/gui_test_support.h"

namespace qv {
namespace {

const Instant kFetched = parseIso8601("2026-03-10T12:00:00.000Z");

WorkspaceMetadata workspace(const std::string& id, const std::string& name) {
  return WorkspaceMetadata(id, name, "member", "active", DateTime::utc(kFetched));
}

std::vector<Gtk::ToggleButton*> activeChips(WorkspacePicker& picker) {
  std::vector<Gtk::ToggleButton*> active;
  for (Gtk::ToggleButton* chip : picker.chips()) {
    if (chip->get_active()) active.push_back(chip);
  }
  return active;
}

std::string chipText(Gtk::ToggleButton& chip) {
  std::string text;
  auto* content = dynamic_cast<Gtk::Container*>(chip.get_child());
  for (Gtk::Widget* child : content->get_children()) {
    if (auto* label = dynamic_cast<Gtk::Label*>(child)) text += label->get_text();
  }
  return text;
}

// A real press and release in the middle of a widget, once it is laid out
// where it is drawn.
void click(Gtk::Widget& widget) {
  testing::waitForFrames(widget);
  const double x = widget.get_allocated_width() / 2.0;
  const double y = widget.get_allocated_height() / 2.0;
  testing::sendPointer(widget, GDK_BUTTON_PRESS, x, y);
  testing::sendPointer(widget, GDK_BUTTON_RELEASE, x, y);
  testing::pumpEvents();
}

class PrivacyControlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::initGtkForTests(); }

  void SetUp() override {
    window_.add(controls_);
    window_.showAndWait();
  }

  // Draws the controls from the fixture's values, as the page does.
  void redraw() {
    controls_.update(
        locked_, selected_, workspaces_, withKeys_,
        [this](std::optional<std::string> id) { chosenWorkspaces_.push_back(id); }, billable_,
        [this](BillableSelection value) { chosenBillable_.push_back(value); },
        billableHintText(false, false, billable_));
    testing::pumpEvents();
  }

  testing::TestWindow window_;
  TaskEditorPrivacyControls controls_;
  bool locked_ = false;
  std::optional<std::string> selected_;
  std::vector<WorkspaceMetadata> workspaces_;
  std::vector<std::string> withKeys_;
  BillableSelection billable_ = BillableSelection::auto_;
  std::vector<std::optional<std::string>> chosenWorkspaces_;
  std::vector<BillableSelection> chosenBillable_;
};

TEST_F(PrivacyControlsTest, WithoutWorkspacesOnlyTheBillableSectionShows) {
  redraw();
  EXPECT_FALSE(controls_.lockedRow().get_mapped());
  EXPECT_TRUE(controls_.unlockedControls().get_mapped());
  EXPECT_FALSE(controls_.teamSection().get_mapped());
  EXPECT_TRUE(controls_.billableLabel().get_mapped());
  EXPECT_EQ(controls_.billableLabel().get_text(), "Billable");
  EXPECT_TRUE(controls_.billableToggle().get_mapped());
  EXPECT_EQ(controls_.billableHintLabel().get_text(), "Auto (defaults to Non-billable)");

  // A page that calls show_all keeps the section hidden.
  window_.show_all();
  testing::pumpEvents();
  EXPECT_FALSE(controls_.teamSection().get_mapped());
  EXPECT_FALSE(controls_.lockedRow().get_mapped());
}

TEST_F(PrivacyControlsTest, AWorkspaceWithoutKeyIsListedButCannotBeChosenAndTheSetupHintShows) {
  workspaces_ = {workspace("w-ops", "Operations"), workspace("w-design", "Design")};
  withKeys_ = {"w-ops"};
  redraw();
  ASSERT_TRUE(controls_.teamSection().get_mapped());
  EXPECT_EQ(controls_.teamLabel().get_text(), "Team");
  WorkspacePicker& picker = controls_.workspacePicker();
  const auto chips = picker.chips();
  ASSERT_EQ(chips.size(), 3u);
  EXPECT_EQ(chipText(*chips[0]), "Private");
  EXPECT_EQ(chipText(*chips[1]), "Operations");
  EXPECT_EQ(chipText(*chips[2]), "Design");
  EXPECT_EQ(picker.chipFor("w-design"), chips[2]);
  EXPECT_EQ(activeChips(picker), std::vector<Gtk::ToggleButton*>{chips[0]}) << "no workspace: Private";

  EXPECT_TRUE(chips[1]->get_sensitive());
  EXPECT_FALSE(chips[2]->get_sensitive()) << "drawn dimmed, takes no taps";
  EXPECT_TRUE(picker.setupHint().get_mapped());
  EXPECT_EQ(picker.setupHintLabel().get_text(), "Finish team setup to share work with disabled teams");

  // Even an activation that bypasses the pointer does not choose it.
  chips[2]->clicked();
  testing::pumpEvents();
  EXPECT_TRUE(chosenWorkspaces_.empty());
  EXPECT_FALSE(chips[2]->get_active());

  click(*chips[1]);
  ASSERT_EQ(chosenWorkspaces_.size(), 1u);
  EXPECT_EQ(chosenWorkspaces_[0], std::optional<std::string>("w-ops"));
  EXPECT_EQ(activeChips(picker), std::vector<Gtk::ToggleButton*>{chips[0]}) << "shows what the page passes";

  selected_ = "w-ops";
  redraw();
  EXPECT_EQ(activeChips(picker), std::vector<Gtk::ToggleButton*>{chips[1]});
  EXPECT_TRUE(chips[1]->get_style_context()->has_class("qv-filled"));
  EXPECT_FALSE(chips[0]->get_style_context()->has_class("qv-filled"));

  click(*chips[0]);
  ASSERT_EQ(chosenWorkspaces_.size(), 2u);
  EXPECT_EQ(chosenWorkspaces_[1], std::nullopt) << "Private chooses no workspace";

  withKeys_ = {"w-design", "w-ops"};
  redraw();
  EXPECT_EQ(picker.chips(), chips) << "same workspaces: the chips stay";
  EXPECT_TRUE(chips[2]->get_sensitive());
  EXPECT_FALSE(picker.setupHint().get_mapped());
}

TEST_F(PrivacyControlsTest, ATeamEpochOfAnUnlistedWorkspaceShowsNothingSelected) {
  workspaces_ = {workspace("w-ops", "Operations")};
  withKeys_ = {"w-ops"};
  selected_ = "w-gone";
  redraw();
  EXPECT_TRUE(activeChips(controls_.workspacePicker()).empty());
  EXPECT_FALSE(controls_.workspacePicker().setupHint().get_mapped());
}

TEST_F(PrivacyControlsTest, ADisabledPickerTakesNoTapAtAll) {
  WorkspacePicker picker;
  int calls = 0;
  picker.update(std::string("w-ops"), [&](std::optional<std::string>) { ++calls; },
                {workspace("w-ops", "Operations")}, {"w-ops"}, false);
  for (Gtk::ToggleButton* chip : picker.chips()) {
    EXPECT_FALSE(chip->get_sensitive());
    chip->clicked();
  }
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(picker.chipFor("w-ops")->get_active()) << "the selection still shows";
}

TEST_F(PrivacyControlsTest, ThePageMayRebuildTheChipsFromInsideAChoice) {
  workspaces_ = {workspace("w-ops", "Operations"), workspace("w-design", "Design")};
  withKeys_ = {"w-ops", "w-design"};
  redraw();
  Gtk::ToggleButton* design = controls_.workspacePicker().chipFor("w-design");
  ASSERT_NE(design, nullptr);
  controls_.update(
      false, std::nullopt, workspaces_, withKeys_,
      [this](std::optional<std::string> id) {
        chosenWorkspaces_.push_back(id);
        // The page's answer drops and renames workspaces while the chip's
        // own handler runs.
        selected_ = id;
        workspaces_ = {workspace("w-design", "Design team")};
        redraw();
      },
      billable_, [](BillableSelection) {}, "");
  click(*design);
  ASSERT_EQ(chosenWorkspaces_.size(), 1u);
  const auto chips = controls_.workspacePicker().chips();
  ASSERT_EQ(chips.size(), 2u);
  EXPECT_EQ(chipText(*chips[1]), "Design team");
  EXPECT_TRUE(chips[1]->get_active());
}

TEST_F(PrivacyControlsTest, ChoosingASegmentCallsBackAndTheSelectionFollowsThePage) {
  redraw();
  BillableToggle& toggle = controls_.billableToggle();
  EXPECT_EQ(toggle.segmentLabel(BillableSelection::auto_).get_text(), "Auto");
  EXPECT_EQ(toggle.segmentLabel(BillableSelection::billable).get_text(), "Billable");
  EXPECT_EQ(toggle.segmentLabel(BillableSelection::nonBillable).get_text(), "Non-billable");
  EXPECT_TRUE(toggle.segment(BillableSelection::auto_).get_active());

  click(toggle.segment(BillableSelection::billable));
  ASSERT_EQ(chosenBillable_, std::vector<BillableSelection>{BillableSelection::billable});
  EXPECT_TRUE(toggle.segment(BillableSelection::auto_).get_active()) << "until the page redraws";
  EXPECT_FALSE(toggle.segment(BillableSelection::billable).get_active());

  billable_ = BillableSelection::billable;
  redraw();
  for (BillableSelection value :
       {BillableSelection::auto_, BillableSelection::billable, BillableSelection::nonBillable}) {
    EXPECT_EQ(toggle.segment(value).get_active(), value == BillableSelection::billable);
  }
  EXPECT_EQ(controls_.billableHintLabel().get_text(), "Explicit override");

  // A tap on the selected segment leaves exactly one selected.
  click(toggle.segment(BillableSelection::billable));
  EXPECT_EQ(chosenBillable_.size(), 2u);
  EXPECT_TRUE(toggle.segment(BillableSelection::billable).get_active());
}

TEST_F(PrivacyControlsTest, TheToggleIsCompactBelow360Pixels) {
  redraw();
  BillableToggle& toggle = controls_.billableToggle();
  ASSERT_GE(toggle.get_allocated_width(), BillableToggle::kCompactBelowWidth);
  EXPECT_FALSE(toggle.compact());
  window_.resize(300, 720);
  ASSERT_TRUE(testing::runUntil([&] { return toggle.get_allocated_width() < 360 && toggle.compact(); }));
  window_.resize(396, 720);
  ASSERT_TRUE(testing::runUntil([&] { return toggle.get_allocated_width() >= 360 && !toggle.compact(); }));
}

TEST_F(PrivacyControlsTest, LockedShowsOnlyTheLockRow) {
  workspaces_ = {workspace("w-ops", "Operations")};
  withKeys_ = {"w-ops"};
  locked_ = true;
  redraw();
  EXPECT_TRUE(controls_.lockedRow().get_mapped());
  EXPECT_EQ(controls_.lockedLabel().get_text(), "Protected entry \u2014 unlock access to edit.");
  EXPECT_FALSE(controls_.unlockedControls().get_mapped());
  EXPECT_FALSE(controls_.teamSection().get_mapped());
  EXPECT_FALSE(controls_.billableToggle().get_mapped());

  locked_ = false;
  redraw();
  EXPECT_FALSE(controls_.lockedRow().get_mapped());
  EXPECT_TRUE(controls_.teamSection().get_mapped());
}

class FooterActionsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::initGtkForTests(); }

  void SetUp() override {
    window_.add(footer_);
    window_.showAndWait();
  }

  void redraw(const schema::EpochEntity& epoch, bool locked) {
    footer_.update(
        epoch, locked, [this] { pressed_.push_back("delete"); }, [this] { pressed_.push_back("save"); },
        [this] { pressed_.push_back("cancel"); });
    testing::pumpEvents();
  }

  testing::TestWindow window_;
  TaskEditorFooterActions footer_;
  std::vector<std::string> pressed_;
};

TEST_F(FooterActionsTest, ANewEpochHasNoDelete) {
  redraw(schema::EpochEntity{}, false);
  EXPECT_FALSE(footer_.deleteButton().get_mapped());
  EXPECT_TRUE(footer_.saveButton().get_mapped());
  EXPECT_TRUE(footer_.cancelButton().get_mapped());
  window_.show_all();
  testing::pumpEvents();
  EXPECT_FALSE(footer_.deleteButton().get_mapped()) << "show_all of the page keeps it hidden";
}

TEST_F(FooterActionsTest, ASavedEpochHasDeleteAndEachButtonCallsItsCallback) {
  schema::EpochEntity saved;
  saved.id = "e-1";
  redraw(saved, false);
  ASSERT_TRUE(footer_.deleteButton().get_mapped());
  EXPECT_EQ(footer_.deleteButton().get_label(), "Delete");
  EXPECT_EQ(footer_.saveButton().get_label(), "Save");
  EXPECT_EQ(footer_.cancelButton().get_label(), "Cancel");
  EXPECT_LT(footer_.deleteButton().get_allocation().get_x(), footer_.saveButton().get_allocation().get_x());
  EXPECT_LT(footer_.saveButton().get_allocation().get_x(), footer_.cancelButton().get_allocation().get_x());
  EXPECT_GE(footer_.saveButton().get_allocated_height(), 42);
  EXPECT_GE(footer_.cancelButton().get_allocated_height(), 42);

  click(footer_.deleteButton());
  click(footer_.saveButton());
  click(footer_.cancelButton());
  EXPECT_EQ(pressed_, (std::vector<std::string>{"delete", "save", "cancel"}));
}

TEST_F(FooterActionsTest, LockedDisablesOnlySave) {
  schema::EpochEntity saved;
  saved.id = "e-1";
  redraw(saved, true);
  EXPECT_FALSE(footer_.saveButton().get_sensitive());
  EXPECT_TRUE(footer_.deleteButton().get_sensitive());
  EXPECT_TRUE(footer_.cancelButton().get_sensitive());
  click(footer_.deleteButton());
  click(footer_.cancelButton());
  EXPECT_EQ(pressed_, (std::vector<std::string>{"delete", "cancel"}));
  redraw(saved, false);
  EXPECT_TRUE(footer_.saveButton().get_sensitive());
}

TEST_F(FooterActionsTest, DeleteIsDrawnInTheErrorColour) {
  schema::EpochEntity saved;
  saved.id = "e-1";
  redraw(saved, false);
  const Gdk::RGBA deleteColour = footer_.deleteButton().get_style_context()->get_color(Gtk::STATE_FLAG_NORMAL);
  const Gdk::RGBA cancelColour = footer_.cancelButton().get_style_context()->get_color(Gtk::STATE_FLAG_NORMAL);
  EXPECT_NE(deleteColour.to_string(), cancelColour.to_string());
  EXPECT_GT(deleteColour.get_red(), deleteColour.get_blue()) << deleteColour.to_string();
}

TEST(FooterActionsThemeTest, DeleteFollowsTheFramesThemeAsItChanges) {
  testing::initGtkForTests();
  MaterialTheme material;
  AppFrame frame("Quillvane", material.light(), material.dark(), ThemeMode::light);
  TaskEditorFooterActions footer;
  schema::EpochEntity saved;
  saved.id = "e-1";
  footer.update(saved, false, [] {}, [] {}, [] {});
  frame.add(footer);
  testing::TestWindow window;
  window.add(frame);
  window.showAndWait();
  auto colourOf = [&] {
    testing::waitForFrames(footer);
    const Gdk::RGBA colour = footer.deleteButton().get_style_context()->get_color(Gtk::STATE_FLAG_NORMAL);
    return Rgba{static_cast<std::uint8_t>(std::lround(colour.get_red() * 255)),
                static_cast<std::uint8_t>(std::lround(colour.get_green() * 255)),
                static_cast<std::uint8_t>(std::lround(colour.get_blue() * 255)), 255};
  };
  EXPECT_EQ(colourOf(), material.light().scheme.error);
  frame.setThemeMode(ThemeMode::dark);
  EXPECT_EQ(colourOf(), material.dark().scheme.error);
  frame.remove();
}

class RelatedActivitiesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::initGtkForTests(); }

  void SetUp() override {
    window_.add(related_);
    window_.showAndWait();
  }

  // Epoch i runs from 09:00 + i hours for 90 minutes; the last one runs.
  static std::vector<schema::EpochEntity> epochs(int count) {
    std::vector<schema::EpochEntity> list;
    for (int i = 0; i < count; ++i) {
      schema::EpochEntity epoch;
      epoch.id = "e-" + std::to_string(i);
      epoch.title = "QV@Release notes, part " + std::to_string(i);
      epoch.body = "note " + std::to_string(i);
      epoch.start = parseIso8601("2026-03-10T09:00:00.000Z") + std::chrono::hours(i);
      if (i + 1 < count) epoch.end = epoch.start + std::chrono::minutes(90);
      list.push_back(epoch);
    }
    return list;
  }

  testing::LocalZoneScope zone_{"UTC"};
  testing::TestWindow window_;
  RelatedActivities related_;
  std::vector<std::string> opened_;
};

TEST_F(RelatedActivitiesTest, FifteenEpochsShowTenRowsThenFiveInTheirOrder) {
  related_.update(epochs(15), [this](const schema::EpochEntity& epoch) { opened_.push_back(*epoch.id); });
  testing::pumpEvents();
  EXPECT_EQ(related_.activityHeader().get_text(), "Activity");
  EXPECT_EQ(related_.notesHeader().get_text(), "Notes");
  EXPECT_EQ(related_.pageCount(), 2u);
  ASSERT_EQ(related_.shownRows().size(), 10u);
  EXPECT_EQ(related_.rangeLabel().get_text(), "1\u201310 of 15");
  EXPECT_FALSE(related_.previousButton().get_sensitive());
  EXPECT_TRUE(related_.nextButton().get_sensitive());
  const auto& first = related_.shownRows().front();
  EXPECT_EQ(first.title->get_text(), "QV@Release notes, part 0");
  EXPECT_EQ(first.title->get_ellipsize(), Pango::ELLIPSIZE_END);
  EXPECT_EQ(first.time->get_text(), "09:00 - 10:30");
  EXPECT_EQ(first.notes->get_text(), "note 0");
  EXPECT_EQ(related_.shownRows()[9].title->get_text(), "QV@Release notes, part 9");

  click(related_.nextButton());
  ASSERT_EQ(related_.page(), 1u);
  ASSERT_EQ(related_.shownRows().size(), 5u);
  EXPECT_EQ(related_.rows().get_children().size(), 5u);
  EXPECT_EQ(related_.rangeLabel().get_text(), "11\u201315 of 15");
  EXPECT_TRUE(related_.previousButton().get_sensitive());
  EXPECT_FALSE(related_.nextButton().get_sensitive());
  EXPECT_EQ(related_.shownRows()[0].title->get_text(), "QV@Release notes, part 10");
  EXPECT_EQ(related_.shownRows()[4].time->get_text(), "23:00 - currently tracking");

  // Selecting a row on the second page opens that Epoch.
  click(*related_.shownRows()[1].row);
  EXPECT_EQ(opened_, std::vector<std::string>{"e-11"});

  click(related_.previousButton());
  EXPECT_EQ(related_.shownRows().size(), 10u);
}

TEST_F(RelatedActivitiesTest, FewEpochsFillOnePageAndANewListKeepsAValidPage) {
  related_.update(epochs(3), [](const schema::EpochEntity&) {});
  testing::pumpEvents();
  EXPECT_EQ(related_.shownRows().size(), 3u);
  EXPECT_EQ(related_.rangeLabel().get_text(), "1\u20133 of 3");
  EXPECT_FALSE(related_.nextButton().get_sensitive());

  related_.update(epochs(25), [](const schema::EpochEntity&) {});
  related_.showPage(2);
  EXPECT_EQ(related_.shownRows().size(), 5u);
  related_.update(epochs(12), [](const schema::EpochEntity&) {});
  EXPECT_EQ(related_.page(), 0u) << "page 3 no longer exists";
  EXPECT_EQ(related_.shownRows().size(), 10u);
}

TEST_F(RelatedActivitiesTest, ThePageMayReplaceTheListFromInsideTheSelection) {
  related_.update(epochs(4), [this](const schema::EpochEntity& epoch) {
    opened_.push_back(*epoch.id);
    related_.update(epochs(2), [](const schema::EpochEntity&) {});
  });
  testing::pumpEvents();
  click(*related_.shownRows()[3].row);
  EXPECT_EQ(opened_, std::vector<std::string>{"e-3"});
  EXPECT_EQ(related_.shownRows().size(), 2u);
}

}  // namespace
}  // namespace qv
