// The session's guard of cached Personal data keys while a recovery hold
// stands and the start-up check reports that recovery in progress: only the
// completion's own local cleanup of the held operation passes it.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/async/run.h"
#include "quillvane/di/di_registrations.h"
#include "quillvane/di/service_container.h"
#include "quillvane/services/access/contract_documents.h"
#include "quillvane/services/profile/journals/personal_recovery_completion_journal_store.h"
#include "quillvane/services/profile/recovery_hold/local_recovery_pending_state_store.h"
#include "quillvane/services/profile/recovery_hold/testing/recovery_hold_fixture.h"
#include "quillvane/services/runtime/testing/fake_authority_lifecycle.h"
#include "testing/fakes/in_memory_secure_storage.h"

namespace qv {
namespace read_cache_guard_test {

using journals::PersonalRecoveryCompletionJournal;
using journals::PersonalRecoveryCompletionJournalStore;
using journals::PersonalRecoveryCompletionPhase;
using Json = PersonalRecoveryCompletionJournal::Json;

constexpr char kProfile[] = "p_guard";
constexpr char kOtherOperation[] = "1d2c3b4a-5e6f-4a7b-8c9d-0e1f2a3b4c5d";
const std::string kDigest(64, 'a');

PersonalRecoveryCompletionJournal cleanupJournal(const std::string& operationId) {
  const Json checkpoint = {{"contract", "personal_history_checkpoint.v1"},
                           {"status", "available"},
                           {"digest", kDigest},
                           {"record_count", 2},
                           {"tombstone_count", 0}};
  PersonalRecoveryCompletionJournal j;
  j.profileId = kProfile;
  j.operationId = operationId;
  j.holdGeneration = "hold-1";
  j.recoveryCapability = "personal_dek_activation_lineage.v1";
  j.cutoverGeneration = 2;
  j.localAdoption = Json{{"contract", "personal_recovery_local_adoption.v1"},
                         {"post_write_checkpoint", checkpoint},
                         {"encrypted_envelope_digest", kDigest},
                         {"record_count", 2},
                         {"tombstone_count", 0}};
  j.syncSelection = journals::PersonalRecoverySyncSelection::http;
  const Json request = j.completionRequest();
  const Json receipt = {{"contract", "personal_recovery_completion_receipt.v1"},
                        {"receipt_id", "receipt-1"},
                        {"operation_id", j.operationId},
                        {"hold_generation", j.holdGeneration},
                        {"candidate_umk_key_id", recovery_hold::test::kCandidateUmkKeyId},
                        {"candidate_personal_dek_id", recovery_hold::test::kCandidateDekId},
                        {"local_adoption", j.localAdoption},
                        {"team_grant_outcomes", j.teamGrantOutcomes},
                        {"completed_at", "2026-12-28T10:00:00Z"},
                        {"replay_request", request},
                        {"replay_request_digest", access::contractDigest(request, "")}};
  return j.advance(PersonalRecoveryCompletionPhase::syncStagingCleaned, receipt);
}

// A session's container with a prepared hold, the gate reporting it and a
// completion journal of `journalOperation` at its local cleanup step.
struct GuardWorld {
  explicit GuardWorld(const std::string& journalOperation,
                      PersonalAuthorityState gate = PersonalAuthorityState::recoveryInProgress) {
    auto storage = std::make_shared<test::InMemorySecureStorage>();
    hold = std::make_shared<recovery_hold::LocalRecoveryPendingStateStore>(kProfile, storage);
    runTask(hold->writeStaging(recovery_hold::test::stagingBundle(kProfile), recovery_hold::test::stagingState(kProfile)));
    runTask(hold->writeCandidatePrepared(recovery_hold::test::preparedBundle(kProfile),
                                         recovery_hold::test::preparedState(kProfile)));
    completion = std::make_shared<PersonalRecoveryCompletionJournalStore>(kProfile, storage);
    runTask(completion->write(cleanupJournal(journalOperation)));
    container.registerInstance(hold);
    container.registerInstance(completion);
    container.registerInstance<PersonalAuthorityReconstructionLifecycle>(
        std::make_shared<testing::FakeAuthorityLifecycle>(gate));
    context.container = &container;
    context.profileId = kProfile;
  }

  // "allowed", or the refusal's message.
  std::string outcome(bool insideCleanup) {
    const SessionCheck guard = personalDekReadCacheGuardOf(context);
    std::function<Task<std::string>()> check = [guard]() -> Task<std::string> {
      try {
        co_await guard();
      } catch (const std::exception& refused) {
        co_return std::string(refused.what());
      }
      co_return std::string("allowed");
    };
    if (!insideCleanup) return runTask(check());
    std::string seen;
    std::function<Task<void>()> cleanup = [&seen, check]() -> Task<void> { seen = co_await check(); };
    runTask(completion->runAuthorizedLocalCleanup<void>(std::move(cleanup)));
    return seen;
  }

  ServiceContainer container;
  SessionServicesContext context;
  std::shared_ptr<recovery_hold::LocalRecoveryPendingStateStore> hold;
  std::shared_ptr<PersonalRecoveryCompletionJournalStore> completion;
};

TEST(PersonalDekReadCacheGuard, OnlyTheCompletionsOwnCleanupOfTheHeldOperationPasses) {
  const std::string gateRefusal = "Personal authority is not in order.";
  struct Case {
    const char* caller;
    std::string journalOperation;
    bool insideCleanup;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"a reader outside the cleanup", recovery_hold::test::kOperationId, false, gateRefusal},
      {"the cleanup of the held operation", recovery_hold::test::kOperationId, true, "allowed"},
      {"the cleanup of another operation's journal", kOtherOperation, true, gateRefusal},
  };
  for (const Case& c : cases) {
    GuardWorld world(c.journalOperation);
    ASSERT_TRUE(runTask(world.hold->inspect()).isValidPending()) << c.caller;
    EXPECT_EQ(world.outcome(c.insideCleanup), c.expected) << c.caller;
  }
}

TEST(PersonalDekReadCacheGuard, WithTheGateClearTheHoldStillRefusesEveryOtherReader) {
  GuardWorld world(recovery_hold::test::kOperationId, PersonalAuthorityState::notRequired);
  EXPECT_EQ(world.outcome(false),
            "LocalRecoveryPendingException(Local recovery is pending. Synchronization stays off until recovery is "
            "completed or safely rolled back.)");
  EXPECT_EQ(world.outcome(true), "allowed");
}

}  // namespace read_cache_guard_test
}  // namespace qv
