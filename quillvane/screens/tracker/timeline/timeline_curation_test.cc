#include "quillvane/screens/tracker/timeline/timeline_curation.h"

#include <gtest/gtest.h>

#include <chrono>

namespace qv {
namespace {

using namespace std::chrono_literals;
using Operation = autotracking::QuillvaneAutotrackingActivityCurationOperation;

TEST(TimelineCurationText, DurationsAreTruncatedToTheirLargestUnits) {
  const struct {
    Duration duration;
    const char* text;
  } cases[] = {
      {45s, "45s"},          {0s, "0s"},   {59s + 999ms, "59s"}, {60s, "1m"}, {12min + 59s, "12m"},
      {59min + 59s, "59m"},  {2h, "2h"},   {2h + 30s, "2h"},     {65min, "1h 5m"}, {25h + 59min + 59s, "25h 59m"},
  };
  for (const auto& c : cases) EXPECT_EQ(timelineCurationDurationText(c.duration), c.text) << c.text;
}

TEST(TimelineCurationText, OutcomesNameWhatHappenedToTheTime) {
  EXPECT_EQ(timelineCurationOutcomeText(Operation::countAsBreak, 45s, std::nullopt), "45s counted as break.");
  EXPECT_EQ(timelineCurationOutcomeText(Operation::countTimeOnly, 65min, std::string("report.md")),
            "1h 5m retained in report.md.");
  EXPECT_EQ(timelineCurationOutcomeText(Operation::countTimeOnly, 65min, std::nullopt),
            "1h 5m retained in adjacent work.");
  EXPECT_EQ(timelineCurationOutcomeText(Operation::excludeEntirely, 2h, std::nullopt),
            "2h excluded from review totals.");
  // A destination only matters where the time is kept.
  EXPECT_EQ(timelineCurationOutcomeText(Operation::countAsBreak, 12min, std::string("Kate")), "12m counted as break.");
}

TEST(TimelineCurationText, AutomaticUndoLabelsLowerTheOperationsLabel) {
  EXPECT_EQ(timelineAutomaticCurationUndoLabel(Operation::countAsBreak), "Make mark its time as a break automatic");
  EXPECT_EQ(timelineAutomaticCurationUndoLabel(Operation::countTimeOnly), "Make keep its time as work automatic");
  EXPECT_EQ(timelineAutomaticCurationUndoLabel(Operation::excludeEntirely), "Make remove its time too automatic");
}

}  // namespace
}  // namespace qv
