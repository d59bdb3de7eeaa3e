// The completion with the server exists only in a signed-in session; the
// device-only completion in every session with the hold and its stores. Both
// read the journal the session's Personal-change guard asks.
#include <gtest/gtest.h>

#include "quillvane/di/di.h"
#include "quillvane/di/di_test_world.h"
#include "quillvane/services/profile/journals/personal_recovery_completion_journal_store.h"
#include "quillvane/services/recovery/personal_recovery_completion_orchestrator.h"
#include "quillvane/services/recovery/personal_recovery_local_only_completion.h"

namespace qv {
namespace completion_session_test {

TEST(PersonalRecoveryCompletionSession, OnlyASignedInSessionCompletesWithTheServer) {
  test::DiTestWorld world;
  world.run(Di::setup());
  EXPECT_EQ(Di::find<recovery::PersonalRecoveryCompletionOrchestrator>(), nullptr);

  world.run(Di::activateAfterAuthentication(world.validToken("alice"), std::string("r1")));
  auto orchestrator = Di::find<recovery::PersonalRecoveryCompletionOrchestrator>();
  auto localOnly = Di::find<recovery::PersonalRecoveryLocalOnlyCompletion>();
  auto journals = Di::find<journals::PersonalRecoveryCompletionJournalStore>();
  ASSERT_NE(orchestrator, nullptr);
  ASSERT_NE(localOnly, nullptr);
  ASSERT_NE(journals, nullptr);
  EXPECT_FALSE(world.run(orchestrator->readCompletionJournal()).has_value());
  EXPECT_FALSE(world.run(localOnly->readCompletionJournal()).has_value());
  EXPECT_NO_THROW(world.run(journals->assertPersonalMutationAllowed()));
}

}  // namespace completion_session_test
}  // namespace qv
