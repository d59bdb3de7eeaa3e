// The two-finger recognizer and the pinch side of the touch state, fed
// pointer sequences as the adapter hands them over.
#include "quillvane/screens/tracker/timeline/timeline_touch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace qv::timeline {
namespace {

class TimelineTouch : public ::testing::Test {
 protected:
  void SetUp() override {
    recognizer_.onStart = [this](std::size_t count) { starts_.push_back(count); };
    recognizer_.onUpdate = [this](const TwoFingerScaleGestureRecognizer::UpdateDetails& d) { updates_.push_back(d); };
    recognizer_.onEnd = [this] { ++ends_; };
  }
  void send(TimelineTouchPhase phase, std::int64_t pointer, double x, double y) {
    TimelineTouchPointerEvent event{phase, pointer, {x, y}, {x - 10, y - 20}};
    if (phase == TimelineTouchPhase::down) recognizer_.addAllowedPointer(event);
    recognizer_.handleEvent(event);
  }
  // Two fingers 100 px apart on a vertical line.
  void twoDown() {
    send(TimelineTouchPhase::down, 1, 100, 100);
    send(TimelineTouchPhase::down, 2, 100, 200);
  }

  TwoFingerScaleGestureRecognizer recognizer_;
  std::vector<std::size_t> starts_;
  std::vector<TwoFingerScaleGestureRecognizer::UpdateDetails> updates_;
  int ends_ = 0;
};

TEST_F(TimelineTouch, ZoomForScaleSnapsToTheNearestLevelAndTiesGoLow) {
  struct Row {
    double value;
    double zoom;
  };
  for (const Row& row : {Row{1.8, 1.6}, Row{100, 8.0}, Row{0.1, 0.8}, Row{1.6 * 1.3, 2.0}, Row{1.6 * 1.6, 2.5},
                         Row{std::numeric_limits<double>::quiet_NaN(), 0.8}}) {
    EXPECT_EQ(productionTimelineZoomForScale(row.value), row.zoom) << row.value;
  }
}

TEST_F(TimelineTouch, TwoFingersMovingTogetherScrollAndNeverZoom) {
  twoDown();
  // Each finger's move arrives on its own, a few pixels at a time.
  for (int step = 1; step <= 40; ++step) {
    send(TimelineTouchPhase::move, 1, 100, 100 + 3 * step);
    send(TimelineTouchPhase::move, 2, 100, 200 + 3 * step);
  }
  EXPECT_FALSE(recognizer_.started());
  EXPECT_TRUE(starts_.empty());
  EXPECT_TRUE(updates_.empty());
}

TEST_F(TimelineTouch, FourPercentDoesNothingAndSixPercentStartsThePinch) {
  twoDown();
  send(TimelineTouchPhase::move, 2, 100, 204);
  EXPECT_FALSE(recognizer_.started());
  send(TimelineTouchPhase::move, 2, 100, 206);
  ASSERT_TRUE(recognizer_.started());
  EXPECT_EQ(starts_, std::vector<std::size_t>{2});

  send(TimelineTouchPhase::move, 2, 100, 250);
  ASSERT_EQ(updates_.size(), 1u);
  EXPECT_DOUBLE_EQ(updates_[0].scale, 1.5);
  EXPECT_EQ(updates_[0].pointerCount, 2u);
  EXPECT_EQ(updates_[0].focalPoint, (TimelineTouchPoint{90, 155})) << "the mean of the local positions";
}

TEST_F(TimelineTouch, LiftingOneFingerEndsThePinchOnceAndItDoesNotRestartInThatSequence) {
  twoDown();
  send(TimelineTouchPhase::move, 2, 100, 260);
  ASSERT_TRUE(recognizer_.started());
  send(TimelineTouchPhase::up, 2, 100, 260);
  EXPECT_EQ(ends_, 1);

  send(TimelineTouchPhase::down, 3, 100, 300);
  send(TimelineTouchPhase::move, 3, 100, 400);
  send(TimelineTouchPhase::move, 1, 100, 50);
  EXPECT_EQ(ends_, 1);
  EXPECT_EQ(starts_.size(), 1u) << "not until every finger was lifted";
  EXPECT_TRUE(updates_.empty());

  send(TimelineTouchPhase::up, 3, 100, 400);
  send(TimelineTouchPhase::up, 1, 100, 50);
  EXPECT_EQ(ends_, 1);
  twoDown();
  send(TimelineTouchPhase::move, 2, 100, 260);
  EXPECT_EQ(starts_.size(), 2u) << "a new sequence starts fresh";
}

TEST_F(TimelineTouch, ARejectedRecognizerForgetsItsPointersUntilItStarted) {
  twoDown();
  recognizer_.rejectGesture();
  send(TimelineTouchPhase::move, 2, 100, 260);
  EXPECT_FALSE(recognizer_.started()) << "no initial distance after a rejection";

  send(TimelineTouchPhase::up, 1, 0, 0);
  send(TimelineTouchPhase::up, 2, 0, 0);
  twoDown();
  send(TimelineTouchPhase::move, 2, 100, 260);
  ASSERT_TRUE(recognizer_.started());
  recognizer_.rejectGesture();
  recognizer_.acceptGesture();
  send(TimelineTouchPhase::move, 2, 100, 300);
  EXPECT_EQ(starts_.size(), 1u);
  EXPECT_EQ(updates_.size(), 1u) << "a started pinch ignores the arena";
}

TEST_F(TimelineTouch, APinchScalesTheZoomItBeganAtAndCancelsATouchRange) {
  std::vector<std::tuple<double, double, double>> zooms;
  int focus = 0;
  ProductionTimelineTouchState::Hooks hooks;
  hooks.currentZoom = [] { return 1.6; };
  hooks.scrollOffset = [] { return std::optional<double>(500); };
  hooks.zoomFromPinch = [&](double contentDy, double viewportDy, double next) {
    zooms.emplace_back(contentDy, viewportDy, next);
  };
  hooks.requestFocus = [&] { ++focus; };
  ProductionTimelineRangeGesture::Hooks range;
  // A pixel a minute: the sweep keeps whole minutes.
  range.timeAt = [](double y, const TimelineSweepWindow&) {
    return Instant::fromMicros(static_cast<std::int64_t>(y) * 60'000'000);
  };
  ProductionTimelineTouchState state(hooks, range);
  state.beginTouch(40);
  ASSERT_TRUE(state.touchRangeActive());
  EXPECT_EQ(state.rangeGesture().range()->first, Instant::fromMicros(540LL * 60'000'000))
      << "the viewport y moved into the content";
  EXPECT_EQ(focus, 1);

  state.beginPinch(1);
  EXPECT_FALSE(state.pinching()) << "one finger is no pinch";
  state.beginPinch(2);
  EXPECT_TRUE(state.pinching());
  EXPECT_FALSE(state.touchRangeActive()) << "the pinch cancelled the sweep";
  EXPECT_EQ(focus, 2);
  state.updatePinch({1.3, 2, {0, 120}});
  state.updatePinch({1.6, 2, {0, 120}});
  state.updatePinch({1.6, 1, {0, 120}});
  EXPECT_EQ(zooms, (std::vector<std::tuple<double, double, double>>{{620, 120, 2.0}, {620, 120, 2.5}}));
  state.beginTouch(40);
  EXPECT_FALSE(state.touchRangeActive()) << "no range begins while pinching";

  state.finishPinch();
  state.updatePinch({2.0, 2, {0, 120}});
  EXPECT_EQ(zooms.size(), 2u);
}

}  // namespace
}  // namespace qv::timeline

namespace qv::timeline {
namespace {

// The detector's long press and cancel listener, with the main loop run
// until the 500 ms pass.
class TimelineTouchGestureDetector : public ::testing::Test {
 protected:
  TimelineTouchGestureDetector() {
    ProductionTimelineTouchGestureDetector::Handlers handlers;
    handlers.longPressStart = [this](TimelineTouchPoint at) { calls_.push_back("start " + std::to_string(int(at.y))); };
    handlers.longPressMove = [this](TimelineTouchPoint at) { calls_.push_back("move " + std::to_string(int(at.y))); };
    handlers.longPressEnd = [this] { calls_.push_back("end"); };
    handlers.longPressCancel = [this] { calls_.push_back("cancel"); };
    handlers.scaleStart = [this](std::size_t count) { calls_.push_back("pinch " + std::to_string(count)); };
    handlers.pointerCancel = [this] { calls_.push_back("pointer cancel"); };
    detector_ = std::make_unique<ProductionTimelineTouchGestureDetector>(std::move(handlers), [] { return false; });
  }

  bool send(TimelineTouchPhase phase, std::int64_t pointer, double y,
            TimelinePointerKind kind = TimelinePointerKind::touch) {
    return detector_->handleEvent({phase, pointer, {100, y}, {100, y}, kind});
  }

  // Runs the main loop for `ms`.
  static void wait(int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
      g_main_context_iteration(nullptr, FALSE);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  std::unique_ptr<ProductionTimelineTouchGestureDetector> detector_;
  std::vector<std::string> calls_;
};

TEST_F(TimelineTouchGestureDetector, AFingerHeldHalfASecondStartsTheLongPressAndItsLiftEndsIt) {
  EXPECT_FALSE(send(TimelineTouchPhase::down, 1, 40));
  wait(300);
  EXPECT_TRUE(calls_.empty()) << "not before 500 ms";
  wait(350);
  ASSERT_EQ(calls_, std::vector<std::string>{"start 40"});
  EXPECT_TRUE(send(TimelineTouchPhase::move, 1, 90)) << "the long press holds the finger";
  send(TimelineTouchPhase::up, 1, 90);
  EXPECT_EQ(calls_, (std::vector<std::string>{"start 40", "move 90", "end"}));
  EXPECT_FALSE(detector_->longPressActive());
}

TEST_F(TimelineTouchGestureDetector, OnlyAStillTouchBecomesALongPress) {
  struct Case {
    const char* name;
    TimelinePointerKind kind;
    double moveTo;
  };
  const Case cases[] = {
      {"a mouse", TimelinePointerKind::mouse, 40},
      {"a stylus", TimelinePointerKind::stylus, 40},
      {"a finger that moved 20 px first", TimelinePointerKind::touch, 60},
  };
  std::int64_t pointer = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    calls_.clear();
    ++pointer;
    send(TimelineTouchPhase::down, pointer, 40, c.kind);
    send(TimelineTouchPhase::move, pointer, c.moveTo, c.kind);
    wait(650);
    EXPECT_TRUE(calls_.empty());
    send(TimelineTouchPhase::up, pointer, c.moveTo, c.kind);
  }
}

TEST_F(TimelineTouchGestureDetector, ACancelledPointerIsReportedAndCancelsTheLongPress) {
  send(TimelineTouchPhase::down, 1, 40);
  wait(650);
  ASSERT_EQ(calls_, std::vector<std::string>{"start 40"});
  send(TimelineTouchPhase::cancel, 1, 40);
  EXPECT_EQ(calls_, (std::vector<std::string>{"start 40", "pointer cancel", "cancel"}));
  // The listener hears any cancelled pointer, held by a recognizer or not.
  calls_.clear();
  send(TimelineTouchPhase::cancel, 99, 0, TimelinePointerKind::mouse);
  EXPECT_EQ(calls_, std::vector<std::string>{"pointer cancel"});
}

TEST_F(TimelineTouchGestureDetector, ASecondFingerBeforeTheDeadlineIsNoLongPressButMayPinch) {
  send(TimelineTouchPhase::down, 1, 100);
  send(TimelineTouchPhase::down, 2, 200);
  wait(650);
  EXPECT_TRUE(calls_.empty());
  send(TimelineTouchPhase::move, 2, 300);
  EXPECT_EQ(calls_, std::vector<std::string>{"pinch 2"});
}

}  // namespace
}  // namespace qv::timeline
