// The range sweep on its own: which presses start one, the moved flag, the
// order of the two checks, and mouse and touch sweeps that never end each
// other's.
#include "quillvane/screens/tracker/timeline/timeline_range_gesture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::timeline {
namespace {

// One pixel is one minute from 09:00 on a made-up day.
Instant at(double y) { return Instant::fromMicros(static_cast<std::int64_t>(y) * 60'000'000); }

class RangeSweep : public ::testing::Test {
 protected:
  RangeSweep() {
    ProductionTimelineRangeGesture::Hooks hooks;
    hooks.timeAt = [](double y, const TimelineSweepWindow&) { return at(y); };
    hooks.changed = [this] { ++changes_; };
    hooks.feedback = [this](const std::string& message) { messages_.push_back(message); };
    hooks.fill = [this](Instant start, Instant end) { fills_.emplace_back(start, end); };
    hooks.validator = [this](Instant, Instant) -> std::optional<std::string> {
      checks_.push_back("strip");
      if (strip_refuses_) return std::string("Expand the compressed time gap before creating a range across it.");
      return std::nullopt;
    };
    hooks.validateEntryRange = [this](Instant start, Instant end) -> std::optional<std::string> {
      checks_.push_back("controller");
      if (end - start < std::chrono::minutes(5)) return std::string("Entries need at least 5 minutes.");
      return std::nullopt;
    };
    gesture_ = std::make_unique<ProductionTimelineRangeGesture>(std::move(hooks));
  }

  static TimelineRangePointerEvent mouse(double y, std::int64_t pointer = 7, bool primary = true) {
    return {pointer, TimelinePointerKind::mouse, primary, y};
  }

  std::unique_ptr<ProductionTimelineRangeGesture> gesture_;
  TimelineSweepWindow window_{at(0), at(1440)};
  int changes_ = 0;
  bool strip_refuses_ = false;
  std::vector<std::string> messages_;
  std::vector<std::string> checks_;
  std::vector<std::pair<Instant, Instant>> fills_;
};

TEST_F(RangeSweep, OnlyAPrimaryMousePressBeginsAMouseSweep) {
  struct Case {
    const char* name;
    TimelineRangePointerEvent event;
    bool begins;
  };
  const Case cases[] = {
      {"primary mouse", {7, TimelinePointerKind::mouse, true, 60}, true},
      {"secondary mouse", {7, TimelinePointerKind::mouse, false, 60}, false},
      {"touch", {7, TimelinePointerKind::touch, true, 60}, false},
      {"stylus", {7, TimelinePointerKind::stylus, true, 60}, false},
      {"unknown", {7, TimelinePointerKind::unknown, true, 60}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gesture_->cancelMouse(7);
    gesture_->beginMouse(c.event, window_);
    EXPECT_EQ(gesture_->active(), c.begins);
    if (c.begins) {
      EXPECT_EQ(gesture_->range(), std::make_pair(at(60), at(60)));
    }
  }
}

TEST_F(RangeSweep, AnUnmovedSweepCreatesNothingAndOutAndBackCountsAsMoved) {
  gesture_->beginMouse(mouse(60), window_);
  gesture_->finishMouse(7);
  EXPECT_FALSE(gesture_->active());
  EXPECT_TRUE(checks_.empty()) << "a plain click is not checked";
  EXPECT_TRUE(fills_.empty());

  gesture_->beginMouse(mouse(60), window_);
  gesture_->updateMouse(mouse(60.4));  // the same minute, another pixel
  gesture_->updateMouse(mouse(60));
  EXPECT_TRUE(gesture_->moved());
  gesture_->finishMouse(7);
  EXPECT_EQ(checks_, (std::vector<std::string>{"strip", "controller"}));
  EXPECT_EQ(messages_, std::vector<std::string>{"Entries need at least 5 minutes."});
  EXPECT_TRUE(fills_.empty());
}

TEST_F(RangeSweep, AnUpwardSweepFillsItsRangeEarliestFirst) {
  gesture_->beginMouse(mouse(60), window_);
  const int begun = changes_;
  gesture_->updateMouse(mouse(45));
  gesture_->updateMouse(mouse(45.5));  // same minute: no redraw
  gesture_->updateMouse(mouse(30));
  EXPECT_EQ(changes_ - begun, 2) << "a redraw for each new instant only";
  EXPECT_EQ(gesture_->range(), std::make_pair(at(60), at(30)));
  gesture_->finishMouse(7);
  EXPECT_EQ(fills_, (std::vector<std::pair<Instant, Instant>>{{at(30), at(60)}}));
  EXPECT_TRUE(messages_.empty());
}

TEST_F(RangeSweep, ASweepBetweenMinutesFillsTheWholeMinutesTheStripShows) {
  ProductionTimelineRangeGesture::Hooks hooks;
  // A pixel is 37.5 seconds here: pointer positions fall between minutes.
  hooks.timeAt = [](double y, const TimelineSweepWindow&) {
    return Instant::fromMicros(static_cast<std::int64_t>(y * 37'500'000));
  };
  hooks.fill = [this](Instant start, Instant end) { fills_.emplace_back(start, end); };
  ProductionTimelineRangeGesture gesture(std::move(hooks));
  gesture.beginMouse(mouse(17), window_);  // 10m 37.5s
  gesture.updateMouse(mouse(71));          // 44m 22.5s
  EXPECT_EQ(gesture.range(), std::make_pair(at(10), at(44)));
  gesture.finishMouse(7);
  EXPECT_EQ(fills_, (std::vector<std::pair<Instant, Instant>>{{at(10), at(44)}}));
}

TEST_F(RangeSweep, TheStripsRefusalIsShownWithoutAskingTheController) {
  strip_refuses_ = true;
  gesture_->beginMouse(mouse(60), window_);
  gesture_->updateMouse(mouse(300));
  gesture_->finishMouse(7);
  EXPECT_EQ(checks_, std::vector<std::string>{"strip"});
  EXPECT_EQ(messages_, std::vector<std::string>{"Expand the compressed time gap before creating a range across it."});
  EXPECT_TRUE(fills_.empty());
}

TEST_F(RangeSweep, MouseAndTouchNeverEndEachOthersSweep) {
  gesture_->beginTouch(window_, 60);
  gesture_->updateMouse(mouse(200, ProductionTimelineRangeGesture::kTouchPointer));
  gesture_->finishMouse(ProductionTimelineRangeGesture::kTouchPointer);
  gesture_->cancelMouse(ProductionTimelineRangeGesture::kTouchPointer);
  ASSERT_TRUE(gesture_->active());
  EXPECT_EQ(gesture_->range()->second, at(60)) << "a mouse move never moves a touch sweep";
  gesture_->updateTouch(120);
  gesture_->finishTouch();
  EXPECT_EQ(fills_, (std::vector<std::pair<Instant, Instant>>{{at(60), at(120)}}));

  gesture_->beginMouse(mouse(300), window_);
  gesture_->updateMouse(mouse(400, 8));  // another pointer
  gesture_->finishTouch();
  gesture_->cancelTouch();
  gesture_->finishMouse(8);
  ASSERT_TRUE(gesture_->active());
  EXPECT_EQ(gesture_->range()->second, at(300));
  gesture_->updateMouse(mouse(360));
  const int before = changes_;
  gesture_->cancelMouse(7);
  EXPECT_FALSE(gesture_->active());
  EXPECT_GT(changes_, before) << "the cancelled range is taken off the strip";
  EXPECT_EQ(fills_.size(), 1u) << "a cancelled sweep creates nothing";
}

TEST_F(RangeSweep, APrimaryPressReplacesAnySweep) {
  gesture_->beginTouch(window_, 60);
  gesture_->updateTouch(90);
  gesture_->beginMouse(mouse(600), window_);
  EXPECT_FALSE(gesture_->touch());
  EXPECT_FALSE(gesture_->moved());
  EXPECT_EQ(gesture_->range(), std::make_pair(at(600), at(600)));
  gesture_->finishTouch();
  EXPECT_TRUE(gesture_->active()) << "the finger's lift leaves the mouse sweep";
}

}  // namespace
}  // namespace qv::timeline
