#include "quillvane/screens/tracker/tracker_onboarding_prefs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/async/run.h"
#include "testing/fakes/temp_dir.h"

namespace qv::onboarding_test {
namespace {

using autotracking::TrackingView;

constexpr char kProfile[] = "p_1";

class TrackerOnboardingPrefs : public ::testing::Test {
 protected:
  void seed(const PreferenceMap& values) { runTask(store_->apply(values)); }
  // The store as a restart reads it back.
  PreferenceStore reread() const { return PreferenceStore(store_->file()); }

  test::TempDir dir_;
  std::shared_ptr<PreferenceStore> store_ = std::make_shared<PreferenceStore>(dir_.file("prefs.json"));
  ::qv::TrackerOnboardingPrefs prefs_{[this] { return store_; }};
};

std::string view(const char* field, TrackingView which = TrackingView::list) {
  return ::qv::TrackerOnboardingPrefs::scopedKey(kProfile, which, field);
}
std::string stage(TrackerOnboardingStage which, const char* field) {
  return ::qv::TrackerOnboardingPrefs::stageKey(kProfile, which, field);
}

struct PlanCase {
  const char* name;
  PreferenceMap stored;
  TrackingView view;
  TrackerOnboardingPlan expected;
};

TEST_F(TrackerOnboardingPrefs, PlansFollowTheRecordsOfTheProfileAndView) {
  const PreferenceMap listAndStagesDone = {
      {view("completed"), true},
      {view("version"), std::int64_t{1}},
      {stage(TrackerOnboardingStage::captureStatus, "completed"), true},
      {stage(TrackerOnboardingStage::captureStatus, "version"), std::int64_t{1}},
      {stage(TrackerOnboardingStage::sharedMenu, "completed"), true},
      {stage(TrackerOnboardingStage::sharedMenu, "version"), std::int64_t{1}},
  };
  PreferenceMap timelineV1 = listAndStagesDone;
  timelineV1[view("completed", TrackingView::timeline)] = true;
  timelineV1[view("version", TrackingView::timeline)] = std::int64_t{1};
  PreferenceMap timelineV2 = timelineV1;
  timelineV2[view("version", TrackingView::timeline)] = std::int64_t{2};
  PreferenceMap stageVersion0 = listAndStagesDone;
  stageVersion0[stage(TrackerOnboardingStage::captureStatus, "version")] = std::int64_t{0};

  const std::vector<PlanCase> cases = {
      {"a new profile", {}, TrackingView::list, {true, true, true}},
      {"a new profile in the timeline", {}, TrackingView::timeline, {true, true, true}},
      {"list and stages done, list view", listAndStagesDone, TrackingView::list, {false, false, false}},
      {"list and stages done, timeline view", listAndStagesDone, TrackingView::timeline, {false, true, false}},
      {"timeline done in version 1 is due again", timelineV1, TrackingView::timeline, {false, true, false}},
      {"timeline done in version 2", timelineV2, TrackingView::timeline, {false, false, false}},
      {"a stage of version 0 is due", stageVersion0, TrackingView::list, {true, false, false}},
  };
  for (const PlanCase& c : cases) {
    SCOPED_TRACE(c.name);
    runTask(store_->apply({}, [&] {
      std::vector<std::string> keys;
      for (const auto& [key, value] : store_->values()) keys.push_back(key);
      return keys;
    }()));
    seed(c.stored);
    const TrackerOnboardingPlan plan = runTask(prefs_.pendingPlan(kProfile, c.view));
    EXPECT_EQ(plan.captureStatusPending, c.expected.captureStatusPending);
    EXPECT_EQ(plan.viewPending, c.expected.viewPending);
    EXPECT_EQ(plan.sharedMenuPending, c.expected.sharedMenuPending);
  }
}

TEST_F(TrackerOnboardingPrefs, LegacyCompletionIsWrittenForTheProfileAndMigratesTheMenuTour) {
  seed({{"tracker_onboarding_completed", true}, {"tracker_onboarding_version", std::int64_t{1}}});

  const TrackerOnboardingPlan plan = runTask(prefs_.pendingPlan(kProfile, TrackingView::list));

  EXPECT_TRUE(plan.captureStatusPending);
  EXPECT_FALSE(plan.viewPending);
  EXPECT_FALSE(plan.sharedMenuPending);
  const PreferenceStore after = reread();
  EXPECT_EQ(after.getBool(view("completed")), true);
  EXPECT_EQ(after.getInt(view("version")), 1);
  EXPECT_EQ(after.getBool(stage(TrackerOnboardingStage::sharedMenu, "completed")), true);
  EXPECT_EQ(after.getInt(stage(TrackerOnboardingStage::sharedMenu, "version")), 1);
  EXPECT_FALSE(after.containsKey(stage(TrackerOnboardingStage::captureStatus, "completed")));
  // Only read, never touched.
  EXPECT_EQ(after.getBool("tracker_onboarding_completed"), true);
  EXPECT_EQ(after.getInt("tracker_onboarding_version"), 1);
}

TEST_F(TrackerOnboardingPrefs, LegacyCompletionOfVersion0IsWrittenAndStaysDue) {
  seed({{"tracker_onboarding_completed", true}, {"tracker_onboarding_version", std::int64_t{0}}});

  EXPECT_TRUE(runTask(prefs_.shouldAutoStart(kProfile, TrackingView::list)));

  const PreferenceStore after = reread();
  EXPECT_EQ(after.getBool(view("completed")), true);
  EXPECT_EQ(after.getInt(view("version")), 0);
}

TEST_F(TrackerOnboardingPrefs, LegacyKeysNeitherCountForTheTimelineNorOverrideTheProfilesOwnRecord) {
  seed({{"tracker_onboarding_completed", true},
        {"tracker_onboarding_version", std::int64_t{1}},
        {view("completed"), false}});

  EXPECT_TRUE(runTask(prefs_.shouldAutoStart(kProfile, TrackingView::list)));
  EXPECT_TRUE(runTask(prefs_.shouldAutoStart(kProfile, TrackingView::timeline)));
  EXPECT_FALSE(reread().containsKey(view("completed", TrackingView::timeline)));
}

TEST_F(TrackerOnboardingPrefs, KeysEncodeTheProfileIdAsAUriComponent) {
  EXPECT_EQ(::qv::TrackerOnboardingPrefs::scopedKey("team/a:b c", TrackingView::timeline, "completed"),
            "tracker_view_onboarding_v1::team%2Fa%3Ab%20c::timeline::completed");
  EXPECT_EQ(::qv::TrackerOnboardingPrefs::stageKey("é@x", TrackerOnboardingStage::inspector, "version"),
            "tracker_onboarding_stage_v2::%C3%A9%40x::inspector::version");
  EXPECT_EQ(encodeUriComponent("A-z_0.9!~*'()"), "A-z_0.9!~*'()");
}

TEST_F(TrackerOnboardingPrefs, MarksRecordTheCurrentVersionsAndKeepProfilesApart) {
  runTask(prefs_.markCompleted(kProfile, TrackingView::timeline));
  runTask(prefs_.markCompleted(kProfile, TrackingView::list));
  runTask(prefs_.markCaptureStatusCompleted(kProfile));
  runTask(prefs_.markSharedMenuCompleted(kProfile));
  runTask(prefs_.markInspectorCompleted(kProfile));

  const PreferenceStore after = reread();
  EXPECT_EQ(after.getInt(view("version", TrackingView::timeline)), 2);
  EXPECT_EQ(after.getInt(view("version")), 1);
  for (TrackerOnboardingStage s :
       {TrackerOnboardingStage::captureStatus, TrackerOnboardingStage::sharedMenu, TrackerOnboardingStage::inspector}) {
    EXPECT_EQ(after.getBool(stage(s, "completed")), true) << nameOf(s);
    EXPECT_EQ(after.getInt(stage(s, "version")), 1) << nameOf(s);
  }
  EXPECT_TRUE(runTask(prefs_.pendingPlan(kProfile, TrackingView::timeline)).isEmpty());
  EXPECT_FALSE(runTask(prefs_.shouldShowInspector(kProfile)));
  EXPECT_EQ(runTask(prefs_.pendingPlan("p_other", TrackingView::list)), (TrackerOnboardingPlan{true, true, true}));
  EXPECT_TRUE(runTask(prefs_.shouldShowInspector("p_other")));
}

TEST_F(TrackerOnboardingPrefs, ReplayClearsTheViewAndEveryStageButKeepsTheOtherViewAndLegacyKeys) {
  seed({{"tracker_onboarding_completed", true}, {"tracker_onboarding_version", std::int64_t{1}}});
  runTask(prefs_.markCompleted(kProfile, TrackingView::timeline));
  runTask(prefs_.markCompleted(kProfile, TrackingView::list));
  runTask(prefs_.markCaptureStatusCompleted(kProfile));
  runTask(prefs_.markSharedMenuCompleted(kProfile));
  runTask(prefs_.markInspectorCompleted(kProfile));

  runTask(prefs_.resetForReplay(kProfile, TrackingView::timeline));

  const PreferenceStore after = reread();
  EXPECT_FALSE(after.containsKey(view("completed", TrackingView::timeline)));
  EXPECT_FALSE(after.containsKey(view("version", TrackingView::timeline)));
  for (TrackerOnboardingStage s :
       {TrackerOnboardingStage::captureStatus, TrackerOnboardingStage::sharedMenu, TrackerOnboardingStage::inspector}) {
    EXPECT_FALSE(after.containsKey(stage(s, "completed"))) << nameOf(s);
    EXPECT_FALSE(after.containsKey(stage(s, "version"))) << nameOf(s);
  }
  EXPECT_EQ(after.getInt(view("version")), 1);
  EXPECT_EQ(after.getBool("tracker_onboarding_completed"), true);
  // The menu tour is migrated again from the list view that stays completed.
  EXPECT_EQ(runTask(prefs_.pendingPlan(kProfile, TrackingView::timeline)), (TrackerOnboardingPlan{true, true, false}));
}

TEST_F(TrackerOnboardingPrefs, ResetRemovesOnlyTheViewsTwoKeys) {
  runTask(prefs_.markCompleted(kProfile, TrackingView::list));
  runTask(prefs_.markInspectorCompleted(kProfile));

  runTask(prefs_.reset(kProfile, TrackingView::list));

  EXPECT_FALSE(reread().containsKey(view("completed")));
  EXPECT_FALSE(runTask(prefs_.shouldShowInspector(kProfile)));
}

TEST_F(TrackerOnboardingPrefs, AStoreThatCannotWriteFailsTheCallAndWritesNothing) {
  // A directory where the file's new version would be renamed to.
  std::filesystem::create_directory(store_->file());

  EXPECT_THROW(runTask(prefs_.markCompleted(kProfile, TrackingView::list)), PreferenceStoreError);
  EXPECT_FALSE(store_->containsKey(view("completed")));
  ::qv::TrackerOnboardingPrefs missing{[] { return std::shared_ptr<PreferenceStore>(); }};
  EXPECT_THROW(runTask(missing.pendingPlan(kProfile, TrackingView::list)), PreferenceStoreError);
}

}  // namespace
}  // namespace qv::onboarding_test
