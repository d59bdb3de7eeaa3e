// The sync governor on virtual time against the loopback sync service: what
// it starts, how passes meet (trigger, reset, stop), the scopes it syncs
// and the events it announces, read back from the service and the pipe.
#include "quillvane/synchronization/synchronization_governor.h"

#include <algorithm>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/async/completer.h"
#include "base/async/detach.h"
#include "base/async/sleep.h"
#include "quillvane/bloc/synchronization_bloc.h"
#include "quillvane/synchronization/synchronization_governor_test_support.h"
#include "testing/fakes/temp_dir.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using test::FakeHttpResponse;
using test::GovernorWorld;


std::string thrownBy(GovernorWorld& world, Task<void> task) {
  try {
    world.run(std::move(task));
  } catch (const std::exception& error) {
    return error.what();
  }
  return "";
}

// ---- Scopes through the governor

TEST(SyncScopes, AFailedAccountReadGivesNoScopesSoResetAndRecoveryRefuse) {
  GovernorWorld world;
  world.enableHttp();
  world.init();
  world.backend.always("GET", "/me/", FakeHttpResponse::json(500, {{"detail", "down"}}));
  EXPECT_TRUE(world.run(world.governor->resolveSyncScopeIds()).empty());
  EXPECT_TRUE(world.device().logged("[HTTP SYNC] Failed to resolve sync scopes: "));
  EXPECT_TRUE(world.device().logged("[HTTP SYNC] No authorized sync scopes resolved; skipping HTTP sync pass"));
  EXPECT_TRUE(world.device().logged("[HTTP SYNC] Resolved sync scopes: personal_scope_id=none, workspace_ids=[]"));

  Task<void> reset = [](GovernorWorld& w) -> Task<void> { co_await w.governor->resetHttpSync(); }(world);
  EXPECT_EQ(thrownBy(world, std::move(reset)), "Cannot reset: sync scope id not available");
  Task<void> recovery = [](GovernorWorld& w) -> Task<void> { co_await w.governor->recoveryPersonalSyncScopeId(); }(world);
  EXPECT_EQ(thrownBy(world, std::move(recovery)), "Recovery Personal sync scope is unavailable.");
  EXPECT_EQ(world.backend.countOf("POST", "/sync/reset/"), 0u);
}

TEST(SyncScopes, TheTokenPrincipalAndThePayloadGiveTheOrderedList) {
  GovernorWorld world({{"id", "ignored-while-the-token-names-one"},
                       {"workspaces", nlohmann::json::array({{{"id", "W1"}, {"status", "Active"}}, {{"id", "W2"}, {"status", "left"}}})}});
  EXPECT_THAT(world.run(world.governor->resolveSyncScopeIds()), ElementsAre("alice", "W1"));
  EXPECT_EQ(world.run(world.governor->recoveryPersonalSyncScopeId()), "alice");
}

TEST(SyncScopes, NoPersonalScopeSkipsTheRunAndUploadsNothing) {
  // A token without a principal and a payload whose personal id is empty:
  // the team workspace must not become the personal scope.
  const auto now = SystemClock::instance().now().seconds();
  GovernorWorld world({{"workspace_id", ""}, {"workspaces", nlohmann::json::array({{{"id", "team-1"}}})}});
  runTask(world.device().secrets->write("access_token", test::FakeBackend::mintToken({{"exp", now + 3600}})));
  world.device().addSealedEpoch("private-epoch");
  world.enableHttp();
  world.init();
  world.recordEvents();
  world.run(world.governor->triggerSync());
  EXPECT_EQ(world.backend.countOf("POST", "/sync/handshake/"), 0u);
  EXPECT_TRUE(world.backend.syncStoredRows().empty());
  EXPECT_TRUE(world.device().logged("[HTTP SYNC] No authorized sync scopes resolved; skipping HTTP sync pass"));
}

// ---- Start and stop

TEST(SyncGovernor, StartWithoutAnAuthorityOrWithHttpSuspendedStartsNothing) {
  struct Case {
    const char* name;
    bool enable;
    bool suspend;
  };
  for (const Case& c : {Case{"authority none", false, false}, Case{"http suspended", true, true}}) {
    GovernorWorld world;
    if (c.enable) world.enableHttp();
    if (c.suspend) runTask(world.device().bloc->suspendHttpSync());
    world.init();
    world.recordEvents();
    world.run(world.governor->start());
    world.run(world.governor->triggerSync());
    EXPECT_TRUE(world.events.empty()) << c.name;
    EXPECT_FALSE(world.governor->networkTransport()->hasTimer()) << c.name;
    EXPECT_FALSE(world.governor->filesystemTransport()->hasTimer()) << c.name;
    EXPECT_EQ(world.backend.countOf("POST", "/sync/handshake/"), 0u) << c.name;
  }
}

TEST(SyncGovernor, StopOfTransportsNeverStartedAnnouncesOneStopEachFolderFirst) {
  GovernorWorld world;
  world.init();
  world.recordEvents();
  world.run(world.governor->stop());
  EXPECT_THAT(world.eventNames(), ElementsAre("stop/filesystem", "stop/network"));
}

TEST(SyncGovernor, StartThenTriggerRunsOnePassAndStopEndsTheTimer) {
  GovernorWorld world;
  world.enableHttp();
  world.init();
  world.recordEvents();
  world.run(world.governor->start());
  EXPECT_TRUE(world.governor->networkTransport()->hasTimer());
  world.run(world.governor->triggerSync());
  world.run(world.governor->stop());
  EXPECT_THAT(world.eventNames(), ElementsAre("start/network", "sync/network", "stop/filesystem", "stop/network"));
  EXPECT_TRUE(world.events[1].isFullCycle);
  EXPECT_FALSE(world.governor->networkTransport()->hasTimer());
}

// The pass reaches its upload step: the test's hook runs there.
sync::http::PendingWrapSources hookBeforeUpload(std::function<void()> hook) {
  sync::http::PendingWrapSources sources;
  sources.wrapsNeedingServerUpload = [hook]() -> Task<std::vector<crypto::KeyWrapRecord>> {
    hook();
    co_return {};
  };
  sources.dekWrapsNeedingServerUpload = []() -> Task<std::vector<crypto::DekWrapRecord>> { co_return {}; };
  return sources;
}

TEST(SyncGovernor, StopCancelsAHungUploadAndReturnsOnlyAfterThePassEnded) {
  GovernorWorld world;
  world.device().addSealedEpoch("e-1");
  world.enableHttp();
  world.backend.hangOnce("POST", "/sync/uploads/");
  world.init();
  world.recordEvents();
  std::optional<bool> syncingAtStop;
  Subscription watch = world.governor->eventPipe()->listen([&](const SyncEvent& event) {
    if (event.type == SyncEventType::stop && event.source == SyncEventSource::network)
      syncingAtStop = world.governor->networkTransport()->isSyncing();
  });
  // The service saw the upload, which now hangs: the test wakes on the loop.
  Completer<void> uploading;
  std::thread watcher([&] {
    while (world.backend.countOf("POST", "/sync/uploads/") == 0) std::this_thread::sleep_for(5ms);
    world.scheduler.post([&] { uploading.complete(); });
  });
  const Instant began = world.scheduler.now();
  const auto wallBegan = std::chrono::steady_clock::now();
  Task<void> scenario = [](GovernorWorld& w, Completer<void>& uploading) -> Task<void> {
    detach(w.governor->triggerSync(), [](std::exception_ptr) {});
    Task<void> hung = uploading.future();
    co_await std::move(hung);
    co_await w.governor->stop();
  }(world, uploading);
  world.run(std::move(scenario));
  watcher.join();
  EXPECT_LT(world.scheduler.now() - began, 5s) << "the request time-out was not waited out";
  EXPECT_LT(std::chrono::steady_clock::now() - wallBegan, 30s);
  EXPECT_EQ(syncingAtStop, false);
  EXPECT_TRUE(world.backend.syncStoredRows().empty());
  EXPECT_EQ(world.device().bloc->getHttpUploadCursor(world.device().nodeId(), "alice"), std::nullopt);
  EXPECT_THAT(world.eventNames(), ::testing::Contains("exception/network"));
  EXPECT_EQ(world.eventNames().back(), "stop/network");

  // The next pass, after a new start, uploads what the cancelled one held.
  world.run(world.governor->start());
  world.run(world.governor->triggerSync());
  EXPECT_FALSE(world.backend.syncStoredRows().empty());
}

// Holds every pass at its upload step while `held` is set, until released.
struct UploadGate {
  bool held = false;
  Completer<void> reached;
  Completer<void> release;
  std::vector<std::string>* order = nullptr;

  sync::http::PendingWrapSources sources() {
    sync::http::PendingWrapSources wraps = hookBeforeUpload([] {});
    wraps.wrapsNeedingServerUpload = [this]() -> Task<std::vector<crypto::KeyWrapRecord>> {
      if (!held) co_return {};
      held = false;
      if (order) order->push_back("pass at upload");
      reached.complete();
      Task<void> released = release.future();
      co_await std::move(released);
      if (order) order->push_back("pass resumed");
      co_return {};
    };
    return wraps;
  }
};

TEST(SyncGovernor, TriggerDuringAPassReturnsAtOnceWithoutJoiningIt) {
  GovernorWorld world;
  UploadGate gate;
  gate.held = true;
  world.pendingWraps = [&gate] { return gate.sources(); };
  world.enableHttp();
  world.init();
  bool returnedWhileRunning = false;
  Task<void> scenario = [](GovernorWorld& w, UploadGate& gate, bool& returnedWhileRunning) -> Task<void> {
    detach(w.governor->triggerSync(), [](std::exception_ptr) {});
    Task<void> reached = gate.reached.future();
    co_await std::move(reached);
    co_await w.governor->triggerSync();
    returnedWhileRunning = w.governor->networkTransport()->isSyncing();
    gate.release.complete();
    while (w.governor->networkTransport()->isSyncing()) co_await sleepFor(10ms);
  }(world, gate, returnedWhileRunning);
  world.run(std::move(scenario));
  EXPECT_TRUE(returnedWhileRunning);
  EXPECT_EQ(world.backend.countOf("POST", "/sync/handshake/"), 1u);
}

TEST(SyncGovernor, ResetWaitsForTheRunningPassAndGivesItsTokenThoughThePassAfterFails) {
  GovernorWorld world;
  UploadGate gate;
  std::vector<std::string> order;
  gate.order = &order;
  world.pendingWraps = [&gate] { return gate.sources(); };
  world.enableHttp();
  world.init();
  world.run(world.governor->triggerSync());  // the scope has its state
  world.recordEvents();
  gate.held = true;
  std::optional<std::string> token;
  Task<void> scenario = [](GovernorWorld& w, UploadGate& gate, std::vector<std::string>& order,
                           std::optional<std::string>& token) -> Task<void> {
    detach(w.governor->triggerSync(), [](std::exception_ptr) {});
    Task<void> reached = gate.reached.future();
    co_await std::move(reached);
    // The pass after the reset fails at its updates call.
    w.backend.always("POST", "/sync/updates/", FakeHttpResponse::json(500, {{"detail", "broken"}}));
    bool done = false;
    Task<void> resetting = [](SynchronizationGovernor& governor, std::optional<std::string>& token, bool& done,
                              std::vector<std::string>& order) -> Task<void> {
      token = co_await governor.resetHttpSync();
      order.push_back("reset returned");
      done = true;
    }(*w.governor, token, done, order);
    detach(std::move(resetting), [&done](std::exception_ptr) { done = true; });
    co_await sleepFor(1s);
    order.push_back(w.backend.countOf("POST", "/sync/reset/") == 0 ? "no reset while the pass runs"
                                                                   : "reset overlapped the pass");
    gate.release.complete();
    while (!done) co_await sleepFor(10ms);
  }(world, gate, order, token);
  world.run(std::move(scenario));
  EXPECT_THAT(order, ElementsAre("pass at upload", "no reset while the pass runs", "pass resumed", "reset returned"));
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(world.backend.syncResetTokens(), std::vector<std::string>{*token});
  // The failed scope's own event, then the pass's announcement and the reset's.
  std::vector<std::string> names = world.eventNames();
  EXPECT_EQ(std::count(names.begin(), names.end(), "exception/network"), 3) << ::testing::PrintToString(names);
}

TEST(SyncGovernor, TheHandshakeIntervalBecomesThePeriodAndLaterTimerFailuresAreOnlyLogged) {
  GovernorWorld world;
  world.backend.setSyncInterval(30);
  world.enableHttp();
  world.init(120s);
  world.run(world.governor->start());
  world.run(world.governor->triggerSync());
  EXPECT_EQ(world.governor->networkTransport()->period(), 30s);
  world.recordEvents();
  world.backend.always("POST", "/sync/updates/", FakeHttpResponse::json(500, {{"detail", "broken"}}));
  Task<void> wait = [](GovernorWorld& w) -> Task<void> {
    const auto before = w.backend.countOf("POST", "/sync/updates/");
    while (w.backend.countOf("POST", "/sync/updates/") == before) co_await sleepFor(1s);
    while (w.governor->networkTransport()->isSyncing()) co_await sleepFor(1s);
  }(world);
  world.run(std::move(wait));
  EXPECT_LE(world.scheduler.now() - VirtualScheduler::kDefaultStart, 40s);
  // Only the failed scope's own event: the rearmed timer reports to no channel.
  std::vector<std::string> names = world.eventNames();
  EXPECT_EQ(std::count(names.begin(), names.end(), "exception/network"), 1) << ::testing::PrintToString(names);
}

TEST(SyncGovernor, RecoveryPassRefusesWhileHttpIsInactiveAndRunsThePersonalScopeWhenActive) {
  GovernorWorld world;
  world.init();
  Task<void> refused = [](GovernorWorld& w) -> Task<void> { co_await w.governor->verifiedRecoveryNetworkSync("alice"); }(world);
  EXPECT_EQ(thrownBy(world, std::move(refused)), "Recovery HTTP sync is not ready to run.");
  world.enableHttp();
  world.run(world.governor->verifiedRecoveryNetworkSync("alice"));
  EXPECT_EQ(world.backend.countOf("POST", "/sync/handshake/"), 1u);
  Task<void> changed = [](GovernorWorld& w) -> Task<void> { co_await w.governor->verifiedRecoveryNetworkSync("other"); }(world);
  EXPECT_EQ(thrownBy(world, std::move(changed)), "Recovery Personal sync scope changed.");
}

TEST(SyncGovernor, APersonalPassAnswersWhetherItUploaded) {
  GovernorWorld world;
  world.init();
  EXPECT_FALSE(world.run(world.governor->runPersonalSyncPass())) << "HTTP sync is off";
  world.enableHttp();
  world.device().addSealedEpoch("e-1");
  EXPECT_TRUE(world.run(world.governor->runPersonalSyncPass()));
  EXPECT_FALSE(world.backend.syncStoredRows().empty());
  world.device().addSealedEpoch("e-2");
  world.backend.always("POST", "/sync/uploads/", FakeHttpResponse::json(500, {{"detail", "broken"}}));
  EXPECT_FALSE(world.run(world.governor->runPersonalSyncPass()));
}

TEST(SyncGovernor, TheFolderAuthorityStartsAndSyncsTheFolderTransport) {
  GovernorWorld world;
  test::TempDir folder;
  world.init();
  world.recordEvents();
  EXPECT_EQ(world.run(world.governor->setSyncPath(folder.path().string())), folder.path().string());
  world.run(world.governor->start());
  world.run(world.governor->triggerSync());
  world.run(world.governor->stop());
  const std::vector<std::string> names = world.eventNames();
  ASSERT_GE(names.size(), 4u) << ::testing::PrintToString(names);
  EXPECT_EQ(names.front(), "start/filesystem");
  EXPECT_THAT(names, ::testing::Contains("sync/filesystem"));
  EXPECT_TRUE(std::filesystem::is_directory(folder.path() / "quillvane_sync"));
  EXPECT_EQ(world.backend.countOf("POST", "/sync/handshake/"), 0u);
  // The same path again drops no diagnosis: no stop.
  world.events.clear();
  world.run(world.governor->setSyncPath(folder.path().string()));
  EXPECT_TRUE(world.events.empty());
  EXPECT_EQ(world.run(world.governor->resetFileSync()), FilesystemResetResult::notReset);
}

}  // namespace
}  // namespace qv
