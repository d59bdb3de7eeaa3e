// The timeline's previews under Xvfb: the words of the pending blocks, the
// constituent under an instant, the hover card with its frame over a block,
// the position card over free time and the 500-pixel rule, and the pending
// split on the strip. Also saved as <build>/screenshots/
// timeline-{hover-card,pending-split}-{light,dark}.png.
#include "quillvane/screens/tracker/timeline/timeline_preview.h"

#include <gtest/gtest.h>

#include "quillvane/screens/tracker/timeline/timeline_evidence_gui_world.h"
#include "quillvane/screens/tracker/timeline/timeline_hover_card.h"
#include "quillvane/screens/tracker/timeline/timeline_identity_colors.h"

namespace qv {
namespace {

using autotracking::AutotrackingReviewConstituent;
using autotracking::review_test::dayAt;
using qv::testing::runUntil;
using qv::testing::sendPointer;
using timeline_test::activities;
using timeline_test::jpegOf;
using Kind = ProductionTimelinePendingMutationKind;

class TimelinePreviews : public timeline_test::TimelineEvidenceGuiWorld {
 protected:
  // Moves the pointer onto the block at `y` pixels below its top.
  void hoverBlock(const std::string& id, double y) {
    timeline::TimelineStrip& strip = view_->strip();
    timeline::TimelineBlock* block = strip.blockFor(id);
    ASSERT_NE(block, nullptr);
    sendPointer(*block, GDK_ENTER_NOTIFY, 60, y);
    sendPointer(*block, GDK_MOTION_NOTIFY, 60, y);
    settle();
  }
  void scrollTo(Instant at) {
    timeline::TimelineStrip& strip = view_->strip();
    strip.scroller().get_vadjustment()->set_value(strip.geometry().offsetAt(at));
    settle();
  }
  Instant instantAtBlock(const std::string& id, double y) {
    timeline::TimelineStrip& strip = view_->strip();
    return strip.timeAtContentY(strip.blockFor(id)->get_allocation().get_y() + y);
  }
};

TEST_F(TimelinePreviews, PendingBlocksSayWhatWouldHappen) {
  ProductionTimelinePendingPreview merge;
  merge.kind = Kind::merge;
  merge.spans = {{dayAt(9), dayAt(10)}};
  merge.valid = false;
  ProductionTimelinePendingPreview split;
  split.kind = Kind::split;
  split.spans = {{dayAt(9), dayAt(9, 20)}, {dayAt(9, 20), dayAt(9, 40)}, {dayAt(9, 40), dayAt(10)}};
  ProductionTimelinePendingPreview create;
  create.kind = Kind::create;
  create.spans = {{dayAt(13), dayAt(14)}};
  create.concealed = true;
  ProductionTimelinePendingPreview boundary;
  boundary.kind = Kind::boundary;
  boundary.spans = {{dayAt(9), dayAt(9, 45)}};
  boundary.valid = false;
  boundary.message = "That would overlap another entry.";
  const std::string nine = formatLocalClock(dayAt(9));
  struct Case {
    const ProductionTimelinePendingPreview* preview;
    std::size_t index;
    std::string expected;
  };
  const Case cases[] = {
      {&merge, 0, "Pending merged entry, " + nine + " to " + formatLocalClock(dayAt(10)) +
                      ", invalid: adjust the proposed time"},
      {&split, 0, "Pending split result 1 of 3, " + nine + " to " + formatLocalClock(dayAt(9, 20)) + ", not yet saved"},
      {&split, 1, "Pending split result 2 of 3, " + formatLocalClock(dayAt(9, 20)) + " to " +
                      formatLocalClock(dayAt(9, 40)) + ", not yet saved"},
      {&split, 2, "Pending split result 3 of 3, " + formatLocalClock(dayAt(9, 40)) + " to " +
                      formatLocalClock(dayAt(10)) + ", not yet saved"},
      {&create, 0, "Pending new entry, " + formatLocalClock(dayAt(13)) + " to " + formatLocalClock(dayAt(14)) +
                       ", not yet saved, private source details remain masked"},
      {&boundary, 0, "Pending boundary adjustment, " + nine + " to " + formatLocalClock(dayAt(9, 45)) +
                         ", invalid: That would overlap another entry."},
  };
  for (const Case& c : cases) EXPECT_EQ(timelinePendingPreviewLabel(*c.preview, c.index), c.expected);
}

TEST_F(TimelinePreviews, AnInstantBelongsToTheConstituentThatHoldsIt) {
  ProductionTimelineSpan span;
  span.constituents = activities(3, 10);  // 09:00-09:10, 09:10-09:20, 09:20-09:30
  struct Case {
    std::optional<Instant> at;
    std::optional<std::string> constituent;
    int frame;
  };
  const Case cases[] = {
      {std::nullopt, "act-0", 1},
      {dayAt(9), "act-0", 1},
      {dayAt(9, 10), "act-1", 2},  // the end of the first is the next one's
      {dayAt(9, 29) + std::chrono::seconds(59), "act-2", 3},
      {dayAt(9, 30), std::nullopt, 1},  // the last one's end is no one's
      {dayAt(8, 59), std::nullopt, 1},
  };
  for (const Case& c : cases) {
    const auto found = timelineConstituentAt(span, c.at);
    EXPECT_EQ(found ? std::optional(found->id) : std::nullopt, c.constituent);
    EXPECT_EQ(timelineFrameIndex(span, c.at), c.frame);
  }
  span.constituents.clear();
  EXPECT_FALSE(timelineConstituentAt(span, dayAt(9)));
  EXPECT_EQ(timelineFrameIndex(span, dayAt(9)), 1);
}

TEST_F(TimelinePreviews, HoveringABlockShowsItsActivityAndFrame) {
  frames_["ref-1"] = jpegOf(80, 50, 0.2, 0.3, 0.9);
  setDraft(activities(3, 20));
  show();
  controller_->clearSelection();
  scrollTo(dayAt(8, 30));
  for (const ThemeMode mode : {ThemeMode::light, ThemeMode::dark}) {
    SCOPED_TRACE(mode == ThemeMode::light ? "light" : "dark");
    frame_->setThemeMode(mode);
    settle();
    const std::string id = controller_->spans().front().id;
    // 30 minutes into the hour-long block: the second activity.
    const double y = view_->strip().blockFor(id)->get_allocated_height() / 2.0;
    hoverBlock(id, y);
    TimelineHoverPreviewCard* card = view_->hoverCard();
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(view_->positionCard(), nullptr);
    const Instant at = instantAtBlock(id, y);
    ASSERT_EQ(timelineFrameIndex(controller_->spans().front(), at), 2);
    EXPECT_EQ(card->titleText(), "report-1.md");
    EXPECT_EQ(card->detailText(), "Editor · " + formatLocalClock(dayAt(9, 20)) + "–" +
                                      formatLocalClock(dayAt(9, 40)) + " · 20m");
    EXPECT_EQ(card->frameBadgeText(), "Frame 2/3");
    EXPECT_EQ(card->timeBadgeText(), formatLocalClock(at));
    EXPECT_EQ(card->pointingText(), "Pointing at " + formatLocalClock(at));
    EXPECT_FALSE(card->lockShown());
    ASSERT_TRUE(runUntil([&] { return card->surface() && !card->surface()->reading(); }));
    EXPECT_TRUE(card->surface()->showsImage());
    EXPECT_EQ(card->surface()->image().get_name(), "production-representative-frame");
    EXPECT_GT(card->get_allocated_width(), 200);
    const Rgba expected = timeline::colorForCategory("editor", mode == ThemeMode::light ? Brightness::light
                                                                                         : Brightness::dark);
    EXPECT_EQ(card->dotColour(), expected);
    const std::string shot = std::string("timeline-hover-card-") + (mode == ThemeMode::light ? "light" : "dark");
    screenshotOf(*card, shot);
    // The frame area is the blue screenshot.
    const auto frameBand = meanOf(shots_[shot], 30, 90);
    EXPECT_GT(frameBand[2], frameBand[0] + 40) << "no screenshot in the card's frame area";
  }
}

TEST_F(TimelinePreviews, AShortBodyShowsNoHoverCardButStillThePositionCard) {
  show(ThemeMode::light, 450);
  controller_->clearSelection();
  scrollTo(dayAt(8, 30));
  const std::string id = controller_->spans().front().id;
  hoverBlock(id, 20);
  EXPECT_LT(view_->get_allocated_height(), 500);
  EXPECT_EQ(view_->hoverCard(), nullptr);
  // Over free time (08:40, before the block) the position card shows.
  sendPointer(*view_->strip().blockFor(id), GDK_LEAVE_NOTIFY, 60, 20);
  GdkEvent* motion = gdk_event_new(GDK_MOTION_NOTIFY);
  gdk_event_set_device(motion, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default())));
  motion->motion.window = GDK_WINDOW(g_object_ref(view_->strip().layout().get_bin_window()->gobj()));
  motion->motion.x = 200;
  motion->motion.y = view_->strip().geometry().offsetAt(dayAt(8, 40)) + timeline::kStripHeaderHeight;
  gtk_main_do_event(motion);
  gdk_event_free(motion);
  settle();
  ASSERT_NE(view_->positionCard(), nullptr);
  EXPECT_EQ(view_->positionCard()->text(), "Pointing at " + formatLocalClock(dayAt(8, 40)));
  if (auto accessible = view_->positionCard()->get_accessible()) {
    EXPECT_EQ(accessible->get_name(), "Timeline position " + formatLocalClock(dayAt(8, 40)));
  }
}

TEST_F(TimelinePreviews, AnArmedSplitShowsTwoAnnouncedPendingBlocks) {
  setDraft(activities(3, 20));
  show();
  scrollTo(dayAt(8, 30));
  controller_->enterSplitMode(dayAt(9, 20));
  for (const ThemeMode mode : {ThemeMode::light, ThemeMode::dark}) {
    SCOPED_TRACE(mode == ThemeMode::light ? "light" : "dark");
    frame_->setThemeMode(mode);
    settle();
    ASSERT_EQ(controller_->armedSplitAt(), std::optional(dayAt(9, 20)));
    std::vector<std::string> labels;
    for (const int i : {0, 1}) {
      Gtk::Widget* block = timeline_test::findNamed(view_->strip(), "production-pending-preview-" + std::to_string(i));
      ASSERT_NE(block, nullptr);
      EXPECT_FALSE(block->get_has_window()) << "a pending block takes no pointer input";
      labels.push_back(block->get_accessible()->get_name());
    }
    EXPECT_EQ(labels[0], "Pending split result 1 of 2, " + formatLocalClock(dayAt(9)) + " to " +
                             formatLocalClock(dayAt(9, 20)) + ", not yet saved");
    EXPECT_EQ(labels[1], "Pending split result 2 of 2, " + formatLocalClock(dayAt(9, 20)) + " to " +
                             formatLocalClock(dayAt(10)) + ", not yet saved");
    const std::string shot = std::string("timeline-pending-split-") + (mode == ThemeMode::light ? "light" : "dark");
    screenshotOf(view_->strip(), shot);
  }
}

}  // namespace
}  // namespace qv
