// The forward engine exists only in a signed-in session, beside the history
// resolution it reopens the resolved history through.
#include <gtest/gtest.h>

#include "quillvane/di/di.h"
#include "quillvane/di/di_test_world.h"
#include "quillvane/services/recovery/personal_recovery_forward_engine.h"
#include "quillvane/services/recovery/personal_recovery_history_resolution_service.h"

namespace qv {
namespace {

TEST(PersonalRecoveryForwardSession, OnlyASignedInSessionHasTheEngine) {
  test::DiTestWorld world;
  world.run(Di::setup());
  EXPECT_EQ(Di::find<recovery::PersonalRecoveryForwardEngine>(), nullptr);

  world.run(Di::activateAfterAuthentication(world.validToken("alice"), std::string("r1")));
  EXPECT_NE(Di::find<recovery::PersonalRecoveryHistoryResolutionController>(), nullptr);
  auto first = Di::find<recovery::PersonalRecoveryForwardEngine>();
  EXPECT_NE(first, nullptr);
}

}  // namespace
}  // namespace qv
