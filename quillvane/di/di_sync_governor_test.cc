// The sync governor in the session container: one per session, started
// only by a signed-in session's runtime, stopped by the teardown; the sync
// settings as the runtime's sync state.
#include "quillvane/di/di_sync_governor.h"

#include <gtest/gtest.h>

#include "base/async/run.h"
#include "quillvane/bloc/account_collaborators.h"
#include "quillvane/bloc/synchronization_bloc.h"
#include "quillvane/di/di.h"
#include "quillvane/di/di_test_world.h"
#include "quillvane/services/api/testing/recording_log_sink.h"
#include "quillvane/services/profile/local_recovery_pending_exception.h"
#include "quillvane/services/profile/preference_store.h"
#include "quillvane/synchronization/synchronization_governor.h"
#include "quillvane/utils/app_logger.h"
#include "quillvane_crypto/records/key_manager_errors.h"
#include "testing/fakes/temp_dir.h"

namespace qv {
namespace {

TEST(SyncGovernorWiring, EverySessionHasOneAndOnlyASignedInRuntimeBuildsItsTransports) {
  test::DiTestWorld world;
  world.run(Di::setup());
  auto local = Di::find<SynchronizationGovernor>();
  ASSERT_TRUE(local);
  EXPECT_EQ(Di::find<NetworkSyncStateRefresher>(), local);
  EXPECT_FALSE(local->isInitialized()) << "a local profile's session runs no pass";

  world.completePersonalAccessSetup("alice");
  world.run(Di::activateAfterAuthentication(world.validToken("alice"), std::string("r1")));
  auto signedIn = Di::find<SynchronizationGovernor>();
  ASSERT_TRUE(signedIn);
  EXPECT_NE(signedIn, local);
  EXPECT_TRUE(signedIn->isInitialized());
  EXPECT_EQ(signedIn->nodeId(), Di::find<schema::Database>()->nodeId());

  std::vector<std::string> stops;
  Subscription listening = signedIn->eventPipe()->listen([&stops](const SyncEvent& event) {
    if (event.type == SyncEventType::stop) stops.emplace_back(memberName(event.source));
  });
  stops.clear();  // the replayed event
  world.run(Di::detachActiveProfile());
  EXPECT_EQ(stops, (std::vector<std::string>{"filesystem", "network"}));
  EXPECT_NE(Di::find<SynchronizationGovernor>(), signedIn);
}

class CountingEpochStore final : public RuntimeEpochStore {
 public:
  void resubscribeEpochStreams(bool forceRefresh) override {
    if (forceRefresh) ++refreshes;
  }
  int refreshes = 0;
};

TEST(SyncGovernorWiring, TheSyncStateHoldsOnPersonalHoldsAndRereadsEpochsOnCountedEvents) {
  test::TempDir dir;
  auto sink = std::make_shared<test::RecordingSink>();
  auto log = std::make_shared<AppLogger>(LogLevel::trace, sink);
  std::exception_ptr refusal;
  SynchronizationBlocCollaborators with;
  with.preferences = std::make_shared<PreferenceStore>(PreferenceStore::fileIn(dir.path()));
  with.ordinarySyncGuard = [&refusal]() -> Task<void> {
    if (refusal) std::rethrow_exception(refusal);
    co_return;
  };
  with.logger = log;
  auto settings = std::make_shared<SynchronizationBloc>(with);
  auto epochs = std::make_shared<CountingEpochStore>();
  std::shared_ptr<RuntimeSyncState> state = runtimeSyncStateOf(settings, [epochs] { return epochs; }, log);

  EXPECT_FALSE(runTask(state->personalSyncStartupIsHeld()));
  refusal = std::make_exception_ptr(LocalRecoveryPendingException("A local recovery is pending."));
  EXPECT_TRUE(runTask(state->personalSyncStartupIsHeld()));
  refusal = std::make_exception_ptr(crypto::PersonalAccessSetupIncomplete());
  EXPECT_TRUE(runTask(state->personalSyncStartupIsHeld()));
  refusal = std::make_exception_ptr(std::runtime_error("disk gone"));
  EXPECT_THROW(runTask(state->personalSyncStartupIsHeld()), std::runtime_error);

  runTask(state->handleSyncEvent(std::any(SyncEvent::sync(SyncEventSource::network, 0)), "node-1"));
  runTask(state->handleSyncEvent(std::any(SyncEvent{.type = SyncEventType::start, .source = SyncEventSource::network}),
                                 "node-1"));
  EXPECT_EQ(epochs->refreshes, 0);
  runTask(state->handleSyncEvent(std::any(SyncEvent::sync(SyncEventSource::filesystem, 3)), "node-1"));
  EXPECT_EQ(epochs->refreshes, 1);
}

}  // namespace
}  // namespace qv
