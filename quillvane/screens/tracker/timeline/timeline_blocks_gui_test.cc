// Clicks and drags on the strip's blocks, delivered as the display would
// deliver them, with the view's actions recorded: selection chords sampled at
// the press, the split request, edge zones by pointer kind, the 4-pixel
// threshold, whole-minute commits, touch drags, and a block cut at the day's
// start measured from where it is drawn.
#include <gtest/gtest.h>

#include "quillvane/screens/tracker/timeline/timeline_strip_gui_test_support.h"
#include "quillvane/utils/testing/local_zone_scope.h"

namespace qv::timeline::strip_testing {
namespace {

using qv::testing::sendPointer;

struct Preview {
  std::string id;
  Instant start;
  Instant end;
  bool clampEdges;
  bool operator==(const Preview&) const = default;
};

class TimelineBlocks : public StripFixture {
 protected:
  void SetUp() override {
    StripFixture::SetUp();
    actions_.canEnterSplit = [this] { return can_split_; };
    actions_.requestSplit = [this](const std::string& id, Instant at) { splits_.emplace_back(id, at); };
    actions_.previewManipulation = [this](const std::string& id, Instant start, Instant end, bool clamp) {
      previews_.push_back({id, start, end, clamp});
    };
    actions_.clearBoundaryPreview = [this] { calls_.push_back("clear-preview"); };
    actions_.commitManipulation = [this] { calls_.push_back("commit"); };
    actions_.previewSharedBoundary = [this](Instant at) { shared_previews_.push_back(at); };
  }

  TimelineBlock& showSelected(TimelineStripSpan s) {
    s.selected = true;
    s.soleSelection = true;
    content_.spans = {s};
    show();
    TimelineBlock* block = strip_->blockFor(s.id);
    EXPECT_NE(block, nullptr);
    return *block;
  }

  // Press at local y, move by each of `moves` (relative to the press), release.
  void dragBy(TimelineBlock& block, double y, std::vector<double> moves, guint button = 1) {
    sendPointer(block, GDK_BUTTON_PRESS, 20, y, button);
    for (double dy : moves) sendPointer(block, GDK_MOTION_NOTIFY, 20, y + dy, button, GDK_BUTTON1_MASK);
    const double last = moves.empty() ? y : y + moves.back();
    sendPointer(block, GDK_BUTTON_RELEASE, 20, last, button, GDK_BUTTON1_MASK);
    qv::testing::pumpEvents();
  }

  bool touch(TimelineBlock& block, GdkEventType type, std::intptr_t finger, double y) {
    GdkEvent* event = gdk_event_new(type);
    event->touch.window = GDK_WINDOW(g_object_ref(block.get_window()->gobj()));
    event->touch.sequence = reinterpret_cast<GdkEventSequence*>(finger);
    event->touch.x = 20;
    event->touch.y = y;
    const bool claimed = block.handleTouch(event->touch);
    gdk_event_free(event);
    return claimed;
  }

  bool can_split_ = false;
  std::vector<std::pair<std::string, Instant>> splits_;
  std::vector<Preview> previews_;
  std::vector<Instant> shared_previews_;
};

TEST_F(TimelineBlocks, TheAccessibleNameTellsKindTitleIdentityTimesAndWhetherItUpdatesLive) {
  qv::testing::LocalZoneScope zone("Europe/Berlin");
  struct Case {
    const char* name;
    bool suggestion;
    bool running;
    bool masked;
    const char* projectKey;
    const char* title;
    const char* expected;
  };
  const Case cases[] = {
      {"an Epoch", false, false, false, "", "Client@Planning",
       "Epoch, Client@Planning, identity Client, 09:00 (UTC+02:00) to 10:30 (UTC+02:00)"},
      {"a running Epoch", false, true, false, "", "Client@Planning",
       "Active Epoch, Client@Planning, identity Client, 09:00 (UTC+02:00) to 10:30 (UTC+02:00), updates live"},
      {"a suggestion with a project", true, false, false, "acme", "Design review",
       "Suggestion, Design review, identity acme, 09:00 (UTC+02:00) to 10:30 (UTC+02:00)"},
      {"a running suggestion", true, true, false, "", "Design review",
       "Running suggestion, Design review, identity Design review, 09:00 (UTC+02:00) to 10:30 (UTC+02:00), updates live"},
      {"a masked suggestion", true, false, true, "acme", "Private",
       "Suggestion, Private, masked work, 09:00 (UTC+02:00) to 10:30 (UTC+02:00)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TimelineStripSpan s = span("x", local(9), local(10, 30), c.suggestion);
    s.running = c.running;
    s.masked = c.masked;
    s.projectKey = c.projectKey;
    s.title = c.title;
    EXPECT_EQ(TimelineBlock::accessibleNameOf(s), c.expected);
  }
  // Shown, the block carries the name, and selecting it leaves the name alone.
  TimelineStripSpan s = span("x", local(9), local(10, 30), false);
  TimelineBlock& block = showSelected(s);
  EXPECT_EQ(block.get_accessible()->get_name(), TimelineBlock::accessibleNameOf(s));
}

TEST_F(TimelineBlocks, EdgeZonesFollowTheBlocksHeightAndThePointerKind) {
  struct Case {
    int minutes;
    double mouse;
    double touch;
  } cases[] = {{30, 5, 16}, {5, 1.75, 8.0 / 3}, {120, 5, 24}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.minutes);
    content_.spans = {span("s", local(10), local(10) + std::chrono::minutes(c.minutes))};
    content_.spans[0].selected = content_.spans[0].soleSelection = true;
    show();
    TimelineBlock* block = strip_->blockFor("s");
    ASSERT_NE(block, nullptr);
    EXPECT_DOUBLE_EQ(block->edgeZone(false), c.mouse);
    EXPECT_DOUBLE_EQ(block->edgeZone(true), c.touch);
    const double h = c.minutes * 1.6;
    EXPECT_EQ(block->kindAt(false, c.mouse), TimelineManipulationKind::start);
    EXPECT_EQ(block->kindAt(false, h - c.mouse), TimelineManipulationKind::end);
    EXPECT_EQ(block->kindAt(false, h / 2), TimelineManipulationKind::body);
    EXPECT_EQ(block->kindAt(true, c.touch), TimelineManipulationKind::start);
  }
}

TEST_F(TimelineBlocks, APressInTheMiddleOfAFiveMinuteSpanMovesIt) {
  TimelineBlock& block = showSelected(span("s", local(10), local(10, 5)));
  dragBy(block, 4, {8, 16});
  ASSERT_FALSE(previews_.empty());
  EXPECT_EQ(previews_.back(), (Preview{"s", local(10, 10), local(10, 15), false}));
  EXPECT_EQ(calls_, std::vector<std::string>{"commit"}) << "a moved block selects nothing";
}

TEST_F(TimelineBlocks, TheTopEdgeDraggedDownPreviewsALaterStartAndCommitsOnRelease) {
  TimelineBlock& block = showSelected(span("s", local(10), local(10, 30), false));
  dragBy(block, 2, {2, 24});
  ASSERT_EQ(previews_.size(), 1u) << "the move under 4 px previews nothing";
  EXPECT_EQ(previews_[0], (Preview{"s", local(10, 15), local(10, 30), true}));
  EXPECT_EQ(calls_, std::vector<std::string>{"commit"});
  EXPECT_FALSE(block.manipulation()) << "idle after the release";

  // The bottom edge dragged up by 8 px ends it 5 minutes earlier.
  previews_.clear();
  calls_.clear();
  dragBy(block, 46, {-8});
  ASSERT_EQ(previews_.size(), 1u);
  EXPECT_EQ(previews_[0], (Preview{"s", local(10), local(10, 25), true}));
}

TEST_F(TimelineBlocks, ShortDragsAndDragsBackToTheStartCommitNothing) {
  TimelineBlock& block = showSelected(span("s", local(10), local(10, 30), false));
  dragBy(block, 2, {3});
  EXPECT_TRUE(previews_.empty());
  EXPECT_EQ(calls_, std::vector<std::string>{"single:s"}) << "3 px is a click";

  calls_.clear();
  dragBy(block, 24, {5, 0});
  ASSERT_FALSE(previews_.empty());
  EXPECT_EQ(previews_.back(), (Preview{"s", local(10), local(10, 30), false})) << "back where it began";
  EXPECT_EQ(calls_, std::vector<std::string>{"clear-preview"}) << "0 minutes clears the preview";
}

TEST_F(TimelineBlocks, ChordsAreSampledWhenTheButtonGoesDown) {
  struct Case {
    const char* name;
    guint press;
    guint release;
    const char* call;
  } cases[] = {
      {"plain", 0, 0, "single:s"},
      {"Control", GDK_CONTROL_MASK, GDK_CONTROL_MASK, "toggle:s"},
      {"Shift", GDK_SHIFT_MASK, GDK_SHIFT_MASK, "range:s"},
      {"Control+Shift", GDK_CONTROL_MASK | GDK_SHIFT_MASK, GDK_CONTROL_MASK | GDK_SHIFT_MASK, "single:s"},
      {"Alt", GDK_MOD1_MASK, GDK_MOD1_MASK, "single:s"},
      {"Meta with Control", GDK_META_MASK | GDK_CONTROL_MASK, GDK_META_MASK | GDK_CONTROL_MASK, "single:s"},
      {"Control let go before the button", GDK_CONTROL_MASK, 0, "toggle:s"},
      {"Shift pressed only after the button", 0, GDK_SHIFT_MASK, "single:s"},
  };
  content_.spans = {span("s", local(10), local(11))};
  show();
  TimelineBlock* block = strip_->blockFor("s");
  ASSERT_NE(block, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    calls_.clear();
    sendPointer(*block, GDK_BUTTON_PRESS, 20, 40, 1, c.press);
    sendPointer(*block, GDK_BUTTON_RELEASE, 20, 40, 1, c.release | GDK_BUTTON1_MASK);
    EXPECT_EQ(calls_, std::vector<std::string>{c.call});
  }
}

TEST_F(TimelineBlocks, AClickOnTheSoleSplittableSelectionAsksForASplitAtTheClickedMinute) {
  TimelineStripSpan s = span("s", local(9), local(10));
  s.boundaries = {local(9, 30)};
  TimelineBlock& block = showSelected(s);
  can_split_ = true;
  sendPointer(block, GDK_BUTTON_PRESS, 20, 20 * 1.6 + 0.3);
  sendPointer(block, GDK_BUTTON_RELEASE, 20, 20 * 1.6 + 0.3, 1, GDK_BUTTON1_MASK);
  ASSERT_EQ(splits_.size(), 1u);
  EXPECT_EQ(splits_[0], std::make_pair(std::string("s"), local(9, 20)));
  EXPECT_TRUE(calls_.empty()) << "nothing reselected";

  can_split_ = false;
  dragBy(block, 32, {});
  EXPECT_EQ(calls_, std::vector<std::string>{"single:s"});
}

TEST_F(TimelineBlocks, RunningMultiplySelectedAndBusySpansDoNotMove) {
  struct Case {
    const char* name;
    bool running;
    bool sole;
    bool mutating;
    bool boundaryHeld;
  } cases[] = {{"running", true, true, false, false},
               {"in a multiple selection", false, false, false, false},
               {"during a merge or preset change", false, true, true, false},
               {"while another drag's preview is held", false, true, false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TimelineStripSpan s = span("s", local(10), local(11), false);
    s.running = c.running;
    s.selected = true;
    s.soleSelection = c.sole;
    content_.spans = {s};
    content_.mutating = c.mutating;
    content_.boundaryAdjustmentHeld = c.boundaryHeld;
    previews_.clear();
    show();
    TimelineBlock* block = strip_->blockFor("s");
    ASSERT_NE(block, nullptr);
    EXPECT_FALSE(block->manipulable());
    dragBy(*block, 40, {20, 40});
    EXPECT_TRUE(previews_.empty());
  }
}

TEST_F(TimelineBlocks, ASecondButtonDuringADragIsIgnored) {
  TimelineBlock& block = showSelected(span("s", local(10), local(11), false));
  sendPointer(block, GDK_BUTTON_PRESS, 20, 40);
  sendPointer(block, GDK_MOTION_NOTIFY, 20, 56, 1, GDK_BUTTON1_MASK);
  sendPointer(block, GDK_BUTTON_PRESS, 20, 56, 3, GDK_BUTTON1_MASK);
  sendPointer(block, GDK_BUTTON_RELEASE, 20, 56, 3, GDK_BUTTON1_MASK | GDK_BUTTON3_MASK);
  EXPECT_TRUE(calls_.empty());
  EXPECT_TRUE(block.manipulation());
  sendPointer(block, GDK_BUTTON_RELEASE, 20, 56, 1, GDK_BUTTON1_MASK);
  EXPECT_EQ(calls_, std::vector<std::string>{"commit"});
  EXPECT_EQ(previews_.back(), (Preview{"s", local(10, 10), local(11, 10), false}));
}

TEST_F(TimelineBlocks, ATouchDragCountsTheTravelBeforeItWasRecognised) {
  TimelineBlock& block = showSelected(span("s", local(10), local(11), false));
  ASSERT_TRUE(touch(block, GDK_TOUCH_BEGIN, 7, 40));
  touch(block, GDK_TOUCH_UPDATE, 7, 43);
  EXPECT_TRUE(previews_.empty()) << "under the toolkit's slop";
  touch(block, GDK_TOUCH_UPDATE, 7, 56);
  ASSERT_EQ(previews_.size(), 1u);
  EXPECT_EQ(previews_[0], (Preview{"s", local(10, 10), local(11, 10), false}));
  touch(block, GDK_TOUCH_UPDATE, 7, 64);
  touch(block, GDK_TOUCH_END, 7, 64);
  EXPECT_EQ(previews_.back(), (Preview{"s", local(10, 15), local(11, 15), false}));
  EXPECT_EQ(calls_, std::vector<std::string>{"commit"});

  // Touch edge zones are 24 px on a 96 px block: a finger 20 px down takes the start.
  previews_.clear();
  calls_.clear();
  touch(block, GDK_TOUCH_BEGIN, 8, 20);
  touch(block, GDK_TOUCH_UPDATE, 8, 36);
  touch(block, GDK_TOUCH_CANCEL, 8, 36);
  ASSERT_EQ(previews_.size(), 1u);
  EXPECT_EQ(previews_[0], (Preview{"s", local(10, 10), local(11), true}));
  EXPECT_EQ(calls_, std::vector<std::string>{"clear-preview"}) << "a cancelled touch drops its preview";

  // A tap by touch selects as a click does.
  calls_.clear();
  touch(block, GDK_TOUCH_BEGIN, 9, 40);
  touch(block, GDK_TOUCH_END, 9, 40);
  EXPECT_EQ(calls_, std::vector<std::string>{"single:s"});
}

TEST_F(TimelineBlocks, ABlockCutAtTheDaysStartMapsThePointerFromItsDrawnTop) {
  // The fixture's zone is Europe/Berlin: an Epoch from 23:00 the evening before to 01:00.
  TimelineBlock& block = showSelected(span("late", local(0) - 1h, local(1), false));
  can_split_ = true;
  ASSERT_EQ(block.get_allocated_height(), 96);
  EXPECT_EQ(block.timeAt(48), local(0, 30)) << "half way down the drawn hour";
  EXPECT_DOUBLE_EQ(block.edgeZone(false), 5) << "zones from the drawn height";
  EXPECT_EQ(block.kindAt(false, 1), TimelineManipulationKind::body) << "the cut start is not there to grab";
  EXPECT_EQ(block.kindAt(false, 94), TimelineManipulationKind::end) << "the end zone lies inside the block";

  sendPointer(block, GDK_BUTTON_PRESS, 20, 48);
  sendPointer(block, GDK_BUTTON_RELEASE, 20, 48, 1, GDK_BUTTON1_MASK);
  ASSERT_EQ(splits_.size(), 1u);
  EXPECT_EQ(splits_[0].second, local(0, 30)) << "split where clicked, not an hour from it";

  dragBy(block, 94, {16});
  ASSERT_FALSE(previews_.empty());
  EXPECT_EQ(previews_.back(), (Preview{"late", local(0) - 1h, local(1, 10), true}));
}

TEST_F(TimelineBlocks, ABlockThePreviewReplacesIsDrawnFaint) {
  TimelineStripSpan s = span("s", local(10), local(11), false);
  s.visualIdentity = "project:quill";
  content_.spans = {s};
  show();
  TimelineBlock* block = strip_->blockFor("s");
  ASSERT_NE(block, nullptr);
  auto alphaAt = [&] {
    auto image = qv::testing::renderWidget(*block);
    image->flush();
    const unsigned char* pixel = image->get_data() + (image->get_height() / 2) * image->get_stride() + 4 * 10;
    return static_cast<int>(pixel[3]);
  };
  const int opaque = alphaAt();
  content_.spans[0].inPendingPreview = true;
  strip_->setContent(content_);
  settle();
  const int faint = alphaAt();
  ASSERT_GT(opaque, 60);
  EXPECT_NEAR(faint, opaque * 0.42, 3);
}

}  // namespace
}  // namespace qv::timeline::strip_testing
