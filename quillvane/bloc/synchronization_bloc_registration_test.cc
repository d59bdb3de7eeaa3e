// The session container builds the sync settings with its guards: a local
// profile syncs nothing, HTTP sync is refused until a signed-in account's
// authority lifecycle allows it, and a lifecycle that holds personal work
// refuses ordinary sync too.
#include <gtest/gtest.h>

#include <memory>

#include "quillvane/bloc/synchronization_bloc.h"
#include "quillvane/di/di.h"
#include "quillvane/di/di_session.h"
#include "quillvane/di/di_test_world.h"
#include "quillvane/services/access/personal_authority_reconstruction_sync_exception.h"
#include "quillvane/services/runtime/testing/fake_authority_lifecycle.h"

namespace qv {
namespace {

TEST(SynchronizationSettingsRegistrationTest, ALocalSessionsSettingsRefuseHttpAndFollowTheLifecycle) {
  test::DiTestWorld world;
  world.run(Di::setup());
  auto sync = Di::find<SynchronizationBloc>();
  ASSERT_TRUE(sync);

  EXPECT_EQ(world.run(sync->enforceSingleSyncAuthority()), SyncAuthority::none);
  EXPECT_FALSE(sync->isEncryptionForced());
  world.run(sync->assertOrdinarySyncAllowed());
  EXPECT_THROW(world.run(sync->assertHttpSyncAllowed()), HttpSyncAccountAccessUnavailable);

  auto lifecycle = std::make_shared<testing::FakeAuthorityLifecycle>(PersonalAuthorityState::notRequired);
  world.run(lifecycle->run());
  Di::container().registerInstance<PersonalAuthorityReconstructionLifecycle>(lifecycle);
  EXPECT_THROW(world.run(sync->assertHttpSyncAllowed()), HttpSyncAccountAccessUnavailable)
      << "a local profile has no account to sync over HTTP";
  lifecycle->set(PersonalAuthorityState::contained);
  EXPECT_THROW(world.run(sync->assertOrdinarySyncAllowed()), PersonalAuthorityReconstructionSyncException);

  world.run(DiSession::teardownSession());
}

// The sign-out's HTTP switch is the session's sync settings, not a second
// holder of the same keys.
TEST(SynchronizationSettingsRegistrationTest, TheSignOutsHttpSwitchIsTheSessionsSyncSettings) {
  test::DiTestWorld world;
  world.run(Di::setup());
  auto sync = Di::find<SynchronizationBloc>();
  ASSERT_TRUE(sync);
  std::shared_ptr<HttpSyncControl> control = Di::find<HttpSyncControl>();
  ASSERT_TRUE(control);
  EXPECT_EQ(control.get(), static_cast<HttpSyncControl*>(sync.get()));
  world.run(DiSession::teardownSession());
}

}  // namespace
}  // namespace qv
