// The sync data operations over real entry database files: this device's
// and a peer's, whose own changesets are what arrives here. The clock of
// both stores is a fixed clock the cases move, so several writes can share
// one millisecond.
#include "quillvane/synchronization/sync_data_operations.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/async/run.h"
#include "quillvane/bloc/account_test_support.h"
#include "quillvane/services/identity/system_user_identity_service.h"
#include "quillvane/services/keys/prefetch/dek_prefetch_service.h"
#include "quillvane/services/keys/testing/failure_text.h"
#include "quillvane/services/keys/testing/key_manager_world.h"
#include "quillvane/synchronization/changeset_columns.h"
#include "quillvane/synchronization/sync_test_support.h"
#include "quillvane/services/autotracking/review/native_publication_gate.h"
#include "quillvane_schema/dao/epochs_dao.h"
#include "quillvane_schema/dao/user_personal_information_dao.h"
#include "quillvane_schema/dao/users_dao.h"
#include "quillvane_schema/database/autotracking_native_config.h"
#include "testing/fakes/fake_backend.h"
#include "testing/fakes/in_memory_secure_storage.h"
#include "testing/fakes/temp_dir.h"

namespace qv::synchronization {
namespace {

using crdt::Changeset;
using crdt::ChangesetRow;
using crdt::Hlc;
using namespace std::chrono_literals;

// 2026-03-10T08:00:00.000Z
constexpr Instant kStart = Instant::fromMillis(1773129600000);
constexpr char kAlice[] = "alice";

// Holds no key, so every key named is worth fetching.
class EmptyKeySource final : public keys::DekPrefetchKeySource {
 public:
  bool holdsPersonalDek(const std::string&) const override { return false; }
  bool holdsWorkspaceDek(const std::string&) const override { return false; }
  Task<crypto::DekResolutionResult> resolveDekForEpoch(schema::EpochEntity) override {
    co_return crypto::DekResolutionResult::failure(crypto::DekResolutionStatus::missingWrap);
  }
};

std::shared_ptr<schema::Database> databaseOn(const std::filesystem::path& file, const Clock& clock) {
  return schema::Database::withConfig(std::make_shared<schema::AutotrackingNativeSqliteConfig>(file, clock));
}

std::vector<std::string> idsOf(const Changeset& changeset, const std::string& table) {
  std::vector<std::string> ids;
  for (const auto& [name, rows] : changeset) {
    if (name != table) continue;
    for (const ChangesetRow& row : rows) ids.push_back(columnText(row, "id").value_or("-"));
  }
  return ids;
}

std::vector<std::string> allIds(const Changeset& changeset) {
  std::vector<std::string> ids;
  for (const auto& [name, rows] : changeset) {
    for (const ChangesetRow& row : rows) ids.push_back(name + ":" + columnText(row, "id").value_or("-"));
  }
  return ids;
}

class SyncDataOperations : public ::testing::Test {
 protected:
  SyncDataOperations() {
    UserBlocMixin::resetUserEventsForTesting();
    runTask(local_->ensureOpen());
    runTask(peer_->ensureOpen());
    with_.database = local_;
    with_.log = log_;
    with_.assertOrdinarySyncAllowed = [this]() -> Task<void> {
      ++guardRuns_;
      if (refuse_) throw std::runtime_error("Local recovery is pending.");
      co_return;
    };
  }
  ~SyncDataOperations() override {
    runTask(local_->close());
    runTask(peer_->close());
    UserBlocMixin::resetUserEventsForTesting();
  }

  SynchronizationDataOperations& operations() {
    if (!operations_) operations_ = std::make_unique<SynchronizationDataOperations>(with_);
    return *operations_;
  }
  void addCategory(schema::Database& database, const std::string& id) {
    runTask(database.connection().insert("INSERT INTO categories (id, description) VALUES (?, ?)", {id, "d"}));
  }
  void addUser(schema::Database& database, const std::string& id, std::optional<std::string> canonical,
               schema::UserType type = schema::UserType::system) {
    runTask(database.usersDao().addUser(test::storedUser(id, std::move(canonical), type)));
  }
  void addEpoch(schema::Database& database, const std::string& id, std::optional<std::string> dekId) {
    schema::EpochEntity epoch;
    epoch.id = id;
    epoch.start = kStart;
    epoch.title = "Task";
    epoch.userId = "u1";
    if (dekId) {
      epoch.isEncrypted = true;
      epoch.encryptedPayload = "sealed";
      epoch.dekId = dekId;
    }
    runTask(database.epochsDao().addEpoch(epoch));
  }
  // What the peer would send: all of its rows.
  schema::SyncDataStructure fromPeer() {
    return schema::SyncDataStructure(schema::kSyncSchemaVersion, runTask(peer_->getChangeset()));
  }
  std::vector<std::string> localIds() { return allIds(runTask(local_->getChangeset())); }
  std::size_t linesWith(std::string_view part) const {
    std::size_t count = 0;
    for (const std::string& line : sink_->lines) count += line.find(part) != std::string::npos;
    return count;
  }
  test::TempDir dir_;
  FakeClock clock_{kStart};
  std::shared_ptr<schema::Database> local_ = databaseOn(dir_.file("entry.db"), clock_);
  std::shared_ptr<schema::Database> peer_ = databaseOn(dir_.file("peer.db"), clock_);
  std::shared_ptr<keys::test::LinesSink> sink_ = std::make_shared<keys::test::LinesSink>();
  std::shared_ptr<AppLogger> log_ = std::make_shared<AppLogger>(LogLevel::trace, sink_);
  SyncDataCollaborators with_;
  std::unique_ptr<SynchronizationDataOperations> operations_;
  int guardRuns_ = 0;
  bool refuse_ = false;
};

TEST_F(SyncDataOperations, CaptureTable) {
  // Each step runs on what the steps before it wrote.
  struct Step {
    std::string name;
    std::function<void()> write;
    // The cursor from the closing clocks seen so far: none, the last one,
    // or the last one a millisecond later.
    enum { none, last, later } cursor;
    std::vector<std::string> captured;
  };
  const std::string node = local_->nodeId();
  std::optional<Hlc> closing;
  const std::vector<Step> steps = {
      {"empty database", [] {}, Step::none, {}},
      {"a first write", [&] { addCategory(*local_, "c1"); }, Step::none, {"categories:c1"}},
      {"cursor equal to the last modification", [] {}, Step::last, {}},
      {"cursor later than the last modification", [] {}, Step::later, {}},
      {"same millisecond, higher counter", [&] { addCategory(*local_, "c2"); }, Step::last, {"categories:c2"}},
      {"a later write", [&] { clock_.advance(5ms); addCategory(*local_, "c3"); }, Step::last, {"categories:c3"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.write();
    std::optional<Hlc> cursor;
    if (step.cursor != Step::none) cursor = *closing;
    if (step.cursor == Step::later) cursor = Hlc(closing->time() + 1ms, closing->counter(), closing->nodeId());

    const SyncCaptureResult result = runTask(operations().getIncrementalChangeset(cursor));

    EXPECT_EQ(allIds(result.changeset), step.captured);
    const Hlc last = runTask(local_->getLastModified());
    EXPECT_EQ(result.closingHlc, last);
    if (step.name == "empty database") {
      EXPECT_EQ(result.closingHlc, Hlc::zero(node));
    }
    closing = result.closingHlc;
  }
  EXPECT_EQ(closing->counter(), 0u) << "the later write starts a new millisecond";
}

TEST_F(SyncDataOperations, OwnNodeCaptureNeverHoldsAnotherNodesRow) {
  addCategory(*local_, "mine");
  const Hlc cursor = runTask(local_->getLastModified());
  clock_.advance(1ms);
  addCategory(*peer_, "theirs");
  clock_.advance(1ms);
  runTask(operations().mergeSyncDataWithoutConsolidation(fromPeer()));
  clock_.advance(1ms);
  addCategory(*local_, "mine-later");

  const SyncCaptureResult own = runTask(operations().sendFilesystemChangeset(cursor));
  const SyncCaptureResult all = runTask(operations().getIncrementalChangeset(cursor));
  const SyncCaptureResult ownFromStart = runTask(operations().sendFilesystemChangeset(std::nullopt));

  EXPECT_EQ(idsOf(own.changeset, "categories"), std::vector<std::string>{"mine-later"});
  EXPECT_EQ(own.closingHlc, runTask(local_->getLastModified(local_->nodeId())));
  EXPECT_EQ(idsOf(all.changeset, "categories"), (std::vector<std::string>{"mine-later", "theirs"}));
  EXPECT_EQ(idsOf(ownFromStart.changeset, "categories"), (std::vector<std::string>{"mine", "mine-later"}));
}

TEST_F(SyncDataOperations, InsideTheGateANestedCaptureRunsAtOnceAndANativeTransactionIsRefused) {
  addCategory(*local_, "c1");
  std::vector<std::string> captured;
  std::function<Task<void>()> publisher = [&]() -> Task<void> {
    // The capture's own last-modification read enters the gate again.
    const SyncCaptureResult result = co_await operations().getIncrementalChangeset(std::nullopt);
    captured = allIds(result.changeset);
  };
  runTask(autotracking::runAutotrackingNativePublicationGate(*local_, publisher));
  EXPECT_EQ(captured, std::vector<std::string>{"categories:c1"});

  std::string refusal;
  std::function<Task<void>()> owner = [&]() -> Task<void> {
    try {
      co_await operations().getIncrementalChangeset(std::nullopt);
    } catch (const SyncSnapshotRefused& error) {
      refusal = error.what();
    }
  };
  runTask(autotracking::runAutotrackingNativePublicationGate(*local_, owner, true));
  EXPECT_EQ(refusal, kUnfinishedNativeTransactionMessage);
}

TEST_F(SyncDataOperations, ReplicatedTablesAreTheSchemasLessSqlitesAndTheWitness) {
  runTask(autotracking::ensureAutotrackingNativeWitnessTable(*local_));
  runTask(local_->connection().customStatement("CREATE TABLE added_by_migration (id TEXT PRIMARY KEY)"));

  const std::vector<std::string> tables = runTask(operations().replicatedNativeTables());

  EXPECT_THAT(tables, ::testing::IsSupersetOf({"epochs", "users", "categories", "epoch_worklog_syncs",
                                                "user_personal_informations", "content_keys", "added_by_migration"}));
  EXPECT_THAT(tables, ::testing::Not(::testing::Contains("autotracking_operation_witness")));
  for (const std::string& table : tables) EXPECT_FALSE(table.starts_with("sqlite_")) << table;
}

TEST_F(SyncDataOperations, WitnessRowsAndIntegrationUsersOfAnIncomingChangesetAreNotMerged) {
  addUser(*peer_, "u-system", kAlice);
  addUser(*peer_, "u-int", std::nullopt, schema::UserType::integration);
  schema::UserPersonalInformationEntity information;
  information.userId = "u-int";
  information.firstName = "Jira";
  runTask(peer_->userPersonalInformationDao().insertOrUpdateUserPersonalInformation(information));
  addCategory(*peer_, "c1");
  Changeset changeset = runTask(peer_->getChangeset());
  const ChangesetRow witness{{"token", "t1"}, {"digest", "d"}, {"epoch_ids", "[]"}, {"hlc", "not a clock"}};
  changeset.emplace_back("autotracking_operation_witness", std::vector<ChangesetRow>{witness});

  runTask(operations().mergeSyncData(schema::SyncDataStructure(schema::kSyncSchemaVersion, changeset), false));

  EXPECT_THAT(localIds(), ::testing::UnorderedElementsAre("users:u-system", "categories:c1"));
  EXPECT_FALSE(runTask(autotracking::hasPendingAutotrackingNativeOperations(*local_)));
  EXPECT_FALSE(runTask(local_->userPersonalInformationDao().getUserPersonalInformation("u-int")).has_value());
  EXPECT_EQ(linesWith("[SYNC] merge filtered device-local integration rows excluded_count=2"), 1u);
}

TEST_F(SyncDataOperations, OneMalformedHlcOrARefusingGuardMergesNothing) {
  addCategory(*peer_, "c1");
  addCategory(*peer_, "c2");
  Changeset malformed = runTask(peer_->getChangeset());
  for (auto& [table, rows] : malformed) {
    if (table != "categories") continue;
    for (auto& [column, value] : rows.back()) {
      if (column == "hlc") value = std::string("not-a-clock");
    }
  }

  EXPECT_THROW(runTask(operations().mergeSyncData(schema::SyncDataStructure(schema::kSyncSchemaVersion, malformed))),
               crdt::HlcFormatError);
  EXPECT_TRUE(localIds().empty());

  refuse_ = true;
  EXPECT_EQ(keys::test::failureOf(operations().mergeSyncData(fromPeer())), "Local recovery is pending.");
  EXPECT_TRUE(localIds().empty());
  EXPECT_EQ(guardRuns_, 2);
}

TEST_F(SyncDataOperations, MergedEpochsReachThePrefetchQueueOnce) {
  auto meta = std::make_shared<MetaDatabase>(dir_.file("meta.db"), clock_);
  keys::DekPrefetchCollaborators prefetchWith;
  prefetchWith.log = log_;
  prefetchWith.metaDatabase = meta;
  prefetchWith.keys = std::make_shared<EmptyKeySource>();
  prefetchWith.hasLocalEpochReferences = [](std::string, std::optional<std::string>, std::string) -> Task<bool> {
    co_return true;
  };
  prefetchWith.personalMutationGuard = []() -> Task<void> { co_return; };
  prefetchWith.personalDekSourceAvailable = [] { return true; };
  prefetchWith.clock = &clock_;
  auto prefetch = std::make_shared<keys::DekPrefetchService>(std::move(prefetchWith));
  int enqueues = 0;
  with_.enqueueEpochsForPrefetch = [&](std::vector<nlohmann::json> rows) -> Task<void> {
    ++enqueues;
    co_await prefetch->enqueueFromEpochsDelta(std::move(rows));
  };
  auto queued = [&] { return runTask(meta->database().select("SELECT * FROM dek_prefetch_queue")).size(); };

  addCategory(*peer_, "c1");
  runTask(operations().mergeSyncData(fromPeer(), false));
  EXPECT_EQ(enqueues, 0) << "a changeset without Epochs";
  EXPECT_EQ(linesWith("for DEK prefetch"), 0u);

  addEpoch(*peer_, "e1", "dek-1");
  addEpoch(*peer_, "e2", "dek-1");
  addEpoch(*peer_, "e3", "dek-2");
  addEpoch(*peer_, "e4", std::nullopt);
  runTask(operations().mergeSyncData(fromPeer(), false));

  EXPECT_EQ(enqueues, 1);
  EXPECT_EQ(linesWith("[SYNC] Enqueueing 4 epochs for DEK prefetch"), 1u);
  EXPECT_EQ(queued(), 2u);
  runTask(meta->close());
}

TEST_F(SyncDataOperations, AMergeWithConsolidationPublishesThePreferredUserOnceWithoutItNothing) {
  auto storage = std::make_shared<test::InMemorySecureStorage>();
  runTask(storage->write("access_token",
                         test::FakeBackend::mintAccessToken(kAlice, SystemClock::instance().now().seconds() + 3600)));
  QuillvaneApiServiceSettings settings;
  settings.authenticated = true;
  settings.accountBaseUrl = "https://account.example";
  settings.portalBaseUrl = "https://portal.example";
  settings.syncBaseUrl = "https://sync.example";
  test::ScriptedBackend backend;
  auto api = std::make_shared<QuillvaneApiService>(settings, storage, log_, backend.send());
  auto session = std::make_shared<test::RecordingAccountSession>();
  SystemUserIdentityFactory identity = [](std::shared_ptr<schema::Database> database, std::shared_ptr<AppLogger> log) {
    return std::make_shared<SystemUserIdentityServiceImpl>(std::move(database), std::move(log));
  };
  auto users = std::make_shared<UserBloc>(local_, api, std::string(kAlice), session, identity, log_);
  with_.consolidateUser = [users]() -> Task<void> { co_await users->consolidateUser(); };
  std::vector<std::string> published;
  Subscription heard = UserBlocMixin::userEvents().listen(
      [&published](const schema::UserEntity& user) { published.push_back(user.id.value_or("")); });
  // The device's user from before sign-in, not yet tied to the account.
  addUser(*local_, "u-local", std::nullopt);
  addUser(*peer_, "u-remote", kAlice);

  runTask(operations().mergeSyncDataWithoutConsolidation(fromPeer()));
  EXPECT_TRUE(published.empty());

  runTask(operations().mergeSyncData(fromPeer()));
  EXPECT_EQ(published.size(), 1u);
  EXPECT_EQ(runTask(local_->usersDao().getCanonicalIdForUserId("u-local")), std::optional<std::string>(kAlice));

  runTask(operations().mergeSyncData(fromPeer()));
  EXPECT_EQ(published.size(), 1u) << "nothing changed the second time";
}

}  // namespace
}  // namespace qv::synchronization
