// The tracking preferences over a real preference file: the legacy keys'
// migration, the typed reads, refused writes and what a restart reads back.
#include "quillvane/services/autotracking/capture/shared_preferences_enablement_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "base/async/run.h"
#include "quillvane/services/autotracking/capture/errors.h"
#include "testing/fakes/temp_dir.h"

namespace qv::autotracking::test {
namespace {

using Store = SharedPreferencesAutotrackingEnablementStore;

constexpr char kProfile[] = "p_a/b c\xC3\xA9";
const std::string kLegacyFlag = Store::profileKey(Store::kLegacyEnabledKey, kProfile);

class TrackingPreferencesTest : public ::testing::Test {
 protected:
  // The file lives one directory down, so the directory can be taken away.
  std::filesystem::path file() const { return dir_.file("prefs") / "shared_preferences.json"; }
  void restart() { preferences_ = std::make_shared<PreferenceStore>(file()); }
  // Every later write fails: the file's directory is no longer one.
  void breakWrites() {
    std::filesystem::remove_all(dir_.file("prefs"));
    std::ofstream(dir_.file("prefs")) << "not a directory";
  }
  void seed(const PreferenceMap& values) { runTask(preferences_->apply(values)); }
  PreferenceMap stored() const { return PreferenceStore(file()).values(); }

  qv::test::TempDir dir_;
  bool made_ = std::filesystem::create_directories(dir_.file("prefs"));
  std::shared_ptr<PreferenceStore> preferences_ = std::make_shared<PreferenceStore>(file());
  Store store_{[this] { return preferences_; }};
};

struct LegacyCase {
  const char* name;
  PreferenceMap before;
  TrackingView view;
  bool captureEnabled;
  PreferenceMap after;
};

TEST_F(TrackingPreferencesTest, ProfilePreferencesMigrateTheLegacyKeys) {
  const std::vector<LegacyCase> cases = {
      {"fresh profile", {}, TrackingView::timeline, false,
       {{Store::kTrackingViewKey, std::string("timeline")}, {Store::kCaptureEnabledKey, false}}},
      {"classic mode", {{Store::kLegacyTrackingModeKey, std::string("classic")}}, TrackingView::list, false,
       {{Store::kTrackingViewKey, std::string("list")}, {Store::kCaptureEnabledKey, false}}},
      {"automated mode", {{Store::kLegacyTrackingModeKey, std::string("automated")}}, TrackingView::timeline, true,
       {{Store::kTrackingViewKey, std::string("timeline")}, {Store::kCaptureEnabledKey, true}}},
      {"profile flag wins over the plain one", {{kLegacyFlag, false}, {Store::kLegacyEnabledKey, true}},
       TrackingView::list, false,
       {{Store::kTrackingViewKey, std::string("list")}, {Store::kCaptureEnabledKey, false}}},
      {"plain flag alone", {{Store::kLegacyEnabledKey, true}}, TrackingView::timeline, true,
       {{Store::kTrackingViewKey, std::string("timeline")}, {Store::kCaptureEnabledKey, true}}},
      {"present values stay, legacy keys go",
       {{Store::kTrackingViewKey, std::string("timeline")},
        {Store::kCaptureEnabledKey, true},
        {Store::kLegacyTrackingModeKey, std::string("classic")},
        {kLegacyFlag, false},
        {Store::kLegacyEnabledKey, false}},
       TrackingView::timeline, true,
       {{Store::kTrackingViewKey, std::string("timeline")}, {Store::kCaptureEnabledKey, true}}},
      {"unknown view text recomputed", {{Store::kTrackingViewKey, std::string("grid")}, {Store::kCaptureEnabledKey, false}},
       TrackingView::timeline, false,
       {{Store::kTrackingViewKey, std::string("timeline")}, {Store::kCaptureEnabledKey, false}}},
      {"values of the wrong type recomputed",
       {{Store::kTrackingViewKey, std::int64_t{1}},
        {Store::kCaptureEnabledKey, std::string("true")},
        {Store::kLegacyTrackingModeKey, std::string("classic")}},
       TrackingView::list, false,
       {{Store::kTrackingViewKey, std::string("list")}, {Store::kCaptureEnabledKey, false}}},
      {"another profile's legacy flag is left alone", {{Store::profileKey(Store::kLegacyEnabledKey, "other"), true}},
       TrackingView::timeline, false,
       {{Store::profileKey(Store::kLegacyEnabledKey, "other"), true},
        {Store::kTrackingViewKey, std::string("timeline")},
        {Store::kCaptureEnabledKey, false}}},
  };
  for (const LegacyCase& row : cases) {
    SCOPED_TRACE(row.name);
    runTask(preferences_->apply({}, [&] {
      std::vector<std::string> keys;
      for (const auto& [key, value] : preferences_->values()) keys.push_back(key);
      return keys;
    }()));
    seed(row.before);
    const AutotrackingProfilePreferences read = runTask(store_.readProfilePreferences(kProfile));
    EXPECT_EQ(read.view, row.view);
    EXPECT_EQ(read.captureEnabled, row.captureEnabled);
    EXPECT_EQ(stored(), row.after);
  }
}

TEST_F(TrackingPreferencesTest, ARefusedMigrationFailsAndKeepsTheLegacyKeys) {
  seed({{Store::kLegacyTrackingModeKey, std::string("classic")}});
  breakWrites();
  try {
    runTask(store_.readProfilePreferences(kProfile));
    FAIL() << "migrated without saving";
  } catch (const AutotrackingStateError& error) {
    EXPECT_STREQ(error.what(), "The tracking preferences could not be migrated.");
  }
  EXPECT_EQ(preferences_->getString(Store::kLegacyTrackingModeKey), "classic");
}

TEST_F(TrackingPreferencesTest, RefusedWritesFailWithTheirSentence) {
  breakWrites();
  const std::vector<std::pair<std::function<Task<void>()>, std::string>> writes = {
      {[this] { return store_.writeTrackingView(TrackingView::list); }, "The tracking view could not be saved."},
      {[this] { return store_.writeCaptureEnabled(true); }, "Capture enablement could not be saved."},
      {[this] { return store_.writeAutomatedControlSince(kProfile, Instant::fromSeconds(1)); },
       "The automated control watermark could not be saved."},
      {[this] { return store_.writeReviewPreset(kProfile, QuillvaneAutotrackingReviewPresetId::flow); },
       "The review preset could not be saved."},
      {[this] { return store_.writePrivacyPolicy(AutotrackingPrivacyPolicy{}); },
       "The privacy policy could not be saved."},
  };
  for (const auto& [write, sentence] : writes) {
    try {
      runTask(write());
      ADD_FAILURE() << "saved: " << sentence;
    } catch (const AutotrackingStateError& error) {
      EXPECT_EQ(error.what(), sentence);
    }
  }
  // Removing a watermark that is not there reports nothing.
  EXPECT_NO_THROW(runTask(store_.writeAutomatedControlSince(kProfile, std::nullopt)));
}

TEST_F(TrackingPreferencesTest, WithoutAPreferenceStoreReadsFindNothingAndWritesAreRefused) {
  Store detached{[] { return std::shared_ptr<PreferenceStore>(); }};
  EXPECT_THROW(runTask(detached.readProfilePreferences(kProfile)), AutotrackingStateError);
  EXPECT_THROW(runTask(detached.writeTrackingView(TrackingView::list)), AutotrackingStateError);
  EXPECT_EQ(runTask(detached.readPrivacyPolicy(kProfile)), AutotrackingPrivacyPolicy{});
  EXPECT_EQ(runTask(detached.readReviewPreset(kProfile)), QuillvaneAutotrackingReviewPresetId::balanced);
}

TEST_F(TrackingPreferencesTest, TheChosenViewAndCaptureFlagSurviveARestart) {
  runTask(store_.readProfilePreferences(kProfile));
  runTask(store_.writeTrackingView(TrackingView::list));
  runTask(store_.writeCaptureEnabled(true));
  restart();
  const AutotrackingProfilePreferences read = runTask(store_.readProfilePreferences(kProfile));
  EXPECT_EQ(read.view, TrackingView::list);
  EXPECT_TRUE(read.captureEnabled);
}

TEST_F(TrackingPreferencesTest, TheWatermarkIsAProfileKeyedUtcText) {
  const Instant since = Instant::fromMicros(1'765'880'400'123'456);
  runTask(store_.writeAutomatedControlSince(kProfile, since));
  EXPECT_EQ(Store::profileKey(Store::kAutomatedControlSinceKey, kProfile),
            "quillvane_automated_control_since_v1:p_a%2Fb%20c%C3%A9");
  EXPECT_EQ(stored(), (PreferenceMap{{"quillvane_automated_control_since_v1:p_a%2Fb%20c%C3%A9",
                                      std::string("2025-12-16T10:20:00.123456Z")}}));
  restart();
  EXPECT_EQ(runTask(store_.readAutomatedControlSince(kProfile)), since);
  EXPECT_EQ(runTask(store_.readAutomatedControlSince("another")), std::nullopt);

  runTask(store_.writeAutomatedControlSince(kProfile, std::nullopt));
  EXPECT_EQ(stored(), PreferenceMap{});
  // Removing what is not there is fine.
  EXPECT_NO_THROW(runTask(store_.writeAutomatedControlSince(kProfile, std::nullopt)));
}

TEST_F(TrackingPreferencesTest, AnUnreadableWatermarkIsAbsentButOneOfAnotherTypeFails) {
  const std::string key = Store::profileKey(Store::kAutomatedControlSinceKey, kProfile);
  seed({{key, std::string("yesterday")}});
  EXPECT_EQ(runTask(store_.readAutomatedControlSince(kProfile)), std::nullopt);
  seed({{key, true}});
  EXPECT_THROW(runTask(store_.readAutomatedControlSince(kProfile)), AutotrackingStateError);
}

TEST_F(TrackingPreferencesTest, APolicyUnderTheLegacyProfileKeyMovesToThePlainKey) {
  const std::string legacyKey = Store::profileKey(Store::kPrivacyPolicyKey, kProfile);
  seed({{legacyKey, std::string(R"({"captureScreenshots":true,"rules":[{"target":"appName","pattern":"Editor",)"
                                R"("actions":["redactTitle"]}]})")}});
  const AutotrackingPrivacyPolicy policy = runTask(store_.readPrivacyPolicy(kProfile));
  EXPECT_TRUE(policy.captureScreenshots);
  ASSERT_EQ(policy.rules.size(), 1u);
  EXPECT_EQ(policy.rules[0].id, "legacy-YXBwTmFtZTpFZGl0b3I=");
  const PreferenceMap after = stored();
  EXPECT_FALSE(after.contains(legacyKey));
  ASSERT_TRUE(after.contains(Store::kPrivacyPolicyKey));
  EXPECT_EQ(std::get<std::string>(after.at(Store::kPrivacyPolicyKey)), policy.toJson().dump());
}

TEST_F(TrackingPreferencesTest, AnUnreadablePolicyGivesTheDefaultAndStaysStored) {
  for (const std::string text : {"not json", "[1,2]", R"({"rules":[{"target":"appName","pattern":"x",)"
                                                      R"("actions":[],"priority":7.5}]})"}) {
    SCOPED_TRACE(text);
    seed({{Store::kPrivacyPolicyKey, text}});
    EXPECT_EQ(runTask(store_.readPrivacyPolicy(kProfile)), AutotrackingPrivacyPolicy{});
    EXPECT_EQ(preferences_->getString(Store::kPrivacyPolicyKey), text);
  }
  seed({{Store::kPrivacyPolicyKey, std::int64_t{3}}});
  EXPECT_THROW(runTask(store_.readPrivacyPolicy(kProfile)), AutotrackingStateError);
}

TEST_F(TrackingPreferencesTest, WrittenPolicyReadsBackTheSame) {
  AutotrackingPrivacyPolicy policy;
  policy.captureWindowTitles = false;
  AutotrackingPrivacyRule rule;
  rule.id = "r1";
  rule.target = AutotrackingPrivacyTarget::url;
  rule.pattern = "bank";
  rule.actions = {AutotrackingPrivacyAction::dropBeforeStorage};
  rule.activityCurationOperation = QuillvaneAutotrackingActivityCurationOperation::countTimeOnly;
  policy.rules.push_back(rule);
  runTask(store_.writePrivacyPolicy(policy));
  restart();
  EXPECT_EQ(runTask(store_.readPrivacyPolicy(kProfile)), policy);
}

TEST_F(TrackingPreferencesTest, AnUnknownReviewPresetReadsAsBalancedAndStays) {
  EXPECT_EQ(runTask(store_.readReviewPreset(kProfile)), QuillvaneAutotrackingReviewPresetId::balanced);
  seed({{Store::kReviewPresetKey, std::string("fast")}});
  EXPECT_EQ(runTask(store_.readReviewPreset(kProfile)), QuillvaneAutotrackingReviewPresetId::balanced);
  EXPECT_EQ(preferences_->getString(Store::kReviewPresetKey), "fast");
  runTask(store_.writeReviewPreset(kProfile, QuillvaneAutotrackingReviewPresetId::precise));
  restart();
  EXPECT_EQ(runTask(store_.readReviewPreset(kProfile)), QuillvaneAutotrackingReviewPresetId::precise);
  seed({{Store::kReviewPresetKey, false}});
  EXPECT_THROW(runTask(store_.readReviewPreset(kProfile)), AutotrackingStateError);
}

}  // namespace
}  // namespace qv::autotracking::test
