// The timeline's mutation gate and undo list over a real review service,
// and the deletion of a selection.
#include <gtest/gtest.h>

#include "quillvane/screens/tracker/timeline/production_day_timeline_controller_test_support.h"

namespace qv::timeline_test {
namespace {

using Peer = ProductionDayTimelineControllerTestPeer;

class TimelineUndo : public TimelineWorld {
 protected:
  // An undo action whose operation counts its runs.
  std::optional<TimelineUndoCallback> registerCounting(const std::string& label, int& runs) {
    TimelineUndoOperation operation = [&runs]() -> Task<void> {
      ++runs;
      co_return;
    };
    return Peer::registerUndo(*controller_, label, std::move(operation), Peer::undoGeneration(*controller_));
  }
  std::int64_t liveEpochs() { return count("SELECT COUNT(*) AS n FROM epochs WHERE is_deleted = 0"); }
};

TEST_F(TimelineUndo, AnEleventhActionDropsTheOldest) {
  open();
  int runs = 0;
  for (int i = 1; i <= 11; ++i) ASSERT_TRUE(registerCounting("Change " + std::to_string(i), runs));
  EXPECT_EQ(Peer::undoSerials(*controller_), (std::vector<std::int64_t>{2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
  EXPECT_EQ(controller_->latestUndoLabel(), "Change 11");
  EXPECT_TRUE(controller_->canUndo());
}

TEST_F(TimelineUndo, OnlyTheNewestActionUndoesAndThenReloadsItsDay) {
  open();
  ASSERT_TRUE(load());
  int olderRuns = 0;
  int newerRuns = 0;
  const auto older = registerCounting("Older", olderRuns);
  const auto newer = registerCounting("Newer", newerRuns);
  const std::size_t loads = source_->asOfs.size();

  runTask((*older)());
  EXPECT_EQ(olderRuns, 0) << "an older notice's Undo does nothing";
  EXPECT_EQ(controller_->latestUndoLabel(), "Newer");

  runTask((*newer)());
  EXPECT_EQ(newerRuns, 1);
  EXPECT_EQ(controller_->latestUndoLabel(), "Older");
  EXPECT_EQ(source_->asOfs.size(), loads + 1);
  EXPECT_EQ(refreshedDays_, (std::vector<CalendarDate>{CalendarDate{2026, 3, 10}}));
}

TEST_F(TimelineUndo, AnEpochWrittenElsewhereDuringAChangeLeavesNoUndo) {
  open();
  ASSERT_TRUE(load());
  int runs = 0;
  ASSERT_TRUE(registerCounting("Before", runs));

  Completer<void> release;
  std::function<Task<void>()> slow = [release]() -> Task<void> {
    Task<void> waiting = release.future();
    co_await std::move(waiting);
  };
  std::optional<std::optional<std::int64_t>> started;
  detach([](std::shared_ptr<ProductionDayTimelineController> c, std::function<Task<void>()> op,
            std::optional<std::optional<std::int64_t>>& out) -> Task<void> {
    out = co_await Peer::mutate(*c, std::move(op));
  }(controller_, slow, started));
  EXPECT_TRUE(controller_->mutating());
  EXPECT_FALSE(controller_->canUndo()) << "nothing undoes while a change runs";

  runTask(store_->saveCompletedEpoch(test::correctionEpoch("elsewhere", at(7), at(8))));
  EXPECT_EQ(controller_->latestUndoLabel(), std::nullopt) << "the list view's write empties the list";
  release.complete();
  spinUntil([&] { return started.has_value(); });
  ASSERT_TRUE(started->has_value()) << "the change itself went through";
  TimelineUndoOperation nothing = []() -> Task<void> { co_return; };
  EXPECT_FALSE(Peer::registerUndo(*controller_, "During", std::move(nothing), **started));
  EXPECT_EQ(controller_->latestUndoLabel(), std::nullopt);
}

TEST_F(TimelineUndo, TheTimelinesOwnEpochWritesKeepTheList) {
  open();
  int runs = 0;
  ASSERT_TRUE(registerCounting("Before", runs));
  std::shared_ptr<EpochsBloc> store = store_;
  std::function<Task<void>()> write = [store]() -> Task<void> {
    co_await store->saveCompletedEpoch(test::correctionEpoch("own", at(7), at(8)));
  };
  const std::optional<std::int64_t> generation = runTask(Peer::mutate(*controller_, std::move(write)));
  ASSERT_TRUE(generation.has_value());
  EXPECT_EQ(controller_->latestUndoLabel(), "Before");
}

TEST_F(TimelineUndo, AFailedChangeShowsItsSentenceAndRegistersNothing) {
  open();
  std::function<Task<void>()> failing = []() -> Task<void> {
    throw tracking::StateError("The suggestion is stale. Refresh and try again.");
    co_return;
  };
  const std::optional<std::int64_t> generation = runTask(Peer::mutate(*controller_, std::move(failing)));
  EXPECT_FALSE(generation.has_value());
  EXPECT_EQ(controller_->message(), "The affected timeline entry changed. Review the updated entry before trying again.");
  EXPECT_FALSE(controller_->mutating());
}

TEST_F(TimelineUndo, AMixedSelectionIsNotDeleted) {
  add(test::correctionEpoch("e1", at(8), at(9)));
  open();
  source_->drafts = {draft("a", "s1", at(9), at(10))};
  ASSERT_TRUE(load());
  controller_->selectSingle("e1");
  // Control-click refuses to mix kinds, so the mixed selection comes back
  // from the entry editor's restore.
  controller_->restoreSelection({"e1", spanAt(at(9)).id}, "e1");
  ASSERT_EQ(controller_->selectedIds().size(), 2u);
  EXPECT_FALSE(runTask(controller_->deleteSelected()).has_value());
  EXPECT_EQ(controller_->selectionNotice(), "Suggestions and authoritative Epochs cannot be deleted together.");
  EXPECT_EQ(controller_->loadedSpans().size(), 2u);
  EXPECT_FALSE(raw("e1")->deleted);
}

TEST_F(TimelineUndo, AChangeInFlightAtDisposeRegistersNothingAndNotifiesNoOne) {
  open();
  Completer<void> release;
  std::function<Task<void>()> slow = [release]() -> Task<void> {
    Task<void> waiting = release.future();
    co_await std::move(waiting);
  };
  std::optional<std::optional<std::int64_t>> finished;
  std::weak_ptr<ProductionDayTimelineController> weak = controller_;
  detach([](std::shared_ptr<ProductionDayTimelineController> c, std::function<Task<void>()> op,
            std::optional<std::optional<std::int64_t>>& out) -> Task<void> {
    const std::optional<std::int64_t> generation = co_await Peer::mutate(*c, std::move(op));
    TimelineUndoOperation nothing = []() -> Task<void> { co_return; };
    if (generation) {
      EXPECT_FALSE(Peer::registerUndo(*c, "Late", std::move(nothing), *generation));
    }
    out = generation;
  }(controller_, slow, finished));
  notified_.cancel();
  int late = 0;
  Subscription listening = controller_->addListener([&] { ++late; });
  controller_->dispose();
  controller_.reset();
  release.complete();
  spinUntil([&] { return finished.has_value(); });
  EXPECT_EQ(late, 0);
  listening.cancel();
  spinUntil([&] { return weak.expired(); });
}


TEST_F(TimelineUndo, DismissingThreeSuggestionsIsOneUndoableChange) {
  open();
  source_->drafts = {draft("a", "s1", at(9), at(9, 30)), draft("b", "s2", at(9, 30), at(10)),
                     draft("c", "s3", at(10), at(10, 30))};
  ASSERT_TRUE(load());
  controller_->selectSingle(spanAt(at(9)).id);
  controller_->rangeSelect(spanAt(at(10)).id);
  const auto undo = runTask(controller_->deleteSelected());
  ASSERT_TRUE(undo.has_value()) << controller_->message().value_or("");
  EXPECT_EQ(controller_->latestUndoLabel(), "Dismiss 3 suggestions");
  EXPECT_EQ(controller_->suggestedCount(), 0u);
  EXPECT_TRUE(controller_->selectedIds().empty());

  runTask((*undo)());
  EXPECT_EQ(controller_->suggestedCount(), 3u);
  EXPECT_EQ(controller_->latestUndoLabel(), std::nullopt);
}

TEST_F(TimelineUndo, DeletingOneEpochIsLabelledWithItsCountAndUndoRevivesIt) {
  add(test::correctionEpoch("e1", at(8), at(9)));
  open();
  ASSERT_TRUE(load());
  controller_->selectSingle("e1");
  const auto undo = runTask(controller_->deleteSelected());
  ASSERT_TRUE(undo.has_value()) << controller_->message().value_or("");
  EXPECT_EQ(controller_->latestUndoLabel(), "Delete 1 Epochs");
  EXPECT_TRUE(raw("e1")->deleted);
  runTask((*undo)());
  EXPECT_FALSE(raw("e1")->deleted);
  EXPECT_EQ(controller_->loadedSpans().size(), 1u);
}

TEST_F(TimelineUndo, WhenTheSecondOfThreeDeletionsFailsTheFirstEpochComesBack) {
  add(test::correctionEpoch("e1", at(8), at(9)));
  add(test::correctionEpoch("e2", at(9), at(10)));
  add(test::correctionEpoch("e3", at(10), at(11)));
  open();
  ASSERT_TRUE(load());
  controller_->selectSingle("e1");
  controller_->rangeSelect("e3");
  ASSERT_EQ(controller_->selectedIds().size(), 3u);
  // Deleted elsewhere after the day was shown.
  runTask(database_->epochsDao().remove(test::correctionEpoch("e2", at(9), at(10))));

  EXPECT_FALSE(runTask(controller_->deleteSelected()).has_value());
  EXPECT_FALSE(raw("e1")->deleted) << "created again from its draft";
  EXPECT_EQ(raw("e1")->title, "Task e1");
  EXPECT_FALSE(raw("e3")->deleted) << "never reached";
  ASSERT_TRUE(controller_->message().has_value());
  EXPECT_EQ(controller_->latestUndoLabel(), std::nullopt);
  EXPECT_FALSE(controller_->mutating());
}

TEST_F(TimelineUndo, ANewEntryIsACompositeEpochWithItsProjectInFront) {
  struct Row {
    const char* name;
    std::string title;
    std::optional<std::string> project;
    std::string stored;
  };
  const Row rows[] = {
      {"a project is put in front", " Plan ", "Acme", "Acme@Plan"},
      {"a title that carries the project stays", "Acme@Plan", " Acme ", "Acme@Plan"},
      {"a blank project leaves the title", "Plan", "  ", "Plan"},
  };
  open();
  source_->drafts = {draft("a", "s1", at(9), at(10))};
  ASSERT_TRUE(load());
  int hour = 9;
  for (const Row& row : rows) {
    const auto range = controller_->prepareEntryRange(at(hour), at(hour, 20));
    autotracking::AutotrackingPendingMapping mapping;
    mapping.title = row.title;
    mapping.project = row.project;
    const auto undo = runTask(controller_->createPreparedEntryRange(range, mapping));
    ASSERT_TRUE(undo.has_value()) << row.name << ": " << controller_->message().value_or("");
    EXPECT_EQ(controller_->latestUndoLabel(), "Create time entry") << row.name;
    const ProductionTimelineSpan& created = spanAt(at(hour), ProductionTimelineSpanKind::epoch);
    EXPECT_EQ(created.title, row.stored) << row.name;
    EXPECT_EQ(created.end, at(hour, 20)) << row.name;
    ++hour;
  }
  EXPECT_EQ(spanAt(at(9, 20)).end, at(10)) << "the suggestion keeps what the entry left";

  const auto undo = controller_->latestUndoOperation();
  ASSERT_TRUE(undo.has_value());
  runTask((*undo)());
  EXPECT_EQ(controller_->latestUndoLabel(), "Create time entry");
  for (const auto& span : controller_->loadedSpans()) EXPECT_NE(span.start, at(11)) << "the last entry is gone";
}

TEST_F(TimelineUndo, ABadRangeOrTitleWritesNothing) {
  open();
  ASSERT_TRUE(load());
  autotracking::AutotrackingPendingMapping untitled;
  untitled.title = "   ";
  EXPECT_FALSE(runTask(controller_->createPreparedEntryRange(controller_->prepareEntryRange(at(9), at(10)), untitled)));
  EXPECT_EQ(controller_->message(), "An Epoch requires a title.");
  autotracking::AutotrackingPendingMapping titled;
  titled.title = "Plan";
  EXPECT_FALSE(runTask(controller_->createPreparedEntryRange(controller_->prepareEntryRange(at(9), at(9, 4)), titled)));
  EXPECT_EQ(controller_->message(), "Drag at least 5 minutes to create an entry.");
  EXPECT_EQ(liveEpochs(), 0);
}

TEST_F(TimelineUndo, AnEntryIsCreatedWhileTheReviewIsNotReady) {
  open();
  source_->drafts = {draft("a", "s1", at(9), at(10))};
  ASSERT_TRUE(load());
  source_->failNext = true;
  ASSERT_FALSE(load());
  ASSERT_NE(service_->state().value().status, autotracking::AutotrackingReviewLoadStatus::ready);
  autotracking::AutotrackingPendingMapping mapping;
  mapping.title = "Plan";
  const auto undo = runTask(controller_->createPreparedEntryRange(controller_->prepareEntryRange(at(9), at(9, 30)), mapping));
  ASSERT_TRUE(undo.has_value()) << controller_->message().value_or("");
  EXPECT_EQ(liveEpochs(), 1);
}

}  // namespace
}  // namespace qv::timeline_test
