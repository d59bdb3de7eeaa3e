#include "quillvane/services/runtime/profile_runtime_services.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/async/completer.h"
#include "base/async/notifier.h"
#include "base/async/run.h"
#include "base/async/test_support.h"
#include "base/async/virtual_scheduler.h"
#include "quillvane/services/runtime/testing/fake_authority_lifecycle.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using ProfileRuntimeServicesState = PersonalAuthorityState;
using Next = PersonalAuthorityNextAction;
using qv::testing::FakeAuthorityLifecycle;

constexpr Duration kInterval = std::chrono::seconds(120);

struct FakeCoordinator : RuntimeSyncCoordinator {
  Task<void> initializeDeferred(Duration interval, DeferredStart onStart) override {
    initializedWith = interval;
    Task<void> deferred = onStart("node-7");
    co_await std::move(deferred);
  }
  Task<void> start() override {
    ++starts;
    co_return;
  }
  Task<void> sync() override {
    ++syncs;
    if (failSync) throw std::runtime_error("offline");
    co_return;
  }
  Subscription subscribeEvents(std::function<void(const SyncEvent&)> listener) override {
    ++subscriptions;
    return events.addListener([this, listener] { listener(lastEvent); });
  }
  void emit(SyncEvent event) {
    lastEvent = std::move(event);
    events.notifyListeners();
  }

  Duration initializedWith{-1};
  int starts = 0;
  int syncs = 0;
  int subscriptions = 0;
  bool failSync = false;
  ChangeNotifier events;
  SyncEvent lastEvent;
};

struct FakeSyncState : RuntimeSyncState {
  Task<bool> personalSyncStartupIsHeld() override {
    ++heldChecks;
    if (holdGate) {
      Task<bool> wait = holdGate->future();
      co_return co_await std::move(wait);
    }
    co_return held;
  }
  void suspendHttpSync() override { ++suspensions; }
  Task<void> handleSyncEvent(const RuntimeSyncCoordinator::SyncEvent& event, const std::string& nodeId) override {
    if (failEvents) throw std::runtime_error("refresh failed");
    handled.push_back(std::any_cast<int>(event));
    handledNodeId = nodeId;
    co_return;
  }

  bool held = false;
  std::optional<Completer<bool>> holdGate;
  int heldChecks = 0;
  int suspensions = 0;
  bool failEvents = false;
  std::vector<int> handled;
  std::string handledNodeId;
};

struct FakeWorker : RuntimeBackgroundWorker {
  void start() override { ++starts; }
  void stop() override {}
  int starts = 0;
};

struct FakeKeyManager : RuntimeKeyManager {
  void personalDekSourceChanged() override { ++changes; }
  int changes = 0;
};

struct FakeEpochStore : RuntimeEpochStore {
  void resubscribeEpochStreams(bool forceRefresh) override { forced.push_back(forceRefresh); }
  std::vector<bool> forced;
};

struct FakeRepair : RuntimeOrphanedDekRepair {
  Task<LegacyOrphanedDekRepairResult> repair() override {
    ++calls;
    co_return result;
  }
  LegacyOrphanedDekRepairResult result;
  int calls = 0;
};

struct FakePendingRecovery : RuntimePendingRecoveryStore {
  Task<bool> hasRecoveryBlocker() override { co_return blocker; }
  bool blocker = false;
};

struct FakeRollbackJournal : RuntimeRollbackJournalStore {
  Task<bool> personalMutationBlockedByRollback() override {
    if (failure) throw std::runtime_error("journal unreadable");
    co_return blocked;
  }
  bool blocked = false;
  bool failure = false;
};

// The session's keeping of its resume, as the container keeps it: one at a
// time.
struct KeptResume : SessionRuntimeResumeRegistry {
  void registerResume(std::shared_ptr<SessionRuntimeResume> resume) override {
    if (kept) throw std::logic_error("a resume is already kept");
    kept = std::move(resume);
  }
  std::shared_ptr<SessionRuntimeResume> registeredResume() const override { return kept; }
  std::shared_ptr<SessionRuntimeResume> kept;
};

struct LinesSink : LogSink {
  void write(LogLevel, std::string_view message) override { lines.emplace_back(message); }
  std::vector<std::string> lines;
};

class ProfileRuntimeServicesTest : public ::testing::Test {
 protected:
  // As the session's teardown clears its container: the resume holds the
  // registry it is kept in.
  ~ProfileRuntimeServicesTest() override { registry->kept.reset(); }

  ProfileRuntimeServicesInputs inputs(std::shared_ptr<FakeAuthorityLifecycle> lifecycle = nullptr) {
    ProfileRuntimeServicesInputs in;
    in.resumeRegistry = registry;
    in.authenticated = true;
    in.syncInterval = kInterval;
    in.logger = logger;
    in.authorityLifecycle = lifecycle;
    in.syncCoordinator = coordinator;
    in.syncState = syncState;
    in.epochStore = epochStore;
    in.keyManager = keyManager;
    in.prefetchWorker = prefetch;
    in.historicalReencryptionRunner = runner;
    in.orphanedDekRepair = repair;
    in.syncEventSubscription = &syncEventSubscription;
    in.sameSession = [this] { return sameSession; };
    in.registerHistoricalReencryptionServices = [this] { registrations.push_back("historical re-encryption"); };
    in.registerLocalPersonalCryptoResetOrchestrator = [this] { registrations.push_back("local crypto reset"); };
    return in;
  }

  void registerServices(ProfileRuntimeServicesInputs in) {
    runTaskVirtual(scheduler, registerProfileRuntimeServices(std::move(in)));
    scheduler.runUntilIdle();
  }

  std::shared_ptr<SessionRuntimeResume> registeredResume() const {
    return registry->registeredResume();
  }

  bool logged(const std::string& part) const {
    for (const auto& line : sink->lines) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  }

  VirtualScheduler scheduler;
  ScopedScheduler use{scheduler};
  std::shared_ptr<KeptResume> registry = std::make_shared<KeptResume>();
  std::shared_ptr<LinesSink> sink = std::make_shared<LinesSink>();
  std::shared_ptr<AppLogger> logger = std::make_shared<AppLogger>(LogLevel::trace, sink);
  std::shared_ptr<FakeCoordinator> coordinator = std::make_shared<FakeCoordinator>();
  std::shared_ptr<FakeSyncState> syncState = std::make_shared<FakeSyncState>();
  std::shared_ptr<FakeEpochStore> epochStore = std::make_shared<FakeEpochStore>();
  std::shared_ptr<FakeKeyManager> keyManager = std::make_shared<FakeKeyManager>();
  std::shared_ptr<FakeWorker> prefetch = std::make_shared<FakeWorker>();
  std::shared_ptr<FakeWorker> runner = std::make_shared<FakeWorker>();
  std::shared_ptr<FakeRepair> repair = std::make_shared<FakeRepair>();
  Subscription syncEventSubscription;
  bool sameSession = true;
  std::vector<std::string> registrations;
};

TEST_F(ProfileRuntimeServicesTest, SignedInSessionStartsAllRuntimeWork) {
  registerServices(inputs());

  EXPECT_EQ(registrations, (std::vector<std::string>{"historical re-encryption", "local crypto reset"}));
  EXPECT_EQ(coordinator->initializedWith, kInterval);
  EXPECT_EQ(coordinator->subscriptions, 1);
  EXPECT_EQ(coordinator->starts, 1);
  EXPECT_EQ(coordinator->syncs, 1);
  EXPECT_EQ(prefetch->starts, 1);
  EXPECT_EQ(runner->starts, 1);
  EXPECT_EQ(keyManager->changes, 0);
  ASSERT_NE(registeredResume(), nullptr);
  EXPECT_TRUE(registeredResume()->isResumed());
  EXPECT_TRUE(logged("[DI] Starting DEK prefetch background worker"));
  EXPECT_TRUE(logged("[DI] Starting historical re-encryption background runner"));
}

TEST_F(ProfileRuntimeServicesTest, SignedOutSessionOnlyRegistersCryptoReset) {
  auto in = inputs();
  in.authenticated = false;
  registerServices(in);
  EXPECT_EQ(registrations, std::vector<std::string>{"local crypto reset"});
  EXPECT_EQ(coordinator->initializedWith, Duration(-1));
  EXPECT_EQ(coordinator->starts, 0);
  EXPECT_EQ(registeredResume(), nullptr);
}

TEST_F(ProfileRuntimeServicesTest, RunningTheActionAgainStartsNothingTwice) {
  auto action = makeProfileRuntimeResumeAction(inputs(), "node-1", true, [] { return true; });
  EXPECT_TRUE(runTaskVirtual(scheduler, action()));
  EXPECT_TRUE(runTaskVirtual(scheduler, action()));
  scheduler.runUntilIdle();
  EXPECT_EQ(coordinator->subscriptions, 1);
  EXPECT_EQ(coordinator->starts, 1);
  EXPECT_EQ(coordinator->syncs, 1);
  EXPECT_EQ(prefetch->starts, 1);
  EXPECT_EQ(runner->starts, 1);
  EXPECT_EQ(keyManager->changes, 1);
  EXPECT_EQ(epochStore->forced, std::vector<bool>{true});
}

TEST_F(ProfileRuntimeServicesTest, HeldAuthorityResumesAfterRetryAndNotifiesDataKeySource) {
  auto lifecycle = std::make_shared<FakeAuthorityLifecycle>(ProfileRuntimeServicesState::pending, Next::retryAfterConnectivityReturns);
  lifecycle->statusAfterRun = PersonalAuthorityStatus{ProfileRuntimeServicesState::restored, Next::none, "", std::nullopt, std::nullopt};
  registerServices(inputs(lifecycle));
  EXPECT_EQ(coordinator->starts, 0);
  EXPECT_EQ(prefetch->starts, 0);

  scheduler.advance(kInterval);
  scheduler.runUntilIdle();
  EXPECT_EQ(lifecycle->runs, 1);
  EXPECT_EQ(coordinator->starts, 1);
  EXPECT_EQ(coordinator->syncs, 1);
  EXPECT_EQ(prefetch->starts, 1);
  EXPECT_EQ(keyManager->changes, 1);
  EXPECT_EQ(epochStore->forced, std::vector<bool>{true});
}

TEST_F(ProfileRuntimeServicesTest, HeldAuthorityLogsPauseWhenActionRuns) {
  auto lifecycle = std::make_shared<FakeAuthorityLifecycle>(ProfileRuntimeServicesState::contained);
  auto action = makeProfileRuntimeResumeAction(inputs(lifecycle), "node-1", true, [] { return true; });
  EXPECT_FALSE(runTaskVirtual(scheduler, action()));
  EXPECT_TRUE(logged("[AUTHORITY RECONSTRUCTION] Sync and Personal background work remain paused."));
  EXPECT_EQ(coordinator->starts, 0);
}

TEST_F(ProfileRuntimeServicesTest, HeldPersonalSyncStartupStartsNothingAndRetries) {
  syncState->held = true;
  registerServices(inputs());
  EXPECT_EQ(coordinator->starts, 0);
  EXPECT_EQ(prefetch->starts, 0);
  ASSERT_NE(registeredResume(), nullptr);
  EXPECT_TRUE(registeredResume()->hasArmedRetryTimer());

  syncState->held = false;
  scheduler.advance(kInterval);
  scheduler.runUntilIdle();
  EXPECT_EQ(coordinator->starts, 1);
  EXPECT_TRUE(registeredResume()->isResumed());
}

TEST_F(ProfileRuntimeServicesTest, BlockedRepairSuspendsHttpSyncAndSkipsFirstSync) {
  repair->result = {LegacyOrphanedDekRepairStatus::blocked, {"dek-b", "dek-a"}};
  registerServices(inputs());
  EXPECT_EQ(syncState->suspensions, 1);
  EXPECT_TRUE(logged("[CRYPTO REPAIR] HTTP sync suspended: orphaned migration DEK could not be repaired (dek-a,dek-b)"));
  EXPECT_EQ(coordinator->starts, 1);
  EXPECT_EQ(coordinator->syncs, 0);
  EXPECT_EQ(prefetch->starts, 1);
  EXPECT_EQ(runner->starts, 1);
}

TEST_F(ProfileRuntimeServicesTest, RepairIsSkippedWhileRecoveryOrRollbackHolds) {
  repair->result = {LegacyOrphanedDekRepairStatus::blocked, {"dek-a"}};
  struct Case {
    bool recoveryBlocker;
    bool rollbackBlocked;
    int expectedRepairs;
  };
  for (const Case& c : std::vector<Case>{{true, false, 0}, {false, true, 0}, {false, false, 1}}) {
    repair->calls = 0;
    auto in = inputs();
    auto pending = std::make_shared<FakePendingRecovery>();
    pending->blocker = c.recoveryBlocker;
    auto rollback = std::make_shared<FakeRollbackJournal>();
    rollback->blocked = c.rollbackBlocked;
    in.pendingRecoveryStore = pending;
    in.rollbackJournalStore = rollback;
    auto action = makeProfileRuntimeResumeAction(in, "node-1", false, [] { return true; });
    EXPECT_TRUE(runTaskVirtual(scheduler, action()));
    EXPECT_EQ(repair->calls, c.expectedRepairs);
  }
}

TEST_F(ProfileRuntimeServicesTest, RollbackJournalFailureFailsTheAction) {
  auto in = inputs();
  auto rollback = std::make_shared<FakeRollbackJournal>();
  rollback->failure = true;
  in.rollbackJournalStore = rollback;
  auto action = makeProfileRuntimeResumeAction(in, "node-1", false, [] { return true; });
  EXPECT_THROW(runTaskVirtual(scheduler, action()), std::runtime_error);
  EXPECT_EQ(coordinator->starts, 0);
}

TEST_F(ProfileRuntimeServicesTest, TeardownDuringResumeNeverStartsCoordinator) {
  syncState->holdGate.emplace();
  ::qv::testing::Spawned setup(registerProfileRuntimeServices(inputs()));
  scheduler.runUntilIdle();
  ASSERT_EQ(syncState->heldChecks, 1);

  sameSession = false;
  syncState->holdGate->complete(false);
  scheduler.runUntilIdle();
  EXPECT_TRUE(setup.done());
  EXPECT_EQ(coordinator->subscriptions, 0);
  EXPECT_EQ(coordinator->starts, 0);
  EXPECT_EQ(prefetch->starts, 0);
  EXPECT_FALSE(registeredResume()->hasArmedRetryTimer());
}

TEST_F(ProfileRuntimeServicesTest, DisposedResumeStopsWork) {
  syncState->holdGate.emplace();
  ::qv::testing::Spawned setup(registerProfileRuntimeServices(inputs()));
  scheduler.runUntilIdle();
  ::qv::testing::Spawned teardown(disposeSessionRuntimeResume(*registry));
  scheduler.runUntilIdle();
  EXPECT_FALSE(teardown.done());

  syncState->holdGate->complete(false);
  scheduler.runUntilIdle();
  EXPECT_TRUE(teardown.done());
  EXPECT_EQ(coordinator->starts, 0);
}

// Teardown hands over a registry that lives only for the call, then awaits
// the step later.
TEST_F(ProfileRuntimeServicesTest, DisposalReadsTheRegistryAtTheCall) {
  registerServices(inputs());
  std::shared_ptr<SessionRuntimeResume> resume = registeredResume();
  ASSERT_NE(resume, nullptr);
  Task<void> step = [&] {
    KeptResume shortLived;
    shortLived.kept = resume;
    return disposeSessionRuntimeResume(shortLived);
  }();
  ::qv::testing::Spawned teardown(std::move(step));
  scheduler.runUntilIdle();
  EXPECT_TRUE(teardown.done());
  EXPECT_TRUE(resume->isCancelled());
}

TEST_F(ProfileRuntimeServicesTest, OtherSessionAtDeferredStartRegistersNoResume) {
  sameSession = false;
  registerServices(inputs());
  EXPECT_EQ(registeredResume(), nullptr);
  EXPECT_EQ(coordinator->starts, 0);
}

TEST_F(ProfileRuntimeServicesTest, SyncEventsReachSyncStateWhileSessionIsCurrent) {
  registerServices(inputs());
  coordinator->emit(3);
  scheduler.runUntilIdle();
  EXPECT_EQ(syncState->handled, std::vector<int>{3});
  EXPECT_EQ(syncState->handledNodeId, "node-7");

  syncState->failEvents = true;
  coordinator->emit(4);
  scheduler.runUntilIdle();
  EXPECT_TRUE(logged("[SYNC UI] Event handling failed: refresh failed"));
  EXPECT_TRUE(logged("[SYNC UI] Event handling stack trace"));

  syncState->failEvents = false;
  sameSession = false;
  coordinator->emit(5);
  scheduler.runUntilIdle();
  EXPECT_EQ(syncState->handled, std::vector<int>{3});

  syncEventSubscription.cancel();
  EXPECT_FALSE(coordinator->events.hasListeners());
}

TEST_F(ProfileRuntimeServicesTest, FailedFirstSyncIsOnlyLogged) {
  coordinator->failSync = true;
  registerServices(inputs());
  EXPECT_TRUE(logged("[DI] Initial sync trigger failed during startup: offline"));
  EXPECT_TRUE(registeredResume()->isResumed());
}

}  // namespace
}  // namespace qv
