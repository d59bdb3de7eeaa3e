// The worker end to end: tickets from the loopback fake backend, Epochs in
// a real entry database file rewritten under keys held in the session's
// real keyring.
#include "quillvane/services/epochs/reencryption/historical_reencryption_worker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/async/clock.h"
#include "base/async/completer.h"
#include "base/async/detach.h"
#include "quillvane/services/epochs/protection/testing/protection_world.h"
#include "quillvane/services/epochs/reencryption/testing/ticket_backend.h"
#include "quillvane/services/profile/local_recovery_pending_exception.h"
#include "quillvane_crypto/crypto_test_support.h"

namespace qv::epochs {
namespace {

using crypto::testing::filledKey;
using qv::test::FakeBackend;
using qv::test::FakeHttpResponse;
using Status = HistoricalReencryptionWorkerStatus;

constexpr char kUser[] = "user-1";
constexpr char kTicket[] = "5f0c9e2a-6d1b-4e8f-9a3c-7b2d4e6f8a10";
constexpr char kWorkspaceTicket[] = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
constexpr char kWorkspace[] = "ws-1";

class HistoricalReencryptionWorkerTest : public qv::test::ProtectionWorld {
 protected:
  void SetUp() override {
    runTask(storage_->write("access_token", keys::test::accessTokenWithClaims({{"sub", kUser}})));
    for (const char* dekId : {"old-1", "old-2", "old-3"}) keyManager_->addPersonalDek(dekId, oldKey_);
    keyManager_->addPersonalDek("new", newKey_);
    keyManager_->addWorkspaceDek("ws-new", newKey_);
    keyManager_->addWorkspaceDek("ws-old", oldKey_);
    keyManager_->addWorkspaceDek("ws-empty", oldKey_);
    EpochReencryptionCollaborators with;
    with.database = database_;
    with.keyManager = keyManager_;
    with.log = logger_;
    with.privacyService = privacy_;
    with.batchDelay = Duration(0);
    // Each wait of the rewrite on the guard takes this long on the clock.
    with.personalMutationGuard = [this]() -> Task<void> {
      clock_.advance(rewriteStepTakes_);
      if (onRewriteStep_) onRewriteStep_();
      co_return;
    };
    reencryption_ = std::make_shared<EpochReencryptionService>(std::move(with));
  }
  void TearDown() override {
    runTask(storage_->remove("access_token"));
    ProtectionWorld::TearDown();
  }

  // Rows [from, from + n) sealed under `dekId`; team rows of `workspaceId`
  // when one is given.
  void seedSealed(int from, int n, const std::string& dekId, std::optional<std::string> workspaceId = std::nullopt) {
    for (int i = from; i < from + n; ++i) {
      schema::EpochEntity epoch = qv::test::numberedEpoch(i);
      if (workspaceId) {
        epoch.visibility = "team";
        epoch.workspaceId = workspaceId;
      }
      schema::EpochEntity sealed = seal(epoch, dekId, oldKey_);
      sealed.title = qv::test::numberedEpoch(i).title;
      add(sealed);
    }
  }
  int rowsUnder(const std::string& dekId) {
    int count = 0;
    for (const schema::RetainedEpoch& row : stored()) count += row.row.dekId == dekId ? 1 : 0;
    return count;
  }

  std::shared_ptr<HistoricalReencryptionWorker> worker(qv::test::TicketBackend& world) {
    HistoricalReencryptionWorkerCollaborators with;
    with.clientId = "node-1";
    with.keyManager = keyManager_;
    with.log = logger_;
    with.personalMutationGuard = [this]() -> Task<void> {
      if (holdPersonal_) throw LocalRecoveryPendingException("Local recovery is pending.");
      co_return;
    };
    with.tickets = world.tickets;
    with.reencryptor = std::make_shared<EpochReencryptionServiceAdapter>(reencryption_);
    with.remote = world.remote;
    // The first read is the discovery's; later ones may see a workspace left.
    with.fetchWorkspaceIds = [this]() -> Task<std::vector<std::string>> {
      const bool discovery = workspaceReads_++ == 0;
      co_return discovery || !workspacesLater_ ? workspaces_ : *workspacesLater_;
    };
    with.isHttpSyncActive = [this]() -> Task<bool> { co_return syncActive_; };
    with.requestSync = [this, &world]() -> Task<bool> {
      syncRequestsAt_.push_back(world.ticketCalls().size());
      co_return syncSucceeds_;
    };
    with.clock = &clock_;
    return std::make_shared<HistoricalReencryptionWorker>(std::move(with));
  }
  static std::vector<std::string> actions(const qv::test::TicketBackend& world, const std::string& id) {
    std::vector<std::string> seen;
    const std::string prefix = "POST /portal/historical-reencryption-tickets/" + id + "/";
    for (const std::string& call : world.ticketCalls()) {
      if (call.rfind(prefix, 0) == 0) seen.push_back(call.substr(prefix.size(), call.size() - prefix.size() - 1));
    }
    return seen;
  }

  crypto::SecretKey oldKey_ = filledKey(0x31);
  crypto::SecretKey newKey_ = filledKey(0x32);
  std::shared_ptr<EpochReencryptionService> reencryption_;
  bool holdPersonal_ = false;
  bool syncActive_ = true;
  bool syncSucceeds_ = true;
  std::vector<std::string> workspaces_;
  std::optional<std::vector<std::string>> workspacesLater_;
  int workspaceReads_ = 0;
  std::vector<std::size_t> syncRequestsAt_;
  FakeClock clock_{SystemClock::instance().now()};
  Duration rewriteStepTakes_{0};
  std::function<void()> onRewriteStep_;
};

TEST_F(HistoricalReencryptionWorkerTest, APersonalTicketOfThreeKeysIsRewrittenSyncedAndCompleted) {
  seedSealed(0, 3, "old-1");
  seedSealed(3, 2, "old-2");
  seedSealed(5, 1, "old-3");
  qv::test::TicketBackend world;
  world.backend.setActivePersonalDek("new", 2);
  world.backend.seedTicket(FakeBackend::historicalTicket(kTicket, kUser, "", {"old-1", "old-2", "old-3"}, "new"));
  auto subject = worker(world);
  std::vector<HistoricalReencryptionWorkerResult> outcomes;
  std::vector<HistoricalReencryptionLiveProgress> live;
  Subscription outcomeSubscription =
      subject->outcomeStream().listen([&](const HistoricalReencryptionWorkerResult& r) { outcomes.push_back(r); });
  Subscription liveSubscription =
      subject->liveProgressStream().listen([&](const HistoricalReencryptionLiveProgress& p) { live.push_back(p); });

  const HistoricalReencryptionWorkerResult result = runTask(subject->runOnce());
  spinUntil([&] { return world.bodiesOf(kTicket, "progress").size() >= 3 + live.size(); });

  EXPECT_EQ(result.status, Status::complete);
  ASSERT_TRUE(result.ticket.has_value());
  EXPECT_EQ(result.ticket->status, "complete");
  EXPECT_EQ(outcomes, std::vector<HistoricalReencryptionWorkerResult>{result});
  EXPECT_EQ(rowsUnder("new"), 6);
  EXPECT_EQ(rowsUnder("old-1") + rowsUnder("old-2") + rowsUnder("old-3"), 0);

  const std::vector<std::string> calls = actions(world, kTicket);
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front(), "claim");
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "complete"), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "heartbeat"), 3);
  std::vector<std::pair<std::int64_t, std::int64_t>> rewritten;
  for (const auto& body : world.bodiesOf(kTicket, "progress")) {
    EXPECT_EQ(body["generation"], 2);  // the claimed ticket's
    if (body["message"] == "source DEK rewritten locally") {
      rewritten.emplace_back(body["processed"].get<std::int64_t>(), body["total"].get<std::int64_t>());
    } else {
      EXPECT_EQ(body["message"].get<std::string>().rfind("rewriting local epochs ", 0), 0u) << body.dump();
    }
  }
  EXPECT_EQ(rewritten, (std::vector<std::pair<std::int64_t, std::int64_t>>{{1, 3}, {2, 3}, {3, 3}}));
  // The sync ran once, after the rewrites and before the completion.
  ASSERT_EQ(syncRequestsAt_.size(), 1u);
  const std::vector<std::string> all = world.ticketCalls();
  const std::string completion = "POST " + FakeBackend::ticketPath(kTicket, "complete");
  const std::string lastRewrite = "POST " + FakeBackend::ticketPath(kTicket, "heartbeat");
  const auto syncAt = all.begin() + static_cast<std::ptrdiff_t>(syncRequestsAt_[0]);
  EXPECT_EQ(std::find(all.begin(), syncAt, completion), syncAt);
  EXPECT_NE(std::find(syncAt, all.end(), completion), all.end());
  EXPECT_EQ(std::count(all.begin(), syncAt, lastRewrite), 3);
  EXPECT_EQ(world.bodiesOf(kTicket, "complete")[0]["generation"], 2);
  ASSERT_FALSE(live.empty());
  EXPECT_EQ(live.back().ticketId, kTicket);
  EXPECT_EQ(live.back().processed, live.back().total);
  EXPECT_TRUE(world.backend.bodyFaults().empty());
}

TEST_F(HistoricalReencryptionWorkerTest, ASourceKeyThatOutlastsALeaseFifthRenewsTheClaimAsItsBatchesCommit) {
  seedSealed(0, 120, "old-1");  // three batches
  rewriteStepTakes_ = std::chrono::seconds(100);
  qv::test::TicketBackend world;
  world.backend.setActivePersonalDek("new", 2);
  world.backend.seedTicket(FakeBackend::historicalTicket(kTicket, kUser, "", {"old-1"}, "new"));

  const HistoricalReencryptionWorkerResult result = runTask(worker(world)->runOnce());

  EXPECT_EQ(result.status, Status::complete);
  EXPECT_EQ(rowsUnder("new"), 120);
  const auto heartbeats = world.bodiesOf(kTicket, "heartbeat");
  EXPECT_GE(heartbeats.size(), 2u) << "the one before the source key, and at least one while it is rewritten";
  for (const auto& body : heartbeats) EXPECT_EQ(body["generation"], 2);
}

// The backend refuses the renewal due before the second of three batches:
// the rewrite stops there, with only the first batch under the new key.
TEST_F(HistoricalReencryptionWorkerTest, ARefusedRenewalStopsTheRewriteBeforeTheNextBatch) {
  struct Case {
    const char* what;
    int status;
    HistoricalReencryptionWorkerStatus result;
    std::vector<std::string> blockers;
    const char* source;
  };
  const Case cases[] = {
      {"another client holds the ticket", 409, Status::noTicket, {}, "old-1"},
      {"the backend fails", 500, Status::blocked, {"retryable_failure"}, "old-2"},
  };
  rewriteStepTakes_ = std::chrono::seconds(100);
  int from = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    seedSealed(from, 120, c.source);  // three batches
    from += 120;
    const int rewrittenBefore = rowsUnder("new");
    qv::test::TicketBackend world;
    world.backend.setActivePersonalDek("new", 2);
    world.backend.seedTicket(FakeBackend::historicalTicket(kTicket, kUser, "", {c.source}, "new"));
    onRewriteStep_ = [&] {
      if (!reencryption_->lastState().isRunning || reencryption_->lastState().processed < 50) return;
      world.backend.always("POST", FakeBackend::ticketPath(kTicket, "heartbeat"),
                           FakeHttpResponse::json(c.status, {{"detail", "Refused."}}));
    };

    const HistoricalReencryptionWorkerResult result = runTask(worker(world)->runOnce());
    onRewriteStep_ = nullptr;

    EXPECT_EQ(result.status, c.result);
    EXPECT_EQ(rowsUnder("new") - rewrittenBefore, 50);
    EXPECT_EQ(rowsUnder(c.source), 70);
    const std::vector<std::string> calls = actions(world, kTicket);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "complete"), 0);
    ASSERT_FALSE(calls.empty());
    std::vector<std::string> blockers;
    for (const auto& body : world.bodiesOf(kTicket, "blocker")) blockers.push_back(body["blocker_code"]);
    EXPECT_EQ(blockers, c.blockers);
    // Before the source key, before the first batch, and the refused one.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "heartbeat"), 3);
  }
}

TEST_F(HistoricalReencryptionWorkerTest, ARowWhosePayloadIsBoundElsewhereIsReportedByIdNotAsAnInterruption) {
  seedSealed(0, 2, "old-1");
  schema::EpochEntity misbound = seal(qv::test::numberedEpoch(7), "old-1", oldKey_);
  misbound.id = "misbound-row";
  add(misbound);
  qv::test::TicketBackend world;
  world.backend.setActivePersonalDek("new", 2);
  world.backend.seedTicket(FakeBackend::historicalTicket(kTicket, kUser, "", {"old-1"}, "new"));

  const HistoricalReencryptionWorkerResult result = runTask(worker(world)->runOnce());

  EXPECT_EQ(result.status, Status::blocked);
  EXPECT_EQ(result.blockerCode, "non_retryable_failure");
  const auto bodies = world.bodiesOf(kTicket, "blocker");
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0]["blocker_code"], "non_retryable_failure");
  EXPECT_EQ(bodies[0]["blocker_message"],
            "Epoch misbound-row cannot be re-encrypted: its sealed payload does not match its record");
  EXPECT_EQ(rowsUnder("new"), 2) << "the rows that open are rewritten";
  EXPECT_EQ(rowsUnder("old-1"), 1);
}

TEST_F(HistoricalReencryptionWorkerTest, WhilePersonalWorkIsHeldAWorkspaceTicketAfterThePersonalOneIsDone) {
  seedSealed(0, 2, "old-1");
  seedSealed(10, 3, "ws-old", kWorkspace);
  holdPersonal_ = true;
  workspaces_ = {kWorkspace};
  qv::test::TicketBackend world;
  world.backend.setActivePersonalDek("new", 2);
  world.backend.setActiveWorkspaceDek(kWorkspace, "ws-new", 3);
  world.backend.seedTicket(FakeBackend::historicalTicket(kTicket, kUser, "", {"old-1"}, "new"));
  // The second source key has no Epochs: it counts as rewritten.
  world.backend.seedTicket(
      FakeBackend::historicalTicket(kWorkspaceTicket, "", kWorkspace, {"ws-old", "ws-empty"}, "ws-new"));
  auto subject = worker(world);
  std::vector<HistoricalReencryptionLiveProgress> live;
  Subscription liveSubscription =
      subject->liveProgressStream().listen([&](const HistoricalReencryptionLiveProgress& p) { live.push_back(p); });

  const HistoricalReencryptionWorkerResult result = runTask(subject->runOnce());
  spinUntil([&] { return world.bodiesOf(kWorkspaceTicket, "progress").size() >= 2 + live.size(); });
  EXPECT_EQ(result.status, Status::complete);
  EXPECT_EQ(result.ticket->id, kWorkspaceTicket);
  EXPECT_TRUE(actions(world, kTicket).empty());
  EXPECT_EQ(rowsUnder("ws-new"), 3);
  EXPECT_EQ(rowsUnder("old-1"), 2);
  ASSERT_FALSE(live.empty());
  for (const HistoricalReencryptionLiveProgress& progress : live) {
    EXPECT_EQ(progress.ticketId, kWorkspaceTicket);
    EXPECT_EQ(progress.total, 3);  // none for the key without Epochs
  }
  const auto heartbeats = world.bodiesOf(kWorkspaceTicket, "heartbeat");
  EXPECT_EQ(heartbeats.size(), 2u);
}

TEST_F(HistoricalReencryptionWorkerTest, APreflightFindingIsReportedAsTheTicketsBlocker) {
  seedSealed(0, 2, "old-1");
  struct Case {
    const char* name;
    std::function<void(qv::test::TicketBackend&)> arrange;
    std::string code;
    std::string message;
  };
  const auto personal = [](std::vector<std::string> sources, std::string owner = kUser) {
    return [sources, owner](qv::test::TicketBackend& world) {
      world.backend.setActivePersonalDek("new", 2);
      world.backend.seedTicket(FakeBackend::historicalTicket(kTicket, owner, "", sources, "new"));
    };
  };
  const auto team = [this](bool member, std::optional<std::string> activeDek) {
    return [this, member, activeDek](qv::test::TicketBackend& world) {
      workspaces_ = {kWorkspace};
      if (!member) workspacesLater_ = std::vector<std::string>{"ws-other"};
      if (activeDek) world.backend.setActiveWorkspaceDek(kWorkspace, *activeDek, 3);
      world.backend.seedTicket(FakeBackend::historicalTicket(kWorkspaceTicket, "", kWorkspace, {"ws-old"}, "ws-new"));
    };
  };
  const std::vector<Case> cases = {
      {"sync off",
       [&](qv::test::TicketBackend& world) {
         syncActive_ = false;
         personal({"old-1"})(world);
       },
       "sync_disabled", "HTTP sync is not active; rewritten rows cannot upload yet"},
      {"another owner", personal({"old-1"}, "user-2"), "non_retryable_failure",
       "Ticket belongs to a different personal owner"},
      {"retired target",
       [&](qv::test::TicketBackend& world) {
         personal({"old-1"})(world);
         world.backend.setActivePersonalDek("newer", 3);
       },
       "missing_target_active_dek", "Target personal DEK is not the current active DEK"},
      {"source not on this device", personal({"old-1", "old-x"}), "missing_source_dek",
       "Source DEK old-x is unavailable on this device"},
      {"target not on this device",
       [&](qv::test::TicketBackend& world) {
         world.backend.setActivePersonalDek("new-x", 2);
         world.backend.seedTicket(FakeBackend::historicalTicket(kTicket, kUser, "", {"old-1"}, "new-x"));
       },
       "missing_target_active_dek", "Target active DEK is unavailable on this device"},
      {"workspace left", team(false, "ws-new"), "lost_workspace_access",
       "This device no longer has workspace authority"},
      {"no workspace pointer", team(true, std::nullopt), "missing_target_active_dek",
       "Target workspace DEK is not the current active DEK"},
      {"workspace pointer unreadable",
       [&](qv::test::TicketBackend& world) {
         team(true, "ws-new")(world);
         world.backend.always("GET", "/portal/workspace-dek-wraps/active/", FakeHttpResponse::text(500, "down"));
       },
       "lost_workspace_access", "Workspace active DEK could not be verified"},
  };
  for (const Case& c : cases) {
    syncActive_ = true;
    workspaces_.clear();
    workspacesLater_.reset();
    workspaceReads_ = 0;
    qv::test::TicketBackend world;
    c.arrange(world);
    const std::string id = c.code == "lost_workspace_access" || c.name == std::string("no workspace pointer")
                               ? kWorkspaceTicket
                               : kTicket;
    const HistoricalReencryptionWorkerResult result = runTask(worker(world)->runOnce());
    EXPECT_EQ(result.status, Status::blocked) << c.name;
    EXPECT_EQ(result.blockerCode, c.code) << c.name;
    ASSERT_TRUE(result.ticket.has_value()) << c.name;
    EXPECT_EQ(result.ticket->status, "blocked") << c.name;
    EXPECT_EQ(actions(world, id), (std::vector<std::string>{"claim", "blocker"})) << c.name;
    const auto bodies = world.bodiesOf(id, "blocker");
    ASSERT_EQ(bodies.size(), 1u) << c.name;
    EXPECT_EQ(bodies[0]["blocker_code"], c.code) << c.name;
    EXPECT_EQ(bodies[0]["blocker_message"], c.message) << c.name;
  }
  EXPECT_EQ(rowsUnder("old-1"), 2);  // nothing was rewritten
}

TEST_F(HistoricalReencryptionWorkerTest, AFailedSyncPassSendsNoCompletion) {
  seedSealed(0, 2, "old-1");
  syncSucceeds_ = false;
  qv::test::TicketBackend world;
  world.backend.setActivePersonalDek("new", 2);
  world.backend.seedTicket(FakeBackend::historicalTicket(kTicket, kUser, "", {"old-1"}, "new"));
  const HistoricalReencryptionWorkerResult result = runTask(worker(world)->runOnce());
  EXPECT_EQ(result.status, Status::blocked);
  EXPECT_EQ(result.blockerCode, "retryable_failure");
  EXPECT_EQ(syncRequestsAt_.size(), 1u);
  EXPECT_TRUE(world.bodiesOf(kTicket, "complete").empty());
  const auto bodies = world.bodiesOf(kTicket, "blocker");
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0]["blocker_message"], "Sync pass did not upload the rewritten epochs");
  EXPECT_EQ(rowsUnder("new"), 2);
}

TEST_F(HistoricalReencryptionWorkerTest, ConflictsAndHoldsEndTheRunWithNoTicketAndNoReport) {
  seedSealed(0, 1, "old-1");
  {
    // Another client claimed it first.
    qv::test::TicketBackend world;
    world.backend.setActivePersonalDek("new", 2);
    world.backend.seedTicket(FakeBackend::historicalTicket(kTicket, kUser, "", {"old-1"}, "new"));
    world.backend.script("POST", FakeBackend::ticketPath(kTicket, "claim"),
                         FakeHttpResponse::json(409, {{"detail", "Ticket is already claimed."}}));
    EXPECT_EQ(runTask(worker(world)->runOnce()), HistoricalReencryptionWorkerResult::noTicket());
    EXPECT_EQ(actions(world, kTicket), std::vector<std::string>{"claim"});
  }
  {
    // The generation moved on under the run: the heartbeat is refused.
    qv::test::TicketBackend world;
    world.backend.setActivePersonalDek("new", 2);
    world.backend.seedTicket(FakeBackend::historicalTicket(kTicket, kUser, "", {"old-1"}, "new"));
    world.backend.script("POST", FakeBackend::ticketPath(kTicket, "heartbeat"),
                         FakeHttpResponse::json(409, {{"detail", "Stale generation."}}));
    EXPECT_EQ(runTask(worker(world)->runOnce()), HistoricalReencryptionWorkerResult::noTicket());
    EXPECT_EQ(actions(world, kTicket), (std::vector<std::string>{"claim", "heartbeat"}));
  }
  {
    // A pending local recovery: the personal ticket is left alone.
    holdPersonal_ = true;
    qv::test::TicketBackend world;
    world.backend.seedTicket(FakeBackend::historicalTicket(kTicket, kUser, "", {"old-1"}, "new"));
    EXPECT_EQ(runTask(worker(world)->runOnce()), HistoricalReencryptionWorkerResult::noTicket());
    EXPECT_TRUE(actions(world, kTicket).empty());
    holdPersonal_ = false;
  }
  {
    // A workspace the backend no longer lets this user into.
    workspaces_ = {kWorkspace};
    qv::test::TicketBackend world;
    world.backend.seedTicket(FakeBackend::historicalTicket(kWorkspaceTicket, "", kWorkspace, {"ws-old"}, "ws-new"));
    world.backend.script("POST", FakeBackend::ticketPath(kWorkspaceTicket, "claim"),
                         FakeHttpResponse::json(403, {{"detail", "Forbidden."}}));
    const HistoricalReencryptionWorkerResult result = runTask(worker(world)->runOnce());
    EXPECT_EQ(result.status, Status::blocked);
    EXPECT_EQ(result.blockerCode, "lost_workspace_access");
    EXPECT_EQ(actions(world, kWorkspaceTicket), std::vector<std::string>{"claim"});
  }
  EXPECT_EQ(rowsUnder("old-1"), 1);
}

TEST_F(HistoricalReencryptionWorkerTest, OverlappingRunsShareOneClaimAndTheStartersOutcomeChoice) {
  seedSealed(0, 2, "old-1");
  qv::test::TicketBackend world;
  world.backend.setActivePersonalDek("new", 2);
  world.backend.setTicketCompletionStatus("partially_complete");
  world.backend.seedTicket(FakeBackend::historicalTicket(kTicket, kUser, "", {"old-1"}, "new"));
  auto subject = worker(world);
  int outcomes = 0;
  Subscription subscription = subject->outcomeStream().listen([&](const HistoricalReencryptionWorkerResult&) {
    ++outcomes;
  });
  std::optional<HistoricalReencryptionWorkerResult> first;
  std::optional<HistoricalReencryptionWorkerResult> second;
  std::function<Task<void>()> firstRun = [&]() -> Task<void> { first = co_await subject->runOnce(false); };
  std::function<Task<void>()> secondRun = [&]() -> Task<void> { second = co_await subject->runOnce(true); };
  detach(firstRun());
  detach(secondRun());
  spinUntil([&] { return first.has_value() && second.has_value(); });
  EXPECT_EQ(first->status, Status::partial);
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(world.bodiesOf(kTicket, "claim").size(), 1u);
  EXPECT_EQ(world.bodiesOf(kTicket, "complete").size(), 1u);
  EXPECT_EQ(outcomes, 0);
  // Once it ended, a new call starts a new run.
  runTask(subject->runOnce());
  EXPECT_EQ(outcomes, 1);
}

}  // namespace
}  // namespace qv::epochs
