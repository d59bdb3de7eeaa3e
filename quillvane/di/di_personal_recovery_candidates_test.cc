// The candidate resolution coordinator exists only in a signed-in session,
// one per attached profile.
#include <gtest/gtest.h>

#include "quillvane/di/di.h"
#include "quillvane/di/di_test_world.h"
#include "quillvane/services/recovery/personal_recovery_candidate_resolution_coordinator.h"

namespace qv {
namespace {

TEST(PersonalRecoveryCandidateSession, OnlyASignedInSessionHasTheCoordinator) {
  test::DiTestWorld world;
  world.run(Di::setup());
  EXPECT_EQ(Di::find<recovery::PersonalRecoveryCandidateResolutionCoordinator>(), nullptr);

  world.run(Di::activateAfterAuthentication(world.validToken("alice"), std::string("r1")));
  const auto first = Di::find<recovery::PersonalRecoveryCandidateResolutionCoordinator>();
  EXPECT_NE(first, nullptr);

  world.run(Di::detachActiveProfile());
  EXPECT_EQ(Di::find<recovery::PersonalRecoveryCandidateResolutionCoordinator>(), nullptr);
}

}  // namespace
}  // namespace qv
