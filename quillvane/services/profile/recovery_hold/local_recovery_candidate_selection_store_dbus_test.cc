// The candidate selection evidence over the session's real keyring: a
// process killed between the evidence write and the hold writes of a commit
// leaves a committed entry that a replay puts into the hold.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "base/async/run.h"
#include "base/ids/uuid.h"
#include "quillvane/services/profile/recovery_hold/local_recovery_pending_state_store.h"
#include "quillvane/services/profile/recovery_hold/testing/keyring_hold_fixture.h"
#include "quillvane/services/profile/recovery_hold/testing/recovery_hold_fixture.h"
#include "testing/fakes/spawn_self.h"

namespace qv::recovery_hold {
namespace {

constexpr char kSelectionChildVariable[] = "QV_CANDIDATE_SELECTION_CHILD";
const std::string kSelectionRequestDigest(64, 'd');
const std::string kSelectionReceiptDigest(64, 'f');

using test::KeyringHoldTest;

class CandidateSelectionCommitChild : public KeyringHoldTest {};

TEST_F(CandidateSelectionCommitChild, CommitsUntilKilled) {
  const char* profile = std::getenv(kSelectionChildVariable);
  if (!profile) GTEST_SKIP() << "only as the child of AKilledCommitIsReplayedIntoTheHold";
  LocalRecoveryPendingStateStore store(
      profile, std::make_shared<test::DyingAfterWrite>(scopedTo(profile), kCandidateSelectionEvidenceKey));
  runTask(store.commitCandidateSelection(kSelectionReceiptDigest, kSelectionRequestDigest));
  FAIL() << "the hold writes happened";
}

class CandidateSelectionInterruption : public KeyringHoldTest {};

TEST_F(CandidateSelectionInterruption, AKilledCommitIsReplayedIntoTheHold) {
  const std::string profile = "p_" + generateUuidV4();
  auto storage = scopedTo(profile);
  LocalRecoveryPendingStateStore store(profile, storage);
  runTask(store.writeStaging(test::stagingBundle(profile), test::stagingState(profile)));
  runTask(store.writeCandidatePrepared(test::preparedBundle(profile), test::preparedState(profile)));
  runTask(store.prepareCandidateSelection(test::keyOf(0x51), test::kCandidateDekId, test::keyOf(0x31),
                                          test::kCandidateUmkKeyId, test::kOperationId,
                                          Json{{"contract", "personal_recovery_candidate_selection_request.v1"}},
                                          kSelectionRequestDigest));
  // The hold moves on; the selected pair is the one recorded at preparation.
  runTask(store.writeCandidateHistoryCheckpoint(test::kCandidateCheckpoint, test::kOperationId));
  const std::string selectedState = test::preparedState(profile).toJson().dump();
  ASSERT_NE(*runTask(storage->read(kLocalRecoveryPendingStateKey)), selectedState);

  const pid_t child = qv::test::spawnSelfCase("CandidateSelectionCommitChild.CommitsUntilKilled",
                                              {std::string(kSelectionChildVariable) + "=" + profile});
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended on its own: " << WEXITSTATUS(status);

  const auto committed = runTask(store.readCandidateSelectionEvidence());
  ASSERT_TRUE(committed.has_value());
  EXPECT_EQ(committed->selectionReceiptDigest, kSelectionReceiptDigest);
  EXPECT_NE(*runTask(storage->read(kLocalRecoveryPendingStateKey)), selectedState);

  EXPECT_TRUE(runTask(store.replayCommittedCandidateSelection(kSelectionRequestDigest)));
  EXPECT_EQ(*runTask(storage->read(kLocalRecoveryPendingStateKey)), selectedState);
  EXPECT_EQ(*runTask(storage->read(kLocalRecoveryPendingKeyBundleKey)), test::preparedBundle(profile).toJson().dump());

  runTask(store.clearAfterCompletion(test::kOperationId));
  EXPECT_FALSE(runTask(storage->read(kLocalRecoveryPendingStateKey)).has_value());
  EXPECT_TRUE(runTask(storage->read(kCandidateSelectionEvidenceKey)).has_value());
  runTask(storage->remove(kCandidateSelectionEvidenceKey));
}

}  // namespace
}  // namespace qv::recovery_hold
