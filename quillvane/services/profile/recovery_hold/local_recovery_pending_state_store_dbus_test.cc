// The hold over the session's real keyring: a process killed between the
// bundle's and the state's write leaves a hold that the next process judges
// incomplete, and that clearing removes.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "base/async/run.h"
#include "base/ids/uuid.h"
#include "quillvane/services/profile/local_recovery_pending_exception.h"
#include "quillvane/services/profile/recovery_hold/local_recovery_pending_state_store.h"
#include "quillvane/services/profile/recovery_hold/testing/keyring_hold_fixture.h"
#include "quillvane/services/profile/recovery_hold/testing/recovery_hold_fixture.h"
#include "testing/fakes/spawn_self.h"

namespace qv::recovery_hold {
namespace {

constexpr char kChildVariable[] = "QV_RECOVERY_HOLD_CHILD";

using test::KeyringHoldTest;

class RecoveryHoldInterruptionChild : public KeyringHoldTest {};

TEST_F(RecoveryHoldInterruptionChild, OpensTheHoldUntilKilled) {
  const char* profile = std::getenv(kChildVariable);
  if (!profile) GTEST_SKIP() << "only as the child of AProcessKilledBetweenTheTwoWritesLeavesAnIncompleteHold";
  LocalRecoveryPendingStateStore store(profile, std::make_shared<test::DyingAfterWrite>(scopedTo(profile)));
  runTask(store.writeStaging(test::stagingBundle(profile), test::stagingState(profile)));
  FAIL() << "the second write happened";
}

class RecoveryHoldInterruption : public KeyringHoldTest {};

TEST_F(RecoveryHoldInterruption, AProcessKilledBetweenTheTwoWritesLeavesAnIncompleteHold) {
  const std::string profile = "p_" + generateUuidV4();
  const pid_t child = qv::test::spawnSelfCase("RecoveryHoldInterruptionChild.OpensTheHoldUntilKilled",
                                              {std::string(kChildVariable) + "=" + profile});
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended on its own: " << WEXITSTATUS(status);

  auto storage = scopedTo(profile);
  LocalRecoveryPendingStateStore store(profile, storage);
  EXPECT_TRUE(runTask(storage->read(kLocalRecoveryPendingKeyBundleKey)).has_value());
  EXPECT_FALSE(runTask(storage->read(kLocalRecoveryPendingStateKey)).has_value());
  EXPECT_EQ(runTask(store.inspect()).reason, LocalRecoveryBlockerReason::incomplete);
  EXPECT_THROW(runTask(store.assertNoPendingRecovery()), LocalRecoveryPendingException);

  runTask(store.clearAfterCompletion(test::kOperationId));
  EXPECT_EQ(runTask(store.inspect()).reason, LocalRecoveryBlockerReason::none);
  EXPECT_FALSE(runTask(storage->read(kLocalRecoveryPendingKeyBundleKey)).has_value());
}

}  // namespace
}  // namespace qv::recovery_hold
