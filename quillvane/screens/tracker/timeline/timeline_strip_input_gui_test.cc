// The strip's input side under Xvfb with synthesized events: Control+wheel
// zoom, what a plain wheel and a user scroll do, the hover band of a gap
// and its fill button, hour labels around compressed time, the range
// validator, and blocks cut at the day's start on days the clocks change.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "quillvane/screens/tracker/timeline/timeline_strip.h"
#include "quillvane/screens/tracker/timeline/timeline_strip_gui_test_support.h"
#include "quillvane/utils/time_utils.h"

namespace qv::timeline {
namespace {

using namespace std::chrono_literals;
using strip_testing::local;
using strip_testing::span;

class TimelineStripInput : public strip_testing::StripFixture {
 protected:
  void wheel(double delta, guint state) {
    scroll_delta_ = delta;
    onContent(GDK_SCROLL, 150, contentY(local(10)), state);
  }

  std::vector<std::string> hourTexts() const {
    std::vector<std::string> texts;
    for (const auto& label : strip_->hourLabels()) texts.push_back(label->get_text());
    return texts;
  }

  bool hasHourLabelAt(Instant t) const {
    for (const auto& label : strip_->hourLabels()) {
      if (label->get_tooltip_text() == formatLocalClock(t)) return true;
    }
    return false;
  }

  void showDay(int year, int month, int day) {
    content_.dayStart = instantFromLocal(year, month, day, 0, 0, 0, 0, TimeZone::local());
    content_.dayEnd = startOfLocalDayAfter(content_.dayStart, 1, TimeZone::local());
    show();
  }
};

TEST_F(TimelineStripInput, ControlWheelStepsOneLevelPerNotchAndStopsAtTheEnds) {
  show();
  const std::vector<double> in = {2.0, 2.5, 3.2, 4.0, 5.0, 6.4, 8.0, 8.0};
  for (double expected : in) {
    wheel(-1, GDK_CONTROL_MASK);
    EXPECT_DOUBLE_EQ(strip_->zoom(), expected);
  }
  EXPECT_EQ(strip_->zoomValue().get_text(), "500%");
  for (int notch = 0; notch < 12; ++notch) wheel(1, GDK_CONTROL_MASK);
  EXPECT_DOUBLE_EQ(strip_->zoom(), 0.8);
  EXPECT_EQ(strip_->zoomValue().get_text(), "50%");
  // Meta held as well is not looked at.
  wheel(-1, GDK_CONTROL_MASK | GDK_META_MASK);
  EXPECT_DOUBLE_EQ(strip_->zoom(), 1.0);
  EXPECT_TRUE(calls_.empty()) << "zooming is no user scroll";
}

TEST_F(TimelineStripInput, WithoutControlTheWheelScrollsAndStopsFollowing) {
  show();
  auto adjustment = strip_->scroller().get_vadjustment();
  adjustment->set_value(300);
  settle();
  wheel(3, 0);
  EXPECT_DOUBLE_EQ(strip_->zoom(), 1.6);
  EXPECT_TRUE(qv::testing::runUntil([&] { return adjustment->get_value() > 300; })) << "the strip did not scroll";
  EXPECT_EQ(calls_, std::vector<std::string>{"suspend"});
}

TEST_F(TimelineStripInput, AUserScrollStopsTheFollowingAndAnIdleOneDoesNot) {
  show();
  EXPECT_FALSE(strip_->handleUserScroll(TimelineUserScrollDirection::idle));
  EXPECT_TRUE(calls_.empty());
  EXPECT_FALSE(strip_->handleUserScroll(TimelineUserScrollDirection::forward));
  EXPECT_FALSE(strip_->handleUserScroll(TimelineUserScrollDirection::reverse));
  EXPECT_EQ(calls_, (std::vector<std::string>{"suspend", "suspend"}));
}

TEST_F(TimelineStripInput, TheHoverBandOfAShortGapWidensToTwentyPixels) {
  content_.gaps = {{local(10), local(10, 5), "No recorded activity", "No recorded activity"}};
  show();
  struct Case {
    Instant t;
    bool inside;
  };
  // ceil(20 / 1.6) = 13 minutes: 4 on either side of the 5-minute gap.
  for (const Case& c : {Case{local(9, 56) - 1us, false}, Case{local(9, 56), true}, Case{local(10, 9), true},
                        Case{local(10, 9) + 1us, false}}) {
    EXPECT_EQ(strip_->gapAt(c.t).has_value(), c.inside) << formatLocalClock(c.t);
  }
  strip_->scroller().get_vadjustment()->set_value(contentY(local(9)));
  settle();
  onContent(GDK_MOTION_NOTIFY, 150, contentY(local(9, 57)));
  EXPECT_TRUE(strip_->gapFillButton().get_mapped()) << "the band answers above the gap";

  for (int notch = 0; notch < 7; ++notch) wheel(-1, GDK_CONTROL_MASK);
  ASSERT_DOUBLE_EQ(strip_->zoom(), 8.0);
  // ceil(20 / 8) = 3 minutes: the gap itself.
  for (const Case& c : {Case{local(10) - 1us, false}, Case{local(10), true}, Case{local(10, 5), true},
                        Case{local(10, 5) + 1us, false}}) {
    EXPECT_EQ(strip_->gapAt(c.t).has_value(), c.inside) << formatLocalClock(c.t);
  }
}

TEST_F(TimelineStripInput, AGapUnderFiveMinutesHasNoFillButton) {
  content_.gaps = {{local(11), local(11, 4) + 59s, "No recorded activity", "No recorded activity"}, {local(12), local(12, 5), "No recorded activity", "No recorded activity"}};
  show();
  strip_->scroller().get_vadjustment()->set_value(contentY(local(10)));
  settle();
  onContent(GDK_MOTION_NOTIFY, 150, contentY(local(11, 2)));
  EXPECT_FALSE(strip_->hoveredGap());
  EXPECT_FALSE(strip_->gapFillButton().get_mapped());
  onContent(GDK_MOTION_NOTIFY, 150, contentY(local(12, 2)));
  EXPECT_TRUE(strip_->gapFillButton().get_mapped()) << "exactly five minutes qualifies";
}

TEST_F(TimelineStripInput, AFillTapAfterTheGapsChangedOnlyClearsTheHover) {
  content_.gaps = {{local(13), local(13, 40), "No recorded activity", "No recorded activity"}};
  show();
  strip_->scroller().get_vadjustment()->set_value(contentY(local(12)));
  settle();
  onContent(GDK_MOTION_NOTIFY, 150, contentY(local(13, 10)));
  ASSERT_TRUE(strip_->gapFillButton().get_mapped());
  const std::optional<Instant> hovered = strip_->hoverTime();

  // A reload split the gap: its midpoint now lies in another one.
  content_.gaps = {{local(13), local(13, 20), "No recorded activity", "No recorded activity"}, {local(13, 25), local(13, 40), "No recorded activity", "No recorded activity"}};
  strip_->setContent(content_);
  settle();
  click(strip_->gapFillButton());
  EXPECT_TRUE(fills_.empty());
  EXPECT_FALSE(strip_->hoveredGap());
  EXPECT_EQ(strip_->hoverTime(), hovered) << "the hover time is left as it is";
}

TEST_F(TimelineStripInput, HourLabelsStrictlyInsideACompressedGapAreLeftOut) {
  content_.gaps = {{local(10), local(12), "No recorded activity", "No recorded activity"}};
  show();
  EXPECT_TRUE(hasHourLabelAt(local(10))) << "the gap's start";
  EXPECT_FALSE(hasHourLabelAt(local(11)));
  EXPECT_TRUE(hasHourLabelAt(local(12))) << "the gap's end";
  EXPECT_EQ(strip_->hourLabels().size(), 24u);
  const Gtk::Label& first = *strip_->hourLabels().front();
  EXPECT_EQ(first.get_name(), "production-timeline-time-axis");
  EXPECT_EQ(first.get_text(), "0");
  EXPECT_EQ(first.get_tooltip_text(), "00:00 (UTC+02:00)");
  EXPECT_EQ(first.get_accessible()->get_name(), "00:00 (UTC+02:00)");
  EXPECT_EQ(hourTexts()[9], "9") << "no leading zero";
  // The row sits 6 pixels above its hour.
  const Gtk::Label& nine = *strip_->hourLabels()[9];
  EXPECT_EQ(nine.get_allocation().get_y(), static_cast<int>(std::round(contentY(local(9)) - 6)));

  click(*strip_->compressedGapBreak(timelineGapKey(local(10), local(12))));
  EXPECT_TRUE(hasHourLabelAt(local(11))) << "expanded, the hour shows again";
  EXPECT_EQ(strip_->hourLabels().size(), 25u);
}

TEST_F(TimelineStripInput, ARangeAcrossACompressedGapIsRefusedUntilTheGapIsExpanded) {
  content_.gaps = {{local(10), local(12), "No recorded activity", "No recorded activity"}};
  std::vector<std::pair<Instant, Instant>> asked;
  actions_.validateRange = [&](Instant a, Instant b) {
    asked.emplace_back(a, b);
    return range_error_;
  };
  show();
  EXPECT_EQ(strip_->validateRange(local(9), local(13)),
            std::optional<std::string>("Expand the compressed time gap before creating a range across it."));
  EXPECT_TRUE(asked.empty()) << "the controller is not asked";
  EXPECT_EQ(strip_->validateRange(local(8), local(10)), std::nullopt) << "ending at the gap's start crosses nothing";

  click(*strip_->compressedGapBreak(timelineGapKey(local(10), local(12))));
  asked.clear();
  range_error_ = "That time overlaps an authoritative Epoch.";
  EXPECT_EQ(strip_->validateRange(local(9), local(13)), range_error_);
  EXPECT_EQ(asked, (std::vector<std::pair<Instant, Instant>>{{local(9), local(13)}}));
}

TEST_F(TimelineStripInput, ABlockCutAtTheDaysStartIsLaidOutFromItsDrawnTop) {
  // Berlin, the night the clocks go forward: 02:00 to 03:00 never happens.
  content_.dayStart = instantFromLocal(2026, 3, 29, 0, 0, 0, 0, TimeZone::local());
  content_.dayEnd = startOfLocalDayAfter(content_.dayStart, 1, TimeZone::local());
  const Instant start = content_.dayStart - 1h;  // 23:00 the day before
  const Instant end = instantFromLocal(2026, 3, 29, 4, 0, 0, 0, TimeZone::local());
  TimelineStripSpan night = span("night", start, end);
  night.label = "Quill";
  night.task = "Release notes";
  night.visualIdentity = "project:quill";
  night.boundaries = {start + 30min, content_.dayStart + 30min,
                      instantFromLocal(2026, 3, 29, 3, 30, 0, 0, TimeZone::local())};
  content_.spans = {night};
  show();
  TimelineBlock* block = strip_->blockFor("night");
  ASSERT_NE(block, nullptr);
  const double top = block->get_allocation().get_y();
  EXPECT_EQ(top, kStripHeaderHeight) << "drawn from the day's start";
  // Three real hours of the day are drawn: 00:00-01:00, 01:00-02:00 (= 03:00), 03:00-04:00.
  EXPECT_EQ(block->get_allocated_height(), static_cast<int>(std::round(3 * 60 * 1.6)));
  const TimelineSpanSurface surface = block->surface();
  EXPECT_EQ(surface.height, block->get_allocated_height());
  const TimelineSpanSurfaceLayout layout = layoutTimelineSpanSurface(surface);
  EXPECT_TRUE(layout.text.shown);
  EXPECT_TRUE(layout.text.task) << "the task shows in the day's first hour";
  // Separators at their clock times: 00:30, and 03:30 one real hour and a half later.
  ASSERT_EQ(surface.separators.size(), 2u) << "23:30 lies before the drawn part";
  EXPECT_DOUBLE_EQ(surface.separators[0], 30 * 1.6);
  EXPECT_DOUBLE_EQ(surface.separators[1], 150 * 1.6);
  EXPECT_DOUBLE_EQ(top + surface.separators[1],
                   contentY(instantFromLocal(2026, 3, 29, 3, 0, 0, 0, TimeZone::local())) + 30 * 1.6)
      << "half an hour below the label 3";
}

TEST_F(TimelineStripInput, AnEpochRunningSinceTheEveningBeforeShowsItsTitleInTheFirstHour) {
  TimelineStripSpan epoch = span("late", local(0) - 1h, local(1), false);
  epoch.label = "Quill";
  epoch.task = "Release notes";
  epoch.visualIdentity = "epoch:quill";
  content_.spans = {epoch};
  show();
  TimelineBlock* block = strip_->blockFor("late");
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block->get_allocation().get_y(), kStripHeaderHeight);
  EXPECT_EQ(block->get_allocated_height(), 96) << "only 00:00 to 01:00 is drawn";
  const TimelineSpanSurface surface = block->surface();
  EXPECT_EQ(surface.height, 96) << "measured from the drawn top, not from 23:00";
  const TimelineSpanSurfaceLayout layout = layoutTimelineSpanSurface(surface);
  EXPECT_TRUE(layout.text.shown && layout.text.task && layout.text.duration);
  EXPECT_EQ(surface.durationText, "2h") << "the duration is the Epoch's own";
}

TEST_F(TimelineStripInput, HourLabelsFollowTheClockChanges) {
  struct Case {
    int month;
    int day;
    std::vector<std::string> firstHours;
    std::size_t rows;
  };
  for (const Case& c : {Case{3, 29, {"0", "1", "3", "4"}, 24u}, Case{10, 25, {"0", "1", "2", "2", "3"}, 26u},
                        Case{6, 3, {"0", "1", "2", "3"}, 25u}}) {
    SCOPED_TRACE(std::to_string(c.month) + "-" + std::to_string(c.day));
    showDay(2026, c.month, c.day);
    const std::vector<std::string> texts = hourTexts();
    ASSERT_EQ(texts.size(), c.rows);
    EXPECT_EQ(std::vector<std::string>(texts.begin(), texts.begin() + c.firstHours.size()), c.firstHours);
    EXPECT_EQ(texts.back(), "0") << "the next midnight closes the day";
    if (c.rows == 26) {
      // The two 02:00 rows differ by their offsets.
      EXPECT_EQ(strip_->hourLabels()[2]->get_tooltip_text(), "02:00 (UTC+02:00)");
      EXPECT_EQ(strip_->hourLabels()[3]->get_tooltip_text(), "02:00 (UTC+01:00)");
    }
    window_.reset();
    strip_.reset();
  }
}

}  // namespace
}  // namespace qv::timeline
