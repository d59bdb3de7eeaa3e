// Where an acceptance left prepared is recovered, and which failures leave
// only that acceptance prepared.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

#include "quillvane/services/autotracking/review/prepared_recovery.h"
#include "quillvane/services/autotracking/review/review_test_support.h"
#include "quillvane/services/autotracking/review/running_reservations.h"
#include "quillvane/services/epochs/epoch_store_events.h"
#include "quillvane/services/epochs/epoch_store_writes.h"
#include "tracking_contracts/errors.h"

namespace qv::autotracking {
namespace {

using namespace std::chrono_literals;
using review_test::clock;

AutotrackingStoredSuggestion prepared(Instant start, Instant end) {
  return review_test::suggestion("s", start, end).copyWith({.epochId = std::string("epoch-1")});
}

const AutotrackingRecoveryWindow kDay{clock(0, 0), clock(0, 0) + 24h, true};

TEST(PreparedRecoveryWindowTest, ARecordInsideTheDayAndEndedBeforeAsOfIsRecoveredInIt) {
  const auto window = autotrackingPreparedRecoveryWindow(prepared(clock(9, 0), clock(10, 0)), kDay, clock(12, 0));
  ASSERT_TRUE(window.has_value());
  EXPECT_EQ(window->start(), kDay.start);
  EXPECT_EQ(window->end(), kDay.end);
}

TEST(PreparedRecoveryWindowTest, SkippedRecords) {
  AutotrackingStoredSuggestion nudgedLate = prepared(clock(9, 0), clock(10, 0));
  AutotrackingPendingMapping mapping = nudgedLate.pending();
  mapping.endNudge = 3h;
  nudgedLate = nudgedLate.copyWith({.pending = mapping});
  struct Case {
    const char* name;
    AutotrackingStoredSuggestion record;
    std::optional<AutotrackingRecoveryWindow> window;
    Instant asOf;
  };
  const std::vector<Case> cases = {
      {"no window", prepared(clock(9, 0), clock(10, 0)), std::nullopt, clock(12, 0)},
      {"a mapped end after as-of", nudgedLate, kDay, clock(12, 0)},
      {"a source end after as-of", prepared(clock(9, 0), clock(13, 0)), kDay, clock(12, 0)},
      {"a record of the day before", prepared(clock(9, 0) - 24h, clock(10, 0) - 24h), kDay, clock(12, 0)},
      {"a record reaching into the next day", prepared(clock(23, 0), clock(23, 0) + 2h), kDay, clock(12, 0) + 24h},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(autotrackingPreparedRecoveryWindow(c.record, c.window, c.asOf).has_value()) << c.name;
  }
}

TEST(PreparedRecoveryWindowTest, ASummaryRecoversInTheUtcDayOfTheSourceStart) {
  const AutotrackingRecoveryWindow period{clock(0, 0) - 10 * 24h, clock(0, 0) + 20 * 24h, false};
  const auto window = autotrackingPreparedRecoveryWindow(prepared(clock(9, 0), clock(10, 0)), period, clock(12, 0));
  ASSERT_TRUE(window.has_value());
  EXPECT_EQ(window->start(), clock(0, 0));
  EXPECT_EQ(window->end(), clock(0, 0) + 24h);
  EXPECT_FALSE(autotrackingPreparedRecoveryWindow(prepared(clock(23, 0), clock(23, 0) + 2h), period, clock(12, 0) + 24h)
                   .has_value())
      << "a record across midnight UTC fits no single day";
}

TEST(PreparedRecoveryWindowTest, OnlyBlockedWritesAndTheAcceptancesOwnConflictsStayLocal) {
  auto local = [](auto error) { return autotrackingIsAcceptanceLocalRecoveryFailure(std::make_exception_ptr(error)); };
  EXPECT_TRUE(local(EncryptedWriteBlockedException(EncryptedWriteBlockEvent{})));
  EXPECT_TRUE(local(tracking::StateError(kPreparedOverlapMessage)));
  EXPECT_TRUE(local(tracking::StateError(kFrozenPrefixMessage)));
  EXPECT_FALSE(local(tracking::StateError("Autotracking review profile is detached.")));
  EXPECT_FALSE(local(tracking::StateError(kTwoActiveEpochsMessage)));
  EXPECT_FALSE(local(EpochStaleWriteException()));
  EXPECT_FALSE(local(std::runtime_error(kPreparedOverlapMessage)));
}

}  // namespace
}  // namespace qv::autotracking
