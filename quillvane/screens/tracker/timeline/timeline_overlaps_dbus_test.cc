// Overlaps and their badge action, boundary previews, new-entry checks and
// the answers to a refresh conflict, over a real review service.
#include <gtest/gtest.h>

#include <algorithm>

#include "quillvane/screens/tracker/timeline/production_day_timeline_controller_test_support.h"

namespace qv::timeline_test {
namespace {

using namespace std::chrono_literals;
using Reason = ProductionTimelineInspectorConflictReason;

class TimelineOverlaps : public TimelineWorld {
 protected:
  ProductionTimelineSpan epoch(const std::string& id, Instant start, Instant end) {
    ProductionTimelineSpan span;
    span.id = id;
    span.kind = ProductionTimelineSpanKind::epoch;
    span.start = start;
    span.end = end;
    return span;
  }
  ProductionTimelineSpan suggestion(const std::string& id, Instant start, Instant end) {
    ProductionTimelineSpan span = epoch(id, start, end);
    span.kind = ProductionTimelineSpanKind::suggestion;
    return span;
  }
  // Opens a split conflict on the single suggestion 09:00–11:00; `removed`
  // makes the refresh drop it instead.
  void openConflict(bool removed) {
    source_->drafts = {draft("a", "s1", at(9), at(11), {part("c1", at(9), at(10)), part("c2", at(10), at(11))})};
    ASSERT_TRUE(load());
    const ProductionTimelineSpan old = spanAt(at(9));
    controller_->selectSingle(old.id);
    controller_->setInspectorDraft(ProductionTimelineInspectorDraft{
        old.id, old.start, old.end, "Mine", std::nullopt, "", std::nullopt, std::nullopt,
        {ProductionTimelineInspectorField::title}});
    if (removed) {
      source_->drafts = {draft("z", "s9", at(15), at(16), {part("c9", at(15), at(16))})};
    } else {
      source_->drafts = {draft("b", "s1", at(9), at(10), {part("c1", at(9), at(10))}),
                         draft("c", "s2", at(10), at(11), {part("c2", at(10), at(11))})};
    }
    ASSERT_TRUE(load());
    ASSERT_TRUE(controller_->inspectorConflict().has_value());
  }
};

TEST_F(TimelineOverlaps, OverlapsAreFoundBetweenEveryKind) {
  struct Case {
    const char* name;
    std::vector<ProductionTimelineSpan> spans;
    std::vector<std::tuple<std::string, std::string, Instant, Instant>> expected;
  };
  const std::vector<Case> cases = {
      {"two suggestions",
       {suggestion("b", at(9, 30), at(11)), suggestion("a", at(9), at(10))},
       {{"a", "b", at(9, 30), at(10)}}},
      {"a third starting at the first's end",
       {suggestion("a", at(9), at(10)), suggestion("b", at(9, 30), at(11)), suggestion("c", at(10), at(10, 15))},
       {{"a", "b", at(9, 30), at(10)}, {"b", "c", at(10), at(10, 15)}}},
      {"an Epoch inside a suggestion",
       {suggestion("s", at(9), at(12)), epoch("e", at(10), at(11))},
       {{"s", "e", at(10), at(11)}}},
      {"two Epochs touching", {epoch("e1", at(9), at(10)), epoch("e2", at(10), at(11))}, {}},
      {"a zero-length span", {epoch("e1", at(9), at(10)), suggestion("z", at(9, 30), at(9, 30))}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto found = calculateTimelineOverlaps(c.spans);
    std::vector<std::tuple<std::string, std::string, Instant, Instant>> got;
    for (const auto& o : found) got.emplace_back(o.first.id, o.second.id, o.start, o.end);
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(timelineHasOverlaps(c.spans), !c.expected.empty());

    // Walked in the load's order without sorting again: the same answer.
    std::vector<ProductionTimelineSpan> byStart = c.spans;
    std::stable_sort(byStart.begin(), byStart.end(), timelineSpanOrder);
    got.clear();
    for (const auto& o : calculateOrderedTimelineOverlaps(byStart)) {
      got.emplace_back(o.first.id, o.second.id, o.start, o.end);
    }
    EXPECT_EQ(got, c.expected);
  }
}

TEST_F(TimelineOverlaps, ResolvingAnOverlapSelectsTheSpanToAdjustAndSaysWhy) {
  add(test::correctionEpoch("e1", at(8), at(9)));
  add(test::correctionEpoch("e2", at(8, 30), at(9, 30)));
  add(test::correctionEpoch("e3", at(11), at(12)));
  open();
  auto hidden = draft("h", "s3", at(13), at(14));
  hidden.workspaceId = "w1";
  auto hiddenToo = draft("k", "s4", at(13, 30), at(14, 30));
  hiddenToo.workspaceId = "w1";
  source_->drafts = {draft("a", "s1", at(10), at(11)), draft("b", "s2", at(10, 30), at(11, 30)),
                     draft("p", "s5", at(12, 30), at(13, 15)), hidden, hiddenToo};
  ASSERT_TRUE(load());
  filter_->selectFilter(PrivateFilter{});
  const std::string a = spanAt(at(10)).id;
  const std::string b = spanAt(at(10, 30)).id;
  const std::string p = spanAt(at(12, 30)).id;
  const auto& overlaps = controller_->overlaps();
  auto find = [&](const std::string& first, const std::string& second) -> const ProductionTimelineOverlap* {
    for (const auto& o : overlaps) {
      if (o.first.id == first && o.second.id == second) return &o;
    }
    return nullptr;
  };
  EXPECT_EQ(find(spanAt(at(13)).id, spanAt(at(13, 30)).id), nullptr) << "two hidden spans are not listed";
  EXPECT_TRUE(controller_->hasOverlaps());
  struct Case {
    const char* name;
    const ProductionTimelineOverlap* overlap;
    std::string selected;
    std::string notice;
  };
  const std::vector<Case> cases = {
      {"an Epoch and a suggestion", find(b, "e3"), b,
       "The Epoch is authoritative. Adjust or hide the overlapping suggestion; the Epoch will not be rewritten by an "
       "autotracker correction."},
      {"two Epochs", find("e1", "e2"), "e2",
       "Authoritative Epochs are never auto-merged. Adjust this boundary or delete an Epoch through the validated "
       "Epoch path."},
      {"two suggestions", find(a, b), a,
       "Overlapping suggestions cannot be merged. Adjust or hide one suggestion before accepting it."},
      {"one of them hidden", find(p, spanAt(at(13)).id), p,
       "Overlapping suggestions cannot be merged. Adjust or hide one suggestion before accepting it."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(c.overlap, nullptr);
    controller_->resolveOverlap(*c.overlap);
    EXPECT_EQ(controller_->selectedIds(), std::vector<std::string>{c.selected});
    EXPECT_EQ(controller_->selectionNotice(), c.notice);
  }
}

TEST_F(TimelineOverlaps, DraggedEpochEdgesStopAtTheirNeighboursAndFiveMinutesInside) {
  add(test::correctionEpoch("prior", at(8), at(9)));
  add(test::correctionEpoch("e", at(9, 30), at(10, 30)));
  add(test::correctionEpoch("next", at(11), at(12)));
  open();
  source_->drafts = {draft("s", "s1", at(12, 30), at(13))};
  ASSERT_TRUE(load());
  controller_->selectSingle("e");
  struct Case {
    const char* name;
    std::string id;
    Instant start;
    Instant end;
    bool clamp;
    Duration startChange;
    Duration endChange;
  };
  const std::string s = spanAt(at(12, 30)).id;
  const std::vector<Case> cases = {
      {"start before the prior's end", "e", at(8, 30), at(10, 30), true, -30min, 0min},
      {"start past five minutes before the end", "e", at(10, 28), at(10, 30), true, 55min, 0min},
      {"end past the next's start", "e", at(9, 30), at(11, 30), true, 0min, 30min},
      {"end within five minutes of the start", "e", at(9, 30), at(9, 31), true, 0min, -55min},
      {"unclamped", "e", at(8, 30), at(10, 30), false, -60min, 0min},
      {"a body drag", "e", at(8, 40), at(9, 40), true, -50min, -50min},
      {"a suggestion", s, at(12), at(13), true, -30min, 0min},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    controller_->previewBoundaryRange(c.id, c.end, c.start, c.clamp, false);
    const auto& adjustment = controller_->boundaryAdjustment();
    ASSERT_TRUE(adjustment.has_value());
    EXPECT_EQ(adjustment->spanId, c.id);
    EXPECT_EQ(adjustment->startChange, c.startChange);
    EXPECT_EQ(adjustment->endChange, c.endChange);
    EXPECT_FALSE(adjustment->rippleNeighbours);
    EXPECT_FALSE(adjustment->sharedPair.has_value());
  }
}

TEST_F(TimelineOverlaps, TheSharedBoundaryStaysFiveMinutesInsideThePairItStartedWith) {
  add(test::correctionEpoch("f", at(9), at(10)));
  add(test::correctionEpoch("l", at(10), at(11)));
  open();
  ASSERT_TRUE(load());
  controller_->previewSharedBoundary(at(9, 30));
  EXPECT_FALSE(controller_->boundaryAdjustment().has_value()) << "no pair selected";
  controller_->selectSingle("f");
  controller_->toggleSelection("l");
  for (const auto& [to, endChange] : {std::pair{at(9, 2), -55min}, std::pair{at(10, 58), 55min},
                                      std::pair{at(10, 20), 20min}}) {
    controller_->previewSharedBoundary(to);
    const auto& adjustment = controller_->boundaryAdjustment();
    ASSERT_TRUE(adjustment.has_value());
    EXPECT_EQ(adjustment->spanId, "f");
    EXPECT_EQ(adjustment->startChange, 0min);
    EXPECT_EQ(adjustment->endChange, endChange);
    ASSERT_TRUE(adjustment->sharedPair.has_value());
    EXPECT_EQ(adjustment->sharedPair->first.end, at(10)) << "the pair as the drag began";
  }
}

TEST_F(TimelineOverlaps, ANewEntrysRangeIsCheckedAndSeededFromACoveredSuggestion) {
  add(test::correctionEpoch("e1", at(8), at(9)));
  open();
  auto seeded = draft("a", "s1", at(10), at(11), {}, "Writing");
  seeded.projectId = "QV";
  source_->drafts = {seeded};
  ASSERT_TRUE(load());
  const std::string a = spanAt(at(10)).id;
  struct Range {
    const char* name;
    Instant start;
    Instant end;
    std::optional<std::string> message;
  };
  for (const auto& row : std::vector<Range>{
           {"five minutes", at(12), at(12, 5), std::nullopt},
           {"reversed", at(12, 5), at(12), std::nullopt},
           {"a second short", at(12), at(12, 4, 59), "Drag at least 5 minutes to create an entry."},
           {"into an Epoch", at(8, 30), at(9, 30), "That time overlaps an authoritative Epoch."},
           {"past the day", at(23, 30), at(24, 30), "The entry must stay within the selected day."},
       }) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(controller_->validateEntryRange(row.start, row.end), row.message);
  }
  const ProductionTimelinePreparedEntryRange range = controller_->prepareEntryRange(at(9, 30), at(11, 30));
  for (const auto& [id, seeds] : {std::pair{std::optional<std::string>(a), true},
                                  std::pair{std::optional<std::string>("elsewhere"), false},
                                  std::pair{std::optional<std::string>(), false}}) {
    const auto mapping = range.seedFrom(id);
    ASSERT_EQ(mapping.has_value(), seeds);
    if (!seeds) continue;
    EXPECT_EQ(mapping->title, "Writing");
    EXPECT_EQ(mapping->project, "QV");
    EXPECT_EQ(mapping->startNudge, 0min);
    EXPECT_EQ(mapping->endNudge, 0min);
  }
}

TEST_F(TimelineOverlaps, KeepingTheDraftMarksTheConflictOnce) {
  open();
  openConflict(false);
  EXPECT_TRUE(controller_->inspectorSourceStillExists());
  const int before = notifications_;
  controller_->keepInspectorDraft();
  controller_->keepInspectorDraft();
  EXPECT_EQ(notifications_, before + 1);
  EXPECT_TRUE(controller_->inspectorConflict()->acknowledged);
  EXPECT_TRUE(controller_->inspectorDraft().has_value()) << "the draft stays";
}

TEST_F(TimelineOverlaps, TakingTheRefreshedSourceSelectsWhatContinuesIt) {
  for (const bool removed : {false, true}) {
    SCOPED_TRACE(removed ? "nothing continues it" : "split in two");
    if (!controller_) open();
    openConflict(removed);
    EXPECT_EQ(controller_->inspectorSourceStillExists(), !removed);
    const std::int64_t revision = controller_->inspectorRevision();
    controller_->useRefreshedInspectorSource();
    EXPECT_EQ(controller_->inspectorConflict(), std::nullopt);
    EXPECT_EQ(controller_->inspectorDraft(), std::nullopt);
    EXPECT_EQ(controller_->inspectorRevision(), revision + 1);
    EXPECT_EQ(controller_->selectedIds().size(), removed ? 0u : 2u);
    EXPECT_FALSE(controller_->inspectorSourceStillExists());
  }
}

}  // namespace
}  // namespace qv::timeline_test
