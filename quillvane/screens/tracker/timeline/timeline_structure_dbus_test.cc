// Merging, saving and deleting from the timeline, with the guidance text and
// the undo history, over a real review service and Epoch store.
#include <gtest/gtest.h>

#include "quillvane/screens/tracker/timeline/production_day_timeline_controller_test_support.h"

namespace qv::timeline_test {
namespace {

using namespace std::chrono_literals;
using Peer = ProductionDayTimelineControllerTestPeer;

class TimelineStructure : public TimelineWorld {
 protected:
  void selectAll(const std::vector<std::string>& ids) {
    controller_->selectSingle(ids.front());
    for (std::size_t i = 1; i < ids.size(); ++i) controller_->toggleSelection(ids[i]);
  }
  std::vector<std::string> epochIds() {
    std::vector<std::string> ids;
    for (const auto& span : controller_->loadedSpans()) {
      if (span.isEpoch()) ids.push_back(span.id);
    }
    return ids;
  }
  ProductionTimelineEntryEdit editOf(const ProductionTimelineSpan& span) {
    ProductionTimelineEntryEdit edit;
    edit.id = span.id;
    edit.title = span.title;
    edit.body = span.body;
    edit.workspaceId = span.workspaceId;
    edit.isBillable = span.isBillable;
    edit.start = span.start;
    edit.end = span.end;
    edit.baseline = span.baseline;
    edit.expectedBody = span.body;
    return edit;
  }
  std::int64_t liveEpochs() { return count("SELECT COUNT(*) AS n FROM epochs WHERE is_deleted = 0"); }
};

TEST_F(TimelineStructure, UncoveredTimeUpToFiveMinutesMergesWithoutAskingAgain) {
  struct Case {
    const char* name;
    int hour;
    Duration secondGap;
    bool largeGapConfirmed;
    bool merges;
  };
  // Each row's three Epochs in hours of their own: gaps of 2 minutes and of
  // secondGap.
  const std::vector<Case> cases = {{"2 + 3 minutes", 8, 3min, false, true},
                                   {"one second more", 10, 3min + 1s, false, false},
                                   {"one second more, confirmed", 12, 3min + 1s, true, true}};
  for (const Case& c : cases) {
    const std::string tag = std::to_string(c.hour);
    add(test::correctionEpoch("a" + tag, at(c.hour), at(c.hour, 30), "Client@Report"));
    add(test::correctionEpoch("b" + tag, at(c.hour, 32), at(c.hour + 1)));
    add(test::correctionEpoch("c" + tag, at(c.hour + 1) + c.secondGap, at(c.hour + 1, 30)));
  }
  open();
  ASSERT_TRUE(load());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tag = std::to_string(c.hour);
    selectAll({"a" + tag, "b" + tag, "c" + tag});
    const auto plan = controller_->mergePlan();
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(plan->gaps.size(), 2u);
    EXPECT_EQ(plan->totalUncovered(), 2min + c.secondGap);
    EXPECT_EQ(plan->requiresAdditionalConfirmation(), c.secondGap > 3min);
    EXPECT_EQ(controller_->selectionActionMessage(), "This merge includes 2 uncovered intervals totaling 5 minutes.")
        << "whole minutes, truncated";

    const std::size_t before = epochIds().size();
    const auto undo = runTask(controller_->mergeSelected(plan, c.largeGapConfirmed));
    ASSERT_EQ(undo.has_value(), c.merges);
    if (!c.merges) {
      EXPECT_EQ(epochIds().size(), before);
      continue;
    }
    EXPECT_EQ(epochIds().size(), before - 2);
    const ProductionTimelineSpan& merged = spanAt(at(c.hour), ProductionTimelineSpanKind::epoch);
    EXPECT_EQ(merged.id, "a" + tag) << "the merged Epoch keeps the first id";
    EXPECT_EQ(merged.end, at(c.hour + 1, 30));
    EXPECT_EQ(merged.title, "Client@Report");
    EXPECT_EQ(controller_->selectedIds(), std::vector<std::string>{"a" + tag});
    EXPECT_EQ(controller_->latestUndoLabel(), "Merge Epochs");
    runTask((*undo)());
    EXPECT_EQ(epochIds().size(), before) << "Undo brings every source back";
    EXPECT_EQ(spanAt(at(c.hour, 32), ProductionTimelineSpanKind::epoch).end, at(c.hour + 1));
  }
}

TEST_F(TimelineStructure, AConfirmedPlanThatNoLongerMatchesIsNotMerged) {
  add(test::correctionEpoch("a", at(9), at(9, 30)));
  add(test::correctionEpoch("b", at(9, 31), at(10)));
  add(test::correctionEpoch("c", at(10), at(10, 30)));
  open();
  ASSERT_TRUE(load());
  selectAll({"a", "b"});
  const ProductionTimelineMergePlan twoSpans = *controller_->mergePlan();
  controller_->toggleSelection("c");
  EXPECT_FALSE(runTask(controller_->mergeSelected(twoSpans)).has_value()) << "the selection gained a span";

  ProductionTimelineMergePlan moved = *controller_->mergePlan();
  moved.gaps.front().end = moved.gaps.front().end + 1s;
  EXPECT_FALSE(runTask(controller_->mergeSelected(moved)).has_value()) << "a gap moved by a second";
  EXPECT_EQ(epochIds().size(), 3u);
  EXPECT_TRUE(runTask(controller_->mergeSelected(*controller_->mergePlan())).has_value());
}

TEST_F(TimelineStructure, GuidanceFollowsTheSelection) {
  add(test::correctionEpoch("e1", at(8), at(8, 30)));
  add(test::correctionEpoch("e2", at(8, 20), at(8, 50)));
  add(test::correctionEpoch("run", at(13), std::nullopt));
  open();
  auto hidden = draft("b", "s2", at(10, 30), at(11));
  hidden.workspaceId = "w1";
  source_->drafts = {draft("a", "s1", at(10), at(10, 30)), hidden, draft("c", "s3", at(11), at(11, 30)),
                     draft("d", "s4", at(11, 30), at(12))};
  ASSERT_TRUE(load());
  const std::string a = spanAt(at(10)).id;
  const std::string c = spanAt(at(11)).id;
  const std::string d = spanAt(at(11, 30)).id;
  struct Case {
    const char* name;
    std::vector<std::string> ids;
    bool privateOnly;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"one span", {a}, false, "Control + click another span to select it."},
      {"overlapping Epochs", {"e1", "e2"}, false, "Overlapping Epochs cannot be merged. Correct their times first."},
      {"a filtered-out span between", {a, c}, true,
       "Suggestions must be a contiguous run; an unselected span sits between them."},
      {"a contiguous run", {c, d}, false, "This contiguous suggestion run can be merged."},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    filter_->selectFilter(row.privateOnly ? WorkspaceFilter{PrivateFilter{}} : WorkspaceFilter{AllFilter{}});
    controller_->restoreSelection(row.ids, row.ids.front());
    EXPECT_EQ(controller_->selectionActionMessage(), row.expected);
    EXPECT_EQ(controller_->mergePlan().has_value(), row.expected.starts_with("This contiguous"));
  }
}

TEST_F(TimelineStructure, SavingChecksTheTimesForEpochsButAcceptsShortSuggestions) {
  add(test::correctionEpoch("e1", at(9), at(10), "Client@Write"));
  open();
  source_->drafts = {draft("s", "s1", at(11), at(12))};
  ASSERT_TRUE(load());
  struct Case {
    const char* name;
    std::string id;
    Instant start;
    Instant end;
    bool saved;
    std::optional<std::string> message;
  };
  const std::string suggestion = spanAt(at(11)).id;
  const std::vector<Case> cases = {
      {"an Epoch of 4:59", "e1", at(9), at(9, 4, 59), false, "The selected time must be at least 5 minutes."},
      {"a reversed range", "e1", at(10), at(9), false, "The selected time must have a positive duration."},
      {"outside the day", "e1", at(0) - 1min, at(0, 30), false, "The selected time must remain inside the selected day."},
      {"an Epoch of exactly 5:00", "e1", at(9), at(9, 5), true, std::nullopt},
      {"a suggestion of 4:59", suggestion, at(11), at(11, 4, 59), true, std::nullopt},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    const auto span = *std::find_if(controller_->loadedSpans().begin(), controller_->loadedSpans().end(),
                                    [&row](const auto& s) { return s.id == row.id; });
    controller_->selectSingle(span.id);
    ProductionTimelineEntryEdit edit = editOf(span);
    edit.timeChanged = true;
    edit.start = row.start;
    edit.end = row.end;
    EXPECT_EQ(runTask(controller_->editSelected(edit)), row.saved);
    if (!row.saved) {
      EXPECT_EQ(controller_->mutationError(), row.message);
    }
  }
  EXPECT_EQ(spanAt(at(9), ProductionTimelineSpanKind::epoch).end, at(9, 5));
  EXPECT_EQ(spanAt(at(11), ProductionTimelineSpanKind::epoch).end, at(11, 4, 59)) << "the suggestion became an Epoch";
}

TEST_F(TimelineStructure, ARunningEpochKeepsItsTimesAndTakesItsNewTitle) {
  add(test::correctionEpoch("run", at(13), std::nullopt, "Old"));
  open();
  ASSERT_TRUE(load());
  const ProductionTimelineSpan running = spanAt(at(13), ProductionTimelineSpanKind::epoch);
  ASSERT_TRUE(running.isRunning);
  controller_->selectSingle("run");
  ProductionTimelineEntryEdit edit = editOf(running);
  edit.timeChanged = true;
  edit.start = at(12, 55);
  EXPECT_FALSE(runTask(controller_->editSelected(edit)));
  EXPECT_EQ(controller_->mutationError(), "Stop the running entry before changing its time range.");

  edit = editOf(running);
  edit.title = "New";
  EXPECT_TRUE(runTask(controller_->editSelected(edit)));
  EXPECT_EQ(shown("run").title, "New");
  EXPECT_FALSE(shown("run").end.has_value()) << "still running";
  EXPECT_EQ(controller_->latestUndoLabel(), "Edit Epoch");
}

TEST_F(TimelineStructure, AnUnchangedSaveWritesNothingAndLeavesTheHistory) {
  add(test::correctionEpoch("e1", at(9), at(10)));
  open();
  ASSERT_TRUE(load());
  controller_->selectSingle("e1");
  bool mutated = false;
  Subscription watch = controller_->addListener([&] { mutated = mutated || controller_->mutating(); });
  ProductionTimelineEntryEdit edit = editOf(spanAt(at(9), ProductionTimelineSpanKind::epoch));
  edit.timeChanged = true;
  EXPECT_TRUE(runTask(controller_->editSelected(edit)));
  EXPECT_FALSE(mutated) << "nothing was written";
  EXPECT_EQ(controller_->latestUndoLabel(), std::nullopt);
}

TEST_F(TimelineStructure, AnEleventhEditDropsTheOldestAction) {
  add(test::correctionEpoch("e1", at(9), at(10)));
  open();
  ASSERT_TRUE(load());
  for (int i = 1; i <= 10; ++i) {
    TimelineUndoOperation nothing = []() -> Task<void> { co_return; };
    ASSERT_TRUE(Peer::registerUndo(*controller_, "Change " + std::to_string(i), std::move(nothing),
                                   Peer::undoGeneration(*controller_)));
  }
  controller_->selectSingle("e1");
  ProductionTimelineEntryEdit edit = editOf(spanAt(at(9), ProductionTimelineSpanKind::epoch));
  edit.title = "Renamed";
  ASSERT_TRUE(runTask(controller_->editSelected(edit)));
  EXPECT_EQ(Peer::undoSerials(*controller_).size(), 10u);
  EXPECT_EQ(Peer::undoSerials(*controller_).front(), 2);
  EXPECT_EQ(controller_->latestUndoLabel(), "Edit Epoch");
  runTask(controller_->undoLatest());
  EXPECT_EQ(shown("e1").title, "Task e1");
}

TEST_F(TimelineStructure, AnEditEndingAfterAnOutsideWriteRegistersNothing) {
  add(test::correctionEpoch("e1", at(9), at(10)));
  open();
  ASSERT_TRUE(load());
  controller_->selectSingle("e1");
  bool wroteElsewhere = false;
  std::shared_ptr<EpochsBloc> store = store_;
  Subscription meanwhile = controller_->addListener([&] {
    if (wroteElsewhere || !controller_->mutating()) return;
    wroteElsewhere = true;
    detach([](std::shared_ptr<EpochsBloc> s) -> Task<void> {
      co_await s->saveCompletedEpoch(test::correctionEpoch("elsewhere", at(7), at(8)));
    }(store));
  });
  ProductionTimelineEntryEdit edit = editOf(spanAt(at(9), ProductionTimelineSpanKind::epoch));
  edit.timeChanged = true;
  edit.end = at(10, 30);
  EXPECT_TRUE(runTask(controller_->editSelected(edit)));
  EXPECT_TRUE(wroteElsewhere);
  EXPECT_EQ(shown("e1").end, at(10, 30));
  EXPECT_EQ(controller_->latestUndoLabel(), std::nullopt);
}

TEST_F(TimelineStructure, DeletingAnEpochIsUndoneByRecreatingIt) {
  add(test::correctionEpoch("e1", at(9), at(10), "Client@Write"));
  open();
  source_->drafts = {draft("s", "s1", at(11), at(12))};
  ASSERT_TRUE(load());
  EXPECT_FALSE(runTask(controller_->deleteEpoch(spanAt(at(11)).id)).has_value()) << "not an Epoch";
  const auto undo = runTask(controller_->deleteEpoch("e1"));
  ASSERT_TRUE(undo.has_value());
  EXPECT_EQ(liveEpochs(), 0);
  EXPECT_EQ(controller_->latestUndoLabel(), "Delete Epoch");
  runTask((*undo)());
  EXPECT_EQ(liveEpochs(), 1);
  EXPECT_EQ(shown("e1").title, "Client@Write");
}

}  // namespace
}  // namespace qv::timeline_test
