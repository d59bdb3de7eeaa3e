// The inspector column beside the strip under Xvfb: the width rule, the
// resize handle and its limits, the hide control's 150 and 250 ms timers
// with the keyboard-focus rule, hiding and showing, and a hidden inspector
// that keeps its widgets but neither draws nor takes focus.
#include "quillvane/screens/tracker/timeline/timeline_inspector_layout.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <thread>

#include "base/async/completer.h"
#include "base/async/detach.h"
#include "base/async/run.h"
#include "quillvane/screens/tracker/timeline/timeline_block.h"
#include "quillvane/screens/tracker/timeline/timeline_controller_gui_world.h"
#include "quillvane/screens/tracker/timeline/timeline_view.h"
#include "quillvane/services/autotracking/review/acceptance_test_support.h"
#include "quillvane/services/autotracking/review/review_identity_test_support.h"
#include "quillvane/services/profile/preference_store.h"
#include "quillvane/theme/app_frame.h"
#include "quillvane/theme/material_theme.h"
#include "quillvane/utils/testing/local_zone_scope.h"
#include "quillvane/widgets/testing/gui_test_support.h"
#include "testing/fakes/temp_dir.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using qv::testing::runUntil;
using qv::testing::sendPointer;
using TimelineInspectorLayoutClock = std::chrono::steady_clock;

TEST(TimelineInspectorLayoutRule, TheStripsDefaultWidthFollowsTheBody) {
  struct Case {
    double body;
    double strip;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double infinite = std::numeric_limits<double>::infinity();
  for (const Case& c : {Case{800, 320}, Case{1400, 800}, Case{360, 39}, Case{321, 0}, Case{0, 0}, Case{-5, 0},
                        Case{nan, 0}, Case{infinite, 0}, Case{450, 129}, Case{396, 75}}) {
    SCOPED_TRACE(c.body);
    EXPECT_DOUBLE_EQ(timelineStripWidthForBody(c.body), c.strip);
  }
}

TEST(TimelineInspectorLayoutRule, TheInspectorTakesTheRestWithinItsLimits) {
  struct Case {
    double width;
    std::optional<double> user;
    double inspector;
    double strip;
  };
  for (const Case& c : {Case{800, std::nullopt, 479, 320}, Case{1400, std::nullopt, 599, 800},
                        Case{300, std::nullopt, 243, 56}, Case{800, 100.0, 320, 479}, Case{800, 5000.0, 743, 56},
                        Case{200, std::nullopt, 149, 50}}) {
    SCOPED_TRACE(c.width);
    const TimelineInspectorColumns columns = timelineInspectorColumns(c.width, c.user);
    EXPECT_DOUBLE_EQ(columns.inspector, c.inspector);
    EXPECT_DOUBLE_EQ(columns.strip, c.strip);
  }
}

TEST(TimelineInspectorLayoutRule, TheHideZoneIsTheDividersBandAndTheControlsSquare) {
  const double g = 300;
  for (auto [x, y, in] : {std::tuple{300.0, 400.0, true}, {288.0, 10.0, true}, {312.0, 700.0, true},
                          {287.0, 10.0, false}, {313.0, 200.0, false}, {330.0, 28.0, true}, {333.0, 5.0, false},
                          {320.0, 29.0, false}}) {
    EXPECT_EQ(timelineInspectorHideZoneContains(x, y, g), in) << x << "," << y;
  }
}

class TimelineInspectorLayout : public ::testing::Test {
 protected:
  void SetUp() override { qv::testing::initGtkForTests(); }

  void TearDown() override {
    if (window_) window_->remove();
    layout_.reset();
    window_.reset();
  }

  void show(int width) {
    strip_.set_size_request(10, 10);
    strip_.add_events(Gdk::POINTER_MOTION_MASK);
    field_.set_name("inspector-field");
    if (field_.get_parent() == nullptr) inspector_.pack_start(field_, false, false);
    layout_ = std::make_unique<ProductionTimelineInspectorLayout>(strip_, inspector_);
    window_ = std::make_unique<qv::testing::TestWindow>();
    window_->set_default_size(width, 600);
    window_->add(*layout_);
    window_->showAndWait();
    // The keyboard starts in the inspector, as after a click there.
    qv::testing::giveKeyboardFocus(*window_);
    field_.grab_focus();
    settle();
  }

  void settle() {
    qv::testing::waitForFrames(*window_, 2);
    qv::testing::pumpEvents();
  }

  // The pointer at (x, y) of the layout, moving over the strip.
  void pointAt(double x, double y) { sendPointer(strip_, GDK_MOTION_NOTIFY, x, y); }

  // Turns the loop for `span` of wall-clock time.
  static void wait(std::chrono::milliseconds span) {
    const auto until = TimelineInspectorLayoutClock::now() + span;
    while (TimelineInspectorLayoutClock::now() < until) {
      g_main_context_iteration(nullptr, false);
      std::this_thread::sleep_for(2ms);
    }
  }

  void dragHandleBy(double dx) {
    Gtk::Widget& handle = layout_->resizeHandle();
    sendPointer(handle, GDK_BUTTON_PRESS, 4, 100);
    ASSERT_TRUE(layout_->resizing());
    for (int step = 1; step <= 4; ++step) sendPointer(handle, GDK_MOTION_NOTIFY, 4 + dx * step / 4, 100, 1, GDK_BUTTON1_MASK);
    sendPointer(handle, GDK_BUTTON_RELEASE, 4 + dx, 100);
    settle();
  }

  // GTK must be up before the widgets below are made, whichever test runs first.
  bool gtk_ready_ = (qv::testing::initGtkForTests(), true);
  Gtk::DrawingArea strip_;
  Gtk::Box inspector_{Gtk::ORIENTATION_VERTICAL, 0};
  Gtk::Entry field_;
  std::unique_ptr<ProductionTimelineInspectorLayout> layout_;
  std::unique_ptr<qv::testing::TestWindow> window_;
};

TEST_F(TimelineInspectorLayout, TheColumnsFollowTheWidthRule) {
  struct Case {
    int width;
    int inspector;
    int strip;
  };
  for (const Case& c : {Case{800, 479, 320}, Case{1400, 599, 800}, Case{300, 243, 56}}) {
    SCOPED_TRACE(c.width);
    show(c.width);
    ASSERT_EQ(layout_->get_allocated_width(), c.width);
    EXPECT_EQ(inspector_.get_allocated_width(), c.inspector);
    EXPECT_EQ(inspector_.get_allocation().get_x(), c.width - c.inspector);
    EXPECT_EQ(strip_.get_allocated_width(), c.strip);
    EXPECT_EQ(inspector_.get_allocated_height(), 600);
    const Gtk::Allocation handle = layout_->resizeHandle().get_allocation();
    EXPECT_EQ(handle.get_width(), 8);
    EXPECT_NEAR(handle.get_x(), c.strip - 3.5, 0.5) << "centred on the divider";
    EXPECT_EQ(layout_->resizeHandle().get_name(), "production-inspector-resize");
    EXPECT_EQ(layout_->hideControl().get_allocation().get_x(), c.strip + 4);
    TearDown();
  }
}

TEST_F(TimelineInspectorLayout, DraggingTheHandleFarLeftOrRightStopsAtTheLimits) {
  show(800);
  dragHandleBy(-2000);
  EXPECT_EQ(strip_.get_allocated_width(), 56) << "the strip keeps min(0.25 × W, 56)";
  EXPECT_EQ(inspector_.get_allocated_width(), 743);
  EXPECT_FALSE(layout_->resizing());
  dragHandleBy(2000);
  EXPECT_EQ(inspector_.get_allocated_width(), 320);
  EXPECT_EQ(strip_.get_allocated_width(), 479);
  dragHandleBy(-30);
  EXPECT_EQ(inspector_.get_allocated_width(), 350) << "dragging left widens the inspector";
}

TEST_F(TimelineInspectorLayout, TheHideControlComesAfter150MsOnTheDividerAndGoes250MsAfterLeaving) {
  show(800);
  const double divider = layout_->columns().strip;
  EXPECT_FALSE(layout_->hideControlShown());
  EXPECT_EQ(layout_->hideControl().get_opacity(), 0.0);

  const auto reached = TimelineInspectorLayoutClock::now();
  pointAt(divider - 2, 300);
  wait(80ms);
  EXPECT_FALSE(layout_->hideControlShown()) << "not before 150 ms";
  ASSERT_TRUE(runUntil([&] { return layout_->hideControlShown(); }, 2s));
  EXPECT_GE(TimelineInspectorLayoutClock::now() - reached, 145ms);
  EXPECT_EQ(layout_->hideControl().get_opacity(), 1.0);

  // Away and back in time: it stays.
  pointAt(40, 300);
  wait(100ms);
  pointAt(divider - 5, 300);
  wait(400ms);
  EXPECT_TRUE(layout_->hideControlShown()) << "back within 250 ms keeps it";

  const auto left = TimelineInspectorLayoutClock::now();
  pointAt(40, 300);
  wait(150ms);
  EXPECT_TRUE(layout_->hideControlShown()) << "not before 250 ms";
  ASSERT_TRUE(runUntil([&] { return !layout_->hideControlShown(); }, 2s));
  EXPECT_GE(TimelineInspectorLayoutClock::now() - left, 245ms);
}

TEST_F(TimelineInspectorLayout, AFocusedHideControlStaysUntilTheFocusMovesOn) {
  show(800);
  qv::testing::giveKeyboardFocus(*window_);
  layout_->hideControl().grab_focus();
  settle();
  EXPECT_TRUE(layout_->hideControlFocused());
  EXPECT_EQ(layout_->hideControl().get_opacity(), 1.0) << "a focused control is drawn";
  pointAt(layout_->columns().strip, 300);
  ASSERT_TRUE(runUntil([&] { return layout_->hideControlShown(); }, 2s));
  pointAt(40, 300);
  wait(400ms);
  EXPECT_TRUE(layout_->hideControlShown()) << "the pointer leaving does not hide a focused control";

  const auto moved = TimelineInspectorLayoutClock::now();
  field_.grab_focus();
  EXPECT_FALSE(layout_->hideControlFocused());
  wait(150ms);
  EXPECT_TRUE(layout_->hideControlShown());
  ASSERT_TRUE(runUntil([&] { return !layout_->hideControlShown(); }, 2s));
  EXPECT_GE(TimelineInspectorLayoutClock::now() - moved, 245ms);
}

TEST_F(TimelineInspectorLayout, AHiddenInspectorKeepsItsWidgetsButNeitherDrawsNorTakesFocus) {
  show(800);
  field_.set_text("draft title");
  pointAt(layout_->columns().strip, 300);
  ASSERT_TRUE(runUntil([&] { return layout_->hideControlShown(); }, 2s));
  layout_->hideControl().clicked();
  settle();
  EXPECT_FALSE(layout_->inspectorVisible());
  EXPECT_EQ(strip_.get_allocated_width(), 800) << "the strip takes the whole width";
  EXPECT_FALSE(field_.get_mapped());
  EXPECT_FALSE(field_.is_sensitive());
  EXPECT_EQ(field_.get_parent(), &inspector_);
  EXPECT_EQ(field_.get_text(), "draft title");
  EXPECT_TRUE(layout_->showControl().get_mapped());
  EXPECT_FALSE(layout_->hideControl().get_mapped());
  const Gtk::Allocation show = layout_->showControl().get_allocation();
  EXPECT_EQ(show.get_x() + show.get_width(), 800 - 34);
  EXPECT_EQ(show.get_y(), 0);
  EXPECT_EQ(show.get_width(), 28);
  EXPECT_EQ(layout_->showControl().get_accessible()->get_name(), "Show inspector");

  // The keyboard cannot reach it.
  qv::testing::giveKeyboardFocus(*window_);
  for (int i = 0; i < 6; ++i) qv::testing::tapKey(*window_, GDK_KEY_Tab);
  EXPECT_FALSE(field_.has_focus());

  layout_->showControl().clicked();
  settle();
  EXPECT_TRUE(layout_->inspectorVisible());
  EXPECT_TRUE(field_.get_mapped());
  EXPECT_EQ(inspector_.get_allocated_width(), 479);
}

TEST_F(TimelineInspectorLayout, OnlyANewRevealKeyShowsAHiddenInspector) {
  show(800);
  layout_->setRevealKey("1|a|edit|0|");
  layout_->setInspectorVisible(false);
  layout_->setRevealKey("1|a|edit|0|");
  EXPECT_FALSE(layout_->inspectorVisible()) << "an equal key changes nothing";
  layout_->setRevealKey("2|a|edit|0|");
  EXPECT_TRUE(layout_->inspectorVisible());
}

// --- The layout in the day view

class TimelineInspectorLayoutInView : public timeline_test::TimelineControllerGuiWorld {
 protected:
  void SetUp() override {
    qv::testing::initGtkForTests();
    source_->drafts = {autotracking::review_test::piece("draft-a", "s1", dayAt(9), dayAt(10, 5), "ev-a", "Design review")};
    open();
    preferences_ = std::make_shared<PreferenceStore>(prefs_.path() / "prefs.json");
  }

  void TearDown() override {
    frame_.reset();
    view_.reset();
    window_.reset();
    if (controller_) controller_->dispose();
    ReviewServiceWorld::TearDown();
  }

  void makeView() {
    ProductionDayTimelineCollaborators collaborators = timelineCollaborators();
    collaborators.changeReviewPreset = [this](autotracking::QuillvaneAutotrackingReviewPresetId) -> Task<void> {
      co_await presetGate_->future();
    };
    controller_ = ProductionDayTimelineController::create(std::move(collaborators));
    editor_ = std::make_shared<ProductionTimelineEntryEditorController>();
    ProductionDayTimelineView::Inputs inputs;
    inputs.controller = controller_;
    inputs.entryEditor = editor_;
    inputs.preferences = preferences_;
    inputs.epochs = store_;
    inputs.attachedProfileId = [this] { return profileReads_++ == 0 ? std::optional<std::string>("profile-1") : std::nullopt; };
    inputs.refresh = [this]() -> Task<void> {
      ++refreshes_;
      co_return;
    };
    view_ = std::make_unique<ProductionDayTimelineView>(std::move(inputs));
  }

  void show(std::optional<ThemeMode> mode = std::nullopt) {
    if (!view_) makeView();
    window_ = std::make_unique<qv::testing::TestWindow>();
    window_->set_default_size(800, 720);
    if (mode) {
      MaterialTheme material;
      frame_ = std::make_unique<AppFrame>("Quillvane", material.light(), material.dark(), *mode);
      frame_->add(*view_);
      window_->add(*frame_);
    } else {
      window_->add(*view_);
    }
    window_->showAndWait();
    ASSERT_TRUE(runUntil([&] { return controller_->status() != ProductionTimelineStatus::loading; }));
    settle();
  }

  void settle() {
    qv::testing::waitForFrames(*view_, 3);
    qv::testing::pumpEvents();
  }

  void click(Gtk::Widget& widget) {
    const double x = widget.get_allocated_width() / 2.0;
    const double y = std::min(10.0, widget.get_allocated_height() / 2.0);
    sendPointer(widget, GDK_ENTER_NOTIFY, x, y);
    sendPointer(widget, GDK_BUTTON_PRESS, x, y);
    sendPointer(widget, GDK_BUTTON_RELEASE, x, y);
    settle();
  }

  timeline::TimelineBlock* block() {
    for (const ProductionTimelineSpan& span : controller_->spans()) {
      if (span.start == dayAt(9)) return view_->strip().blockFor(span.id);
    }
    return nullptr;
  }

  static Instant dayAt(int hour, int minute = 0) { return autotracking::review_test::dayAt(hour, minute); }

  qv::testing::LocalZoneScope zone_{"UTC"};
  test::TempDir prefs_;
  std::shared_ptr<PreferenceStore> preferences_;
  std::shared_ptr<Completer<void>> presetGate_ = std::make_shared<Completer<void>>();
  std::shared_ptr<ProductionDayTimelineController> controller_;
  std::shared_ptr<ProductionTimelineEntryEditorController> editor_;
  std::unique_ptr<ProductionDayTimelineView> view_;
  std::unique_ptr<qv::testing::TestWindow> window_;
  std::unique_ptr<AppFrame> frame_;
  int refreshes_ = 0;
  int profileReads_ = 0;
};

TEST_F(TimelineInspectorLayoutInView, AfterHidingAClickOnASpanEvenTheSelectedOneShowsTheInspectorAndAHoverDoesNot) {
  show();
  EXPECT_EQ(view_->openedAiNoteProfileId(), "profile-1") << "read once at start-up";
  EXPECT_EQ(profileReads_, 1);
  ProductionTimelineInspectorLayout& layout = view_->inspectorLayout();
  EXPECT_EQ(layout.columns().inspector, 479);
  timeline::TimelineBlock* a = block();
  ASSERT_NE(a, nullptr);
  click(*a);
  ASSERT_EQ(controller_->selectedIds().size(), 1u);

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "the selected span" : "again");
    layout.setInspectorVisible(false);
    settle();
    ASSERT_FALSE(layout.inspectorVisible());
    sendPointer(*block(), GDK_ENTER_NOTIFY, 20, 10);
    sendPointer(*block(), GDK_MOTION_NOTIFY, 20, 12);
    settle();
    EXPECT_FALSE(layout.inspectorVisible()) << "a hover does not bring it back";
    click(*block());
    EXPECT_TRUE(layout.inspectorVisible());
  }
}

TEST_F(TimelineInspectorLayoutInView, AnEvidenceChoiceMadeBeforeTheStoredValueIsReadWins) {
  runTask(preferences_->setBool(kTimelineEvidenceExpandedKey, true));
  makeView();
  EXPECT_FALSE(view_->inspectorEvidenceExpanded());
  view_->setInspectorEvidenceExpanded(true);
  view_->setInspectorEvidenceExpanded(false);
  // Another window stored true meanwhile; this view's choice still stands.
  runTask(preferences_->setBool(kTimelineEvidenceExpandedKey, true));
  show();
  EXPECT_FALSE(view_->inspectorEvidenceExpanded());
}

TEST_F(TimelineInspectorLayoutInView, TheStoredEvidenceChoiceIsTakenWhenTheUserMadeNone) {
  runTask(preferences_->setBool(kTimelineEvidenceExpandedKey, true));
  show();
  EXPECT_TRUE(view_->inspectorEvidenceExpanded());
  view_->setInspectorEvidenceExpanded(false);
  EXPECT_EQ(preferences_->getBool(kTimelineEvidenceExpandedKey), false);
}

TEST_F(TimelineInspectorLayoutInView, ARefreshTickDuringAPresetChangeDoesNothing) {
  show();
  const int before = refreshes_;
  view_->refreshAndFollow();
  EXPECT_EQ(refreshes_, before + 1);

  // A preset change the coordinator reports.
  preset_.setValue(autotracking::AutotrackingReviewPresetSelectionState{
      autotracking::QuillvaneAutotrackingReviewPresetId::balanced, true, std::nullopt});
  view_->refreshAndFollow();
  EXPECT_EQ(refreshes_, before + 1);
  preset_.setValue(autotracking::AutotrackingReviewPresetSelectionState{});

  // The controller's own preset change, held open.
  detach(controller_->selectReviewPreset(autotracking::QuillvaneAutotrackingReviewPresetId::flow));
  ASSERT_TRUE(controller_->mutating());
  view_->refreshAndFollow();
  EXPECT_EQ(refreshes_, before + 1);
  presetGate_->complete();
  ASSERT_TRUE(runUntil([&] { return !controller_->mutating(); }));
  settle();
  EXPECT_EQ(refreshes_, before + 1) << "a skipped tick is not queued";
  view_->refreshAndFollow();
  EXPECT_EQ(refreshes_, before + 2);
}

TEST_F(TimelineInspectorLayoutInView, AScreenshotOfTheHiddenInspectorShowsTheStripAcrossTheWholeView) {
  for (ThemeMode mode : {ThemeMode::light, ThemeMode::dark}) {
    const std::string theme = mode == ThemeMode::dark ? "dark" : "light";
    SCOPED_TRACE(theme);
    show(mode);
    ProductionTimelineInspectorLayout& layout = view_->inspectorLayout();
    layout.setInspectorVisible(false);
    settle();
    auto surface = qv::testing::renderWidget(*frame_);
    const auto file = qv::testing::screenshotDirectory() / ("timeline-inspector-hidden-" + theme + ".png");
    surface->write_to_png(file.string());
    EXPECT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(surface->get_width(), 800);
    EXPECT_EQ(view_->strip().get_allocated_width(), layout.get_allocated_width() - 10)
        << "the strip, less its margin, spans the view";
    Gtk::Button& showControl = layout.showControl();
    ASSERT_TRUE(showControl.get_mapped());
    int x = 0, y = 0;
    showControl.translate_coordinates(*frame_, 0, 0, x, y);
    EXPECT_EQ(showControl.get_allocated_width(), 28);
    EXPECT_EQ(showControl.get_allocated_height(), 28);
    EXPECT_EQ(x + 28, layout.get_allocated_width() - 34);
    EXPECT_FALSE(view_->inspector().get_mapped());
    // The strip's blocks reach past where the inspector stood.
    timeline::TimelineBlock* a = block();
    ASSERT_NE(a, nullptr);
    EXPECT_GT(a->get_allocated_width(), 600);
    frame_.reset();
    view_.reset();
    window_.reset();
    controller_->dispose();
    controller_.reset();
  }
}

}  // namespace
}  // namespace qv
