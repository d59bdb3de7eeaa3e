#include "quillvane/di/di.h"

#include <gtest/gtest.h>

#include <memory>

namespace qv {
namespace {

struct SessionService {};

class DiTest : public ::testing::Test {
 protected:
  void SetUp() override { Di::resetForTesting(); }
  void TearDown() override { Di::resetForTesting(); }
};

TEST_F(DiTest, BeforeTheFirstSetUpNoProfileIsAttached) {
  EXPECT_EQ(Di::activeProfileId(), std::nullopt);
  EXPECT_FALSE(Di::hasAttachedProfile());
  EXPECT_FALSE(Di::isAuthenticated());
  EXPECT_FALSE(Di::isSessionTransitioning());
  EXPECT_EQ(Di::sessionTransitionFailure(), std::nullopt);
  EXPECT_EQ(Di::pendingAuthenticationAccessToken(), std::nullopt);
  EXPECT_EQ(Di::sessionGeneration().value(), 0);
}

TEST(DiSessionStateTest, StartsPreparingWithNothingAttached) {
  const DiSessionState state;
  EXPECT_EQ(state.phase, "preparing");
  EXPECT_EQ(state.generation.value(), 0);
  EXPECT_EQ(state.deviceConfiguration, nullptr);
  EXPECT_EQ(state.attachedProfileId, std::nullopt);
  EXPECT_EQ(state.canonicalPrincipalId, std::nullopt);
  EXPECT_EQ(state.preferenceAttachedProfileId, std::nullopt);
  EXPECT_EQ(state.previousProfileId, std::nullopt);
  EXPECT_EQ(state.pendingAuthentication, std::nullopt);
  EXPECT_FALSE(state.authenticated || state.transitioning || state.uiMounted || state.setupComplete ||
               state.hasAttachedProfile);
  EXPECT_FALSE(state.syncEventSubscription.isActive());
}

TEST_F(DiTest, TheGenerationNotifierIsOneObjectForTheProcess) {
  EXPECT_EQ(&Di::sessionGeneration(), &Di::sessionGeneration());
  int heard = 0;
  Subscription listening = Di::sessionGeneration().addListener([&heard] { ++heard; });
  Di::sessionGeneration().setValue(1);
  EXPECT_EQ(heard, 1);
}

TEST_F(DiTest, ResolvingAfterTheContainerIsClearedFailsUntilRegisteredAgain) {
  Di::container().registerInstance(std::make_shared<SessionService>());
  ASSERT_TRUE(Di::container().isRegistered<SessionService>());
  Di::container().clear();
  EXPECT_THROW(Di::container().resolve<SessionService>(), ServiceNotRegisteredError);
  Di::container().registerInstance(std::make_shared<SessionService>());
  EXPECT_NO_THROW(Di::container().resolve<SessionService>());
}

TEST_F(DiTest, TheContainerIsTheProcessContainer) {
  EXPECT_EQ(&Di::container(), &ServiceContainer::instance());
}

TEST_F(DiTest, ResetForTestingClearsTheContainer) {
  Di::container().registerInstance(std::make_shared<SessionService>());
  Di::resetForTesting();
  EXPECT_FALSE(Di::container().isRegistered<SessionService>());
}

}  // namespace
}  // namespace qv
