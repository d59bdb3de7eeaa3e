// Dragging blocks and the shared boundary on the day timeline over the real
// controller, review service, review store file and Epoch store, in a window
// under Xvfb, with pointer events as the display delivers them.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "quillvane/screens/tracker/timeline/timeline_controller_gui_world.h"
#include "quillvane/screens/tracker/timeline/timeline_day_view_testing.h"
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

class TimelineManipulationWorld : public timeline_test::TimelineControllerGuiWorld {
 protected:
  void SetUp() override {
    qv::testing::initGtkForTests();
    source_->drafts = {piece("draft-a", "s1", dayAt(11), dayAt(12), "ev-a", "Design review")};
    add(test::correctionEpoch("e1", dayAt(7), dayAt(8), "Client@Planning"));
    add(test::correctionEpoch("e2", dayAt(8), dayAt(9), "Client@Build"));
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
    view_ = timeline_test::dayViewOver(controller_);
    window_ = std::make_unique<qv::testing::TestWindow>();
    window_->add(*view_);
    window_->showAndWait();
    ASSERT_TRUE(runUntil([&] { return controller_->status() != ProductionTimelineStatus::loading; }));
    settle();
  }

  void settle() {
    qv::testing::waitForFrames(*view_, 3);
    qv::testing::pumpEvents();
  }

  timeline::TimelineBlock& block(const std::string& id) {
    timeline::TimelineBlock* b = view_->strip().blockFor(id);
    EXPECT_NE(b, nullptr) << id;
    return *b;
  }

  void click(Gtk::Widget& widget, guint state = 0) {
    const double y = widget.get_allocated_height() / 2.0;
    sendPointer(widget, GDK_BUTTON_PRESS, 20, y, 1, state);
    sendPointer(widget, GDK_BUTTON_RELEASE, 20, y, 1, state | GDK_BUTTON1_MASK);
    settle();
  }

  std::optional<ProductionTimelineSpan> spanOf(const std::string& id) {
    for (const ProductionTimelineSpan& span : controller_->spans()) {
      if (span.id == id) return span;
    }
    return std::nullopt;
  }

  qv::testing::LocalZoneScope zone_{"UTC"};
  std::shared_ptr<ProductionDayTimelineController> controller_;
  std::unique_ptr<ProductionDayTimelineView> view_;
  std::unique_ptr<qv::testing::TestWindow> window_;
};

class TimelineBlocksOnTheController : public TimelineManipulationWorld {};

TEST_F(TimelineBlocksOnTheController, TheTopEdgeDraggedDownMovesTheStartAndUndoPutsItBack) {
  show();
  click(block("e1"));
  ASSERT_TRUE(runUntil([&] { return controller_->selectedIds() == std::vector<std::string>{"e1"}; }));
  settle();
  timeline::TimelineBlock& e1 = block("e1");
  sendPointer(e1, GDK_BUTTON_PRESS, 20, 2);
  sendPointer(e1, GDK_MOTION_NOTIFY, 20, 5, 1, GDK_BUTTON1_MASK);
  settle();
  EXPECT_FALSE(controller_->boundaryAdjustment()) << "3 px previews nothing";
  sendPointer(e1, GDK_MOTION_NOTIFY, 20, 26, 1, GDK_BUTTON1_MASK);
  settle();
  const auto preview = controller_->pendingPreview();
  ASSERT_TRUE(preview);
  ASSERT_EQ(preview->spans.size(), 1u);
  EXPECT_EQ(preview->spans[0].start, dayAt(7, 15));
  EXPECT_EQ(preview->spans[0].end, dayAt(8));
  EXPECT_TRUE(view_->strip().content().spans.front().inPendingPreview) << "the block is drawn faint";

  sendPointer(e1, GDK_BUTTON_RELEASE, 20, 26, 1, GDK_BUTTON1_MASK);
  ASSERT_TRUE(runUntil([&] { return view_->snackBar().get_visible(); }));
  EXPECT_EQ(view_->snackBarText().get_text(), "Timeline time corrected");
  ASSERT_TRUE(runUntil([&] { return spanOf("e1") && spanOf("e1")->start == dayAt(7, 15); }));
  EXPECT_EQ(spanOf("e2")->start, dayAt(8)) << "the neighbour stays";
  EXPECT_EQ(controller_->selectedIds(), std::vector<std::string>{"e1"});
  EXPECT_FALSE(controller_->pendingPreview());

  runTask((*controller_->latestUndoOperation())());
  ASSERT_TRUE(runUntil([&] { return spanOf("e1") && spanOf("e1")->start == dayAt(7); }));
}

TEST_F(TimelineBlocksOnTheController, ADragThatRoundsToNoMinuteLeavesNothingBehind) {
  show();
  click(block("e1"));
  ASSERT_TRUE(runUntil([&] { return controller_->selectedIds() == std::vector<std::string>{"e1"}; }));
  settle();
  timeline::TimelineBlock& e1 = block("e1");
  sendPointer(e1, GDK_BUTTON_PRESS, 20, 40);
  sendPointer(e1, GDK_MOTION_NOTIFY, 20, 48, 1, GDK_BUTTON1_MASK);
  settle();
  ASSERT_TRUE(controller_->boundaryAdjustment());
  sendPointer(e1, GDK_MOTION_NOTIFY, 20, 40, 1, GDK_BUTTON1_MASK);
  sendPointer(e1, GDK_BUTTON_RELEASE, 20, 40, 1, GDK_BUTTON1_MASK);
  settle();
  EXPECT_FALSE(controller_->boundaryAdjustment());
  EXPECT_FALSE(controller_->pendingPreview());
  EXPECT_EQ(spanOf("e1")->start, dayAt(7));
  EXPECT_FALSE(controller_->canUndo());
}

class TimelineSharedBoundaryOnTheController : public TimelineManipulationWorld {};

TEST_F(TimelineSharedBoundaryOnTheController, FortyPixelsDownMovesTheBoundaryTwentyFiveMinutes) {
  show();
  click(block("e1"));
  click(block("e2"), GDK_SHIFT_MASK);
  ASSERT_TRUE(runUntil([&] { return controller_->sharedBoundaryPair().has_value(); }));
  settle();
  timeline::TimelineSharedBoundaryHandle* handle = view_->strip().sharedBoundaryHandle();
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(handle->get_name(), "shared-boundary-e1-e2");
  sendPointer(*handle, GDK_BUTTON_PRESS, 50, 6);
  sendPointer(*handle, GDK_MOTION_NOTIFY, 50, 26, 1, GDK_BUTTON1_MASK);
  // The handle moves with the preview; the pointer's root position counts.
  sendPointer(*handle, GDK_MOTION_NOTIFY, 50, 46, 1, GDK_BUTTON1_MASK);
  settle();
  const auto preview = controller_->pendingPreview();
  ASSERT_TRUE(preview);
  ASSERT_EQ(preview->spans.size(), 2u);
  EXPECT_EQ(preview->spans[0].end, dayAt(8, 25));
  ASSERT_NE(view_->strip().sharedBoundaryHandle(), nullptr);
  EXPECT_EQ(view_->strip().content().sharedBoundary->shown, dayAt(8, 25));

  sendPointer(*view_->strip().sharedBoundaryHandle(), GDK_BUTTON_RELEASE, 50, 46, 1, GDK_BUTTON1_MASK);
  ASSERT_TRUE(runUntil([&] { return spanOf("e1") && spanOf("e1")->end == dayAt(8, 25); }));
  EXPECT_EQ(spanOf("e2")->start, dayAt(8, 25));
  EXPECT_EQ(spanOf("e2")->end, dayAt(9));
  ASSERT_TRUE(runUntil([&] { return view_->snackBar().get_visible(); }));
  EXPECT_EQ(view_->snackBarText().get_text(), "Timeline time corrected");
}

}  // namespace
}  // namespace qv
