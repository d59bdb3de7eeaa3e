// The day timeline view over the real controller, review service, review
// store file and Epoch store, with a scripted day, in a window under Xvfb.
// Everything is done with synthesized pointer and key events: selecting and
// dismissing a suggestion and undoing it, dragging a new entry and creating
// it, the discard guard of a dirty editor, and the unavailable notice.
#include "quillvane/screens/tracker/timeline/timeline_view.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include "quillvane/bloc/testing/loop_wakeups.h"
#include "quillvane/screens/tracker/timeline/timeline_controller_gui_world.h"
#include "quillvane/services/autotracking/review/acceptance_test_support.h"
#include "quillvane/services/autotracking/review/review_identity_test_support.h"
#include "quillvane/utils/testing/local_zone_scope.h"
#include "quillvane/utils/time_utils.h"
#include "quillvane/widgets/testing/gui_test_support.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using autotracking::review_test::dayAt;
using autotracking::review_test::piece;
using qv::testing::runUntil;
using qv::testing::sendPointer;

class TimelineViewTest : public timeline_test::TimelineControllerGuiWorld {
 protected:
  void SetUp() override {
    qv::testing::initGtkForTests();
    source_->drafts = {piece("draft-a", "s1", dayAt(9), dayAt(10, 5), "ev-a", "Design review"),
                       piece("draft-b", "s2", dayAt(10, 30), dayAt(11), "ev-b", "Mail")};
    open();
  }

  void TearDown() override {
    view_.reset();
    window_.reset();
    if (controller_) controller_->dispose();
    ReviewServiceWorld::TearDown();
  }

  void show() {
    ProductionDayTimelineCollaborators collaborators = timelineCollaborators();
    controller_ = ProductionDayTimelineController::create(std::move(collaborators));
    editor_ = std::make_shared<ProductionTimelineEntryEditorController>();
    period_ = std::make_shared<TimelinePeriodController>(
        controller_, std::make_shared<ProductionTimelineDaySummarySource>(service_, &runtime_, clock_), clock_);
    ProductionDayTimelineView::Inputs inputs;
    inputs.controller = controller_;
    inputs.entryEditor = editor_;
    inputs.period = period_;
    inputs.refresh = [this]() -> Task<void> {
      ++refreshes_;
      co_return;
    };
    view_ = std::make_unique<ProductionDayTimelineView>(std::move(inputs));
    // What the day view's first painted frame came after.
    view_->signal_draw().connect(
        [this](const Cairo::RefPtr<Cairo::Context>&) {
          if (!statusAtFirstDraw_) {
            statusAtFirstDraw_ = controller_->status();
            workingPageAtFirstDraw_ = view_->body().get_child_by_name("working") != nullptr;
          }
          return false;
        },
        false);
    view_->whenWorkingPageBuilt([this] { ++workingPageBuilds_; });
    window_ = std::make_unique<qv::testing::TestWindow>();
    window_->add(*view_);
    window_->showAndWait();
    ASSERT_TRUE(runUntil([&] { return controller_->status() != ProductionTimelineStatus::loading; }));
    settle();
  }

  void sendFocusChange(bool in) {
    if (in) {
      qv::testing::giveKeyboardFocus(*window_);
    } else {
      GdkEvent* event = gdk_event_new(GDK_FOCUS_CHANGE);
      event->focus_change.window = GDK_WINDOW(g_object_ref(window_->get_window()->gobj()));
      event->focus_change.send_event = TRUE;
      event->focus_change.in = FALSE;
      gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
      gtk_main_do_event(event);
      gdk_event_free(event);
    }
    qv::testing::pumpEvents();
  }

  void settle() {
    qv::testing::waitForFrames(*view_, 3);
    qv::testing::pumpEvents();
  }

  void click(Gtk::Widget& widget, guint state = 0) {
    const double x = widget.get_allocated_width() / 2.0;
    const double y = std::min(10.0, widget.get_allocated_height() / 2.0);
    sendPointer(widget, GDK_ENTER_NOTIFY, x, y);
    sendPointer(widget, GDK_BUTTON_PRESS, x, y, 1, state);
    sendPointer(widget, GDK_BUTTON_RELEASE, x, y, 1, state);
    settle();
  }

  std::string idAt(Instant start) {
    for (const ProductionTimelineSpan& span : controller_->spans()) {
      if (span.start == start) return span.id;
    }
    return "";
  }

  // A drag over the strip's background from one instant to another.
  void drag(Instant from, Instant to) {
    timeline::TimelineStrip& strip = view_->strip();
    strip.scroller().get_vadjustment()->set_value(strip.geometry().offsetAt(from));
    settle();
    auto event = [&](GdkEventType type, Instant at) {
      GdkEvent* e = gdk_event_new(type);
      GdkWindow* bin = strip.layout().get_bin_window()->gobj();
      gdk_event_set_device(e, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default())));
      const double y = strip.geometry().offsetAt(at) + timeline::kStripHeaderHeight;
      if (type == GDK_MOTION_NOTIFY) {
        e->motion.window = GDK_WINDOW(g_object_ref(bin));
        e->motion.x = 200;
        e->motion.y = y;
        e->motion.state = GDK_BUTTON1_MASK;
      } else {
        e->button.window = GDK_WINDOW(g_object_ref(bin));
        e->button.x = 200;
        e->button.y = y;
        e->button.button = 1;
      }
      gtk_main_do_event(e);
      gdk_event_free(e);
      settle();
    };
    event(GDK_BUTTON_PRESS, from);
    event(GDK_MOTION_NOTIFY, to);
    event(GDK_BUTTON_RELEASE, to);
  }

  qv::testing::LocalZoneScope zone_{"UTC"};
  std::shared_ptr<ProductionDayTimelineController> controller_;
  std::shared_ptr<ProductionTimelineEntryEditorController> editor_;
  std::shared_ptr<TimelinePeriodController> period_;
  std::unique_ptr<ProductionDayTimelineView> view_;
  std::unique_ptr<qv::testing::TestWindow> window_;
  int refreshes_ = 0;
  std::optional<ProductionTimelineStatus> statusAtFirstDraw_;
  bool workingPageAtFirstDraw_ = false;
  int workingPageBuilds_ = 0;
};

TEST_F(TimelineViewTest, ASelectedSuggestionIsDismissedWithItsLengthAndComesBackOnUndo) {
  show();
  ASSERT_EQ(view_->body().get_visible_child_name(), "working");
  const std::string a = idAt(dayAt(9));
  ASSERT_FALSE(a.empty());
  timeline::TimelineBlock* block = view_->strip().blockFor(a);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block->get_accessible()->get_name(), "Suggestion, Design review, identity Design review, " +
                                                     formatLocalClock(dayAt(9)) + " to " + formatLocalClock(dayAt(10, 5)));

  click(*block);
  ASSERT_TRUE(runUntil([&] { return controller_->isSelected(a); }));
  settle();
  ASSERT_NE(view_->inspector().panel(), nullptr);
  EXPECT_EQ(view_->inspector().panel()->titleText(), "Design review");
  Gtk::Button* dismissButton = view_->inspector().panel()->button("production-suggestion-dismiss");
  ASSERT_NE(dismissButton, nullptr);
  ASSERT_TRUE(dismissButton->get_visible());

  click(*dismissButton);
  ASSERT_TRUE(runUntil([&] { return view_->snackBar().get_visible(); }));
  EXPECT_EQ(view_->snackBarText().get_text(), "Suggestion dismissed · 1h 5m");
  EXPECT_TRUE(view_->snackBarUndo().get_visible());
  EXPECT_TRUE(idAt(dayAt(9)).empty());

  click(view_->snackBarUndo());
  ASSERT_TRUE(runUntil([&] { return !idAt(dayAt(9)).empty(); }));
}

TEST_F(TimelineViewTest, ALoadedDayWakesTheLoopOnlyForTheNowLinesSecond) {
  test::LoopWakeups wakeups;
  show();
  ASSERT_EQ(view_->body().get_visible_child_name(), "working");
  // A started spinner animates behind the shown page.
  EXPECT_FALSE(view_->loadingSpinner().property_active().get_value());
  test::LoopWakeups::sleepsDuring(1500ms);
  const std::vector<int> sleeps = test::LoopWakeups::sleepsDuring(3s);
  // The now line's second and, on a loaded machine, the X server now and
  // then; a spinner left running would wake it every frame.
  EXPECT_LE(sleeps.size(), 8u);
  const auto frameRate = std::count_if(sleeps.begin(), sleeps.end(), [](int bound) { return bound >= 0 && bound < 100; });
  EXPECT_LE(frameRate, 1) << "the idle timeline slept on frame-rate timers";
}

TEST_F(TimelineViewTest, TheHoverCardNamesTheBlockUnderThePointerAndOverFreeTimeTheInstant) {
  show();
  timeline::TimelineStrip& strip = view_->strip();
  strip.scroller().get_vadjustment()->set_value(strip.geometry().offsetAt(dayAt(8, 30)));
  settle();
  const std::string a = idAt(dayAt(9));
  timeline::TimelineBlock* block = strip.blockFor(a);
  ASSERT_NE(block, nullptr);

  sendPointer(*block, GDK_ENTER_NOTIFY, 100, 10);
  for (double y : {10.0, 30.0}) {
    sendPointer(*block, GDK_MOTION_NOTIFY, 100, y);
    settle();
    ASSERT_NE(view_->hoverCard(), nullptr);
    EXPECT_EQ(view_->hoverCard()->titleText(), "Design review");
    EXPECT_EQ(view_->positionCard(), nullptr);
    EXPECT_EQ(strip.hoverTime(), strip.timeAtContentY(block->get_allocation().get_y() + y))
        << "the guide line follows the pointer over the block";
  }

  sendPointer(*block, GDK_LEAVE_NOTIFY, 100, 30);
  GdkEvent* motion = gdk_event_new(GDK_MOTION_NOTIFY);
  gdk_event_set_device(motion, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default())));
  motion->motion.window = GDK_WINDOW(g_object_ref(strip.layout().get_bin_window()->gobj()));
  motion->motion.x = 200;
  motion->motion.y = strip.geometry().offsetAt(dayAt(10, 20)) + timeline::kStripHeaderHeight;
  gtk_main_do_event(motion);
  gdk_event_free(motion);
  settle();
  ASSERT_NE(view_->positionCard(), nullptr);
  EXPECT_EQ(view_->positionCard()->text(), "Pointing at " + formatLocalClock(dayAt(10, 20)));
  EXPECT_EQ(view_->hoverCard(), nullptr);

  // The block selected alone gets no card of its own.
  click(*block);
  ASSERT_TRUE(runUntil([&] { return controller_->isSelected(a); }));
  sendPointer(*block, GDK_MOTION_NOTIFY, 100, 20);
  settle();
  EXPECT_EQ(view_->hoverCard(), nullptr);
}

TEST_F(TimelineViewTest, ADragOverFreeTimeOpensTheEditorAndCreateShowsTheEntryWithUndo) {
  show();
  // The afternoon is one long gap, drawn compressed until expanded.
  Gtk::Button* afternoon = view_->strip().compressedGapBreak(timeline::timelineGapKey(dayAt(11), dayAt(24)));
  ASSERT_NE(afternoon, nullptr);
  click(*afternoon);
  drag(dayAt(13), dayAt(14));
  ASSERT_NE(view_->editor(), nullptr);
  ProductionTimelineEntryEditor& editor = *view_->editor();
  EXPECT_EQ(editor.preparedRange().start, dayAt(13));
  EXPECT_EQ(editor.preparedRange().end, dayAt(14));
  EXPECT_FALSE(view_->inspector().get_visible());
  // The editor puts the caret in its title field.
  qv::testing::giveKeyboardFocus(*window_);
  qv::testing::typeText(*window_, "Planning");
  settle();
  EXPECT_EQ(editor.titleField().get_text(), "Planning");
  click(editor.createButton());
  ASSERT_TRUE(runUntil([&] { return view_->snackBar().get_visible(); }));
  EXPECT_EQ(view_->snackBarText().get_text(), "Time entry created");
  EXPECT_EQ(view_->editor(), nullptr);
  ASSERT_TRUE(runUntil([&] {
    for (const auto& span : controller_->spans()) {
      if (span.isEpoch() && span.title == "Planning") return view_->strip().blockFor(span.id) != nullptr;
    }
    return false;
  }));

  click(view_->snackBarUndo());
  ASSERT_TRUE(runUntil([&] {
    for (const auto& span : controller_->spans()) {
      if (span.isEpoch()) return false;
    }
    return true;
  }));
}

TEST_F(TimelineViewTest, ASecondRequestReplacesACleanEditorAndADirtyOneAsksFirst) {
  show();
  editor_->open(dayAt(13), dayAt(14));
  ASSERT_TRUE(runUntil([&] { return view_->editor() != nullptr; }));
  editor_->open(dayAt(15), dayAt(15, 30));
  ASSERT_TRUE(runUntil([&] { return view_->editor() && view_->editor()->preparedRange().start == dayAt(15); }));
  EXPECT_EQ(view_->discardDialog(), nullptr) << "a clean editor is replaced without asking";

  qv::testing::giveKeyboardFocus(*window_);
  qv::testing::typeText(*window_, "Notes");
  settle();
  editor_->open(dayAt(16), dayAt(17));
  ASSERT_TRUE(runUntil([&] { return view_->discardDialog() != nullptr && view_->discardDialog()->get_mapped(); }));
  Gtk::Widget* keep = view_->discardDialog()->get_widget_for_response(Gtk::RESPONSE_CANCEL);
  ASSERT_NE(keep, nullptr);
  EXPECT_EQ(keep->get_name(), "production-entry-keep-editing");
  click(*keep);
  ASSERT_TRUE(runUntil([&] { return !editor_->request().has_value(); })) << "the new request is withdrawn";
  ASSERT_NE(view_->editor(), nullptr);
  EXPECT_TRUE(view_->editor()->preparedRange().start == dayAt(15));
  EXPECT_EQ(view_->editor()->titleField().get_text(), "Notes");
}

TEST_F(TimelineViewTest, CancelRestoresTheSelectionTheEditorReplaced) {
  show();
  const std::string a = idAt(dayAt(9));
  click(*view_->strip().blockFor(a));
  ASSERT_TRUE(runUntil([&] { return controller_->isSelected(a); }));
  editor_->open(dayAt(13), dayAt(14));
  ASSERT_TRUE(runUntil([&] { return view_->editor() != nullptr; }));
  EXPECT_TRUE(controller_->selectedIds().empty());
  click(view_->editor()->cancelButton());
  ASSERT_TRUE(runUntil([&] { return view_->editor() == nullptr; }));
  EXPECT_EQ(controller_->selectedIds(), std::vector<std::string>{a});
}

TEST_F(TimelineViewTest, TheFirstFrameIsPaintedBeforeTheDayLoadsWithOnlyTheSpinnerBuilt) {
  show();
  // The scripted day answers at once; loaded inside the first frame, that
  // frame would already show it.
  ASSERT_TRUE(statusAtFirstDraw_.has_value());
  EXPECT_EQ(*statusAtFirstDraw_, ProductionTimelineStatus::loading);
  EXPECT_FALSE(workingPageAtFirstDraw_) << "the strip and inspector were built for a frame that hides them";
  EXPECT_EQ(controller_->status(), ProductionTimelineStatus::ready);
  EXPECT_EQ(view_->body().get_visible_child_name(), "working");
  EXPECT_EQ(workingPageBuilds_, 1) << "told once, when the loaded day built them";
  EXPECT_EQ(controller_->spans().size(), 2u);
  EXPECT_TRUE(view_->strip().get_mapped());
}

TEST_F(TimelineViewTest, OnlyAReturnToTheForegroundRefreshesTheDay) {
  show();
  // The window's first activation comes with the start: the day's own load covers it.
  sendFocusChange(true);
  ASSERT_TRUE(window_->is_active());
  settle();
  EXPECT_EQ(refreshes_, 0);

  sendFocusChange(false);
  ASSERT_FALSE(window_->is_active());
  EXPECT_EQ(refreshes_, 0);
  sendFocusChange(true);
  ASSERT_TRUE(window_->is_active());
  EXPECT_EQ(refreshes_, 1);

  // A view put into a window that has been in front refreshes on its next return.
  window_->remove();
  sendFocusChange(false);
  window_->add(*view_);
  settle();
  sendFocusChange(true);
  EXPECT_EQ(refreshes_, 2);
}

// Capture republishes what is in front every few seconds: a newer
// observation reloads the day at once, a republished one does not, and one
// less than a minute newer than the last shown waits for the minute's
// refresh.
TEST_F(TimelineViewTest, ANewerCaptureObservationRefreshesTheDay) {
  auto observing = [this](Instant at, const std::string& app) {
    auto state = std::make_shared<autotracking::AutotrackingUiState>(*runtime_.value());
    state->liveActivity = tracking::CaptureLiveActivity{.observedAt = at, .appLabel = app};
    runtime_.setValue(std::move(state));
    if (view_) settle();
  };
  observing(dayAt(9), "editor");
  show();
  observing(dayAt(9), "editor");
  EXPECT_EQ(refreshes_, 0) << "what the view opened with is in its own load";
  observing(dayAt(9, 36), "terminal");
  EXPECT_EQ(refreshes_, 1);
  observing(dayAt(9, 36), "terminal");
  EXPECT_EQ(refreshes_, 1);
  observing(dayAt(9, 41), "terminal");
  EXPECT_EQ(refreshes_, 2);
  // Windows changing every few seconds.
  for (const int seconds : {10, 20, 30, 59}) {
    observing(dayAt(9, 41) + std::chrono::seconds(seconds), seconds % 20 == 0 ? "editor" : "terminal");
    EXPECT_EQ(refreshes_, 2) << seconds << " s after the observation last shown";
  }
  observing(dayAt(9, 42), "editor");
  EXPECT_EQ(refreshes_, 3) << "a minute after it";
}

TEST_F(TimelineViewTest, AFailedLoadWithNothingToShowSaysTheTimelineIsUnavailable) {
  // A disposed service refuses every read, as after a session ended.
  service_->dispose();
  show();
  ASSERT_EQ(view_->body().get_visible_child_name(), "unavailable");
  EXPECT_TRUE(view_->tryAgainButton().get_visible());
  click(view_->tryAgainButton());
  ASSERT_TRUE(runUntil([&] { return controller_->status() == ProductionTimelineStatus::error; }));
  settle();
  EXPECT_EQ(view_->body().get_visible_child_name(), "unavailable");
}

}  // namespace
}  // namespace qv
