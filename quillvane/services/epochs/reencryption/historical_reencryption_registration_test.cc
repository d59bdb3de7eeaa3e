// Only a signed-in session holds the historical re-encryption services; its
// runtime starts the runner, and the teardown stops it and disposes the
// orchestrator.
#include <gtest/gtest.h>

#include "quillvane/di/di.h"
#include "quillvane/di/di_session.h"
#include "quillvane/di/di_test_world.h"
#include "quillvane/services/epochs/reencryption/historical_reencryption_background_runner.h"
#include "quillvane/services/epochs/reencryption/historical_reencryption_orchestrator.h"
#include "quillvane/services/epochs/reencryption/historical_reencryption_ticket_client.h"

namespace qv::epochs {
namespace {

TEST(HistoricalReencryptionRegistrationTest, OnlyASignedInSessionHoldsAndRunsTheJobServices) {
  qv::test::DiTestWorld world;
  world.run(Di::setup());
  EXPECT_FALSE(Di::find<HistoricalReencryptionWorker>());
  EXPECT_FALSE(Di::find<HistoricalReencryptionBackgroundRunner>());
  EXPECT_FALSE(Di::find<HistoricalReencryptionOrchestrator>());
  world.completePersonalAccessSetup("alice");
  world.run(Di::activateAfterAuthentication(world.validToken("alice"), std::string("r1")));
  auto client = Di::find<HistoricalReencryptionTicketClient>();
  ASSERT_TRUE(client);
  EXPECT_EQ(Di::find<HistoricalReencryptionTicketPortal>(), client);
  auto worker = Di::find<HistoricalReencryptionWorker>();
  auto runner = Di::find<HistoricalReencryptionBackgroundRunner>();
  auto orchestrator = Di::find<HistoricalReencryptionOrchestrator>();
  ASSERT_TRUE(worker);
  ASSERT_TRUE(runner);
  ASSERT_TRUE(orchestrator);
  EXPECT_EQ(worker->clientId(), Di::find<schema::Database>()->nodeId());
  EXPECT_TRUE(runner->isStarted());
  // The first run is over: the scripted backend refuses the ticket list.
  world.run(sleepFor(std::chrono::seconds(1)));
  EXPECT_FALSE(runner->isRunning());

  world.run(Di::detachActiveProfile());
  EXPECT_FALSE(runner->isStarted());
  EXPECT_TRUE(orchestrator->isDisposed());
  EXPECT_FALSE(Di::find<HistoricalReencryptionWorker>());
}

}  // namespace
}  // namespace qv::epochs
