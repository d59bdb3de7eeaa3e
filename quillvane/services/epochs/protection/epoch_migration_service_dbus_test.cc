// The migration of plaintext Epochs over a real entry database file and the
// session's real keyring: batches and their progress lines, soft-deleted
// rows, scrubbing, an edit made during a run, pause, resume and stop, and a
// run killed half-way that the next start finishes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/async/detach.h"
#include "quillvane/services/epochs/protection/epoch_migration_service.h"
#include "quillvane/services/epochs/protection/testing/protection_world.h"
#include "testing/fakes/spawn_self.h"

namespace qv::epochs {
namespace {

using namespace std::chrono_literals;

Task<void> editStored(std::shared_ptr<schema::Database> database, schema::EpochEntity edited) {
  co_await database->epochsDao().updateEpoch(std::move(edited));
}

class MigrationTest : public qv::test::ProtectionWorld {
 protected:
  std::shared_ptr<EpochMigrationService> makeMigration(Duration pause = Duration(0)) {
    EpochMigrationCollaborators with;
    with.database = database_;
    with.keyManager = keyManager_;
    with.log = logger_;
    with.personalMutationGuard = [this]() -> Task<void> {
      if (onGuard_) {
        auto run = std::move(onGuard_);
        onGuard_ = nullptr;
        co_await run();
      }
    };
    with.privacyService = privacy_;
    with.batchPause = pause;
    migration_ = std::make_shared<EpochMigrationService>(std::move(with));
    states_ = migration_->stateStream().listen([this](const MigrationState& state) {
      seen_.push_back(state);
      if (onState_) onState_(state);
    });
    return migration_;
  }
  void awaitIdle() {
    spinUntil([this] { return !migration_->state().isRunning && !migration_->state().isPaused; }, 60s);
    runTask(sleepFor(Duration(0)));
  }
  std::int64_t plaintextLeft() { return runTask(migration_->countPlaintextEpochs()); }

  std::shared_ptr<EpochMigrationService> migration_;
  Subscription states_;
  std::vector<MigrationState> seen_;
  std::function<void(const MigrationState&)> onState_;
  std::function<Task<void>()> onGuard_;
};

TEST_F(MigrationTest, PlaintextRowsMigrateInBatchesOfFiftyWithTheirProgressLines) {
  seedPlaintext(120, 10);  // 12 of them soft-deleted
  makeMigration();
  const ProtectionCoverage before = runTask(migration_->getProtectionCoverage());
  EXPECT_EQ(before.totalCount, 120) << "soft-deleted rows count";
  EXPECT_EQ(before.pendingCount, 120);

  ASSERT_TRUE(runTask(migration_->start()));
  awaitIdle();

  EXPECT_EQ(linesWith("[MIGRATION_PROGRESS]"),
            (std::vector<std::string>{
                "[MIGRATION_PROGRESS] event=preflight total_count=120",
                "[MIGRATION_PROGRESS] event=started total_count=120 migrated_count=0 remaining_count=120",
                "[MIGRATION_PROGRESS] event=batch total_count=120 migrated_count=50 remaining_count=70",
                "[MIGRATION_PROGRESS] event=batch total_count=120 migrated_count=100 remaining_count=20",
                "[MIGRATION_PROGRESS] event=batch total_count=120 migrated_count=120 remaining_count=0",
                "[MIGRATION_PROGRESS] event=complete total_count=120 migrated_count=120 remaining_count=0",
            }));
  std::vector<std::int64_t> migrated;
  for (const MigrationState& state : seen_) migrated.push_back(state.migratedEpochs);
  EXPECT_EQ(migrated, (std::vector<std::int64_t>{0, 0, 50, 100, 120, 120}));
  EXPECT_EQ(migration_->state(), (MigrationState{.total = 120, .migratedEpochs = 120}));

  EXPECT_EQ(plaintextLeft(), 0);
  const std::vector<schema::RetainedEpoch> rows = stored();
  ASSERT_EQ(rows.size(), 120u);
  for (int i = 0; i < 120; ++i) {
    const schema::RetainedEpoch& row = rows[static_cast<std::size_t>(i)];
    const schema::EpochEntity original = qv::test::numberedEpoch(i);
    EXPECT_TRUE(row.row.isEncrypted && row.row.title.empty() && row.row.body.value_or("").empty()) << row.row.id;
    EXPECT_EQ(row.isDeleted, i % 10 == 0) << row.row.id;
    if (row.isDeleted) {
      EXPECT_FALSE(row.row.projectKey || row.row.projectKeyCanonical) << "a tombstone keeps no project key";
    } else {
      EXPECT_EQ(row.row.projectKeyCanonical, "project " + std::to_string(i % 7));
    }
    const schema::EpochEntity open = opened(row);
    EXPECT_EQ(open.title, original.title);
    EXPECT_EQ(open.body, original.body);
    EXPECT_EQ(open.category, original.category);
    EXPECT_EQ(open.start, original.start);
  }
}

TEST_F(MigrationTest, ResidueOnSealedRowsIsClearedWithoutANewEnvelope) {
  const PreparedKey key = personalKey();
  schema::EpochEntity residue = seal(qv::test::numberedEpoch(1), key.dekId, key.key);
  add(residue);
  sqlite::Args args{std::string("e0001")};
  runTask(database_->connection().update("UPDATE epochs SET title = 'left behind' WHERE id = ?", args));
  schema::EpochEntity tombstone = seal(qv::test::numberedEpoch(2), key.dekId, key.key);
  tombstone.title = "Project 2@work";  // gives the stored row its project keys
  add(tombstone);
  runTask(database_->epochsDao().remove(tombstone));
  const auto residueBefore = storedRow("e0001");
  const auto tombstoneBefore = storedRow("e0002");
  ASSERT_TRUE(tombstoneBefore && tombstoneBefore->row.projectKey);

  makeMigration();
  ASSERT_TRUE(runTask(migration_->start()));
  awaitIdle();

  EXPECT_EQ(migration_->state().migratedEpochs, 2);
  for (const auto& [before, id] : {std::pair{residueBefore, "e0001"}, std::pair{tombstoneBefore, "e0002"}}) {
    const auto after = storedRow(id);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->row.encryptedPayload, before->row.encryptedPayload) << id;
    EXPECT_EQ(after->row.dekId, before->row.dekId) << id;
    EXPECT_EQ(after->row.payloadHash, before->row.payloadHash) << id;
    EXPECT_EQ(after->row.title, "") << id;
  }
  EXPECT_FALSE(storedRow("e0002")->row.projectKey);
  EXPECT_TRUE(storedRow("e0002")->isDeleted);
  EXPECT_EQ(plaintextLeft(), 0);
}

TEST_F(MigrationTest, APreflightThatFailsWritesNothing) {
  add(qv::test::numberedEpoch(3));
  sqlite::Args args{std::string("e0003")};
  runTask(database_->connection().update("UPDATE epochs SET workspace_id = 'w1' WHERE id = ?", args));
  makeMigration();
  EXPECT_FALSE(runTask(migration_->start()));
  EXPECT_EQ(migration_->state().error, "Local data protection preflight failed: Private epoch e0003 has a workspace id");
  EXPECT_FALSE(migration_->state().isRunning);
  EXPECT_FALSE(storedRow("e0003")->row.isEncrypted);
  EXPECT_EQ(linesWith("[MIGRATION_PROGRESS]").back(), "[MIGRATION_PROGRESS] event=preflight_failed eligible_count=1");
}

TEST_F(MigrationTest, NothingToMigrateReportsNotRequired) {
  makeMigration();
  EXPECT_FALSE(runTask(migration_->start()));
  EXPECT_EQ(migration_->state(), MigrationState{});
  EXPECT_EQ(linesWith("[MIGRATION_PROGRESS]").back(), "[MIGRATION_PROGRESS] event=not_required remaining_count=0");
}

TEST_F(MigrationTest, AnEditBetweenPreflightAndItsBatchEndsTheRunAndKeepsTheEdit) {
  seedPlaintext(120);
  makeMigration(50ms);
  onState_ = [this](const MigrationState& state) {
    if (state.migratedEpochs != 50 || !state.isRunning) return;
    onState_ = nullptr;
    schema::EpochEntity edited = qv::test::numberedEpoch(80);
    edited.title = "Edited meanwhile";
    detach(editStored(database_, edited));
  };
  ASSERT_TRUE(runTask(migration_->start()));
  awaitIdle();

  EXPECT_EQ(migration_->state().error, "Epoch e0080 changed after migration preflight");
  EXPECT_EQ(migration_->state().migratedEpochs, 50) << "the first batch stays written";
  EXPECT_EQ(storedRow("e0080")->row.title, "Edited meanwhile");
  EXPECT_TRUE(storedRow("e0049")->row.isEncrypted);
  EXPECT_FALSE(storedRow("e0050")->row.isEncrypted) << "the second batch was rolled back";
  EXPECT_EQ(plaintextLeft(), 70);
  EXPECT_EQ(linesWith("[MIGRATION_PROGRESS]").back(),
            "[MIGRATION_PROGRESS] event=failed total_count=120 migrated_count=50");
}

TEST_F(MigrationTest, APausedRunKeepsRunningAndResumesWithANewFetch) {
  seedPlaintext(120);
  makeMigration(20ms);
  onState_ = [this](const MigrationState& state) {
    if (state.migratedEpochs != 50 || !state.isRunning) return;
    onState_ = nullptr;
    // The next check is the second batch's, after its rows were collected.
    onGuard_ = [this]() -> Task<void> {
      migration_->pause();
      co_return;
    };
  };
  ASSERT_TRUE(runTask(migration_->start()));
  spinUntil([this] { return !linesWith("[MIGRATION_PROGRESS] event=pause_observed").empty(); });
  EXPECT_EQ(migration_->state(), (MigrationState{.total = 120, .migratedEpochs = 100, .isPaused = true, .isRunning = true}))
      << "the batch under way when the pause came was written";
  EXPECT_EQ(plaintextLeft(), 20);

  migration_->resume();
  awaitIdle();
  EXPECT_EQ(plaintextLeft(), 0);
  const std::vector<std::string> controls = {
      "[MIGRATION_PROGRESS] event=pause_requested progress_state=batchInFlight",
      "[MIGRATION_PROGRESS] event=pause_observed progress_state=paused",
      "[MIGRATION_PROGRESS] event=resume_requested progress_state=paused",
      "[MIGRATION_PROGRESS] event=resume_observed progress_state=fetching",
  };
  std::vector<std::string> seen;
  for (const std::string& line : linesWith("[MIGRATION_PROGRESS]")) {
    if (line.find("_requested") != std::string::npos || line.find("_observed") != std::string::npos) {
      seen.push_back(line);
    }
  }
  EXPECT_EQ(seen, controls);
}

TEST_F(MigrationTest, AStopDuringABatchWritesNothingMoreAndAStartBeforeTheLoopEndedIsRefused) {
  seedPlaintext(120);
  makeMigration();
  std::optional<bool> restarted;
  onState_ = [this, &restarted](const MigrationState& state) {
    if (state.migratedEpochs != 50 || !state.isRunning) return;
    onState_ = nullptr;
    // The next check is the second batch's, inside its write.
    onGuard_ = [this, &restarted]() -> Task<void> {
      migration_->stop();
      restarted = co_await migration_->start();
    };
  };
  ASSERT_TRUE(runTask(migration_->start()));
  spinUntil([this] { return !linesWith("[MIGRATION_PROGRESS] event=stop_observed").empty(); });

  EXPECT_EQ(restarted, false);
  EXPECT_FALSE(linesWith("[MIGRATION] Already running, ignoring start request").empty());
  EXPECT_EQ(linesWith("[MIGRATION_PROGRESS] event=stop").back(),
            "[MIGRATION_PROGRESS] event=stop_observed progress_state=batch_terminated");
  EXPECT_FALSE(migration_->state().isRunning);
  EXPECT_FALSE(migration_->state().error);
  EXPECT_EQ(plaintextLeft(), 70);
  runTask(sleepFor(Duration(0)));
  EXPECT_TRUE(runTask(migration_->start())) << "a stopped run is not resumed, a new one starts";
  awaitIdle();
  EXPECT_EQ(plaintextLeft(), 0);
}

// --- A migration killed half-way

constexpr char kChildVariable[] = "QV_MIGRATION_CHILD";

class MigrationChild : public MigrationTest {};

// Run in a child process of the test below: migrates the file and profile
// the parent names until it is killed.
TEST_F(MigrationChild, MigratesUntilKilled) {
  const char* named = std::getenv(kChildVariable);
  if (!named) GTEST_SKIP() << "only as the child of AMigrationKilledHalfWayIsFinishedByTheNextStart";
  const std::string spec(named);
  const std::string file = spec.substr(0, spec.find('|'));
  const std::string profile = spec.substr(spec.find('|') + 1);
  runTask(database_->close());
  database_ = schema::Database::withConfig(std::make_shared<schema::AutotrackingNativeSqliteConfig>(file));
  storage_ = std::make_shared<ProfileScopedSecureStorage>(profile, keyring_);
  keyManager_ = std::make_shared<keys::EpochKeyManager>(storage_, logger_, keys::EpochKeyManagerOptions{.database = database_});
  privacy_ = EpochPrivacyService::overKeyManager(keyManager_);
  makeMigration();
  ASSERT_TRUE(runTask(migration_->start()));
  for (;;) runTask(sleepFor(1s));
}

int encryptedRows(const std::string& file) {
  sqlite3* db = nullptr;
  int rows = 0;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 100);
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM epochs WHERE is_encrypted = 1", -1, &statement, nullptr) ==
            SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      rows = sqlite3_column_int(statement, 0);
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return rows;
}

TEST_F(MigrationTest, AMigrationKilledHalfWayIsFinishedByTheNextStart) {
  constexpr int kRows = 800;
  seedPlaintext(kRows, 9);
  personalKey();  // the key both processes seal under, in the shared keyring
  runTask(database_->close());

  const pid_t child =
      qv::test::spawnSelfCase("MigrationChild.MigratesUntilKilled",
                          {std::string(kChildVariable) + "=" + file_ + "|" +
                           storage_->profileId()});
  ASSERT_GT(child, 0);
  int written = 0;
  for (int tries = 0; tries < 30000 && written < 100; ++tries) {
    std::this_thread::sleep_for(2ms);
    written = encryptedRows(file_);
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended on its own: " << WEXITSTATUS(status);
  ASSERT_GE(written, 100);
  const int atKill = encryptedRows(file_);
  ASSERT_LT(atKill, kRows) << "the child finished before it was killed";

  database_ = schema::Database::withConfig(std::make_shared<schema::AutotrackingNativeSqliteConfig>(file_));
  keyManager_ = std::make_shared<keys::EpochKeyManager>(storage_, logger_, keys::EpochKeyManagerOptions{.database = database_});
  privacy_ = EpochPrivacyService::overKeyManager(keyManager_);
  // Every row is whole: plaintext as seeded, or sealed and opening to it.
  for (const schema::RetainedEpoch& row : stored()) {
    const int i = std::stoi(row.row.id.substr(1));
    if (!row.row.isEncrypted) {
      EXPECT_EQ(schema::EpochsDao::toEntity(row.row).title, qv::test::numberedEpoch(i).title);
      continue;
    }
    EXPECT_TRUE(row.row.title.empty()) << row.row.id;
    EXPECT_EQ(opened(row).body, qv::test::numberedEpoch(i).body) << row.row.id;
  }
  makeMigration();
  EXPECT_EQ(plaintextLeft(), kRows - atKill);
  ASSERT_TRUE(runTask(migration_->start()));
  awaitIdle();
  EXPECT_EQ(migration_->state().total, kRows - atKill);
  EXPECT_FALSE(migration_->state().error);
  EXPECT_EQ(plaintextLeft(), 0);
  const std::vector<schema::RetainedEpoch> rows = stored();
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(kRows)) << "no row lost";
  for (const schema::RetainedEpoch& row : rows) {
    const schema::EpochEntity original = qv::test::numberedEpoch(std::stoi(row.row.id.substr(1)));
    const schema::EpochEntity open = opened(row);
    EXPECT_EQ(open.title, original.title) << row.row.id;
    EXPECT_EQ(open.body, original.body) << row.row.id;
    EXPECT_EQ(open.category, original.category) << row.row.id;
    EXPECT_EQ(open.start, original.start) << row.row.id;
    EXPECT_EQ(open.end, original.end) << row.row.id;
  }
}

}  // namespace
}  // namespace qv::epochs
