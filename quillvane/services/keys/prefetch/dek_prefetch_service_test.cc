// The data-key prefetch over a real meta database file on virtual time, with
// the key manager replaced by a key source the tests can hold or fail.
#include "quillvane/services/keys/prefetch/dek_prefetch_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/async/completer.h"
#include "base/async/run.h"
#include "base/async/virtual_scheduler.h"
#include "quillvane/services/keys/testing/key_manager_world.h"
#include "quillvane/services/profile/local_recovery_pending_exception.h"
#include "testing/fakes/temp_dir.h"

namespace qv::keys::test {
namespace {

using namespace std::chrono_literals;
using crypto::DekResolutionResult;
using crypto::DekResolutionStatus;
using PlainJson = nlohmann::json;

// Answers from a table; a key it has no answer for resolves. One key can be
// held until the test releases it.
class ScriptedKeySource final : public DekPrefetchKeySource {
 public:
  bool holdsPersonalDek(const std::string& dekId) const override { return personalHeld.contains(dekId); }
  bool holdsWorkspaceDek(const std::string& dekId) const override { return workspaceHeld.contains(dekId); }
  Task<DekResolutionResult> resolveDekForEpoch(schema::EpochEntity probe) override {
    probes.push_back(probe);
    const std::string dekId = probe.dekId.value_or("");
    if (dekId == heldKey) co_await hold.future();
    if (failures.contains(dekId)) throw std::runtime_error(failures.at(dekId));
    if (answers.contains(dekId)) co_return DekResolutionResult::failure(answers.at(dekId));
    co_return DekResolutionResult::ok(crypto::SecretKey(crypto::Bytes(32, 7)), dekId);
  }

  std::set<std::string> personalHeld;
  std::set<std::string> workspaceHeld;
  std::map<std::string, DekResolutionStatus> answers;
  std::map<std::string, std::string> failures;
  std::string heldKey;
  Completer<void> hold;
  std::vector<schema::EpochEntity> probes;
};

class DekPrefetchTest : public ::testing::Test {
 protected:
  std::shared_ptr<DekPrefetchService> newService() {
    DekPrefetchCollaborators with;
    with.log = logger_;
    with.metaDatabase = meta_;
    with.keys = keys_;
    with.hasLocalEpochReferences = [this](std::string, std::optional<std::string>, std::string dekId) -> Task<bool> {
      co_return !unreferenced_.contains(dekId);
    };
    with.personalMutationGuard = [this]() -> Task<void> {
      ++guardCalls_;
      if (recoveryPending_) throw LocalRecoveryPendingException("Local recovery is pending.");
      co_return;
    };
    with.personalDekSourceAvailable = [this] { return signedIn_; };
    with.clock = &scheduler_.clock();
    return std::make_shared<DekPrefetchService>(std::move(with));
  }

  template <class T>
  T run(Task<T> task) {
    return runTaskVirtual(scheduler_, std::move(task));
  }
  std::optional<DekPrefetchQueueData> personalEntry(const std::string& dekId) {
    return run(meta_->dekPrefetchQueueDao().getEntry(dekId));
  }
  std::size_t queueSize() { return run(meta_->database().select("SELECT * FROM dek_prefetch_queue")).size(); }
  std::vector<std::string> probed() const {
    std::vector<std::string> ids;
    for (const auto& probe : keys_->probes) ids.push_back(probe.dekId.value_or(""));
    return ids;
  }
  std::size_t linesWith(std::string_view part) const {
    std::size_t count = 0;
    for (const std::string& line : sink_->lines) count += line.find(part) != std::string::npos;
    return count;
  }
  std::int64_t nowMillis() const { return scheduler_.now().millis(); }

  VirtualScheduler scheduler_;
  ScopedScheduler use_{scheduler_};
  qv::test::TempDir dir_;
  std::shared_ptr<MetaDatabase> meta_ = std::make_shared<MetaDatabase>(dir_.file("meta.db"), scheduler_.clock());
  std::shared_ptr<ScriptedKeySource> keys_ = std::make_shared<ScriptedKeySource>();
  std::shared_ptr<LinesSink> sink_ = std::make_shared<LinesSink>();
  std::shared_ptr<AppLogger> logger_ = std::make_shared<AppLogger>(LogLevel::trace, sink_);
  std::set<std::string> unreferenced_;
  bool signedIn_ = true;
  bool recoveryPending_ = false;
  int guardCalls_ = 0;
  std::shared_ptr<DekPrefetchService> service_ = newService();
};

TEST(DekPrefetchBackoff, DelayDoublesFromThirtySecondsUpTo960) {
  const std::vector<std::pair<std::int64_t, std::int64_t>> table = {
      {-1, 0},         {0, 0},          {1, 30'000},     {2, 60'000},     {3, 120'000}, {4, 240'000},
      {5, 480'000},    {6, 960'000},    {7, 960'000},    {20, 960'000},   {63, 960'000}, {1'000'000, 960'000},
  };
  for (const auto& [failures, delay] : table) {
    EXPECT_EQ(DekPrefetchService::calculateBackoffMs(failures), delay) << failures << " failures";
  }
}

TEST_F(DekPrefetchTest, EachRecordedFailurePushesTheNextAttemptFurtherOut) {
  const std::map<int, std::chrono::seconds> dueAfter = {{1, 30s}, {2, 60s}, {5, 480s}, {6, 960s}, {20, 960s}};
  for (int failure = 1; failure <= 20; ++failure) {
    run(service_->recordPersonalResolutionFailure("dek-1", DekResolutionStatus::missingWrap));
    const auto entry = personalEntry("dek-1");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->failureCount, failure);
    EXPECT_EQ(entry->lastAttemptAt, nowMillis());
    if (dueAfter.contains(failure)) {
      EXPECT_EQ(*entry->nextAttemptAt - *entry->lastAttemptAt,
                std::chrono::duration_cast<std::chrono::milliseconds>(dueAfter.at(failure)).count())
          << failure << " failures";
    }
    scheduler_.advance(1s);
  }
  // The reason is logged when it changes, not on every repeat.
  EXPECT_EQ(linesWith("[Worker] DEK dek-1 entered retry state: missingWrap, failures=1, next attempt in 30000ms"), 1u);
  EXPECT_EQ(linesWith("entered retry state"), 1u);
  EXPECT_EQ(personalEntry("dek-1")->priority, 10);
}

TEST_F(DekPrefetchTest, AWaitingPersonalKeyAnswersItsLastFailureUntilTheRetryIsDue) {
  for (int i = 0; i < 3; ++i) {
    run(service_->recordPersonalResolutionFailure("dek-1", DekResolutionStatus::missingWrap));
  }
  scheduler_.advance(60s);
  EXPECT_EQ(run(service_->deferredPersonalResolutionStatus("dek-1")), DekResolutionStatus::missingWrap);
  scheduler_.advance(59s);
  EXPECT_EQ(run(service_->deferredPersonalResolutionStatus("dek-1")), DekResolutionStatus::missingWrap);
  scheduler_.advance(1s);
  EXPECT_EQ(run(service_->deferredPersonalResolutionStatus("dek-1")), std::nullopt);
  EXPECT_EQ(run(service_->deferredPersonalResolutionStatus("dek-unknown")), std::nullopt);
}

TEST_F(DekPrefetchTest, AFailureThatWasAnExceptionDefersAsRemoteUnavailable) {
  run(meta_->dekPrefetchQueueDao().enqueue("personal", std::nullopt, "dek-1", 0));
  keys_->failures["dek-1"] = "Connection refused";
  run(service_->runWorker());
  const auto entry = personalEntry("dek-1");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->lastError, "Connection refused");
  EXPECT_EQ(entry->failureCount, 1);
  EXPECT_EQ(linesWith("[Worker] Error processing prefetch entry: Connection refused"), 1u);
  EXPECT_EQ(run(service_->deferredPersonalResolutionStatus("dek-1")), DekResolutionStatus::remoteUnavailable);
}

TEST_F(DekPrefetchTest, SignedOutNothingPersonalMovesAndSigningInWakesItAll) {
  run(meta_->dekPrefetchQueueDao().enqueue("personal", std::nullopt, "dek-p", 0));
  run(service_->recordPersonalResolutionFailure("dek-p", DekResolutionStatus::remoteUnavailable));
  service_->startWorker();
  scheduler_.runUntilIdle();
  ASSERT_EQ(keys_->probes.size(), 0u);  // still waiting for its retry

  signedIn_ = false;
  service_->setPersonalSourceAvailable(false);
  EXPECT_EQ(run(service_->deferredPersonalResolutionStatus("dek-p")), DekResolutionStatus::sourceUnavailable);
  EXPECT_FALSE(run(service_->enqueuePersonalDek("dek-q", 5)));
  run(service_->recordPersonalResolutionFailure("dek-p", DekResolutionStatus::missingWrap));
  EXPECT_EQ(personalEntry("dek-p")->failureCount, 1);
  scheduler_.advance(31s);  // the retry is due, but not while signed out
  EXPECT_EQ(keys_->probes.size(), 0u);
  EXPECT_EQ(personalEntry("dek-p")->failureCount, 1);

  signedIn_ = true;
  run(meta_->dekPrefetchQueueDao().markAttempt("personal", std::nullopt, "dek-p", 4, nowMillis() + 3'600'000,
                                               std::string("missingWrap")));
  service_->setPersonalSourceAvailable(true);
  scheduler_.runUntilIdle();
  // Due at once, and a pass ran without waiting for the next tick.
  EXPECT_EQ(probed(), std::vector<std::string>{"dek-p"});
  EXPECT_EQ(personalEntry("dek-p"), std::nullopt);
}

TEST_F(DekPrefetchTest, ASyncDeltaQueuesEachMissingKeyOnce) {
  keys_->personalHeld = {"dek-held"};
  keys_->workspaceHeld = {"dek-team-held"};
  const std::vector<PlainJson> rows = {
      {{"dek_id", "dek-a"}, {"visibility", "private"}, {"workspace_id", nullptr}},
      {{"dek_id", "dek-a"}, {"visibility", "private"}},
      {{"dek_id", "dek-a"}, {"visibility", "private"}},
      {{"dek_id", "dek-held"}, {"visibility", "private"}},
      {{"dek_id", "dek-team-held"}, {"visibility", "team"}, {"workspace_id", "ws-1"}},
      {{"dek_id", "dek-t"}, {"visibility", "team"}, {"workspace_id", nullptr}},
      {{"dek_id", ""}, {"visibility", "private"}},
      {{"dek_id", nullptr}, {"visibility", "private"}},
  };
  run(service_->enqueueFromEpochsDelta(rows));
  EXPECT_EQ(queueSize(), 1u);
  EXPECT_EQ(personalEntry("dek-a")->priority, -1);
  EXPECT_EQ(linesWith("[Queue] Enqueued 1 DEKs from sync delta"), 1u);

  const std::vector<PlainJson> team = {{{"dek_id", "dek-w"}, {"visibility", "team"}, {"workspace_id", "ws-1"}},
                                  {{"dek_id", "dek-a"}, {"visibility", "private"}}};
  run(service_->enqueueFromEpochsDelta(team));
  EXPECT_EQ(queueSize(), 2u);
  EXPECT_EQ(linesWith("for workspace: ws-1 (priority: -1)"), 1u);

  // Every key held: nothing queued, nothing logged.
  const std::size_t before = sink_->lines.size();
  const std::vector<PlainJson> held = {{{"dek_id", "dek-held"}, {"visibility", "private"}}};
  run(service_->enqueueFromEpochsDelta(held));
  EXPECT_EQ(sink_->lines.size(), before);
}

TEST_F(DekPrefetchTest, AQueuedKeyKeepsItsFirstPriority) {
  EXPECT_TRUE(run(service_->enqueuePersonalDek("dek-1", -1)));
  EXPECT_FALSE(run(service_->enqueuePersonalDek("dek-1", 10)));
  EXPECT_TRUE(run(service_->enqueueWorkspaceDek("ws-1", "dek-w", 0)));
  EXPECT_FALSE(run(service_->enqueueWorkspaceDek("ws-1", "dek-w", 10)));
  EXPECT_EQ(personalEntry("dek-1")->priority, -1);
  // The logger redacts what follows "DEK:"; the priority stays readable.
  EXPECT_EQ(linesWith("[Queue] Enqueued personal DEK: [redacted] (priority: -1)"), 1u);
  EXPECT_EQ(linesWith("[Queue] Enqueued personal DEK:"), 1u);
}

TEST_F(DekPrefetchTest, AKeyNoEpochNeedsOrOneAlreadyHeldLeavesWithoutAFetch) {
  run(service_->enqueueWorkspaceDek("ws-1", "dek-gone", 0));
  run(service_->enqueuePersonalDek("dek-cached", 0));
  unreferenced_ = {"dek-gone"};
  keys_->personalHeld = {"dek-cached"};
  run(service_->runWorker());
  EXPECT_EQ(keys_->probes.size(), 0u);
  EXPECT_EQ(queueSize(), 0u);
  EXPECT_EQ(linesWith("[Worker] DEK dek-gone no longer has local epoch references, removing from queue"), 1u);
  EXPECT_EQ(linesWith("[Worker] DEK dek-cached already in cache, removing from queue"), 1u);
}

TEST_F(DekPrefetchTest, TwelveDueEntriesTakeTwoPassesHighestPriorityAndOldestFirst) {
  for (int i = 0; i < 12; ++i) {
    const int priority = i % 3 == 0 ? 10 : 0;
    run(service_->enqueueWorkspaceDek("ws-1", "dek-" + std::to_string(i), priority));
    scheduler_.advance(1ms);
  }
  service_->startWorker();
  scheduler_.runUntilIdle();
  EXPECT_EQ(probed(), (std::vector<std::string>{"dek-0", "dek-3", "dek-6", "dek-9", "dek-1", "dek-2", "dek-4",
                                                 "dek-5", "dek-7", "dek-8"}));
  EXPECT_EQ(linesWith("[Worker] Processed 10 DEKs"), 1u);
  const auto& probe = keys_->probes.front();
  EXPECT_EQ(probe.id, "prefetch-temp-dek-0");
  EXPECT_EQ(probe.visibility, "team");
  EXPECT_EQ(probe.workspaceId, "ws-1");
  EXPECT_FALSE(probe.isEncrypted);

  scheduler_.advance(30s);
  EXPECT_EQ(keys_->probes.size(), 12u);
  EXPECT_EQ(keys_->probes.back().dekId, "dek-11");
  EXPECT_EQ(queueSize(), 0u);
  service_->stopWorker();
}

TEST_F(DekPrefetchTest, ASecondStartArmsNoSecondTimer) {
  run(service_->enqueueWorkspaceDek("ws-1", "dek-w", 0));
  keys_->answers["dek-w"] = DekResolutionStatus::remoteUnavailable;
  service_->startWorker();
  service_->startWorker();
  EXPECT_EQ(linesWith("[Worker] Already running"), 1u);
  EXPECT_EQ(scheduler_.pendingTimerCount(), 1u);
  scheduler_.advance(30s);  // the retry is due at 30 s: one pass, one fetch
  EXPECT_EQ(keys_->probes.size(), 2u);
  service_->stopWorker();
  EXPECT_EQ(linesWith("[Worker] Stopped background prefetch worker"), 1u);
  scheduler_.advance(10min);
  EXPECT_EQ(keys_->probes.size(), 2u);
}

TEST_F(DekPrefetchTest, APendingLocalRecoveryIsAHoldNotAFailure) {
  run(service_->enqueuePersonalDek("dek-1", 0));
  recoveryPending_ = true;
  EXPECT_FALSE(run(service_->enqueuePersonalDek("dek-2", 0)));
  EXPECT_EQ(linesWith("[Queue] Failed to enqueue personal DEK dek-2"), 1u);
  run(service_->runWorker());
  const auto entry = personalEntry("dek-1");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->failureCount, 0);
  EXPECT_EQ(entry->nextAttemptAt, std::nullopt);
  EXPECT_EQ(keys_->probes.size(), 0u);

  // Any other refusal of the guard ends the pass, also without a failure.
  recoveryPending_ = false;
  service_ = newService();
  DekPrefetchCollaborators refusing;
  refusing.log = logger_;
  refusing.metaDatabase = meta_;
  refusing.keys = keys_;
  refusing.hasLocalEpochReferences = [](std::string, std::optional<std::string>, std::string) -> Task<bool> {
    co_return true;
  };
  refusing.personalMutationGuard = []() -> Task<void> { throw std::runtime_error("reconciliation unchecked"); };
  refusing.clock = &scheduler_.clock();
  auto refused = std::make_shared<DekPrefetchService>(std::move(refusing));
  run(refused->runWorker());
  EXPECT_EQ(linesWith("[Worker] Error in worker iteration: reconciliation unchecked"), 1u);
  EXPECT_EQ(personalEntry("dek-1")->failureCount, 0);
}

TEST_F(DekPrefetchTest, APersonalKeyWhoseSourceIsGoneIsNotAFailure) {
  run(service_->enqueuePersonalDek("dek-1", 0));
  keys_->answers["dek-1"] = DekResolutionStatus::sourceUnavailable;
  run(service_->runWorker());
  EXPECT_EQ(personalEntry("dek-1")->failureCount, 0);
  keys_->answers["dek-1"] = DekResolutionStatus::invalidWrap;
  run(service_->runWorker());
  EXPECT_EQ(personalEntry("dek-1")->lastError, "invalidWrap");
  EXPECT_EQ(keys_->probes.back().visibility, "private");
  EXPECT_EQ(keys_->probes.back().workspaceId, std::nullopt);
}

TEST_F(DekPrefetchTest, AFailedWorkspaceFetchWaitsForItsRetry) {
  run(service_->enqueueWorkspaceDek("ws-1", "dek-w", 0));
  keys_->answers["dek-w"] = DekResolutionStatus::missingWrap;
  run(service_->runWorker());
  run(service_->runWorker());
  EXPECT_EQ(keys_->probes.size(), 1u);
  scheduler_.advance(30s);
  run(service_->runWorker());
  EXPECT_EQ(keys_->probes.size(), 2u);
}

TEST_F(DekPrefetchTest, APassStartsNoEntryAfterThirtySecondsAndPassesNeverOverlap) {
  for (const char* dekId : {"dek-slow", "dek-next"}) {
    run(service_->enqueueWorkspaceDek("ws-1", dekId, 0));
    scheduler_.advance(1ms);
  }
  keys_->heldKey = "dek-slow";
  service_->startWorker();
  scheduler_.runUntilIdle();
  ASSERT_EQ(probed(), std::vector<std::string>{"dek-slow"});
  scheduler_.advance(31s);  // the tick meets the pass still running
  EXPECT_EQ(linesWith("[Worker] Already running, skipping iteration"), 1u);
  keys_->hold.complete();
  scheduler_.runUntilIdle();
  EXPECT_EQ(linesWith("[Worker] Time budget exceeded, stopping iteration"), 1u);
  EXPECT_EQ(linesWith("[Worker] Processed 1 DEKs"), 1u);
  EXPECT_EQ(queueSize(), 1u);
  scheduler_.advance(30s);
  EXPECT_EQ(probed(), (std::vector<std::string>{"dek-slow", "dek-next"}));
  service_->stopWorker();
}

TEST_F(DekPrefetchTest, TheQueueSurvivesARestart) {
  run(service_->enqueuePersonalDek("dek-1", 10));
  run(service_->recordPersonalResolutionFailure("dek-1", DekResolutionStatus::remoteUnavailable));
  run(service_->enqueueWorkspaceDek("ws-1", "dek-w", -1));
  service_.reset();
  run(meta_->close());

  meta_ = std::make_shared<MetaDatabase>(dir_.file("meta.db"), scheduler_.clock());
  service_ = newService();
  const auto entry = personalEntry("dek-1");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->failureCount, 1);
  EXPECT_EQ(run(service_->deferredPersonalResolutionStatus("dek-1")), DekResolutionStatus::remoteUnavailable);
  run(service_->runWorker());
  EXPECT_EQ(probed(), std::vector<std::string>{"dek-w"});
  scheduler_.advance(30s);
  run(service_->runWorker());
  EXPECT_EQ(queueSize(), 0u);
}

// With the real key manager on both sides: what it cannot resolve is queued,
// and a key it has meanwhile obtained leaves the queue without a fetch.
TEST_F(DekPrefetchTest, TheKeyManagerQueuesWhatItCannotResolve) {
  KeyManagerWorld world;
  std::shared_ptr<EpochKeyManager> manager = world.newManager();
  keys_.reset();
  DekPrefetchCollaborators with;
  with.log = logger_;
  with.metaDatabase = meta_;
  with.keys = keyManagerPrefetchSource(manager);
  with.hasLocalEpochReferences = [](std::string, std::optional<std::string>, std::string) -> Task<bool> {
    co_return true;
  };
  with.clock = &scheduler_.clock();
  auto prefetch = std::make_shared<DekPrefetchService>(std::move(with));
  manager->attachDekPrefetch(prefetch);

  schema::EpochEntity team;
  team.id = "e1";
  team.isEncrypted = true;
  team.dekId = "dek-team";
  team.visibility = "team";
  team.workspaceId = "ws-1";
  EXPECT_NE(run(manager->resolveDekForEpoch(team)).status, DekResolutionStatus::ok);
  ASSERT_EQ(queueSize(), 1u);
  const sqlite::Rows rows = run(meta_->database().select("SELECT priority, workspace_id FROM dek_prefetch_queue"));
  EXPECT_EQ(rows.front().getInt("priority"), 10);
  EXPECT_EQ(rows.front().getText("workspace_id"), "ws-1");

  manager->addWorkspaceDek("dek-team", crypto::SecretKey(crypto::Bytes(32, 1)));
  run(prefetch->runWorker());
  EXPECT_EQ(queueSize(), 0u);
  EXPECT_EQ(linesWith("already in cache, removing from queue"), 1u);
}

}  // namespace
}  // namespace qv::keys::test
