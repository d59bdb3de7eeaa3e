// Which saved Epochs collide with a range, and the free slot offered instead.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/async/run.h"
#include "quillvane/utils/testing/local_zone_scope.h"
#include "quillvane/widgets/time_range/date_time_range_manager.h"

namespace qv {
namespace {

using schema::EpochEntity;
using testing::localAt;

DateTime at(int hour, int minute) { return localAt(2025, 6, 10, hour, minute); }

EpochEntity epoch(std::string title, DateTime start, std::optional<DateTime> end) {
  EpochEntity saved;
  saved.id = title;
  saved.title = std::move(title);
  saved.start = start.instant();
  if (end) saved.end = end->instant();
  return saved;
}

class FakeRangeQuery final : public EpochRangeQuery {
 public:
  Task<std::vector<EpochEntity>> epochsBetween(DateTimeRange range) override {
    asked.push_back(range);
    if (failure) throw std::runtime_error(*failure);
    co_return answer;
  }

  std::vector<EpochEntity> answer;
  std::vector<DateTimeRange> asked;
  std::optional<std::string> failure;
};

class OverlapConflictsTest : public ::testing::Test {
 protected:
  DateTimeRangeManager manager(std::optional<DateTime> start, std::optional<DateTime> end) {
    return DateTimeRangeManager(start, end, query_, clock_);
  }

  testing::LocalZoneScope zone_{"Europe/Berlin"};
  FakeClock clock_{at(12, 0).instant()};
  std::shared_ptr<FakeRangeQuery> query_ = std::make_shared<FakeRangeQuery>();
};

TEST_F(OverlapConflictsTest, OnlyEpochsReachingIntoTheRangeConflict) {
  query_->answer = {epoch("ends at start", at(8, 0), at(9, 0)), epoch("inside", at(9, 30), at(10, 0)),
                    epoch("starts at end", at(11, 0), at(11, 30)), epoch("over the end", at(10, 30), at(11, 15))};
  auto range = manager(at(9, 0), at(11, 0));
  std::vector<EpochEntity> conflicts = runTask(range.conflictDetection());
  ASSERT_EQ(conflicts.size(), 2u);
  EXPECT_EQ(conflicts[0].title, "inside");
  EXPECT_EQ(conflicts[1].title, "over the end");
  ASSERT_EQ(query_->asked.size(), 1u);
  EXPECT_EQ(query_->asked[0].start, at(9, 0));
  EXPECT_EQ(query_->asked[0].end, at(11, 0));
}

TEST_F(OverlapConflictsTest, AnOpenRangeRunsToNow) {
  query_->answer = {epoch("earlier", at(11, 0), at(11, 50))};
  auto range = manager(at(11, 30), std::nullopt);
  EXPECT_EQ(runTask(range.conflictDetection()).size(), 1u);
  ASSERT_EQ(query_->asked.size(), 1u);
  EXPECT_EQ(query_->asked[0].end, at(12, 0));
}

// The clock reads 12:00: a running Epoch covers its start up to then.
TEST_F(OverlapConflictsTest, ARunningEpochConflictsUpToNow) {
  struct Case {
    DateTime start;
    DateTime end;
    bool conflicts;
    const char* why;
  };
  query_->answer = {epoch("running", at(11, 0), std::nullopt)};
  for (const Case& c : std::vector<Case>{
           {at(10, 30), at(11, 30), true, "an ended range over its start"},
           {at(11, 15), at(11, 45), true, "an ended range inside its run so far"},
           {at(10, 0), at(11, 0), false, "ending where it started only touches it"},
       }) {
    auto range = manager(c.start, c.end);
    std::vector<EpochEntity> found = runTask(range.conflictDetection());
    EXPECT_EQ(found.size(), c.conflicts ? 1u : 0u) << c.why;
  }

  // The free slot around it treats it as ending now, and so does the label.
  std::vector<EpochEntity> conflicts = {epoch("running", at(11, 0), std::nullopt), epoch("ended", at(9, 0), at(9, 30))};
  auto range = manager(at(9, 0), at(12, 0));
  EXPECT_EQ(range.proposeTimeSlot(conflicts), (TimeSlotSuggestion{at(9, 30), at(11, 0)}));
  auto open = manager(at(10, 0), std::nullopt);
  EXPECT_EQ(open.proposeTimeSlot(conflicts), (TimeSlotSuggestion{at(12, 0), std::nullopt}));
}

TEST_F(OverlapConflictsTest, ABackwardsOrStartlessRangeAsksNothing) {
  query_->answer = {epoch("any", at(9, 0), at(10, 0))};
  auto backwards = manager(at(11, 0), at(10, 0));
  EXPECT_TRUE(runTask(backwards.conflictDetection()).empty());
  auto future = manager(at(13, 0), std::nullopt);
  EXPECT_TRUE(runTask(future.conflictDetection()).empty());
  auto startless = DateTimeRangeManager(std::nullopt, std::nullopt, query_, clock_);
  EXPECT_TRUE(runTask(startless.conflictDetection()).empty());
  EXPECT_TRUE(query_->asked.empty());
}

TEST_F(OverlapConflictsTest, ErrorsOfTheQueryPassThrough) {
  query_->failure = "database is locked";
  auto range = manager(at(9, 0), at(10, 0));
  EXPECT_THROW(runTask(range.conflictDetection()), std::runtime_error);
}

struct SlotCase {
  std::string name;
  std::vector<std::pair<DateTime, DateTime>> conflicts;
  TimeSlotSuggestion expected;
};

TEST_F(OverlapConflictsTest, TheLongestFreeGapIsSuggestedEarliestFirst) {
  std::vector<SlotCase> cases = {
      {"separate", {{at(9, 30), at(10, 0)}, {at(11, 0), at(11, 30)}}, {at(10, 0), at(11, 0)}},
      {"flush with both bounds", {{at(9, 0), at(10, 0)}, {at(11, 0), at(12, 0)}}, {at(10, 0), at(11, 0)}},
      {"covering", {{at(8, 0), at(13, 0)}}, {}},
      {"merged", {{at(10, 0), at(11, 0)}, {at(9, 30), at(10, 30)}}, {at(11, 0), at(12, 0)}},
      {"first gap longest", {{at(10, 0), at(10, 30)}, {at(11, 0), at(11, 30)}}, {at(9, 0), at(10, 0)}},
      {"middle gap longest", {{at(11, 30), at(12, 0)}, {at(9, 30), at(10, 0)}}, {at(10, 0), at(11, 30)}},
      {"touching stay apart", {{at(9, 0), at(10, 0)}, {at(10, 0), at(11, 0)}}, {at(11, 0), at(12, 0)}},
  };
  for (const SlotCase& c : cases) {
    std::vector<EpochEntity> conflicts;
    for (const auto& [from, to] : c.conflicts) conflicts.push_back(epoch(c.name, from, to));
    auto range = manager(at(9, 0), at(12, 0));
    EXPECT_EQ(range.proposeTimeSlot(conflicts), c.expected) << c.name;
    for (std::size_t i = 1; i < conflicts.size(); ++i) {
      EXPECT_LE(conflicts[i - 1].start, conflicts[i].start) << c.name << ": sorted in place";
    }
  }
}

TEST_F(OverlapConflictsTest, WithoutConflictsTheRangeItselfIsSuggested) {
  std::vector<EpochEntity> none;
  auto closed = manager(at(9, 0), at(12, 0));
  EXPECT_EQ(closed.proposeTimeSlot(none), (TimeSlotSuggestion{at(9, 0), at(12, 0)}));
  auto open = manager(at(9, 0), std::nullopt);
  EXPECT_EQ(open.proposeTimeSlot(none), (TimeSlotSuggestion{at(9, 0), std::nullopt}));
}

TEST_F(OverlapConflictsTest, AnOpenRangeIsOfferedToStartWhenTheLastConflictEnded) {
  std::vector<EpochEntity> conflicts = {epoch("b", at(9, 50), at(10, 10)), epoch("a", at(8, 30), at(9, 40))};
  auto open = manager(at(9, 0), std::nullopt);
  TimeSlotSuggestion slot = open.proposeTimeSlot(conflicts);
  EXPECT_EQ(slot, (TimeSlotSuggestion{at(10, 10), std::nullopt}));
  EXPECT_EQ(TimeUtils::epochEntityLabel(slot.start, slot.end), "10:10 - currently tracking");

  std::vector<EpochEntity> before = {epoch("a", at(8, 0), at(9, 0))};
  EXPECT_EQ(open.proposeTimeSlotWithNullEnd(before), TimeSlotSuggestion{});
}

}  // namespace
}  // namespace qv
