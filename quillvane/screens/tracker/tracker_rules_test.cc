// The tracker's decisions that need no display: which day cards are open,
// when the list window grows, the workspace-key snapshot's generations, the
// capture switch's subtitle and the export file's name.
#include <gtest/gtest.h>

#include <cstdlib>

#include "quillvane/screens/tracker/csv_export.h"
#include "quillvane/screens/tracker/epoch_list_model.h"
#include "quillvane/screens/tracker/tracker_settings_sheet.h"
#include "quillvane/screens/tracker/tracker_workspace_key_snapshot.h"

namespace qv {
namespace {

using autotracking::AutotrackingLifecycleState;

TEST(TrackerDayExpansionTest, OnlyTheNewestDayOpensByDefaultAndChoicesForDaysStillShownAreKept) {
  EXPECT_EQ(mergeDayExpansion({"2025-12-14", "2025-12-13", "2025-12-12"}, {}),
            (std::map<std::string, bool>{{"2025-12-14", true}, {"2025-12-13", false}, {"2025-12-12", false}}));
  const std::map<std::string, bool> previous{{"2025-12-14", false}, {"2025-12-12", true}, {"2025-12-01", true}};
  EXPECT_EQ(mergeDayExpansion({"2025-12-15", "2025-12-14", "2025-12-12"}, previous),
            (std::map<std::string, bool>{{"2025-12-15", true}, {"2025-12-14", false}, {"2025-12-12", true}}))
      << "a new newest day opens, closed and opened days keep their state, a day gone is forgotten";
}

TEST(TrackerDayExpansionTest, EntryCountSaysEntryForOne) {
  EXPECT_EQ(entryCountText(1), "1 entry");
  EXPECT_EQ(entryCountText(0), "0 entries");
  EXPECT_EQ(entryCountText(2), "2 entries");
}

TEST(TrackerWindowGrowthTest, GrowsOnlyNearTheEndOfAScrollingListWithNothingPending) {
  struct Case {
    double remaining;
    double maxExtent;
    bool expanding;
    bool exhausted;
    bool grows;
  };
  const Case cases[] = {
      {600, 2000, false, false, true},   {601, 2000, false, false, false}, {0, 2000, true, false, false},
      {0, 0, false, false, false},       {0, 2000, false, true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EpochWindowGrowth::shouldGrow(c.remaining, c.maxExtent, c.expanding, c.exhausted), c.grows)
        << c.remaining << " " << c.maxExtent << " " << c.expanding << " " << c.exhausted;
  }
}

TEST(TrackerWorkspaceKeySnapshotTest, OnlyTheNewestRefreshUnderTheSameProfilePublishes) {
  TrackerWorkspaceKeySnapshot snapshot;
  EXPECT_TRUE(snapshot.activateProfile("a"));
  EXPECT_FALSE(snapshot.activateProfile("a"));
  EXPECT_EQ(snapshot.generation(), 1);

  const int first = snapshot.beginRefresh("a");
  const int second = snapshot.beginRefresh("a");
  EXPECT_EQ(second, first + 1);
  EXPECT_TRUE(snapshot.publish("a", {"w2"}, "a", second));
  EXPECT_FALSE(snapshot.publish("a", {"w1"}, "a", first)) << "the older load finishing last is dropped";
  EXPECT_EQ(snapshot.keys(), std::vector<std::string>{"w2"});

  const int underA = snapshot.beginRefresh("a");
  EXPECT_TRUE(snapshot.keys().empty()) << "a refresh empties the set";
  EXPECT_TRUE(snapshot.activateProfile("b"));
  EXPECT_FALSE(snapshot.publish("b", {"w1"}, "a", underA));
  const int underB = snapshot.beginRefresh("b");
  EXPECT_EQ(underB, underA + 2) << "a profile change and the refresh both raise the generation";
  EXPECT_FALSE(snapshot.publish("a", {"w1"}, "b", underB)) << "the profile changed while it loaded";
  EXPECT_TRUE(snapshot.keys().empty());
}

TEST(TrackerCaptureSubtitleTest, FollowsTheCaptureFlagAndTheLifecycle) {
  EXPECT_EQ(captureSubtitle(false, AutotrackingLifecycleState::running), "Off for this profile");
  const std::pair<AutotrackingLifecycleState, const char*> rows[] = {
      {AutotrackingLifecycleState::unavailable, "Enabled; unavailable"},
      {AutotrackingLifecycleState::disabled, "Enabled; not running"},
      {AutotrackingLifecycleState::starting, "Starting for this profile"},
      {AutotrackingLifecycleState::running, "Running for this profile"},
      {AutotrackingLifecycleState::degraded, "Enabled; needs attention"},
      {AutotrackingLifecycleState::blocked, "Enabled; blocked"},
      {AutotrackingLifecycleState::stopping, "Stopping"},
  };
  for (const auto& [lifecycle, text] : rows) EXPECT_EQ(captureSubtitle(true, lifecycle), text);
}

TEST(TrackerCsvFileNameTest, NamesTheFileAfterTheLocalMinute) {
  const char* previous = std::getenv("TZ");
  const std::string kept = previous ? previous : "";
  setenv("TZ", "Asia/Kolkata", 1);
  tzset();
  // 2025-12-14 07:35:59 UTC is 13:05:59 in Kolkata.
  EXPECT_EQ(CsvExport::fileNameAt(Instant::fromSeconds(1765697759)), "quillvane-export-202512141305.csv");
  if (previous) {
    setenv("TZ", kept.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
}  // namespace qv
