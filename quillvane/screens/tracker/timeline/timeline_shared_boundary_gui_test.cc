// The handle on the boundary two selected, touching Epochs share: where the
// strip puts it, its names, and its pointer protocol with the view's actions
// recorded.
#include <gtest/gtest.h>

#include "quillvane/screens/tracker/timeline/timeline_strip_gui_test_support.h"

namespace qv::timeline::strip_testing {
namespace {

using qv::testing::sendPointer;

class TimelineSharedBoundary : public StripFixture {
 protected:
  void SetUp() override {
    StripFixture::SetUp();
    actions_.previewSharedBoundary = [this](Instant at) { previews_.push_back(at); };
    actions_.clearBoundaryPreview = [this] { calls_.push_back("clear-preview"); };
    actions_.commitManipulation = [this] { calls_.push_back("commit"); };
    actions_.requestFocus = [this] { calls_.push_back("focus"); };
    TimelineStripSpan first = span("a", local(9), local(10), false);
    TimelineStripSpan second = span("b", local(10), local(11), false);
    first.selected = second.selected = true;
    content_.spans = {first, second};
    content_.sharedBoundary = TimelineStripSharedBoundary{"a", "b", local(10), local(10)};
  }

  TimelineSharedBoundaryHandle& handle() {
    TimelineSharedBoundaryHandle* h = strip_->sharedBoundaryHandle();
    EXPECT_NE(h, nullptr);
    return *h;
  }

  void dragBy(std::vector<double> moves, guint button = 1) {
    TimelineSharedBoundaryHandle& h = handle();
    sendPointer(h, GDK_BUTTON_PRESS, 50, 6, button);
    for (double dy : moves) sendPointer(h, GDK_MOTION_NOTIFY, 50, 6 + dy, button, GDK_BUTTON1_MASK);
    sendPointer(h, GDK_BUTTON_RELEASE, 50, 6 + (moves.empty() ? 0 : moves.back()), button, GDK_BUTTON1_MASK);
    qv::testing::pumpEvents();
  }

  std::vector<Instant> previews_;
};

TEST_F(TimelineSharedBoundary, SitsOnTheShownBoundaryAcrossTheBlocks) {
  show();
  TimelineSharedBoundaryHandle& h = handle();
  EXPECT_EQ(h.get_name(), "shared-boundary-a-b");
  EXPECT_EQ(h.get_tooltip_text(), "Drag to resize both selected entries");
  EXPECT_EQ(h.get_accessible()->get_name(), "Adjust shared boundary between the two selected entries");
  const Gtk::Allocation a = h.get_allocation();
  EXPECT_EQ(a.get_x(), 22);
  EXPECT_EQ(a.get_y(), std::round(contentY(local(10)) - 6));
  EXPECT_EQ(a.get_height(), 12);
  EXPECT_EQ(a.get_width(), strip_->blockFor("a")->get_allocated_width());

  // While dragged, it follows the pending preview's boundary.
  content_.sharedBoundary->shown = local(10, 25);
  strip_->setContent(content_);
  settle();
  EXPECT_EQ(&handle(), &h) << "the same pair keeps its handle";
  EXPECT_EQ(h.get_allocation().get_y(), std::round(contentY(local(10, 25)) - 6));

  content_.sharedBoundary.reset();
  strip_->setContent(content_);
  settle();
  EXPECT_EQ(strip_->sharedBoundaryHandle(), nullptr) << "gone with the pair";
}

TEST_F(TimelineSharedBoundary, DragsPreviewWholeMinutesFromThePressAndCommitOnRelease) {
  show();
  dragBy({3});
  EXPECT_TRUE(previews_.empty());
  EXPECT_EQ(calls_, std::vector<std::string>{"focus"}) << "3 px and release: nothing";

  calls_.clear();
  dragBy({20, 40});
  ASSERT_EQ(previews_.size(), 2u);
  EXPECT_EQ(previews_.back(), local(10, 25)) << "40 px at 1.6 px/min";
  EXPECT_EQ(calls_, (std::vector<std::string>{"focus", "commit"}));

  previews_.clear();
  calls_.clear();
  dragBy({40, 0});
  ASSERT_EQ(previews_.size(), 2u);
  EXPECT_EQ(previews_.back(), local(10)) << "back at the start previews the initial boundary";
  EXPECT_EQ(calls_, (std::vector<std::string>{"focus", "commit"})) << "and still commits";
}

TEST_F(TimelineSharedBoundary, SecondaryPressesAndPressesDuringAMutationAreIgnored) {
  show();
  dragBy({40}, 3);
  EXPECT_TRUE(previews_.empty());
  EXPECT_TRUE(calls_.empty());

  content_.mutating = true;
  strip_->setContent(content_);
  settle();
  dragBy({40});
  EXPECT_TRUE(previews_.empty());
  EXPECT_TRUE(calls_.empty());
}

TEST_F(TimelineSharedBoundary, ACancelClearsThePreviewOnlyWhenDragging) {
  show();
  TimelineSharedBoundaryHandle& h = handle();
  sendPointer(h, GDK_BUTTON_PRESS, 50, 6);
  h.cancel();
  EXPECT_EQ(calls_, std::vector<std::string>{"focus"});
  sendPointer(h, GDK_BUTTON_PRESS, 50, 6);
  sendPointer(h, GDK_MOTION_NOTIFY, 50, 22, 1, GDK_BUTTON1_MASK);
  h.cancel();
  EXPECT_EQ(calls_, (std::vector<std::string>{"focus", "focus", "clear-preview"}));
  sendPointer(h, GDK_BUTTON_RELEASE, 50, 22, 1, GDK_BUTTON1_MASK);
  EXPECT_EQ(calls_.size(), 3u) << "the release after a cancel commits nothing";
}

}  // namespace
}  // namespace qv::timeline::strip_testing
