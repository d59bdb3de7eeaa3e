// Keys and touch on the day timeline, in a window under Xvfb over the real
// controller, review service, review store file and Epoch store. Keys are
// key events as the display delivers them to the window; a parent of the
// view records the keys the timeline left unhandled. Xvfb has no touch
// device (XTest cannot make touch events), so touch sequences are
// synthesized GdkEventTouch events handed to the strip's touch adapter.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "quillvane/screens/tracker/timeline/timeline_controller_gui_world.h"
#include "quillvane/screens/tracker/timeline/timeline_period_keyboard.h"
#include "quillvane/screens/tracker/timeline/timeline_view.h"
#include "quillvane/services/autotracking/review/acceptance.h"
#include "quillvane/services/autotracking/review/acceptance_test_support.h"
#include "quillvane/services/autotracking/review/review_identity_test_support.h"
#include "quillvane/utils/testing/local_zone_scope.h"
#include "quillvane/widgets/testing/gui_test_support.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using autotracking::review_test::dayAt;
using autotracking::review_test::piece;
using qv::testing::runUntil;
using qv::testing::sendPointer;
using qv::testing::tapKey;

class TimelineInteractionWorld : public timeline_test::TimelineControllerGuiWorld {
 protected:
  void SetUp() override {
    qv::testing::initGtkForTests();
    source_->drafts = {piece("draft-a", "s1", dayAt(9), dayAt(10, 5), "ev-a", "Design review"),
                       piece("draft-b", "s2", dayAt(10, 30), dayAt(11), "ev-b", "Mail")};
    add(test::correctionEpoch("e1", dayAt(7), dayAt(8), "Client@Planning"));
    open();
  }

  void TearDown() override {
    view_.reset();
    scope_.reset();
    parent_.reset();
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
    inputs.refresh = []() -> Task<void> { co_return; };
    view_ = std::make_unique<ProductionDayTimelineView>(std::move(inputs));
    parent_ = std::make_unique<Gtk::EventBox>();
    parent_->add_events(Gdk::KEY_PRESS_MASK);
    parent_->signal_key_press_event().connect([this](GdkEventKey* event) {
      unhandled_.push_back(event->keyval);
      return false;
    });
    // The period keys belong to the scope around the view, as on the page.
    scope_ = std::make_unique<TimelinePeriodKeyboardScope>(period_);
    scope_->add(*view_);
    parent_->add(*scope_);
    window_ = std::make_unique<qv::testing::TestWindow>();
    window_->add(*parent_);
    window_->showAndWait();
    qv::testing::giveKeyboardFocus(*window_);
    ASSERT_TRUE(runUntil([&] { return controller_->status() != ProductionTimelineStatus::loading; }));
    settle();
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

  std::string idAt(Instant start, bool epoch = false) {
    for (const ProductionTimelineSpan& span : controller_->spans()) {
      if (span.start == start && span.isEpoch() == epoch) return span.id;
    }
    return "";
  }

  // Clicks the block of the span, which also focuses the timeline.
  void select(const std::string& id) {
    timeline::TimelineBlock* block = view_->strip().blockFor(id);
    ASSERT_NE(block, nullptr) << id;
    click(*block);
    ASSERT_TRUE(runUntil([&] { return controller_->selectedIds() == std::vector<std::string>{id}; }));
  }

  // A key the timeline handled never reaches the parent.
  bool handled(guint keyval, guint state = 0) {
    const std::size_t before = unhandled_.size();
    tapKey(*window_, keyval, state);
    settle();
    return unhandled_.size() == before;
  }

  bool hasEpoch() {
    for (const auto& span : controller_->spans()) {
      if (span.isEpoch() && span.id != "e1") return true;
    }
    return false;
  }

  qv::testing::LocalZoneScope zone_{"UTC"};
  std::shared_ptr<ProductionDayTimelineController> controller_;
  std::shared_ptr<ProductionTimelineEntryEditorController> editor_;
  std::shared_ptr<TimelinePeriodController> period_;
  std::unique_ptr<Gtk::EventBox> parent_;
  std::vector<guint> unhandled_;
  std::unique_ptr<ProductionDayTimelineView> view_;
  std::unique_ptr<TimelinePeriodKeyboardScope> scope_;
  std::unique_ptr<qv::testing::TestWindow> window_;
};

class TimelineKeys : public TimelineInteractionWorld {};

TEST_F(TimelineKeys, EnterAcceptsTheSelectedSuggestionAndDeleteRemovesAnEpochWithUndo) {
  show();
  const std::string a = idAt(dayAt(9));
  select(a);
  EXPECT_TRUE(handled(GDK_KEY_Return));
  const std::string epochId = autotracking::autotrackingAcceptedEpochId(autotracking::review_test::kProfile, a);
  ASSERT_TRUE(runUntil([&] { return controller_->isSelected(epochId); }));
  EXPECT_EQ(idAt(dayAt(9), true), epochId);

  EXPECT_TRUE(handled(GDK_KEY_Delete));
  ASSERT_TRUE(runUntil([&] { return view_->snackBar().get_visible(); }));
  EXPECT_EQ(view_->snackBarText().get_text(), "1 Epoch deleted");
  EXPECT_TRUE(idAt(dayAt(9), true).empty());
  click(view_->snackBarUndo());
  ASSERT_TRUE(runUntil([&] { return idAt(dayAt(9), true) == epochId; }));
}

TEST_F(TimelineKeys, TextFieldsAndButtonsKeepTheirKeys) {
  show();
  const std::string a = idAt(dayAt(9));
  select(a);
  // A focused button takes Enter: Dismiss runs, not the acceptance.
  ASSERT_NE(view_->inspector().panel(), nullptr);
  Gtk::Button& dismiss = *view_->inspector().panel()->button("production-suggestion-dismiss");
  ASSERT_TRUE(dismiss.get_visible());
  dismiss.grab_focus();
  // (Escape there closes the details: the inspector's own key.)
  for (guint key : {GDK_KEY_s, GDK_KEY_Delete, GDK_KEY_BackSpace}) {
    EXPECT_FALSE(handled(key)) << key;
    EXPECT_EQ(controller_->selectedIds(), std::vector<std::string>{a});
  }
  tapKey(*window_, GDK_KEY_Return);
  ASSERT_TRUE(runUntil([&] { return view_->snackBar().get_visible(); }));
  EXPECT_EQ(view_->snackBarText().get_text(), "Suggestion dismissed · 1h 5m");
  EXPECT_FALSE(hasEpoch());

  // The editor's title field keeps every key.
  editor_->open(dayAt(13), dayAt(14));
  ASSERT_TRUE(runUntil([&] { return view_->editor() != nullptr && view_->editor()->titleField().has_focus(); }));
  // (Enter would activate the field, which is the editor's own.)
  const std::size_t before = unhandled_.size();
  for (guint key : {GDK_KEY_s, GDK_KEY_Escape, GDK_KEY_Delete, GDK_KEY_BackSpace}) {
    tapKey(*window_, key);
    settle();
  }
  EXPECT_EQ(view_->editor()->titleField().get_text(), "");
  EXPECT_GE(unhandled_.size(), before);
  EXPECT_NE(view_->editor(), nullptr) << "Escape stayed with the field";
  EXPECT_EQ(view_->discardDialog(), nullptr);
}

TEST_F(TimelineKeys, ChordsNeedExactModifiersAndMetaBlocksThemAll) {
  show();
  select("e1");
  struct Row {
    guint key;
    guint state;
  };
  for (const Row& row : {Row{GDK_KEY_S, GDK_SHIFT_MASK}, Row{GDK_KEY_Delete, GDK_MOD1_MASK},
                         Row{GDK_KEY_s, GDK_SUPER_MASK}, Row{GDK_KEY_Escape, GDK_SUPER_MASK},
                         Row{GDK_KEY_Delete, GDK_SUPER_MASK}, Row{GDK_KEY_Delete, GDK_META_MASK}}) {
    EXPECT_FALSE(handled(row.key, row.state)) << row.key << " " << row.state;
  }
  EXPECT_FALSE(controller_->splitMode());
  EXPECT_EQ(controller_->selectedIds(), std::vector<std::string>{"e1"});

  const std::string a = idAt(dayAt(9));
  select(a);
  for (const Row& row : {Row{GDK_KEY_Return, GDK_CONTROL_MASK}, Row{GDK_KEY_Return, GDK_SHIFT_MASK},
                         Row{GDK_KEY_Return, GDK_SUPER_MASK}}) {
    EXPECT_FALSE(handled(row.key, row.state)) << row.state;
  }
  settle();
  EXPECT_FALSE(hasEpoch());

  // Plain S is the chord.
  select("e1");
  EXPECT_TRUE(handled(GDK_KEY_s));
  EXPECT_TRUE(controller_->splitMode());
}

TEST_F(TimelineKeys, EnterOnAnEpochIsIgnoredAndOnAnUnarmedSplitIsHandled) {
  show();
  select("e1");
  EXPECT_FALSE(handled(GDK_KEY_Return)) << "an Epoch is edited, not accepted";
  ASSERT_TRUE(handled(GDK_KEY_s));
  ASSERT_EQ(controller_->inspectorMode(), ProductionTimelineInspectorMode::split);
  // The split point field takes the focus (Enter would open it); back on the
  // strip, as a click there leaves it.
  view_->grab_focus();
  settle();
  EXPECT_TRUE(handled(GDK_KEY_Return)) << "no parent sees an Enter meant for the split";
  EXPECT_EQ(controller_->spans().size(), 3u);
  EXPECT_TRUE(handled(GDK_KEY_Escape));
  EXPECT_FALSE(controller_->splitMode());
  EXPECT_EQ(controller_->selectedIds(), std::vector<std::string>{"e1"}) << "Escape left split mode only";
  EXPECT_TRUE(handled(GDK_KEY_Escape));
  EXPECT_TRUE(controller_->selectedIds().empty());
}

TEST_F(TimelineKeys, EscapeOverADirtyEditorAsksAndCountsAsHandled) {
  show();
  editor_->open(dayAt(13), dayAt(14));
  ASSERT_TRUE(runUntil([&] { return view_->editor() != nullptr && view_->editor()->titleField().has_focus(); }));
  qv::testing::typeText(*window_, "Notes");
  settle();
  // Focus back on the strip, as a click on its background would leave it.
  view_->grab_focus();
  EXPECT_TRUE(handled(GDK_KEY_Escape));
  ASSERT_TRUE(runUntil([&] { return view_->discardDialog() != nullptr && view_->discardDialog()->get_mapped(); }));
  auto* question = dynamic_cast<Gtk::MessageDialog*>(view_->discardDialog());
  ASSERT_NE(question, nullptr);
  EXPECT_EQ(question->property_text().get_value(), "Discard this new entry?");
  Gtk::Widget* keep = view_->discardDialog()->get_widget_for_response(Gtk::RESPONSE_CANCEL);
  ASSERT_NE(keep, nullptr);
  click(*keep);
  ASSERT_TRUE(runUntil([&] { return view_->discardDialog() == nullptr || !view_->discardDialog()->get_mapped(); }));
  ASSERT_NE(view_->editor(), nullptr);
  EXPECT_EQ(view_->editor()->titleField().get_text(), "Notes");
}

TEST_F(TimelineKeys, EveryKeyIsSwallowedDuringAPresetChange) {
  show();
  const std::string a = idAt(dayAt(9));
  select(a);
  autotracking::AutotrackingReviewPresetSelectionState changing = preset_.value();
  changing.changing = true;
  preset_.setValue(changing);
  settle();
  for (guint key : {GDK_KEY_Delete, GDK_KEY_Return, GDK_KEY_Escape, GDK_KEY_x}) EXPECT_TRUE(handled(key)) << key;
  EXPECT_EQ(controller_->selectedIds(), std::vector<std::string>{a});
  EXPECT_FALSE(hasEpoch());
  EXPECT_FALSE(idAt(dayAt(9)).empty());
}

TEST_F(TimelineKeys, AltArrowsAndAltTMoveBetweenDaysOutsideTextFields) {
  show();
  const CalendarDate today = controller_->selectedDay();
  view_->grab_focus();
  EXPECT_TRUE(handled(GDK_KEY_Left, GDK_MOD1_MASK));
  ASSERT_TRUE(runUntil([&] { return controller_->selectedDay() == today.plusDays(-1); }));
  EXPECT_FALSE(handled(GDK_KEY_Left, GDK_MOD1_MASK | GDK_SHIFT_MASK)) << "exact modifiers";
  EXPECT_TRUE(handled(GDK_KEY_t, GDK_MOD1_MASK));
  ASSERT_TRUE(runUntil([&] { return controller_->selectedDay() == today; }));
  EXPECT_TRUE(handled(GDK_KEY_Right, GDK_MOD1_MASK));
  ASSERT_TRUE(runUntil([&] { return controller_->selectedDay() == today.plusDays(1); }));
}

class TimelineEdges : public TimelineInteractionWorld {};

TEST_F(TimelineEdges, DraggingAnEpochsEndOverASuggestionAbsorbsItAndUndoBringsItBack) {
  show();
  select("e1");
  timeline::TimelineBlock* block = view_->strip().blockFor("e1");
  ASSERT_NE(block, nullptr);
  const double height = block->get_allocated_height();
  const timeline::TimelineAxisGeometry geometry = view_->strip().geometry();
  const double to = geometry.offsetAt(dayAt(9, 30)) - geometry.offsetAt(dayAt(7));
  sendPointer(*block, GDK_BUTTON_PRESS, 20, height - 2);
  sendPointer(*block, GDK_MOTION_NOTIFY, 20, to, 1, GDK_BUTTON1_MASK);
  settle();
  const auto preview = controller_->pendingPreview();
  ASSERT_TRUE(preview);
  EXPECT_TRUE(preview->valid) << preview->message.value_or("");
  ASSERT_EQ(preview->spans.size(), 1u);
  EXPECT_EQ(preview->spans[0].start, dayAt(7));
  EXPECT_EQ(preview->spans[0].end, dayAt(10, 5)) << "widened over the suggestion it reaches";
  EXPECT_EQ(controller_->selectedIds(), std::vector<std::string>{"e1"}) << "an edge drag selects nothing";

  sendPointer(*block, GDK_BUTTON_RELEASE, 20, to);
  ASSERT_TRUE(runUntil([&] { return view_->snackBar().get_visible(); }));
  EXPECT_EQ(view_->snackBarText().get_text(), "Timeline time corrected");
  EXPECT_TRUE(idAt(dayAt(9)).empty());
  ASSERT_EQ(idAt(dayAt(7), true), "e1");
  EXPECT_EQ(controller_->selectionNotice(), "1 captured suggestion absorbed into the Epoch.");

  EXPECT_EQ(controller_->latestUndoLabel(), "Adjust Epoch boundary");
  EXPECT_TRUE(view_->snackBarUndo().get_visible());
  EXPECT_TRUE(controller_->canUndo());
  runTask((*controller_->latestUndoOperation())());
  ASSERT_TRUE(runUntil([&] { return !idAt(dayAt(9)).empty(); }))
      << controller_->message().value_or("no message") << " / " << controller_->latestUndoLabel().value_or("no undo");
}

// --- Touch

class TimelineTouchStrip : public ::testing::Test {
 protected:
  void SetUp() override {
    qv::testing::initGtkForTests();
    timeline::TimelineStripActions actions;
    actions.fill = [this](Instant start, Instant end) { fills_.emplace_back(start, end); };
    actions.feedback = [this](const std::string& text) { feedback_.push_back(text); };
    strip_ = std::make_unique<timeline::TimelineStrip>(std::move(actions));
    timeline::TimelineStripContent content;
    content.dayStart = dayAt(0);
    content.dayEnd = dayAt(24);
    strip_->setContent(content);
  }
  void TearDown() override {
    strip_.reset();
    window_.reset();
  }
  void showStrip() {
    window_ = std::make_unique<qv::testing::TestWindow>();
    window_->set_default_size(400, 600);
    window_->add(*strip_);
    window_->showAndWait();
    qv::testing::waitForFrames(*strip_, 3);
    qv::testing::pumpEvents();
  }
  // One touch event as the layout's window would deliver it, at viewport y.
  bool touch(GdkEventType type, std::intptr_t finger, double x, double viewportY) {
    GdkEvent* event = gdk_event_new(type);
    const double offset = strip_->scroller().get_realized() ? strip_->scroller().get_vadjustment()->get_value() : 0;
    if (strip_->layout().get_realized()) {
      event->touch.window = GDK_WINDOW(g_object_ref(strip_->layout().get_bin_window()->gobj()));
    }
    event->touch.sequence = reinterpret_cast<GdkEventSequence*>(finger);
    event->touch.x = x;
    event->touch.y = viewportY + offset;
    event->touch.x_root = x;
    event->touch.y_root = viewportY;
    const bool claimed = strip_->touchAdapter().handleTouchEvent(event->touch);
    gdk_event_free(event);
    qv::testing::pumpEvents();
    return claimed;
  }
  // Two fingers 100 px apart spread to `spread` px.
  void pinch(double spread) {
    touch(GDK_TOUCH_BEGIN, 1, 100, 100);
    touch(GDK_TOUCH_BEGIN, 2, 100, 200);
    touch(GDK_TOUCH_UPDATE, 2, 100, 100 + spread);
  }

  std::unique_ptr<timeline::TimelineStrip> strip_;
  std::unique_ptr<qv::testing::TestWindow> window_;
  std::vector<std::pair<Instant, Instant>> fills_;
  std::vector<std::string> feedback_;
  qv::testing::LocalZoneScope zone_{"UTC"};
};

TEST_F(TimelineTouchStrip, SixPercentStartsThePinchAndTheZoomFollowsTheSnappedLevel) {
  showStrip();
  ASSERT_EQ(strip_->zoom(), 1.6);
  pinch(104);
  EXPECT_EQ(strip_->zoom(), 1.6) << "4 % is no pinch";
  touch(GDK_TOUCH_UPDATE, 2, 100, 206);
  EXPECT_TRUE(strip_->touchState().pinching());
  touch(GDK_TOUCH_UPDATE, 2, 100, 230);
  EXPECT_EQ(strip_->zoom(), 2.0);
  touch(GDK_TOUCH_UPDATE, 2, 100, 260);
  EXPECT_EQ(strip_->zoom(), 2.5);
  touch(GDK_TOUCH_END, 2, 100, 260);
  EXPECT_FALSE(strip_->touchState().pinching());
  touch(GDK_TOUCH_END, 1, 100, 100);
}

TEST_F(TimelineTouchStrip, TwoFingersMovingTogetherNeverZoom) {
  showStrip();
  touch(GDK_TOUCH_BEGIN, 1, 100, 100);
  touch(GDK_TOUCH_BEGIN, 2, 100, 200);
  // Each finger's move arrives on its own, a few pixels at a time.
  for (int step = 1; step <= 30; ++step) {
    EXPECT_FALSE(touch(GDK_TOUCH_UPDATE, 1, 100, 100 + 3 * step)) << "scrolling keeps the sequence";
    EXPECT_FALSE(touch(GDK_TOUCH_UPDATE, 2, 100, 200 + 3 * step));
  }
  EXPECT_EQ(strip_->zoom(), 1.6);
}

TEST_F(TimelineTouchStrip, APinchCancelsALongPressRangeWithoutOpeningTheEditor) {
  showStrip();
  touch(GDK_TOUCH_BEGIN, 1, 200, 100);
  // The long press fires after 500 ms without movement.
  ASSERT_TRUE(runUntil([&] { return strip_->dragRange().has_value(); }, 2000ms));
  EXPECT_TRUE(touch(GDK_TOUCH_UPDATE, 1, 200, 160));
  ASSERT_TRUE(strip_->dragRange());
  EXPECT_NE(strip_->dragRange()->first, strip_->dragRange()->second);

  touch(GDK_TOUCH_BEGIN, 2, 200, 260);
  touch(GDK_TOUCH_UPDATE, 2, 200, 300);
  EXPECT_TRUE(strip_->touchState().pinching());
  EXPECT_FALSE(strip_->dragRange()) << "the range rectangle is gone";
  touch(GDK_TOUCH_END, 2, 200, 300);
  touch(GDK_TOUCH_END, 1, 200, 160);
  EXPECT_TRUE(fills_.empty());
  EXPECT_TRUE(feedback_.empty());
}

TEST_F(TimelineTouchStrip, ALongPressDragOpensTheEditorForItsRange) {
  showStrip();
  touch(GDK_TOUCH_BEGIN, 1, 200, 100);
  ASSERT_TRUE(runUntil([&] { return strip_->dragRange().has_value(); }, 2000ms));
  touch(GDK_TOUCH_UPDATE, 1, 200, 196);
  touch(GDK_TOUCH_END, 1, 200, 196);
  ASSERT_EQ(fills_.size(), 1u);
  EXPECT_LT(fills_[0].first, fills_[0].second);
  const Duration length = fills_[0].second - fills_[0].first;
  EXPECT_LT(std::chrono::abs(length - 60min), 1s) << "96 px at 1.6 px per minute";
}

TEST_F(TimelineTouchStrip, APinchWithoutAScrollPositionChangesNothing) {
  // Never shown: no scroll position.
  pinch(160);
  EXPECT_EQ(strip_->zoom(), 1.6);
}

}  // namespace
}  // namespace qv
