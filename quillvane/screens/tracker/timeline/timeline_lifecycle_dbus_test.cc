// The controller's reactions to the world around it, its status line, and
// confirming every suggestion, over a real review service and Epoch store.
#include <gtest/gtest.h>

#include <functional>

#include "quillvane/screens/tracker/timeline/production_day_timeline_controller_test_support.h"

namespace qv::timeline_test {
namespace {

using namespace std::chrono_literals;
using autotracking::AutotrackingIntegrationState;
using autotracking::AutotrackingLifecycleState;
using autotracking::AutotrackingPermissionState;
using autotracking::AutotrackingUiState;
using Icon = ProductionTimelineStatusIcon;
using Peer = ProductionDayTimelineControllerTestPeer;

class TimelineLifecycle : public TimelineWorld {
 protected:
  void setRuntime(const std::function<void(AutotrackingUiState&)>& change) {
    auto next = std::make_shared<AutotrackingUiState>(*runtime_.value());
    change(*next);
    runtime_.setValue(next);
  }
  std::optional<TimelineUndoCallback> registerNothing(const std::string& label) {
    TimelineUndoOperation nothing = []() -> Task<void> { co_return; };
    return Peer::registerUndo(*controller_, label, std::move(nothing), Peer::undoGeneration(*controller_));
  }
  // A prepared acceptance that overlaps a manual Epoch stays prepared, and
  // every load of the day then carries the review's own message.
  void leaveABlockedAcceptance() {
    const autotracking::AutotrackingStoredSuggestion pending =
        autotracking::review_test::suggestion("session-blocked", at(9), at(10))
            .copyWith({.sourceCoverage = autotracking::CapturedCoverage{
                           autotracking::review_test::captured("ev-blocked", at(9), at(10))}});
    autotracking::AutotrackingAcceptancePreparation preparation{"blocked", "epoch-blocked", pending, {}, {}};
    reviewStore_->writeTransaction([&](autotracking::AutotrackingReviewWriteTransaction& transaction) {
      transaction.prepareAcceptance(preparation);
    });
  }
  std::size_t loads() const { return source_->asOfs.size(); }
};

TEST_F(TimelineLifecycle, TheStatusLineTakesTheFirstRuleThatApplies) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::optional<std::string> message;
    Icon icon;
  };
  const auto overlapping = [this] {
    source_->drafts = {draft("a", "s1", at(9), at(10)), draft("b", "s2", at(9, 30), at(11))};
  };
  const std::vector<Case> cases = {
      {"nothing to say", [] {}, std::nullopt, Icon::informationOutlined},
      {"an error beats overlaps",
       [&, this] {
         overlapping();
         ASSERT_TRUE(load());
         source_->failNext = true;
       },
       "The entry could not be saved. Try again.", Icon::errorOutlined},
      {"the preset's error",
       [&, this] {
         overlapping();
         autotracking::AutotrackingReviewPresetSelectionState state;
         state.error = "The review preset could not be saved.";
         preset_.setValue(state);
       },
       "The review preset could not be saved.", Icon::errorOutlined},
      {"capture off", [this] { setRuntime([](auto& s) { s.explicitlyEnabled = false; }); },
       "Automated capture is off. Existing Epochs remain available.", Icon::informationOutlined},
      {"blocked", [this] { setRuntime([](auto& s) { s.lifecycle = AutotrackingLifecycleState::blocked; }); },
       "Capture needs permission or integration attention. Saved review data is retained.", Icon::lockOutlined},
      {"permission required",
       [this] { setRuntime([](auto& s) { s.permission = AutotrackingPermissionState::required; }); },
       "Capture needs permission or integration attention. Saved review data is retained.", Icon::lockOutlined},
      {"integration unsupported",
       [this] { setRuntime([](auto& s) { s.integration = AutotrackingIntegrationState::unsupported; }); },
       "Capture needs permission or integration attention. Saved review data is retained.", Icon::lockOutlined},
      {"degraded",
       [this] { setRuntime([](auto& s) { s.lifecycle = AutotrackingLifecycleState::degraded; }); },
       "Capture is degraded; suggestions may not cover the whole day.", Icon::warning},
      {"integration missing",
       [this] { setRuntime([](auto& s) { s.integration = AutotrackingIntegrationState::missing; }); },
       "Capture is degraded; suggestions may not cover the whole day.", Icon::warning},
      {"catching up",
       [&, this] {
         overlapping();
         source_->freshness = autotracking::AutotrackingProjectionFreshness{at(14), at(13, 59)};
       },
       "Suggestions are catching up with recent activity.", Icon::warning},
      {"hidden activity without overlap", [this] { source_->hiddenActivityCount = 2; },
       "Some automatically hidden activity needs an adjacent work choice.", Icon::informationOutlined},
      {"hidden activity with overlap",
       [&, this] {
         overlapping();
         source_->hiddenActivityCount = 1;
       },
       "Some automatically hidden activity needs an adjacent work choice.", Icon::warning},
      {"overlaps", overlapping, "Overlapping blocks need review before this day is complete.", Icon::warning},
  };
  open();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto running = std::make_shared<AutotrackingUiState>();
    running->profileId = "profile-1";
    running->explicitlyEnabled = true;
    running->lifecycle = AutotrackingLifecycleState::running;
    runtime_.setValue(running);
    preset_.setValue({});
    source_->drafts.clear();
    source_->freshness.reset();
    source_->hiddenActivityCount = 0;
    ASSERT_TRUE(load());
    c.arrange();
    load();
    EXPECT_EQ(controller_->statusMessage(), c.message);
    EXPECT_EQ(controller_->statusIcon(), c.icon);
  }
}

TEST_F(TimelineLifecycle, SwitchingCaptureReloadsAndOtherRuntimeChangesOnlyNotify) {
  open();
  initialize();
  const std::size_t before = loads();
  const int notified = notifications_;
  setRuntime([](auto& s) { s.lifecycle = AutotrackingLifecycleState::degraded; });
  EXPECT_EQ(loads(), before) << "the switch stayed on";
  EXPECT_EQ(notifications_, notified + 1);

  setRuntime([](auto& s) { s.explicitlyEnabled = false; });
  spinUntil([&] { return controller_->status() == ProductionTimelineStatus::ready && loads() == before + 1; });
  EXPECT_EQ(loads(), before + 1);
  setRuntime([](auto& s) { s.explicitlyEnabled = true; });
  spinUntil([&] { return loads() == before + 2 && controller_->status() == ProductionTimelineStatus::ready; });
  EXPECT_EQ(loads(), before + 2);
}

TEST_F(TimelineLifecycle, AnotherProfileClearsTheUndoHistoryEvenWithCaptureStillOn) {
  open();
  ASSERT_TRUE(load());
  ASSERT_TRUE(registerNothing("Accept suggestion"));
  const std::int64_t generation = Peer::undoGeneration(*controller_);
  setRuntime([](auto& s) { s.lifecycle = AutotrackingLifecycleState::degraded; });
  EXPECT_EQ(controller_->latestUndoLabel(), "Accept suggestion") << "the same profile keeps it";
  setRuntime([](auto& s) { s.profileId = "profile-2"; });
  EXPECT_EQ(controller_->latestUndoLabel(), std::nullopt);
  EXPECT_EQ(Peer::undoGeneration(*controller_), generation + 1);
  // An Epoch saved outside the timeline (the task editor's path) clears the
  // new profile's history too; the timeline's own writes do not.
  ASSERT_TRUE(registerNothing("Merge Epochs"));
  std::shared_ptr<EpochsBloc> store = store_;
  std::function<Task<void>()> own = [store]() -> Task<void> {
    co_await store->saveCompletedEpoch(test::correctionEpoch("own", at(6), at(7)));
  };
  ASSERT_TRUE(runTask(Peer::mutate(*controller_, std::move(own))).has_value());
  EXPECT_EQ(controller_->latestUndoLabel(), "Merge Epochs");
  runTask(store_->saveCompletedEpoch(test::correctionEpoch("elsewhere", at(7), at(8))));
  EXPECT_EQ(controller_->latestUndoLabel(), std::nullopt);
}

TEST_F(TimelineLifecycle, APrivacyChangeDuringAPresetChangeReloadsWhenTheChangeEnds) {
  open();
  initialize();
  struct Case {
    const char* name;
    bool fails;
    autotracking::QuillvaneAutotrackingReviewPresetId preset;
    std::size_t loadsAfter;
  };
  for (const Case& c : {Case{"the change succeeds", false, autotracking::QuillvaneAutotrackingReviewPresetId::flow, 2},
                        Case{"the change fails", true, autotracking::QuillvaneAutotrackingReviewPresetId::precise, 1}}) {
    SCOPED_TRACE(c.name);
    std::size_t atPolicyChange = 0;
    bool owed = false;
    duringPresetChange_ = [&] {
      atPolicyChange = loads();
      policy_.setValue(std::make_shared<const autotracking::AutotrackingPrivacyPolicy>());
      owed = controller_->reloadPending();
    };
    failPresetChange_ = c.fails;
    try {
      runTask(controller_->selectReviewPreset(c.preset));
    } catch (const std::exception&) {
    }
    EXPECT_TRUE(owed) << "the privacy change owes its reload instead of running it";
    EXPECT_EQ(loads() - atPolicyChange, c.loadsAfter) << "the switch's own load (on success) and the owed one";
    EXPECT_FALSE(controller_->reloadPending());
    EXPECT_FALSE(controller_->presetChanging());
  }
}

// --- Confirm all

TEST_F(TimelineLifecycle, ConfirmingAllTakesTheDraftedThirdSuggestionFirstWithItsDraft) {
  open();
  source_->drafts = {draft("a", "s1", at(9), at(10)), draft("b", "s2", at(10, 30), at(11)),
                     draft("c", "s3", at(11, 30), at(12))};
  ASSERT_TRUE(load());
  const ProductionTimelineSpan third = spanAt(at(11, 30));
  controller_->selectSingle(third.id);
  controller_->setInspectorDraft(ProductionTimelineInspectorDraft{
      third.id, third.start, third.end, "Drafted title", std::nullopt, "", std::nullopt, std::nullopt,
      {ProductionTimelineInspectorField::title}});
  std::vector<std::string> acceptedOrder;
  std::set<std::string> pending;
  for (const auto& span : controller_->loadedSpans()) pending.insert(span.id);
  Subscription watch = controller_->addListener([&] {
    for (const auto& id : std::set<std::string>(pending)) {
      const auto& spans = controller_->loadedSpans();
      if (std::none_of(spans.begin(), spans.end(), [&id](const auto& s) { return s.id == id; })) {
        acceptedOrder.push_back(id);
        pending.erase(id);
      }
    }
  });

  runTask(controller_->confirmAllSuggested());
  EXPECT_EQ(controller_->suggestedCount(), 0u);
  ASSERT_EQ(acceptedOrder.size(), 3u);
  EXPECT_EQ(acceptedOrder.front(), third.id);
  const auto epochs = controller_->loadedSpans();
  const auto drafted = std::find_if(epochs.begin(), epochs.end(), [](const auto& s) { return s.start == at(11, 30); });
  ASSERT_NE(drafted, epochs.end());
  EXPECT_TRUE(drafted->isEpoch());
  EXPECT_EQ(drafted->title, "Drafted title");
  EXPECT_EQ(controller_->latestUndoLabel(), "Accept suggestion");
}

TEST_F(TimelineLifecycle, AFailedAcceptanceStopsConfirmingAllAndKeepsTheEarlierOnes) {
  // The second suggestion reaches into an Epoch, so its acceptance fails.
  add(test::correctionEpoch("manual", at(10), at(10, 30)));
  open();
  source_->drafts = {draft("a", "s1", at(9), at(9, 45)), draft("b", "s2", at(10, 15), at(11)),
                     draft("c", "s3", at(11, 30), at(12))};
  ASSERT_TRUE(load());
  runTask(controller_->confirmAllSuggested());
  EXPECT_TRUE(spanAt(at(9), ProductionTimelineSpanKind::epoch).isEpoch()) << "the first stays accepted";
  EXPECT_TRUE(spanAt(at(10, 15)).isSuggestion());
  EXPECT_TRUE(spanAt(at(11, 30)).isSuggestion()) << "the run stopped before the third";
  EXPECT_TRUE(controller_->mutationError().has_value());
}

TEST_F(TimelineLifecycle, ConfirmingAllGoesOnWhenTheReviewCarriesItsOwnMessage) {
  add(test::correctionEpoch("manual", at(9, 30), at(10, 30)));
  open();
  leaveABlockedAcceptance();
  source_->drafts = {draft("a", "s1", at(11), at(11, 30)), draft("b", "s2", at(12), at(12, 30))};
  ASSERT_TRUE(load());
  ASSERT_TRUE(controller_->mutationError().has_value()) << "the blocked acceptance's message";
  runTask(controller_->confirmAllSuggested());
  EXPECT_EQ(controller_->suggestedCount(), 0u) << "both were accepted";
}

TEST_F(TimelineLifecycle, ConfirmingAllDoesNothingWhileAConflictIsOpen) {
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
  runTask(controller_->confirmAllSuggested());
  EXPECT_EQ(controller_->suggestedCount(), 2u);
}

}  // namespace
}  // namespace qv::timeline_test
