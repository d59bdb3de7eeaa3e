// The session's desktop access pass and the lineage coordinator it runs.
#include <gtest/gtest.h>

#include "quillvane/di/di.h"
#include "quillvane/di/di_test_world.h"
#include "quillvane/services/access/desktop_access_orchestrator.h"
#include "quillvane/services/authority/personal_umk_authority_lineage_coordinator.h"

namespace qv {
namespace {

TEST(DesktopAccessSession, EverySessionHasThePassAndASignedInOneTheLineageBesideTheEnrollment) {
  test::DiTestWorld world;
  world.run(Di::setup());
  auto signedOut = Di::find<access::DesktopAccessOrchestrator>();
  ASSERT_NE(signedOut, nullptr);
  EXPECT_NE(Di::find<authority::PersonalUmkAuthorityLineageCoordinator>(), nullptr);
  // Signed out, the pass ends before anything is asked of the server.
  EXPECT_TRUE(world.run(signedOut->synchronizeTeamAccess()).workspaceResults.empty());

  world.run(Di::activateAfterAuthentication(world.validToken("alice"), std::string("r1")));
  auto signedIn = Di::find<access::DesktopAccessOrchestrator>();
  ASSERT_NE(signedIn, nullptr);
  EXPECT_NE(signedIn, signedOut) << "each session builds its own";
  EXPECT_NE(Di::find<authority::PersonalUmkAuthorityLineageCoordinator>(), nullptr);
}

}  // namespace
}  // namespace qv
