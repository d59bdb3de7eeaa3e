// Sweeping a new entry's range over free strip time by mouse and by long
// press, with the view's actions recorded: what opens the editor, what shows
// the validation message, and that mouse and touch sweeps never end each
// other's.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "quillvane/screens/tracker/timeline/timeline_strip_gui_test_support.h"

namespace qv::timeline::strip_testing {
namespace {

class TimelineRangeGesture : public StripFixture {
 protected:
  void SetUp() override {
    StripFixture::SetUp();
    actions_.validateRange = [this](Instant start, Instant end) -> std::optional<std::string> {
      validated_.emplace_back(start, end);
      if (end - start < 5min) return std::string("Entries need at least 5 minutes.");
      return std::nullopt;
    };
  }

  // One touch event as the layout's window would deliver it, at content y.
  void touch(GdkEventType type, std::intptr_t finger, double contentYValue) {
    GdkEvent* event = gdk_event_new(type);
    const double offset = strip_->scroller().get_vadjustment()->get_value();
    event->touch.window = GDK_WINDOW(g_object_ref(strip_->layout().get_bin_window()->gobj()));
    event->touch.sequence = reinterpret_cast<GdkEventSequence*>(finger);
    event->touch.x = 150;
    event->touch.y = contentYValue;
    event->touch.x_root = 150;
    event->touch.y_root = contentYValue - offset;
    strip_->touchAdapter().handleTouchEvent(event->touch);
    gdk_event_free(event);
    qv::testing::pumpEvents();
  }

  void longPress(std::intptr_t finger, Instant at) {
    touch(GDK_TOUCH_BEGIN, finger, contentY(at));
    ASSERT_TRUE(qv::testing::runUntil([&] { return strip_->touchState().touchRangeActive(); }))
        << "the 500 ms long press";
  }

  std::vector<std::pair<Instant, Instant>> validated_;
};

TEST_F(TimelineRangeGesture, AClickWithoutMovingOpensNothing) {
  show();
  onContent(GDK_BUTTON_PRESS, 150, contentY(local(10)));
  onContent(GDK_BUTTON_RELEASE, 150, contentY(local(10)), GDK_BUTTON1_MASK);
  EXPECT_TRUE(fills_.empty());
  EXPECT_TRUE(feedback_.empty());
  EXPECT_TRUE(validated_.empty());
}

TEST_F(TimelineRangeGesture, OnePixelOutAndBackGoesToValidation) {
  show();
  const double y = contentY(local(10));
  onContent(GDK_BUTTON_PRESS, 150, y);
  onContent(GDK_MOTION_NOTIFY, 150, y + 1, GDK_BUTTON1_MASK);
  onContent(GDK_MOTION_NOTIFY, 150, y, GDK_BUTTON1_MASK);
  onContent(GDK_BUTTON_RELEASE, 150, y, GDK_BUTTON1_MASK);
  EXPECT_TRUE(fills_.empty());
  EXPECT_EQ(feedback_, std::vector<std::string>{"Entries need at least 5 minutes."});
}

TEST_F(TimelineRangeGesture, DraggingUpwardsOpensTheEditorForTheSweptRange) {
  show();
  drag(local(10), local(9, 30));
  EXPECT_EQ(fills_, (std::vector<std::pair<Instant, Instant>>{{local(9, 30), local(10)}}));
  EXPECT_EQ(validated_, (std::vector<std::pair<Instant, Instant>>{{local(9, 30), local(10)}}));
  EXPECT_FALSE(strip_->dragRange()) << "the sweep is over";
}

TEST_F(TimelineRangeGesture, ASecondaryButtonDragDoesNothing) {
  show();
  GdkEvent* press = gdk_event_new(GDK_BUTTON_PRESS);
  press->button.window = GDK_WINDOW(g_object_ref(strip_->layout().get_bin_window()->gobj()));
  gdk_event_set_device(press, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default())));
  press->button.x = 150;
  press->button.y = contentY(local(10));
  press->button.button = 3;
  gtk_main_do_event(press);
  gdk_event_free(press);
  onContent(GDK_MOTION_NOTIFY, 150, contentY(local(11)), GDK_BUTTON3_MASK);
  EXPECT_FALSE(strip_->dragRange());
  EXPECT_TRUE(fills_.empty());
}

TEST_F(TimelineRangeGesture, ALongPressAndDragCreatesARange) {
  show();
  longPress(1, local(10));
  touch(GDK_TOUCH_UPDATE, 1, contentY(local(11)));
  ASSERT_TRUE(strip_->dragRange());
  EXPECT_TRUE(strip_->dragRangeWidget().get_visible()) << "the touch sweep is drawn as it grows";
  touch(GDK_TOUCH_END, 1, contentY(local(11)));
  EXPECT_EQ(fills_, (std::vector<std::pair<Instant, Instant>>{{local(10), local(11)}}));
}

TEST_F(TimelineRangeGesture, MouseAndTouchNeverEndEachOthersSweep) {
  show();
  longPress(1, local(10));
  touch(GDK_TOUCH_UPDATE, 1, contentY(local(11)));
  onContent(GDK_MOTION_NOTIFY, 150, contentY(local(13)));
  onContent(GDK_BUTTON_RELEASE, 150, contentY(local(13)));
  ASSERT_TRUE(strip_->dragRange()) << "a mouse release leaves the touch sweep running";
  EXPECT_EQ(strip_->dragRange()->second, local(11)) << "and a mouse move does not move it";
  EXPECT_TRUE(fills_.empty());
  touch(GDK_TOUCH_END, 1, contentY(local(11)));
  EXPECT_EQ(fills_, (std::vector<std::pair<Instant, Instant>>{{local(10), local(11)}}));

  // A primary press replaces the touch sweep; the touch's end leaves the mouse's alone.
  fills_.clear();
  longPress(2, local(14));
  onContent(GDK_BUTTON_PRESS, 150, contentY(local(8)));
  onContent(GDK_MOTION_NOTIFY, 150, contentY(local(9)), GDK_BUTTON1_MASK);
  touch(GDK_TOUCH_END, 2, contentY(local(15)));
  ASSERT_TRUE(strip_->dragRange());
  EXPECT_EQ(strip_->dragRange()->first, local(8));
  onContent(GDK_BUTTON_RELEASE, 150, contentY(local(9)), GDK_BUTTON1_MASK);
  EXPECT_EQ(fills_, (std::vector<std::pair<Instant, Instant>>{{local(8), local(9)}}));
}

TEST_F(TimelineRangeGesture, ANewPrimaryPressRestartsTheSweep) {
  show();
  onContent(GDK_BUTTON_PRESS, 150, contentY(local(8)));
  onContent(GDK_MOTION_NOTIFY, 150, contentY(local(9)), GDK_BUTTON1_MASK);
  onContent(GDK_BUTTON_PRESS, 150, contentY(local(12)));
  onContent(GDK_MOTION_NOTIFY, 150, contentY(local(13)), GDK_BUTTON1_MASK);
  onContent(GDK_BUTTON_RELEASE, 150, contentY(local(13)), GDK_BUTTON1_MASK);
  EXPECT_EQ(fills_, (std::vector<std::pair<Instant, Instant>>{{local(12), local(13)}}));
}

TEST_F(TimelineRangeGesture, ASecondFingerCancelsTheSweepAndZooms) {
  show();
  longPress(1, local(10));
  touch(GDK_TOUCH_UPDATE, 1, contentY(local(10, 30)));
  const double y = contentY(local(10, 30));
  touch(GDK_TOUCH_BEGIN, 2, y + 100);
  touch(GDK_TOUCH_UPDATE, 2, y + 200);
  touch(GDK_TOUCH_UPDATE, 2, y + 250);
  EXPECT_TRUE(strip_->touchState().pinching());
  EXPECT_FALSE(strip_->dragRange()) << "the pinch cancelled the sweep";
  EXPECT_GT(strip_->zoom(), 1.6);
  touch(GDK_TOUCH_END, 2, y + 200);
  touch(GDK_TOUCH_END, 1, y);
  EXPECT_TRUE(fills_.empty());
}

}  // namespace
}  // namespace qv::timeline::strip_testing
