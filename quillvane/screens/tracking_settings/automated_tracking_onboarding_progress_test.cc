// The set-up progress as one text of the real preference file: what reads
// back, and every malformed text read as no progress.
#include "quillvane/screens/tracking_settings/automated_tracking_onboarding_progress.h"

#include <gtest/gtest.h>

#include "base/async/run.h"
#include "testing/fakes/temp_dir.h"

namespace qv::autotracking::test {
namespace {

using Store = SharedPreferencesAutomatedTrackingOnboardingStore;

TEST(OnboardingProgressStore, WritesCompactJsonThatAFreshStoreReadsBack) {
  qv::test::TempDir dir;
  auto preferences = std::make_shared<PreferenceStore>(PreferenceStore::fileIn(dir.path()));
  Store store([&] { return preferences; });
  EXPECT_FALSE(runTask(store.read()));
  AutomatedTrackingOnboardingProgress progress;
  progress.step = AutomatedTrackingOnboardingStep::privacy;
  progress.skipped = true;
  progress.lastSetupOutcome = QuillvaneAutotrackingSetupOutcome::cancelled;
  runTask(store.write(progress));

  auto reopened = std::make_shared<PreferenceStore>(PreferenceStore::fileIn(dir.path()));
  EXPECT_EQ(reopened->getString(Store::kKey),
            R"({"version":2,"step":"privacy","completed":false,"skipped":true,"compact":false,"lastSetupOutcome":"cancelled"})");
  Store again([&] { return reopened; });
  EXPECT_EQ(runTask(again.read()), progress);
}

TEST(OnboardingProgressStore, WithoutAPreferenceStoreReadsNothingAndRefusesWrites) {
  Store store([] { return std::shared_ptr<PreferenceStore>(); });
  EXPECT_FALSE(runTask(store.read()));
  EXPECT_THROW(runTask(store.write({})), PreferenceStoreError);
}

TEST(OnboardingProgressJson, ReadsNullAndAbsentFlagsAsFalseAndRefusesMalformedTexts) {
  const auto lenient = AutomatedTrackingOnboardingProgress::fromJsonText(
      R"({"version":1,"step":"readiness","completed":null,"lastSetupOutcome":null})");
  ASSERT_TRUE(lenient);
  EXPECT_EQ(lenient->version, 1);
  EXPECT_EQ(lenient->step, AutomatedTrackingOnboardingStep::readiness);
  EXPECT_FALSE(lenient->completed);
  EXPECT_FALSE(lenient->compact);
  EXPECT_FALSE(lenient->lastSetupOutcome);

  const char* refused[] = {
      "",
      "not json",
      "[]",
      R"({"step":"capture"})",
      R"({"version":"2","step":"capture"})",
      R"({"version":2.5,"step":"capture"})",
      R"({"version":2})",
      R"({"version":2,"step":"welcome"})",
      R"({"version":2,"step":"capture","completed":"yes"})",
      R"({"version":2,"step":"capture","compact":1})",
      R"({"version":2,"step":"capture","lastSetupOutcome":"unknown"})",
      R"({"version":2,"step":"capture","lastSetupOutcome":3})",
      R"({"version":99999999999,"step":"capture"})",
  };
  for (const char* text : refused) {
    EXPECT_FALSE(AutomatedTrackingOnboardingProgress::fromJsonText(text)) << text;
  }
}

}  // namespace
}  // namespace qv::autotracking::test
