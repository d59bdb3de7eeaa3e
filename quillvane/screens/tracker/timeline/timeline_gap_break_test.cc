// The texts of uncovered gaps and of the compressed break that stands in
// for a long one, and what the break draws at each width.
#include "quillvane/screens/tracker/timeline/timeline_gap_break.h"

#include <gtest/gtest.h>

#include <cairomm/surface.h>
#include <pangomm/init.h>

#include "quillvane/theme/material_theme.h"
#include "quillvane/utils/testing/local_zone_scope.h"
#include "quillvane/utils/time_utils.h"

namespace qv::timeline {
namespace {

using namespace std::chrono_literals;
using TimelineGapBreakKind = ProductionTimelineGapKind;

TEST(TimelineGapLabels, DurationsDropWhatTheirLargestUnitLeavesOut) {
  struct Case {
    Duration duration;
    const char* text;
  };
  for (const Case& c : {Case{2h + 40s, "2h"}, Case{1h + 5min, "1h 5m"}, Case{95s, "1m 35s"}, Case{45s, "45s"},
                        Case{0s, "0s"}, Case{3min, "3m"}}) {
    EXPECT_EQ(timelineGapDuration(c.duration), c.text);
  }
}

TEST(TimelineGapLabels, KindsAndMixedGaps) {
  const Instant t0 = Instant::fromSeconds(1'780'000'000);
  const ProductionTimelineGap outside{t0, t0 + 2h, TimelineGapBreakKind::outsideWorkingHours, {}};
  EXPECT_EQ(outside.label(), "Outside working hours");
  EXPECT_FALSE(outside.isMixed());
  EXPECT_EQ(outside.classificationSegments(),
            (std::vector<ProductionTimelineGapSegment>{{t0, t0 + 2h, TimelineGapBreakKind::outsideWorkingHours}}));

  const ProductionTimelineGap sameKind{t0, t0 + 1h, TimelineGapBreakKind::confirmedIdle,
                                       {{t0, t0 + 30min, TimelineGapBreakKind::confirmedIdle}, {t0 + 30min, t0 + 1h, TimelineGapBreakKind::confirmedIdle}}};
  EXPECT_FALSE(sameKind.isMixed()) << "two segments of one kind";
  EXPECT_EQ(sameKind.accessibilityLabel(), "Confirmed idle");

  const ProductionTimelineGap mixed{t0, t0 + 50min, TimelineGapBreakKind::confirmedIdle,
                                    {{t0, t0 + 10min, TimelineGapBreakKind::confirmedIdle},
                                     {t0 + 10min, t0 + 20min + 5s, TimelineGapBreakKind::confirmedIdle},
                                     {t0 + 20min + 5s, t0 + 50min, TimelineGapBreakKind::noRecordedActivity}}};
  EXPECT_TRUE(mixed.isMixed());
  EXPECT_EQ(mixed.label(), "Mixed uncovered time");
  EXPECT_EQ(mixed.accessibilityLabel(),
            "Mixed uncovered time: Confirmed idle, 10m; Confirmed idle, 10m 5s; No recorded activity, 29m 55s");
  EXPECT_EQ(ProductionTimelineGapSegment({t0, t0, TimelineGapBreakKind::captureUnavailable}).label(),
            "Capture unavailable or uncertain");
}

TEST(TimelineGapLabels, ACompressedBreakIsAnnouncedWithBothClocksItsLabelAndDuration) {
  qv::testing::LocalZoneScope zone("Europe/Berlin");
  const Instant noon = instantFromLocal(2026, 1, 14, 12, 0, 0, 0, TimeZone::local());
  const ProductionTimelineGap gap{noon, noon + 3h, TimelineGapBreakKind::noRecordedActivity, {}};
  EXPECT_EQ(timelineCompressedGapName(gap),
            "12:00 (UTC+01:00) to 15:00 (UTC+01:00), No recorded activity, 3h, compressed time. Activate to expand.");
  const ProductionTimelineGap mixed{noon, noon + 2h + 30min, TimelineGapBreakKind::confirmedIdle,
                                    {{noon, noon + 1h, TimelineGapBreakKind::confirmedIdle},
                                     {noon + 1h, noon + 2h + 30min, TimelineGapBreakKind::outsideWorkingHours}}};
  EXPECT_EQ(timelineCompressedGapName(mixed),
            "12:00 (UTC+01:00) to 14:30 (UTC+01:00), Mixed uncovered time: Confirmed idle, 1h; "
            "Outside working hours, 1h 30m, 2h 30m, compressed time. Activate to expand.");
  EXPECT_EQ(timelineCompressedGapCaption(gap.start, gap.end, gap.label()), "No recorded activity \u00b7 3h");
}

// How many pixels of the image are not transparent.
int inkedPixels(const Cairo::RefPtr<Cairo::ImageSurface>& image) {
  image->flush();
  int count = 0;
  for (int y = 0; y < image->get_height(); ++y) {
    const unsigned char* row = image->get_data() + y * image->get_stride();
    for (int x = 0; x < image->get_width(); ++x) count += row[x * 4 + 3] != 0;
  }
  return count;
}

// Inked pixels inside the rows [top, bottom) and columns [left, right).
int inkedIn(const Cairo::RefPtr<Cairo::ImageSurface>& image, int left, int top, int right, int bottom) {
  int count = 0;
  for (int y = top; y < bottom; ++y) {
    const unsigned char* row = image->get_data() + y * image->get_stride();
    for (int x = left; x < right; ++x) count += row[x * 4 + 3] != 0;
  }
  return count;
}

TEST(TimelineGapLabels, UnderFortyPixelsOnlyTheIconIsDrawn) {
  Pango::init();
  const TimelineStripPalette palette = TimelineStripPalette::of(MaterialTheme::lightScheme());
  const TimelineCompressedGapBreakFace face{"12:00 (UTC+01:00)", "15:00 (UTC+01:00)", "No recorded activity \u00b7 3h"};
  auto narrow = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, 39, 80);
  paintCompressedGapBreak(Cairo::Context::create(narrow), 39, 80, face, palette);
  narrow->flush();
  // Inside the dashed edges, ink only in the 14-pixel icon square in the middle.
  const int all = inkedIn(narrow, 0, 2, 39, 78);
  EXPECT_GT(all, 0);
  EXPECT_EQ(inkedIn(narrow, 12, 33, 27, 47), all) << "only the centred icon";

  auto wide = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, 200, 80);
  paintCompressedGapBreak(Cairo::Context::create(wide), 200, 80, face, palette);
  wide->flush();
  EXPECT_GT(inkedIn(wide, 3, 4, 120, 14), 20) << "the start clock at the top";
  EXPECT_GT(inkedIn(wide, 3, 66, 120, 76), 20) << "the end clock at the bottom";
  EXPECT_GT(inkedIn(wide, 18, 30, 182, 50), 20) << "the caption in the middle";
  EXPECT_GT(inkedPixels(wide), inkedPixels(narrow));
}

}  // namespace
}  // namespace qv::timeline
