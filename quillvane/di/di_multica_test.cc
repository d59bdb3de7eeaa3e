// Each session has one Multica service over the profile's own storage, and
// the teardown ends it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quillvane/di/di.h"
#include "quillvane/di/di_test_world.h"
#include "quillvane/integrations/multica/multica_integration_service.h"
#include "quillvane/services/profile/preference_store.h"

namespace qv {
namespace {

using multica::MulticaIntegrationService;

TEST(DiMulticaTest, EachSessionHasItsOwnServiceOverTheProfilesStorageAndTheTeardownEndsIt) {
  test::DiTestWorld world;
  world.run(Di::setup());
  auto first = Di::find<MulticaIntegrationService>();
  ASSERT_NE(first, nullptr);
  const std::string profile = *Di::activeProfileId();
  multica::MulticaConfiguration configuration;
  configuration.serverUrl = "https://multica.example.com";
  multica::MulticaWorkspaceConfiguration eng;
  eng.id = "w1";
  eng.slug = "eng";
  eng.name = "Eng";
  configuration.workspaces = {eng};
  world.run(first->store().saveConfiguration(configuration, "token-1"));
  EXPECT_EQ(world.device().entries().at("profile/" + profile + "/multica_personal_access_token"), "token-1");
  EXPECT_TRUE(Di::find<PreferenceStore>()->containsKey("multica.configuration_v2")) << "in the live preferences";

  int publications = 0;
  Subscription watching = first->connectionState().addListener([&] { ++publications; });
  world.run(Di::detachActiveProfile());
  world.run(first->refresh());
  world.run(first->initialize());
  EXPECT_EQ(publications, 0) << "disposed: it publishes nothing more";

  auto next = Di::find<MulticaIntegrationService>();
  ASSERT_NE(next, nullptr);
  EXPECT_NE(next, first);
}

}  // namespace
}  // namespace qv
