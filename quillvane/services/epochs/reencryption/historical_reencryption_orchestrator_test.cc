// The screens' state of historical re-encryption and the background runner,
// on virtual time, over the real worker and a scripted ticket portal.
#include "quillvane/services/epochs/reencryption/historical_reencryption_orchestrator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/async/completer.h"
#include "base/async/detach.h"
#include "base/async/virtual_scheduler.h"
#include "base/time/iso8601.h"
#include "quillvane/services/epochs/reencryption/historical_reencryption_background_runner.h"
#include "quillvane/services/keys/testing/key_manager_world.h"

namespace qv::epochs {
namespace {

using namespace std::chrono_literals;
using HistoricalReencryptionOrchestratorKind = HistoricalReencryptionJobStateKind;
using Ticket = HistoricalReencryptionTicket;

// One list of tickets; claims and blockers change the stored ticket as the
// backend would. Lists can be held until released, or fail.
class ScriptedPortal final : public HistoricalReencryptionTicketPortal {
 public:
  explicit ScriptedPortal(const Clock& clock) : clock_(clock) {}

  Task<std::vector<Ticket>> listTickets(HistoricalReencryptionScope scope,
                                        std::optional<std::string>) override {
    if (scope == HistoricalReencryptionScope::workspace) co_return std::vector<Ticket>{};
    ++lists;
    if (hold) {
      Task<void> released = hold->future();
      co_await std::move(released);
    }
    if (!failures.empty()) {
      std::exception_ptr failure = failures.front();
      failures.pop_front();
      std::rethrow_exception(failure);
    }
    co_return tickets;
  }
  Task<Ticket> claimTicket(std::string ticketId, std::string clientId) override {
    Ticket& ticket = find(ticketId);
    ticket.status = "claimed";
    ticket.claimClientId = clientId;
    ticket.leaseExpiresAt = clock_.now() + 300s;
    ++ticket.generation;
    co_return ticket;
  }
  Task<Ticket> heartbeat(std::string ticketId, std::string, std::int64_t) override { co_return find(ticketId); }
  Task<Ticket> progress(std::string ticketId, std::string, std::int64_t, std::string, std::int64_t,
                        std::int64_t) override {
    co_return find(ticketId);
  }
  Task<Ticket> blocker(std::string ticketId, std::string code, std::string, std::string,
                       std::int64_t) override {
    Ticket& ticket = find(ticketId);
    ticket.status = "blocked";
    ticket.blockerCode = code;
    Ticket answered = ticket;
    if (statusAfterBlocker) ticket.status = *statusAfterBlocker;
    co_return answered;
  }
  Task<Ticket> complete(std::string ticketId, std::string, std::int64_t) override { co_return find(ticketId); }

  Ticket& find(const std::string& id) {
    for (Ticket& ticket : tickets) {
      if (ticket.id == id) return ticket;
    }
    throw std::logic_error("no ticket " + id);
  }

  std::vector<Ticket> tickets;
  std::deque<std::exception_ptr> failures;
  std::optional<Completer<void>> hold;
  std::optional<std::string> statusAfterBlocker;
  int lists = 0;

 private:
  const Clock& clock_;
};

Ticket openTicket(std::string id) {
  Ticket ticket;
  ticket.id = std::move(id);
  ticket.scope = HistoricalReencryptionScope::personal;
  ticket.userId = "user-1";
  ticket.sourceDekIds = {"old"};
  ticket.targetDekId = "new";
  ticket.status = "open";
  ticket.generation = 1;
  return ticket;
}

class HistoricalReencryptionOrchestratorTest : public ::testing::Test {
 protected:
  HistoricalReencryptionOrchestratorTest() {
    HistoricalReencryptionWorkerCollaborators with;
    with.clientId = "node-1";
    with.log = logger_;
    with.tickets = portal_;
    with.fetchWorkspaceIds = []() -> Task<std::vector<std::string>> { co_return std::vector<std::string>{}; };
    // Every claimed ticket stops at the first check, before any key is needed.
    with.isHttpSyncActive = []() -> Task<bool> { co_return false; };
    with.clock = &scheduler_.clock();
    worker_ = std::make_shared<HistoricalReencryptionWorker>(std::move(with));
    orchestrator_ = std::make_shared<HistoricalReencryptionOrchestrator>(worker_);
    subscription_ = orchestrator_->stateStream().listen([this](const HistoricalReencryptionUiState& state) {
      kinds_.push_back(state.kind);
    });
  }
  ~HistoricalReencryptionOrchestratorTest() override { orchestrator_->dispose(); }

  void settle() { scheduler_.runUntilIdle(); }
  void refreshNow() {
    Task<void> refreshed = orchestrator_->refresh();
    (void)refreshed;
    settle();
  }
  // Seconds until the armed refresh, or none.
  std::optional<std::int64_t> nextPollIn() const {
    const std::optional<Instant> due = scheduler_.nextTimerDue();
    if (!due || !orchestrator_->isPolling()) return std::nullopt;
    return (*due - scheduler_.now()).count() / 1'000'000;
  }
  const HistoricalReencryptionUiState& state() const { return orchestrator_->state(); }

  VirtualScheduler scheduler_;
  ScopedScheduler use_{scheduler_};
  std::shared_ptr<keys::test::LinesSink> sink_ = std::make_shared<keys::test::LinesSink>();
  std::shared_ptr<AppLogger> logger_ = std::make_shared<AppLogger>(LogLevel::trace, sink_);
  std::shared_ptr<ScriptedPortal> portal_ = std::make_shared<ScriptedPortal>(scheduler_.clock());
  std::shared_ptr<HistoricalReencryptionWorker> worker_;
  std::shared_ptr<HistoricalReencryptionOrchestrator> orchestrator_;
  Subscription subscription_;
  std::vector<HistoricalReencryptionOrchestratorKind> kinds_;
};

TEST_F(HistoricalReencryptionOrchestratorTest, TheTicketListDecidesKindAndClaim) {
  struct Case {
    const char* name;
    std::function<void(Ticket&)> edit;
    HistoricalReencryptionOrchestratorKind kind;
    bool canClaim;
  };
  const Instant now = scheduler_.now();
  const std::vector<Case> cases = {
      {"open", [](Ticket&) {}, HistoricalReencryptionOrchestratorKind::available, true},
      {"held elsewhere",
       [&](Ticket& t) {
         t.claimClientId = "node-2";
         t.leaseExpiresAt = now + 120s;
       },
       HistoricalReencryptionOrchestratorKind::running, false},
      {"partial, lapsed lease",
       [&](Ticket& t) {
         t.status = "partial";
         t.claimClientId = "node-1";
         t.leaseExpiresAt = now - 1s;
       },
       HistoricalReencryptionOrchestratorKind::waitingForSync, true},
      {"workspace pending",
       [](Ticket& t) {
         t.scope = HistoricalReencryptionScope::workspace;
         t.userId.reset();
         t.workspaceId = "ws-1";
         t.workspaceRemainingTotal = 5;
       },
       HistoricalReencryptionOrchestratorKind::workspacePending, false},
      {"blocked", [](Ticket& t) { t.status = "blocked"; t.blockerCode = "sync_disabled"; }, HistoricalReencryptionOrchestratorKind::blocked, true},
      {"complete", [](Ticket& t) { t.status = "complete"; }, HistoricalReencryptionOrchestratorKind::complete, false},
  };
  orchestrator_->startStatusRefreshPolling();
  for (const Case& c : cases) {
    Ticket ticket = openTicket("t-1");
    c.edit(ticket);
    portal_->tickets = {ticket};
    refreshNow();
    EXPECT_EQ(state().kind, c.kind) << c.name;
    EXPECT_EQ(state().canClaim, c.canClaim) << c.name;
    ASSERT_TRUE(state().selectedTicket.has_value()) << c.name;
    EXPECT_EQ(state().blockerCode, ticket.blockerCode) << c.name;
  }
  // No ticket at all: nothing to watch, even while a screen watches.
  portal_->tickets.clear();
  refreshNow();
  EXPECT_EQ(state().kind, HistoricalReencryptionOrchestratorKind::unavailable);
  EXPECT_FALSE(state().selectedTicket.has_value());
  EXPECT_FALSE(orchestrator_->isPolling());
  // A claimable ticket is chosen before an earlier one held elsewhere.
  Ticket elsewhere = openTicket("t-0");
  elsewhere.claimClientId = "node-2";
  elsewhere.leaseExpiresAt = now + 120s;
  portal_->tickets = {elsewhere, openTicket("t-2")};
  refreshNow();
  EXPECT_EQ(state().selectedTicket->id, "t-2");
}

TEST_F(HistoricalReencryptionOrchestratorTest, FailedRefreshesBackOffAndASuccessReturnsTo30Seconds) {
  portal_->tickets = {openTicket("t-1")};
  orchestrator_->startStatusRefreshPolling();
  EXPECT_EQ(nextPollIn(), std::nullopt);  // nothing selected yet
  refreshNow();
  EXPECT_EQ(nextPollIn(), 30);
  const std::vector<std::int64_t> backOff = {60, 120, 240, 240};
  for (std::int64_t expected : backOff) {
    portal_->failures.push_back(std::make_exception_ptr(std::runtime_error("portal down")));
    const int lists = portal_->lists;
    scheduler_.advance(std::chrono::seconds(*nextPollIn()));
    settle();
    EXPECT_EQ(portal_->lists, lists + 1);
    EXPECT_EQ(state().kind, HistoricalReencryptionOrchestratorKind::error);
    EXPECT_EQ(state().errorText(), "portal down");
    EXPECT_EQ(state().selectedTicket->id, "t-1");  // kept from before
    EXPECT_EQ(nextPollIn(), expected);
  }
  scheduler_.advance(240s);
  settle();
  EXPECT_EQ(state().kind, HistoricalReencryptionOrchestratorKind::available);
  EXPECT_FALSE(state().error);
  EXPECT_EQ(nextPollIn(), 30);

  // The last watcher leaving stops the polling; a background outcome then
  // fetches nothing.
  orchestrator_->stopStatusRefreshPolling();
  EXPECT_FALSE(orchestrator_->isPolling());
  const int lists = portal_->lists;
  worker_->outcomeStream().add(HistoricalReencryptionWorkerResult::noTicket());
  settle();
  EXPECT_EQ(portal_->lists, lists);
  orchestrator_->startStatusRefreshPolling();
  worker_->outcomeStream().add(HistoricalReencryptionWorkerResult::noTicket());
  settle();
  EXPECT_EQ(portal_->lists, lists + 1);
}

TEST_F(HistoricalReencryptionOrchestratorTest, RefreshesJoinAndWaitForAJobAndAStaleOneIsDropped) {
  portal_->tickets = {openTicket("t-1")};
  portal_->hold.emplace();
  Task<void> first = orchestrator_->refresh();
  Task<void> second = orchestrator_->refresh();
  settle();
  EXPECT_EQ(portal_->lists, 1);
  EXPECT_EQ(state().kind, HistoricalReencryptionOrchestratorKind::loading);

  // A job started meanwhile overtakes the refresh: its result alone is shown.
  std::optional<HistoricalReencryptionWorkerResult> result;
  std::function<Task<void>()> job = [&]() -> Task<void> { result = co_await orchestrator_->runAvailableJob(); };
  detach(job());
  settle();
  EXPECT_EQ(state().kind, HistoricalReencryptionOrchestratorKind::running);
  const int lists = portal_->lists;
  Task<void> during = orchestrator_->refresh();
  settle();
  EXPECT_EQ(portal_->lists, lists);  // no refresh while the job runs
  Completer<void> release = *portal_->hold;
  portal_->hold.reset();
  release.complete();
  settle();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->status, HistoricalReencryptionWorkerStatus::blocked);
  EXPECT_EQ(result->blockerCode, "sync_disabled");
  EXPECT_EQ(kinds_, (std::vector<HistoricalReencryptionOrchestratorKind>{HistoricalReencryptionOrchestratorKind::loading, HistoricalReencryptionOrchestratorKind::running, HistoricalReencryptionOrchestratorKind::blocked}));
  EXPECT_EQ(state().blockerCode, "sync_disabled");
  EXPECT_EQ(state().selectedTicket->status, "blocked");
  EXPECT_TRUE(state().canClaim);  // this device holds it
  (void)first;
  (void)second;
  (void)during;
}

TEST_F(HistoricalReencryptionOrchestratorTest, LiveProgressOfTheSelectedTicketIsShownAndOthersIgnored) {
  portal_->tickets = {openTicket("t-1")};
  refreshNow();
  worker_->liveProgressStream().add({"t-9", 1, 4, std::nullopt});
  EXPECT_EQ(state().kind, HistoricalReencryptionOrchestratorKind::available);
  worker_->liveProgressStream().add({"t-1", 1, 4, std::nullopt});
  EXPECT_EQ(state().kind, HistoricalReencryptionOrchestratorKind::running);
  ASSERT_TRUE(state().liveProgress.has_value());
  EXPECT_DOUBLE_EQ(state().liveProgress->progress(), 0.25);
  EXPECT_DOUBLE_EQ((HistoricalReencryptionLiveProgress{"t-1", 3, 0, std::nullopt}.progress()), 0.0);
}

TEST_F(HistoricalReencryptionOrchestratorTest, ARunBlockedOnATicketTheFreshListShowsCompleteIsShownComplete) {
  portal_->tickets = {openTicket("t-1")};
  portal_->statusAfterBlocker = "complete";
  const HistoricalReencryptionWorkerResult result = runTaskVirtual(scheduler_, orchestrator_->runAvailableJob());
  EXPECT_EQ(result.status, HistoricalReencryptionWorkerStatus::blocked);
  EXPECT_EQ(state().kind, HistoricalReencryptionOrchestratorKind::complete);
  EXPECT_FALSE(state().canClaim);

  // A failed run shows the error and reaches the caller.
  portal_->tickets = {openTicket("t-2")};
  portal_->failures.push_back(std::make_exception_ptr(std::runtime_error("list failed")));
  EXPECT_THROW(runTaskVirtual(scheduler_, orchestrator_->runAvailableJob()), std::runtime_error);
  EXPECT_EQ(state().kind, HistoricalReencryptionOrchestratorKind::error);
  EXPECT_EQ(state().errorText(), "list failed");

  orchestrator_->dispose();
  const std::size_t published = kinds_.size();
  refreshNow();
  EXPECT_EQ(kinds_.size(), published);
}

TEST_F(HistoricalReencryptionOrchestratorTest, TheRunnerRunsAtStartThenEvery300SecondsWithoutOverlap) {
  auto runner = std::make_shared<HistoricalReencryptionBackgroundRunner>(
      worker_, HistoricalReencryptionBackgroundRunner::kDefaultInterval, logger_);
  runner->start();
  runner->start();
  settle();
  EXPECT_EQ(portal_->lists, 1);
  EXPECT_TRUE(sink_->contains("[HistoricalReencryption] Background run finished: noTicket"));
  EXPECT_EQ(std::count(sink_->lines.begin(), sink_->lines.end(), "[HistoricalReencryption] Starting background runner"),
            1);
  scheduler_.advance(299s);
  EXPECT_EQ(portal_->lists, 1);
  portal_->hold.emplace();
  scheduler_.advance(1s);
  EXPECT_EQ(portal_->lists, 2);
  scheduler_.advance(300s);  // the tick meets the run still active
  EXPECT_TRUE(sink_->contains("[HistoricalReencryption] Background run already active"));
  EXPECT_EQ(portal_->lists, 2);
  Completer<void> release = *portal_->hold;
  portal_->hold.reset();
  release.complete();
  settle();

  portal_->failures.push_back(std::make_exception_ptr(std::runtime_error("User not authenticated")));
  EXPECT_EQ(runTaskVirtual(scheduler_, runner->runOnce()), HistoricalReencryptionWorkerResult::noTicket());
  EXPECT_TRUE(sink_->contains("[HistoricalReencryption] Background run skipped: user is not authenticated"));
  portal_->failures.push_back(std::make_exception_ptr(std::runtime_error("boom")));
  EXPECT_EQ(runTaskVirtual(scheduler_, runner->runOnce()), HistoricalReencryptionWorkerResult::noTicket());
  EXPECT_TRUE(sink_->contains("[HistoricalReencryption] Background run failed: "));

  runner->stop();
  const int lists = portal_->lists;
  scheduler_.advance(900s);
  EXPECT_EQ(portal_->lists, lists);
}

}  // namespace
}  // namespace qv::epochs
