// The session container builds the Epoch store with its privacy graph, the
// tray's stop action finds it, and the teardown disposes it.
#include <gtest/gtest.h>

#include "base/async/sleep.h"
#include "quillvane/bloc/epochs_bloc.h"
#include "quillvane/bloc/synchronization_bloc.h"
#include "quillvane/bloc/workspace_filter_bloc.h"
#include "quillvane/di/di_session.h"
#include "quillvane/di/di_test_world.h"
#include "quillvane/services/epochs/epoch_privacy_service.h"
#include "quillvane/systray/systray_session.h"

namespace qv {
namespace {

TEST(EpochStoreRegistrationTest, ASessionHasAnEpochStoreThatTheTrayFindsAndTeardownDisposes) {
  test::DiTestWorld world;
  world.run(Di::setup());

  auto store = Di::find<EpochsBloc>();
  ASSERT_TRUE(store);
  EXPECT_TRUE(Di::find<epochs::EpochPrivacyService>());
  EXPECT_TRUE(Di::find<WorkspaceFilterBloc>());
  EXPECT_TRUE(Di::find<SynchronizationBloc>());
  ContainerSystraySession tray;
  EXPECT_EQ(tray.tracking(), std::static_pointer_cast<SystrayTracking>(store));
  EXPECT_EQ(Di::find<RuntimeEpochStore>(), std::static_pointer_cast<RuntimeEpochStore>(store));

  world.run(sleepFor(std::chrono::seconds(1)));
  ASSERT_TRUE(store->epochs().hasValue()) << "the first coherent read published the empty profile";
  EXPECT_TRUE(store->epochs().value().empty());

  world.run(DiSession::teardownSession());
  EXPECT_TRUE(store->isStopped());
  EXPECT_TRUE(store->epochs().isClosed());
  EXPECT_FALSE(Di::find<EpochsBloc>());
  std::weak_ptr<EpochsBloc> released = store;
  store.reset();
  world.run(sleepFor(std::chrono::seconds(1)));
  EXPECT_TRUE(released.expired()) << "nothing keeps a disposed store alive";
}

}  // namespace
}  // namespace qv
