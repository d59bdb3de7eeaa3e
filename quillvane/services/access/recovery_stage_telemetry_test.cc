// The unlock stage lines, compared whole, and the counts they refuse.
#include "quillvane/services/access/recovery_stage_telemetry.h"

#include <gtest/gtest.h>

#include "base/async/run.h"
#include "quillvane/services/keys/testing/key_manager_world.h"
#include "quillvane_crypto/errors.h"

namespace qv::recovery_stage_telemetry_test {
namespace {

using namespace ::qv::access;  // NOLINT

class RecoveryStageTelemetry : public ::testing::Test {
 protected:
  std::shared_ptr<keys::test::LinesSink> sink_ = std::make_shared<keys::test::LinesSink>();
  access::RecoveryStageTelemetry telemetry_{std::make_shared<AppLogger>(LogLevel::trace, sink_)};
};

TEST_F(RecoveryStageTelemetry, EachEventWritesOneLineOfNamesAndCounts) {
  telemetry_.marker(RecoveryStageMarker::submissionEmpty);
  telemetry_.marker(RecoveryStageMarker::migrationNotRequiredAfterRecovery);
  telemetry_.wrapFetch(RecoveryWrapSource::server, RecoveryWrapFetchPhase::started);
  telemetry_.wrapFetch(RecoveryWrapSource::stagedSetup, RecoveryWrapFetchPhase::available, 3, 2);
  telemetry_.wrapFetch(RecoveryWrapSource::filesystem, RecoveryWrapFetchPhase::unavailable, 0, 0);
  telemetry_.keyUnlockFailed(RecoveryFailureCategory::multipleSourcesFailed);
  telemetry_.teamAccessReturned(1, 2, 3, 6);
  telemetry_.projectBackfillFinished(false, 0, 2, 5);
  telemetry_.projectBackfillFinished(true, 0, 0, 1);
  telemetry_.projectBackfillFinished(false, 4, 0, 1);
  EXPECT_EQ(sink_->lines,
            (std::vector<std::string>{
                "[RECOVERY_STAGE] event=submissionEmpty",
                "[RECOVERY_STAGE] event=migrationNotRequiredAfterRecovery",
                "[RECOVERY_STAGE] event=wrapFetch phase=started source=server",
                "[RECOVERY_STAGE] event=wrapFetch phase=available source=stagedSetup wrap_count=3 usable_method_count=2",
                "[RECOVERY_STAGE] event=wrapFetch phase=unavailable source=filesystem wrap_count=0 usable_method_count=0",
                "[RECOVERY_STAGE] event=keyUnlockFailed category=multipleSourcesFailed",
                "[RECOVERY_STAGE] event=teamAccessReturned workspace_count=6 ready_count=3 pending_count=2 failed_count=1",
                "[RECOVERY_STAGE] event=projectBackfillFinished outcome=returned updated_count=5 skipped_locked_count=2 "
                "failed_count=0",
                "[RECOVERY_STAGE] event=projectBackfillFinished outcome=failed updated_count=1 skipped_locked_count=0 "
                "failed_count=0",
                "[RECOVERY_STAGE] event=projectBackfillFinished outcome=failed updated_count=1 skipped_locked_count=0 "
                "failed_count=4",
            }));
}

TEST_F(RecoveryStageTelemetry, InconsistentCountsAreRefusedAndWriteNothing) {
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string message;
  } cases[] = {
      {"more usable than wraps", [this] { telemetry_.wrapFetch(RecoveryWrapSource::server, RecoveryWrapFetchPhase::available, 2, 3); },
       "wrapCount"},
      {"negative wraps", [this] { telemetry_.wrapFetch(RecoveryWrapSource::server, RecoveryWrapFetchPhase::available, -1, 0); },
       "wrapCount"},
      {"negative usable", [this] { telemetry_.wrapFetch(RecoveryWrapSource::server, RecoveryWrapFetchPhase::failed, 1, -1); },
       "wrapCount"},
      {"sum short", [this] { telemetry_.teamAccessReturned(0, 1, 1, 3); }, "team access counts are inconsistent"},
      {"negative team", [this] { telemetry_.teamAccessReturned(-1, 1, 1, 1); }, "team access counts are inconsistent"},
      {"negative backfill", [this] { telemetry_.projectBackfillFinished(false, 0, -2, 5); },
       "project backfill counts must be nonnegative"},
  };
  for (const Case& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << c.name << " was written";
    } catch (const crypto::ArgumentError& error) {
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << c.name << ": " << error.what();
    }
  }
  EXPECT_TRUE(sink_->lines.empty());
}

TEST_F(RecoveryStageTelemetry, ClearingKeysRunsTheOperationAndRecordsNothing) {
  int cleared = 0;
  runTask(clearKeysWithQaPresenceObservation([&cleared]() -> Task<void> {
    ++cleared;
    co_return;
  }));
  EXPECT_EQ(cleared, 1);
  EXPECT_TRUE(sink_->lines.empty());
}

}  // namespace
}  // namespace qv::recovery_stage_telemetry_test
