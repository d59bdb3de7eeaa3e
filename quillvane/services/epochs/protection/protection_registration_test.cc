// A session registers the protection jobs, and the teardown disposes the
// migration and the re-encryption before the container is cleared.
#include <gtest/gtest.h>

#include "quillvane/di/di_session.h"
#include "quillvane/di/di_test_world.h"
#include "quillvane/services/epochs/protection/epoch_migration_service.h"
#include "quillvane/services/epochs/protection/epoch_project_key_backfill_service.h"
#include "quillvane/services/epochs/protection/epoch_reencryption_service.h"
#include "quillvane/services/epochs/protection/legacy_orphaned_dek_repair_service.h"

namespace qv::epochs {
namespace {

TEST(ProtectionRegistrationTest, ASessionHoldsTheJobsAndTeardownDisposesThem) {
  qv::test::DiTestWorld world;
  world.run(Di::setup());
  auto migration = Di::find<EpochMigrationService>();
  auto reencryption = Di::find<EpochReencryptionService>();
  ASSERT_TRUE(migration);
  ASSERT_TRUE(reencryption);
  EXPECT_TRUE(Di::find<EpochProjectKeyBackfillService>());
  EXPECT_TRUE(Di::find<PersonalDekRotationService>());
  EXPECT_TRUE(Di::find<WorkspaceDekRotationService>());
  EXPECT_EQ(world.run(migration->countPlaintextEpochs()), 0);

  world.run(DiSession::teardownSession());
  EXPECT_FALSE(Di::find<EpochMigrationService>());
  EXPECT_TRUE(migration->isDisposed());
  EXPECT_TRUE(reencryption->isDisposed());
}

}  // namespace
}  // namespace qv::epochs
