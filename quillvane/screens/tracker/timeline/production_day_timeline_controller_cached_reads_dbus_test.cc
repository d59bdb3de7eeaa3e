// The status line, the overlap list and the merge plan are kept between
// reads; each kind of change must still reach them. Every step reads once to
// fill what is kept, changes one thing and reads again.
#include <gtest/gtest.h>

#include "quillvane/screens/tracker/timeline/production_day_timeline_controller_test_support.h"

namespace qv::timeline_test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kOverlapStatus = "Overlapping blocks need review before this day is complete.";

class TimelineCachedReads : public TimelineWorld {
 protected:
  // 09:00 a, 09:30 b, 10:02 c (after a 2-minute gap), 10:30 d in workspace
  // w1; the Epoch e1 12:00–13:00 and the suggestion o 12:30–13:30 in w1
  // overlap.
  void openDay() {
    add(test::correctionEpoch("e1", at(12), at(13)));
    open();
    auto d = draft("d", "s4", at(10, 30), at(11));
    d.workspaceId = "w1";
    auto o = draft("o", "s5", at(12, 30), at(13, 30));
    o.workspaceId = "w1";
    source_->drafts = {draft("a", "s1", at(9), at(9, 30)), draft("b", "s2", at(9, 30), at(10)),
                       draft("c", "s3", at(10, 2), at(10, 30)), d, o};
  }
  std::string id(Instant start) { return spanAt(start).id; }
  // The merge plan as the starts of its sources (as loaded, or as a conflict
  // holds them) and its gap count; empty without a plan.
  std::pair<std::vector<Instant>, std::size_t> plan() {
    const auto& plan = controller_->mergePlan();
    if (!plan) return {};
    std::vector<Instant> starts;
    for (const auto& source : plan->sourceIds) {
      if (auto frozen = controller_->conflictSpans().find(source); frozen != controller_->conflictSpans().end()) {
        starts.push_back(frozen->second.start);
        continue;
      }
      for (const auto& span : controller_->loadedSpans()) {
        if (span.id == source) starts.push_back(span.start);
      }
    }
    return {starts, plan->gaps.size()};
  }
};

TEST_F(TimelineCachedReads, EverySelectionChangeReachesTheMergePlan) {
  openDay();
  initialize();
  struct Step {
    const char* name;
    std::function<void()> change;
    std::vector<Instant> sources;
    std::size_t gaps;
  };
  const std::vector<Step> steps = {
      {"one span", [&] { controller_->selectSingle(id(at(9))); }, {}, 0},
      {"a second toggled on", [&] { controller_->toggleSelection(id(at(9, 30))); }, {at(9), at(9, 30)}, 0},
      {"a third across the gap", [&] { controller_->toggleSelection(id(at(10, 2))); },
       {at(9), at(9, 30), at(10, 2)}, 1},
      {"the first toggled off", [&] { controller_->toggleSelection(id(at(9))); }, {at(9, 30), at(10, 2)}, 1},
      {"a range from the anchor", [&] { controller_->rangeSelect(id(at(10, 30))); },
       {at(9), at(9, 30), at(10, 2), at(10, 30)}, 1},
      {"a filter that hides one prunes it", [&] { filter_->selectFilter(PrivateFilter{}); },
       {at(9), at(9, 30), at(10, 2)}, 1},
      {"a restored selection", [&] {
         filter_->selectFilter(AllFilter{});
         controller_->restoreSelection({id(at(10, 30)), id(at(10, 2))}, std::nullopt);
       },
       {at(10, 2), at(10, 30)}, 0},
      {"a filter that leaves one", [&] { filter_->selectFilter(WorkspaceIdFilter{"w1"}); }, {}, 0},
      {"cleared", [&] {
         filter_->selectFilter(AllFilter{});
         controller_->restoreSelection({id(at(9)), id(at(9, 30))}, std::nullopt);
         ASSERT_FALSE(plan().first.empty());
         controller_->clearSelection();
       },
       {}, 0},
      {"a reload that moves a selected span", [&] {
         controller_->restoreSelection({id(at(9)), id(at(9, 30))}, std::nullopt);
         ASSERT_EQ(plan().second, 0u);
         source_->drafts[1] = draft("b", "s2", at(9, 35), at(10));
         ASSERT_TRUE(load());
       },
       {at(9), at(9, 35)}, 1},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    plan();
    step.change();
    EXPECT_EQ(plan(), std::make_pair(step.sources, step.gaps));
  }
}

TEST_F(TimelineCachedReads, AFilterChangeReachesThePlanEvenBeforeTheFilterIsObserved) {
  openDay();
  ASSERT_TRUE(load()) << "loaded without initialize: nothing prunes the selection";
  controller_->restoreSelection({id(at(10, 2)), id(at(10, 30))}, std::nullopt);
  EXPECT_EQ(plan().first, (std::vector<Instant>{at(10, 2), at(10, 30)}));
  filter_->selectFilter(PrivateFilter{});
  EXPECT_EQ(plan().first, std::vector<Instant>{}) << "one selected span is left in view";
  filter_->selectFilter(AllFilter{});
  EXPECT_EQ(plan().first, (std::vector<Instant>{at(10, 2), at(10, 30)}));
}

TEST_F(TimelineCachedReads, AConflictAndTheRefreshedSourceReachTheMergePlan) {
  open();
  source_->drafts = {draft("a", "s1", at(9), at(9, 30),
                           {part("c1", at(9), at(9, 15)), part("c2", at(9, 15), at(9, 30))}),
                     draft("b", "s2", at(9, 30), at(10), {part("c3", at(9, 30), at(10))})};
  initialize();
  controller_->restoreSelection({id(at(9)), id(at(9, 30))}, std::nullopt);
  EXPECT_EQ(plan().first, (std::vector<Instant>{at(9), at(9, 30)}));

  // The refresh splits the first selected span: the conflict keeps the
  // selection as it was and the plan the answer it had.
  source_->drafts = {draft("a1", "s1", at(9), at(9, 15), {part("c1", at(9), at(9, 15))}),
                     draft("a2", "s6", at(9, 15), at(9, 30), {part("c2", at(9, 15), at(9, 30))}),
                     draft("b", "s2", at(9, 30), at(10), {part("c3", at(9, 30), at(10))})};
  ASSERT_TRUE(load());
  ASSERT_TRUE(controller_->inspectorConflict().has_value());
  EXPECT_EQ(plan().first, (std::vector<Instant>{at(9), at(9, 30)}));

  controller_->useRefreshedInspectorSource();
  ASSERT_FALSE(controller_->inspectorConflict().has_value());
  EXPECT_EQ(plan().first, (std::vector<Instant>{at(9), at(9, 15), at(9, 30)}))
      << "the two pieces that continue the first and the span that continues the second";
}

TEST_F(TimelineCachedReads, OverlapsAndTheStatusFollowTheLoadAndTheFilter) {
  openDay();
  initialize();
  struct Step {
    const char* name;
    std::function<void()> change;
    std::size_t listed;
    std::optional<std::string> status;
  };
  const std::vector<Step> steps = {
      {"loaded", [] {}, 1, kOverlapStatus},
      {"both spans filtered out", [&] { filter_->selectFilter(WorkspaceIdFilter{"w2"}); }, 0, kOverlapStatus},
      {"the suggestion in view", [&] { filter_->selectFilter(WorkspaceIdFilter{"w1"}); }, 1, kOverlapStatus},
      {"a reload without the overlap", [&] {
         filter_->selectFilter(AllFilter{});
         source_->drafts.back() = draft("o", "s5", at(13), at(13, 30));
         ASSERT_TRUE(load());
       },
       0, std::nullopt},
      {"a reload with it again", [&] {
         source_->drafts.back() = draft("o", "s5", at(12, 45), at(13, 30));
         ASSERT_TRUE(load());
       },
       1, kOverlapStatus},
      {"another day", [&] {
         source_->drafts.clear();
         runTask(controller_->selectDay(kDay + 24h));
       },
       0, std::nullopt},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    controller_->overlaps();
    controller_->statusMessage();
    step.change();
    EXPECT_EQ(controller_->overlaps().size(), step.listed);
    EXPECT_EQ(controller_->hasOverlaps(), step.status.has_value()) << "over every loaded span";
    EXPECT_EQ(controller_->statusMessage(), step.status);
  }
}

}  // namespace
}  // namespace qv::timeline_test
