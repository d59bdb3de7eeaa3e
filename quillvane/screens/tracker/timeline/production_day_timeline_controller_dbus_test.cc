// The day timeline controller over a real review service, review store and
// Epoch store with a scripted review source: loads and their stale rule,
// spans, refresh reconciliation, the preset switch, selection and privacy.
#include <gtest/gtest.h>

#include "quillvane/screens/tracker/timeline/production_day_timeline_controller_test_support.h"
#include "quillvane/screens/tracker/timeline/timeline_period_controller.h"

namespace qv::timeline_test {
namespace {

using namespace std::chrono_literals;
using autotracking::AutotrackingPrivacyAction;
using autotracking::AutotrackingPrivacyMatchKind;
using autotracking::AutotrackingPrivacyPolicy;
using autotracking::AutotrackingPrivacyRule;
using autotracking::AutotrackingPrivacyTarget;
using Reason = ProductionTimelineInspectorConflictReason;

class TimelineController : public TimelineWorld {};

// --- Loads

TEST_F(TimelineController, OfTwoLoadsBackToBackOnlyTheSecondApplies) {
  open();
  source_->drafts = {draft("first", "s1", at(9), at(10))};
  source_->hold.emplace();
  Completer<void> release = *source_->hold;
  std::optional<bool> first;
  detach([](std::shared_ptr<ProductionDayTimelineController> c, std::optional<bool>& out) -> Task<void> {
    out = co_await c->load();
  }(controller_, first));
  source_->drafts = {draft("second", "s2", at(11), at(12))};
  const int before = notifications_;
  std::optional<bool> second;
  detach([](std::shared_ptr<ProductionDayTimelineController> c, std::optional<bool>& out) -> Task<void> {
    out = co_await c->load();
  }(controller_, second));
  release.complete();
  spinUntil([&] { return first && second; });

  EXPECT_TRUE(*first);
  EXPECT_TRUE(*second);
  ASSERT_EQ(controller_->loadedSpans().size(), 1u);
  EXPECT_EQ(controller_->loadedSpans().front().start, at(11));
  EXPECT_EQ(notifications_ - before, 2) << "the second load's start and end; the stale first is silent";
  EXPECT_EQ(controller_->status(), ProductionTimelineStatus::ready);
}

TEST_F(TimelineController, AStaleLoadThatFailsLeavesTheLaterStatus) {
  open();
  source_->hold.emplace();
  Completer<void> release = *source_->hold;
  std::optional<bool> first;
  detach([](std::shared_ptr<ProductionDayTimelineController> c, std::optional<bool>& out) -> Task<void> {
    out = co_await c->load();
  }(controller_, first));
  source_->failNext = true;
  std::optional<bool> second;
  detach([](std::shared_ptr<ProductionDayTimelineController> c, std::optional<bool>& out) -> Task<void> {
    out = co_await c->load();
  }(controller_, second));
  release.complete();
  spinUntil([&] { return first && second; });

  EXPECT_TRUE(*first) << "a stale failure is dropped";
  EXPECT_TRUE(*second);
  EXPECT_EQ(controller_->status(), ProductionTimelineStatus::ready);
  EXPECT_EQ(controller_->message(), std::nullopt);
}

TEST_F(TimelineController, AFailedLoadKeepsTheSpansAndShowsAFixedSentence) {
  open();
  source_->drafts = {draft("a", "s1", at(9), at(10))};
  ASSERT_TRUE(load());
  source_->failNext = true;
  EXPECT_FALSE(load());
  EXPECT_EQ(controller_->status(), ProductionTimelineStatus::error);
  EXPECT_EQ(controller_->message(), "The entry could not be saved. Try again.");
  EXPECT_EQ(controller_->loadedSpans().size(), 1u);
}

TEST_F(TimelineController, ThePastDayLoadsAsOfItsEndAndTheFutureDayAsOfItsStart) {
  open();
  runTask(controller_->selectDay(CalendarDate{2026, 3, 9}));
  ASSERT_FALSE(source_->asOfs.empty());
  EXPECT_EQ(source_->asOfs.back(), kDay);
  EXPECT_EQ(controller_->window().start(), kDay - 24h);
  runTask(controller_->selectDay(CalendarDate{2026, 3, 12}));
  EXPECT_EQ(source_->asOfs.back(), kDay + 48h);
  EXPECT_EQ(controller_->status(), ProductionTimelineStatus::ready);
}

TEST_F(TimelineController, AnEpochShowsItsAcceptedEvidenceClippedToItself) {
  add(test::correctionEpoch("e1", at(9), at(10), "Client@Review"));
  open();
  acceptInto("e1", at(9), at(10), {part("before", at(8, 30), at(9, 15)), part("inside", at(9, 15), at(9, 45)),
                                   part("outside", at(10), at(10, 30))});
  ASSERT_TRUE(load());
  const ProductionTimelineSpan& epoch = spanAt(at(9), ProductionTimelineSpanKind::epoch);
  ASSERT_EQ(epoch.constituents.size(), 2u);
  EXPECT_EQ(epoch.constituents[0].id, "before");
  EXPECT_EQ(epoch.constituents[0].startAt, at(9));
  EXPECT_EQ(epoch.constituents[0].endAt, at(9, 15));
  EXPECT_EQ(epoch.constituents[1].id, "inside");
  EXPECT_EQ(epoch.visualIdentity, "epoch:client");
  EXPECT_EQ(epoch.lineageKey(), "epoch:8:epoch:e1");
  ASSERT_TRUE(epoch.baseline.has_value());
}

TEST_F(TimelineController, ASuggestionWithoutProjectOrActivitiesIsColouredByAGeneralAppCategory) {
  open();
  source_->drafts = {draft("a", "s1", at(9), at(10), {}, "   @ticket")};
  ASSERT_TRUE(load());
  const ProductionTimelineSpan& span = spanAt(at(9));
  EXPECT_EQ(span.title, "   @ticket");
  EXPECT_EQ(span.visualIdentity, "app:general");
  EXPECT_EQ(span.lineageAtoms(), (std::set<std::string>{"session:s1"}));
}

TEST_F(TimelineController, ARunningSuggestionThatGrowsStaysSelected) {
  open();
  source_->drafts = {autotracking::review_test::running(draft("run", "s1", at(13), at(14), {part("c1", at(13), at(14))}))};
  ASSERT_TRUE(load());
  const std::string id = spanAt(at(13)).id;
  ASSERT_TRUE(spanAt(at(13)).isRunning);
  controller_->selectSingle(id);

  clock_.set(at(14, 30));
  source_->drafts = {autotracking::review_test::running(
      draft("run", "s1", at(13), at(14, 30), {part("c1", at(13), at(14)), part("c2", at(14), at(14, 30))}))};
  ASSERT_TRUE(load());
  EXPECT_EQ(controller_->inspectorConflict(), std::nullopt);
  ASSERT_EQ(controller_->selectedIds().size(), 1u);
  EXPECT_EQ(controller_->singleSelected()->end, at(14, 30));
  EXPECT_EQ(controller_->selectionAnchorId(), controller_->selectedIds().front());
}

TEST_F(TimelineController, ASelectedSuggestionSplitByTheRefreshOpensASplitConflict) {
  open();
  source_->drafts = {draft("a", "s1", at(9), at(11), {part("c1", at(9), at(10)), part("c2", at(10), at(11))})};
  ASSERT_TRUE(load());
  const ProductionTimelineSpan old = spanAt(at(9));
  controller_->selectSingle(old.id);
  controller_->setInspectorDraft(ProductionTimelineInspectorDraft{
      old.id, old.start, old.end, "Mine", std::nullopt, "", std::nullopt, std::nullopt,
      {ProductionTimelineInspectorField::title}});

  source_->drafts = {draft("b", "s1", at(9), at(10), {part("c1", at(9), at(10))}),
                     draft("c", "s2", at(10), at(11), {part("c2", at(10), at(11))})};
  ASSERT_TRUE(load());
  ASSERT_TRUE(controller_->inspectorConflict().has_value());
  EXPECT_EQ(controller_->inspectorConflict()->reason, Reason::split);
  EXPECT_EQ(controller_->inspectorConflict()->refreshedIds.size(), 2u);
  EXPECT_EQ(controller_->singleSelected()->end, at(11)) << "the inspector keeps the frozen span";
  ASSERT_TRUE(controller_->inspectorDraft().has_value());

  // Selecting exactly the frozen ids keeps the conflict and the draft.
  controller_->selectSingle(old.id);
  EXPECT_TRUE(controller_->inspectorConflict().has_value());
  EXPECT_TRUE(controller_->inspectorDraft().has_value());
  const std::int64_t revision = controller_->inspectorRevision();
  controller_->selectSingle(spanAt(at(10)).id);
  EXPECT_EQ(controller_->inspectorConflict(), std::nullopt);
  EXPECT_EQ(controller_->inspectorDraft(), std::nullopt);
  EXPECT_EQ(controller_->inspectorRevision(), revision + 1);
}

TEST_F(TimelineController, TwoSelectedSuggestionsMergedByTheRefreshOpenAMergedConflict) {
  open();
  source_->drafts = {draft("a", "s1", at(9), at(10), {part("c1", at(9), at(10))}),
                     draft("b", "s2", at(10), at(11), {part("c2", at(10), at(11))})};
  ASSERT_TRUE(load());
  controller_->selectSingle(spanAt(at(9)).id);
  controller_->toggleSelection(spanAt(at(10)).id);
  ASSERT_TRUE(controller_->canMerge());

  source_->drafts = {draft("ab", "s3", at(9), at(11), {part("c1", at(9), at(10)), part("c2", at(10), at(11))})};
  ASSERT_TRUE(load());
  ASSERT_TRUE(controller_->inspectorConflict().has_value());
  EXPECT_EQ(controller_->inspectorConflict()->reason, Reason::merged);
  EXPECT_TRUE(controller_->canMerge()) << "the frozen selection's eligibility";
  EXPECT_EQ(controller_->inspectorMode(), ProductionTimelineInspectorMode::merge);
}

TEST_F(TimelineController, ARegroupedSingleSuggestionWithATitleDraftFollowsSilently) {
  open();
  source_->drafts = {draft("a", "s1", at(9), at(10), {part("c1", at(9), at(10))}, "Old title")};
  ASSERT_TRUE(load());
  const ProductionTimelineSpan old = spanAt(at(9));
  controller_->selectSingle(old.id);
  controller_->setInspectorDraft(ProductionTimelineInspectorDraft{
      old.id, old.start, old.end, "Mine", std::nullopt, "", std::nullopt, std::nullopt,
      {ProductionTimelineInspectorField::title}});

  source_->drafts = {
      draft("b", "s9", at(9), at(10, 30), {part("c1", at(9), at(10)), part("c3", at(10), at(10, 30))}, "New title")};
  ASSERT_TRUE(load());
  EXPECT_EQ(controller_->inspectorConflict(), std::nullopt);
  const auto selected = controller_->singleSelected();
  ASSERT_TRUE(selected.has_value());
  EXPECT_EQ(selected->end, at(10, 30));
  ASSERT_TRUE(controller_->inspectorDraft().has_value());
  EXPECT_EQ(controller_->inspectorDraft()->sourceId, selected->id);
  EXPECT_EQ(controller_->inspectorDraft()->title, "Mine") << "a dirty field survives";
  EXPECT_EQ(controller_->inspectorDraft()->end, at(10, 30)) << "a clean one follows the span";
}

TEST_F(TimelineController, ARegroupWithAnEditedEndIsAConflict) {
  open();
  source_->drafts = {draft("a", "s1", at(9), at(10), {part("c1", at(9), at(10))})};
  ASSERT_TRUE(load());
  const ProductionTimelineSpan old = spanAt(at(9));
  controller_->selectSingle(old.id);
  controller_->setInspectorDraft(ProductionTimelineInspectorDraft{
      old.id, old.start, at(9, 50), "Writing", std::nullopt, "", std::nullopt, std::nullopt,
      {ProductionTimelineInspectorField::end}});
  source_->drafts = {
      draft("b", "s9", at(9), at(10, 30), {part("c1", at(9), at(10)), part("c3", at(10), at(10, 30))})};
  ASSERT_TRUE(load());
  ASSERT_TRUE(controller_->inspectorConflict().has_value());
  EXPECT_EQ(controller_->inspectorConflict()->reason, Reason::regrouped);
}

// --- Failure sentences

TEST(TimelineControllerMessages, StateErrorsMapToFixedSentencesCaseSensitively) {
  struct Case {
    const char* message;
    const char* shown;
  };
  const Case cases[] = {
      {"Capture review is unavailable. Your entry has not been saved.",
       "Capture review is unavailable. Your entry has not been saved."},
      {"The corrected Epochs would overlap another Epoch.", "That time overlaps another entry. Adjust the time range."},
      {"Overlap found.", "The entry could not be saved. Try again."},
      {"The suggestion is stale. Refresh and try again.",
       "The affected timeline entry changed. Review the updated entry before trying again."},
      {"Review evidence not found. Refresh and try again.",
       "The affected timeline entry changed. Review the updated entry before trying again."},
      {"The activity no longer exists.", "The affected timeline entry changed. Review the updated entry before trying again."},
      {"Something else.", "The entry could not be saved. Try again."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(timelineMutationStateMessage(c.message), c.shown) << c.message;
    EXPECT_EQ(timelineSafeMessage(std::make_exception_ptr(tracking::StateError(c.message))), c.shown) << c.message;
  }
}

TEST(TimelineControllerMessages, EachFailureKindHasItsSentence) {
  struct Case {
    std::exception_ptr error;
    const char* shown;
  };
  const Case cases[] = {
      {std::make_exception_ptr(EncryptedWriteBlockedException(EncryptedWriteBlockEvent{"Unlock first."})),
       "Unlock first."},
      {std::make_exception_ptr(EpochStaleWriteException()),
       "The Epoch note changed before this save. Refresh and try again."},
      {std::make_exception_ptr(autotracking::QuillvaneAutotrackingActivityCurationUnavailable("No adjacent work.")),
       "No adjacent work."},
      {std::make_exception_ptr(tracking::ArgumentError("Select at least two suggestions.")),
       "Select at least two suggestions."},
      {std::make_exception_ptr(tracking::ArgumentError("")), "That timeline change is invalid."},
      {std::make_exception_ptr(crypto::StateError("The row changed.")),
       "The affected timeline entry changed. Review the updated entry before trying again."},
      {std::make_exception_ptr(std::runtime_error("disk")), "The timeline could not save that change. Try again."},
  };
  for (const Case& c : cases) EXPECT_EQ(timelineSafeMessage(c.error), c.shown);
  EXPECT_EQ(timelineErrorTypeName(std::make_exception_ptr(EpochStaleWriteException())), "EpochStaleWriteException");
}

// --- Review preset

TEST_F(TimelineController, APresetWhoseReloadFailsIsRolledBackWithOneOfTwoMessages) {
  struct Case {
    const char* name;
    int failingLoads;
    std::string expected;
  };
  const Case cases[] = {
      {"the reload after the rollback works", 1,
       "The review preset could not be changed because the timeline could not refresh. Your previous review is "
       "still selected."},
      {"the reload after the rollback fails too", 2,
       "The entry could not be saved. Try again. Your previous review is selected, but the timeline still needs a "
       "retry."},
  };
  open();
  ASSERT_TRUE(load());
  for (const Case& c : cases) {
    presetCalls_.clear();
    int failing = c.failingLoads;
    Subscription failer = controller_->addListener([&] {
      if (controller_->status() == ProductionTimelineStatus::loading && failing > 0) {
        --failing;
        source_->failNext = true;
      }
    });
    runTask(controller_->selectReviewPreset(autotracking::QuillvaneAutotrackingReviewPresetId::precise));
    failer.cancel();
    EXPECT_EQ(presetCalls_, (std::vector{autotracking::QuillvaneAutotrackingReviewPresetId::precise,
                                         autotracking::QuillvaneAutotrackingReviewPresetId::balanced}))
        << c.name;
    EXPECT_EQ(controller_->message(), c.expected) << c.name;
    EXPECT_FALSE(controller_->presetChanging()) << c.name;
    EXPECT_EQ(controller_->presetState().presetId, autotracking::QuillvaneAutotrackingReviewPresetId::balanced);
  }
}

TEST_F(TimelineController, APrivacyChangeDuringAPresetSwitchReloadsOnceItEnds) {
  open();
  initialize();
  const std::size_t loadsBefore = source_->asOfs.size();
  bool changedPolicy = false;
  Subscription during = preset_.addListener([&] {
    if (changedPolicy) return;
    changedPolicy = true;
    policy_.setValue(std::make_shared<const AutotrackingPrivacyPolicy>(AutotrackingPrivacyPolicy{{}, false, false}));
  });
  runTask(controller_->selectReviewPreset(autotracking::QuillvaneAutotrackingReviewPresetId::flow));
  EXPECT_TRUE(changedPolicy);
  EXPECT_EQ(source_->asOfs.size() - loadsBefore, 2u) << "the switch's load and the owed one";
  EXPECT_FALSE(controller_->presetChanging());
}

TEST_F(TimelineController, OnlyTheAttachedViewDetachesTheNavigationGuard) {
  open();
  int viewA = 0;
  int viewB = 0;
  controller_->attachPeriodNavigationGuard(&viewA, []() -> Task<std::optional<bool>> { co_return false; },
                                           [] { return false; });
  controller_->detachPeriodNavigationGuard(&viewB);
  EXPECT_FALSE(runTask(controller_->prepareForPeriodNavigation()));
  EXPECT_FALSE(controller_->allowsAutomaticPeriodNavigation());
  controller_->detachPeriodNavigationGuard(&viewA);
  EXPECT_TRUE(runTask(controller_->prepareForPeriodNavigation()));
  EXPECT_TRUE(controller_->allowsAutomaticPeriodNavigation());
}

// --- Disposal

TEST_F(TimelineController, ALoadInFlightAtDisposeNeitherAppliesNorNotifies) {
  open();
  source_->drafts = {draft("a", "s1", at(9), at(10))};
  source_->hold.emplace();
  Completer<void> release = *source_->hold;
  std::optional<bool> result;
  std::weak_ptr<ProductionDayTimelineController> weak = controller_;
  detach([](std::shared_ptr<ProductionDayTimelineController> c, std::optional<bool>& out) -> Task<void> {
    out = co_await c->load();
  }(controller_, result));
  notified_.cancel();
  int late = 0;
  Subscription listening = controller_->addListener([&] { ++late; });
  controller_->dispose();
  controller_.reset();
  EXPECT_FALSE(weak.expired()) << "the load keeps the controller alive";
  release.complete();
  spinUntil([&] { return result.has_value(); });
  EXPECT_TRUE(*result);
  EXPECT_EQ(late, 0);
  spinUntil([&] { return weak.expired(); });
}

TEST_F(TimelineController, APeriodControllerReleasedDuringADayChangeLivesUntilItEnds) {
  open();
  source_->hold.emplace();
  Completer<void> release = *source_->hold;
  auto period = std::make_shared<TimelinePeriodController>(
      controller_, std::make_shared<ProductionTimelineDaySummarySource>(service_, &runtime_, clock_), clock_);
  std::weak_ptr<TimelinePeriodController> weak = period;
  int notified = 0;
  Subscription listening = period->addListener([&] { ++notified; });
  // The caller keeps no reference, as the view's key handler does not.
  detach([](TimelinePeriodController* p) -> Task<void> {
    co_await p->selectDay(CalendarDate{2026, 3, 9});
  }(period.get()));
  period.reset();
  EXPECT_FALSE(weak.expired()) << "the day change keeps the period controller alive";
  release.complete();
  spinUntil([&] { return weak.expired(); });
  EXPECT_EQ(notified, 3) << "navigating, the new selection, navigation over";
  EXPECT_EQ(controller_->selectedDay(), (CalendarDate{2026, 3, 9}));
}


// --- Selection

// A day of three adjacent suggestions (the first with a captured boundary
// at 09:15), an Epoch of exactly 600 s between them and a fourth one, an
// Epoch of 599 s, and a run of three with a team suggestion in the middle.
class TimelineControllerSelection : public TimelineWorld {
 protected:
  void SetUp() override {
    TimelineWorld::SetUp();
    add(test::correctionEpoch("e600", at(10), at(10, 10)));
    add(test::correctionEpoch("e599", at(11), at(11, 9, 59)));
    open();
    auto first = draft("s1", "s1", at(9), at(9, 30), {part("c1", at(9), at(9, 15)), part("c2", at(9, 15), at(9, 30))});
    first.boundaries = {at(9, 15)};
    auto team = draft("sW", "sW", at(12), at(12, 10));
    team.workspaceId = "w1";
    source_->drafts = {first,
                       draft("s2", "s2", at(9, 30), at(9, 45)),
                       draft("s3", "s3", at(9, 45), at(10)),
                       draft("s6", "s6", at(10, 10), at(10, 20)),
                       draft("s5", "s5", at(11, 50), at(12)),
                       team,
                       draft("s4", "s4", at(12, 10), at(12, 20))};
    initialize();
    ASSERT_EQ(controller_->loadedSpans().size(), 9u);
  }

 public:
  std::string id(Instant start) { return spanAt(start).id; }
  WorkspaceFilterBloc& filter() { return *filter_; }
};

TEST_F(TimelineControllerSelection, SelectionRulesAndSplitArming) {
  struct Row {
    const char* name;
    std::function<void(TimelineControllerSelection&, ProductionDayTimelineController&)> act;
    std::vector<Instant> selectedStarts;
    std::optional<std::string> notice;
    std::function<void(TimelineControllerSelection&, ProductionDayTimelineController&)> check = {};
  };
  const std::vector<Row> rows = {
      {"control-clicking an Epoch while suggestions are selected",
       [](auto& t, auto& c) {
         c.selectSingle(t.id(at(9)));
         c.toggleSelection("e600");
       },
       {at(9)},
       "Authoritative Epochs cannot be combined with suggestions. Clear the suggestion selection first."},
      {"control-clicking a suggestion while an Epoch is selected",
       [](auto& t, auto& c) {
         c.selectSingle("e600");
         c.toggleSelection(t.id(at(9)));
       },
       {at(10)},
       "Suggestions cannot be combined with authoritative Epochs. Clear the Epoch selection first."},
      {"control-clicking a selected span removes it and keeps it as the anchor",
       [](auto& t, auto& c) {
         c.selectSingle(t.id(at(9)));
         c.toggleSelection(t.id(at(9, 30)));
         c.toggleSelection(t.id(at(9)));
       },
       {at(9, 30)},
       std::nullopt,
       [](auto& t, auto& c) { EXPECT_EQ(c.selectionAnchorId(), t.id(at(9))); }},
      {"shift-clicking without an anchor selects just the clicked span",
       [](auto& t, auto& c) {
         c.clearSelection();
         c.rangeSelect(t.id(at(9, 30)));
       },
       {at(9, 30)},
       std::nullopt},
      {"a range over suggestions in start order",
       [](auto& t, auto& c) {
         c.selectSingle(t.id(at(9, 45)));
         c.rangeSelect(t.id(at(9)));
       },
       {at(9), at(9, 30), at(9, 45)},
       std::nullopt,
       [](auto&, auto& c) {
         EXPECT_TRUE(c.canMerge());
         EXPECT_EQ(c.inspectorMode(), ProductionTimelineInspectorMode::merge);
       }},
      {"a range over an Epoch and a suggestion is refused",
       [](auto& t, auto& c) {
         c.selectSingle(t.id(at(9, 45)));
         c.rangeSelect("e600");
       },
       {at(9, 45)},
       "A range cannot mix suggestions with authoritative Epochs. Select one kind at a time."},
      {"a third suggestion between two cannot be skipped in a merge",
       [](auto& t, auto& c) {
         c.selectSingle(t.id(at(9)));
         c.toggleSelection(t.id(at(9, 45)));
       },
       {at(9), at(9, 45)},
       std::nullopt,
       [](auto&, auto& c) {
         EXPECT_FALSE(c.canMerge());
         EXPECT_EQ(c.inspectorMode(), ProductionTimelineInspectorMode::selectionGuidance);
       }},
      {"an Epoch between two suggestions prevents their merge",
       [](auto& t, auto& c) {
         c.selectSingle(t.id(at(9, 45)));
         c.toggleSelection(t.id(at(10, 10)));
       },
       {at(9, 45), at(10, 10)},
       std::nullopt,
       [](auto&, auto& c) { EXPECT_FALSE(c.canMerge()); }},
      {"a suggestion hidden by the workspace filter still lies between",
       [](auto& t, auto& c) {
         t.filter().selectFilter(PrivateFilter{});
         c.selectSingle(t.id(at(11, 50)));
         c.toggleSelection(t.id(at(12, 10)));
       },
       {at(11, 50), at(12, 10)},
       std::nullopt,
       [](auto& t, auto& c) {
         EXPECT_FALSE(c.canMerge());
         EXPECT_EQ(c.spans().size(), 8u);
         t.filter().selectFilter(AllFilter{});
       }},
      {"an Epoch of 600 s splits only at its middle",
       [](auto&, auto& c) {
         c.selectSingle("e600");
         c.armSplitAt(at(10, 5));
       },
       {at(10)},
       std::nullopt,
       [](auto&, auto& c) {
         EXPECT_TRUE(c.splitMode());
         EXPECT_EQ(c.armedSplitAt(), at(10, 5));
         EXPECT_EQ(c.inspectorMode(), ProductionTimelineInspectorMode::split);
         c.armSplitAt(at(10, 5, 1));
         EXPECT_EQ(c.armedSplitAt(), std::nullopt);
         EXPECT_EQ(c.selectionNotice(), "Each resulting Epoch must be at least 5 minutes.");
       }},
      {"an Epoch of 599 s cannot enter split mode",
       [](auto&, auto& c) {
         c.selectSingle("e599");
         EXPECT_FALSE(c.enterSplitMode());
       },
       {at(11)},
       "Select one suggestion with a captured boundary to split it.",
       [](auto&, auto& c) { EXPECT_FALSE(c.splitMode()); }},
      {"a suggestion arms its boundary from 360 s away, not 361 s",
       [](auto& t, auto& c) {
         c.selectSingle(t.id(at(9)));
         EXPECT_TRUE(c.enterSplitMode(at(9, 21)));
       },
       {at(9)},
       std::nullopt,
       [](auto&, auto& c) {
         EXPECT_EQ(c.armedSplitAt(), at(9, 15));
         c.armSplitAt(at(9, 21, 1));
         EXPECT_EQ(c.armedSplitAt(), std::nullopt);
         EXPECT_EQ(c.selectionNotice(),
                   "Split near a captured boundary marker (within 6 minutes). Arbitrary capture cuts are not persisted.");
         EXPECT_TRUE(c.cancelArmedSplit());
         EXPECT_FALSE(c.splitMode());
       }},
      {"entering split mode far from every boundary opens it unarmed and without an error",
       [](auto& t, auto& c) {
         c.selectSingle(t.id(at(9)));
         EXPECT_TRUE(c.enterSplitMode(at(9, 45)));
       },
       {at(9)},
       std::nullopt,
       [](auto&, auto& c) {
         EXPECT_TRUE(c.splitMode());
         EXPECT_EQ(c.armedSplitAt(), std::nullopt);
         EXPECT_TRUE(c.cancelArmedSplit());
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    controller_->clearSelection();
    row.act(*this, *controller_);
    std::vector<Instant> starts;
    for (const auto& span : controller_->selectedSpans()) starts.push_back(span.start);
    EXPECT_EQ(starts, row.selectedStarts);
    EXPECT_EQ(controller_->selectionNotice(), row.notice);
    if (row.check) row.check(*this, *controller_);
  }
}

TEST_F(TimelineControllerSelection, AFilterChangeDropsHiddenIdsFromTheSelection) {
  controller_->selectSingle(id(at(12)));
  filter_->selectFilter(PrivateFilter{});
  EXPECT_TRUE(controller_->selectedIds().empty());
}

// --- Entry ranges

TEST_F(TimelineControllerSelection, APreparedRangeIsOrderedCheckedAndListsWhatItCovers) {
  struct Row {
    const char* name;
    Instant from;
    Instant to;
    std::optional<std::string> error;
    std::vector<Instant> covered;
  };
  const Row rows[] = {
      {"dragged backwards", at(9, 50), at(9, 40), std::nullopt, {at(9, 30), at(9, 45)}},
      {"exactly 300 s", at(13), at(13, 5), std::nullopt, {}},
      {"299 s", at(13), at(13, 4, 59), "Drag at least 5 minutes to create an entry.", {}},
      {"ending where an Epoch starts", at(9, 55), at(10), std::nullopt, {at(9, 45)}},
      {"one second into the Epoch", at(9, 55), at(10, 0, 1), "That time overlaps an authoritative Epoch.", {at(9, 45)}},
      {"over two suggestions", at(9, 20), at(9, 40), std::nullopt, {at(9), at(9, 30)}},
      {"past the day's end", at(23, 58), at(24, 3), "The entry must stay within the selected day.", {}},
  };
  for (const Row& row : rows) {
    const ProductionTimelinePreparedEntryRange range = controller_->prepareEntryRange(row.from, row.to);
    EXPECT_EQ(range.start, std::min(row.from, row.to)) << row.name;
    EXPECT_EQ(range.end, std::max(row.from, row.to)) << row.name;
    EXPECT_EQ(range.errorMessage, row.error) << row.name;
    EXPECT_EQ(controller_->validateEntryRange(row.from, row.to), row.error) << row.name;
    std::vector<Instant> covered;
    for (const auto& span : range.coveredSuggestions) covered.push_back(span.start);
    EXPECT_EQ(covered, row.covered) << row.name;
  }
  const auto range = controller_->prepareEntryRange(at(9, 20), at(9, 40));
  const auto seed = range.seedFrom(id(at(9, 30)));
  ASSERT_TRUE(seed.has_value());
  EXPECT_EQ(seed->title, "Writing");
  EXPECT_EQ(range.seedFrom(std::string("e600")), std::nullopt);
}

TEST_F(TimelineController, TheSuggestedRangeMeetsTheWorkingDayOrTakesTheFirstFreeTime) {
  struct Row {
    const char* name;
    std::vector<std::pair<Instant, Instant>> epochs;
    std::optional<ProductionTimelineSuggestedRange> expected;
  };
  const Row rows[] = {
      {"07:55 to 08:05 free", {{kDay, at(7, 55)}, {at(8, 5), kDay + 24h}}, ProductionTimelineSuggestedRange{at(8), at(8, 5)}},
      {"free time only before 08:00", {{at(6), kDay + 24h}}, ProductionTimelineSuggestedRange{kDay, kDay + 30min}},
      {"a long free morning gives 30 minutes from 08:00", {{kDay, at(3)}, {at(12), kDay + 24h}},
       ProductionTimelineSuggestedRange{at(8), at(8, 30)}},
      {"no free time", {{kDay, kDay + 24h}}, std::nullopt},
  };
  open();
  int n = 0;
  for (const Row& row : rows) {
    std::vector<EpochEntity> added;
    for (const auto& [start, end] : row.epochs) {
      added.push_back(test::correctionEpoch("row" + std::to_string(n++), start, end));
      add(added.back());
    }
    ASSERT_TRUE(load()) << row.name;
    EXPECT_EQ(controller_->suggestedEntryRange(), row.expected) << row.name;
    for (const auto& epoch : added) runTask(database_->epochsDao().remove(epoch));
  }
}

// --- Privacy

AutotrackingPrivacyRule rule(AutotrackingPrivacyTarget target, std::string pattern,
                             std::vector<AutotrackingPrivacyAction> actions,
                             AutotrackingPrivacyMatchKind kind = AutotrackingPrivacyMatchKind::literal,
                             bool enabled = true) {
  AutotrackingPrivacyRule made;
  made.id = "rule-" + pattern;
  made.target = target;
  made.pattern = std::move(pattern);
  made.actions = std::move(actions);
  made.matchKind = kind;
  made.enabled = enabled;
  return made;
}

TEST_F(TimelineController, PrivacyFollowsTheCurrentRules) {
  struct Row {
    const char* name;
    std::vector<AutotrackingPrivacyRule> rules;
    bool titleHidden;
    bool privacyProtected;
    const char* label;
  };
  const std::vector<Row> rows = {
      {"no rules", {}, false, false, "Standard"},
      {"never suggested keeps the title",
       {rule(AutotrackingPrivacyTarget::windowTitle, "Payroll", {AutotrackingPrivacyAction::neverSuggest})},
       false, true, "Not suggested"},
      {"a redacted title is hidden",
       {rule(AutotrackingPrivacyTarget::windowTitle, "Payroll", {AutotrackingPrivacyAction::redactTitle})},
       true, true, "Private"},
      {"a dropped activity is hidden",
       {rule(AutotrackingPrivacyTarget::appName, "Bank", {AutotrackingPrivacyAction::dropBeforeStorage})},
       true, true, "Private"},
      {"an expression over the application",
       {rule(AutotrackingPrivacyTarget::appName, "^Ba.k$", {AutotrackingPrivacyAction::countAsBreak},
             AutotrackingPrivacyMatchKind::regexp)},
       false, true, "Break"},
      {"a disabled rule changes nothing",
       {rule(AutotrackingPrivacyTarget::windowTitle, "Payroll", {AutotrackingPrivacyAction::redactTitle},
             AutotrackingPrivacyMatchKind::literal, false)},
       false, false, "Standard"},
      {"an empty pattern changes nothing",
       {rule(AutotrackingPrivacyTarget::windowTitle, "", {AutotrackingPrivacyAction::redactTitle})}, false, false,
       "Standard"},
      {"an invalid expression that hides fails closed until it is edited",
       {rule(AutotrackingPrivacyTarget::windowTitle, "(Payroll", {AutotrackingPrivacyAction::redactTitle},
             AutotrackingPrivacyMatchKind::regexp)},
       true, true, "Private"},
      {"an invalid expression that only counts breaks matches nothing",
       {rule(AutotrackingPrivacyTarget::appName, "(Bank", {AutotrackingPrivacyAction::countAsBreak},
             AutotrackingPrivacyMatchKind::regexp)},
       false, false, "Standard"},
      {"literals are case-sensitive",
       {rule(AutotrackingPrivacyTarget::windowTitle, "payroll", {AutotrackingPrivacyAction::redactTitle})}, false,
       false, "Standard"},
  };
  open();
  source_->drafts = {draft("a", "s1", at(9), at(10), {part("c1", at(9), at(10), "Notes", "Bank")}, "Payroll review")};
  ASSERT_TRUE(load());
  const ProductionTimelineSpan span = spanAt(at(9));
  for (const Row& row : rows) {
    policy_.setValue(std::make_shared<const AutotrackingPrivacyPolicy>(AutotrackingPrivacyPolicy{row.rules, true, false}));
    const ProductionTimelinePrivacyState state = controller_->privacyFor(span);
    EXPECT_EQ(state.titleHidden, row.titleHidden) << row.name;
    EXPECT_EQ(state.privacyProtected, row.privacyProtected) << row.name;
    EXPECT_EQ(state.label(), row.label) << row.name;
  }
}

TEST_F(TimelineController, AnEpochWhoseEvidenceChangedElsewhereIsProtectedUntilTheReload) {
  add(test::correctionEpoch("e1", at(9), at(10)));
  add([] {
    EpochEntity team = test::correctionEpoch("e2", at(11), at(12));
    team.workspaceId = "w1";
    return team;
  }());
  open();
  acceptInto("e1", at(9), at(10), {part("c1", at(9), at(10))});
  ASSERT_TRUE(load());
  const ProductionTimelineSpan epoch = spanAt(at(9), ProductionTimelineSpanKind::epoch);
  EXPECT_EQ(controller_->privacyFor(epoch).label(), "Standard");

  service_->notifyAcceptedEpochSourceChanged();
  EXPECT_FALSE(controller_->acceptedEvidenceIsCurrent());
  EXPECT_EQ(controller_->privacyFor(epoch), ProductionTimelinePrivacyState::protectedUnknown());
  const auto offered = controller_->privacyRuleSuggestions();
  ASSERT_EQ(offered.size(), 1u) << "only the team Epoch's workspace";
  EXPECT_EQ(offered[0].first, AutotrackingPrivacyTarget::workspaceId);
  EXPECT_EQ(offered[0].second, (std::vector<std::string>{"w1"}));

  ASSERT_TRUE(load());
  EXPECT_TRUE(controller_->acceptedEvidenceIsCurrent());
  EXPECT_EQ(controller_->privacyFor(epoch).label(), "Standard");
}

TEST_F(TimelineController, RuleValuesAreOfferedOnceInTheirFirstSpellingAndAtMostTwelve) {
  open();
  for (int i = 0; i < 13; ++i) {
    const std::string title = std::string(i < 9 ? "Task 0" : "Task ") + std::to_string(i + 1);
    source_->drafts.push_back(draft("d" + std::to_string(i), "s" + std::to_string(i), at(6) + std::chrono::minutes(20 * i),
                                    at(6) + std::chrono::minutes(20 * i + 10), {part("c" + std::to_string(i),
                                    at(6) + std::chrono::minutes(20 * i), at(6) + std::chrono::minutes(20 * i + 10),
                                    "", i % 2 ? " editor " : "Editor")}, title));
  }
  source_->drafts.push_back(draft("dup", "sdup", at(14), at(14, 10), {}, " task 01 "));
  ASSERT_TRUE(load());
  const auto offered = controller_->privacyRuleSuggestions();
  std::map<AutotrackingPrivacyTarget, std::vector<std::string>> byTarget(offered.begin(), offered.end());
  ASSERT_EQ(byTarget[AutotrackingPrivacyTarget::windowTitle].size(), 12u);
  EXPECT_EQ(byTarget[AutotrackingPrivacyTarget::windowTitle].front(), "Task 01");
  EXPECT_EQ(byTarget[AutotrackingPrivacyTarget::windowTitle].back(), "Task 12") << "the 13th is not offered";
  EXPECT_EQ(byTarget[AutotrackingPrivacyTarget::appName], (std::vector<std::string>{"Editor"}));
  EXPECT_EQ(byTarget[AutotrackingPrivacyTarget::appId], (std::vector<std::string>{"Editor"}));
}

// --- Gaps on the loaded day

TEST_F(TimelineController, TheDayAndWorkingWindowsFollowTheLocalClockAcrossChanges) {
  struct Row {
    const char* zone;
    CalendarDate day;
    Duration length;
    const char* workingStart;
    const char* workingEnd;
  };
  const Row rows[] = {
      {"Europe/Berlin", {2026, 3, 29}, 23h, "2026-03-29T06:00:00Z", "2026-03-29T16:00:00Z"},
      {"Europe/Berlin", {2026, 10, 25}, 25h, "2026-10-25T07:00:00Z", "2026-10-25T17:00:00Z"},
      {"Asia/Kolkata", {2026, 3, 10}, 24h, "2026-03-10T02:30:00Z", "2026-03-10T12:30:00Z"},
  };
  open();
  for (const Row& row : rows) {
    testing::LocalZoneScope zone(row.zone);
    runTask(controller_->selectDay(row.day));
    EXPECT_EQ(controller_->window().end() - controller_->window().start(), row.length) << row.zone;
    EXPECT_EQ(controller_->workingWindow().start(), parseIso8601(row.workingStart)) << row.zone;
    EXPECT_EQ(controller_->workingWindow().end(), parseIso8601(row.workingEnd)) << row.zone;
    ASSERT_EQ(source_->windows.back().first, controller_->window().start()) << row.zone;
    const auto gaps = controller_->gaps();
    ASSERT_EQ(gaps.size(), 1u) << row.zone;
    EXPECT_EQ(gaps[0].start, controller_->window().start());
    EXPECT_EQ(gaps[0].end, controller_->window().end());
  }
}

TEST_F(TimelineController, GapsUseEveryLoadedSpanTheIdleTimeAndTheCaptureGaps) {
  open();
  source_->drafts = {draft("a", "s1", at(9), at(10))};
  source_->idle = {{at(10, 30), at(11)}};
  source_->freshness = autotracking::AutotrackingProjectionFreshness{at(14), at(12)};
  auto ui = std::make_shared<autotracking::AutotrackingUiState>(*runtime_.value());
  ui->captureGaps = {{at(16), std::nullopt, autotracking::AutotrackingCaptureGapReason::livenessLost}};
  runtime_.setValue(ui);
  ASSERT_TRUE(load());
  const auto gaps = controller_->gaps();
  ASSERT_EQ(gaps.size(), 2u);
  std::vector<ProductionTimelineGapKind> after;
  for (const auto& segment : gaps[1].segments) after.push_back(segment.kind);
  EXPECT_EQ(gaps[1].start, at(10));
  EXPECT_EQ(after, (std::vector<ProductionTimelineGapKind>{
                       ProductionTimelineGapKind::noRecordedActivity, ProductionTimelineGapKind::confirmedIdle,
                       ProductionTimelineGapKind::noRecordedActivity, ProductionTimelineGapKind::captureUnavailable,
                       ProductionTimelineGapKind::captureUnavailable, ProductionTimelineGapKind::captureUnavailable}));
  EXPECT_EQ(controller_->statusMessage(), "Suggestions are catching up with recent activity.");
}

}  // namespace
}  // namespace qv::timeline_test
