// The Epoch store's writes over a real entry database file and the
// session's real keyring: encryption on write and the choice of data key,
// start and stop, saves, the compare-and-set edit and deletion, each
// checked against the stored rows with raw SQL.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>


#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/async/run.h"
#include "base/async/sleep.h"
#include "base/ids/uuid.h"
#include "base/time/iso8601.h"
#include "plugins/window_manager/testing/plugin_harness.h"
#include "quillvane/bloc/epochs_bloc.h"
#include "quillvane/bloc/testing/epoch_store_world.h"
#include "quillvane/bloc/workspace_filter_bloc.h"
#include "quillvane/integrations/integration_data_repository.h"
#include "quillvane/integrations/integration_service.h"
#include "quillvane/services/epochs/epoch_entity_rules.h"
#include "quillvane/services/keys/epoch_key_manager.h"
#include "quillvane/services/keys/testing/key_manager_world.h"
#include "quillvane/services/profile/plugin_secure_storage.h"
#include "quillvane/services/profile/profile_scoped_secure_storage.h"
#include "quillvane/services/profile/testing/secure_storage_plugin_loader.h"
#include "quillvane_crypto/crypto_test_support.h"
#include "quillvane_schema/dao/content_key_dao.h"
#include "quillvane_schema/dao/epoch_worklog_sync_dao.h"
#include "quillvane_schema/dao/epochs_dao.h"
#include "quillvane_schema/database/autotracking_native_config.h"
#include "testing/fakes/in_memory_secure_storage.h"
#include "testing/fakes/temp_dir.h"
#include "testing/fakes/spawn_self.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using crypto::testing::filledKey;
using plugins::testing::PluginHarness;

const Instant kEpochsBlocWritePathBase = parseIso8601("2026-03-10T08:00:00.000Z");

// What the store hands to the Jira integration.
class RecordingIntegrationService final : public IntegrationService {
 public:
  Task<void> syncEpochsToJira(std::vector<EpochEntity> epochs) override {
    synced.push_back(std::move(epochs));
    co_return;
  }
  void deleteJiraWorklog(EpochEntity epoch) override { deleted.push_back(epoch.id.value_or("")); }

  std::vector<std::vector<EpochEntity>> synced;
  std::vector<std::string> deleted;
};

EpochEntity epochAt(const std::string& id, Instant start, std::optional<Instant> end, std::string title = "Task") {
  EpochEntity epoch;
  if (!id.empty()) epoch.id = id;
  epoch.start = start;
  epoch.end = end;
  epoch.title = std::move(title);
  epoch.userId = "u1";
  return epoch;
}

template <class E>
std::string messageOf(Task<EpochEntity> task) {
  try {
    runTask(std::move(task));
  } catch (const E& error) {
    return error.what();
  }
  return "(no error)";
}

class WritePathTest : public test::EpochStoreWorld {
 protected:
  void makeStore() {
    EpochsBlocCollaborators collaborators;
    collaborators.database = database_;
    collaborators.integrationService = jira_;
    collaborators.activePersonalDekResolver = activePersonalDek_;
    collaborators.fetchActiveWorkspaceDekId = activeWorkspaceDek_;
    collaborators.workspaceFilterBloc = filter_;
    collaborators.keyManager = keyManager_;
    collaborators.personalMutationGuard = [this]() -> Task<void> {
      ++guardRuns_;
      if (guardRefuses_) throw crypto::StateError("Personal changes are on hold.");
      co_return;
    };
    collaborators.privacyService = privacy_;
    collaborators.log = logger_;
    collaborators.clock = &clock_;
    collaborators.currentUserId = []() -> Task<std::string> { co_return "system-user"; };
    collaborators.readEncryptionEnabledForTesting = [this] {
      if (syncStateFails_) throw std::runtime_error("sync state unreadable");
      return encryptionOn_;
    };
    store_ = EpochsBloc::create(std::move(collaborators));
    signals_ = store_->successfulEpochMutations().listen([this](const MutationSignal&) { ++mutationSignals_; });
    blocks_ = store_->encryptedWriteBlocks().listen(
        [this](const EncryptedWriteBlockEvent& event) { blockEvents_.push_back(event); });
    runTask(keyManager_->warmup());
  }

  // A personal data key held by the key manager and recorded as personal.
  void holdPersonalDek(const std::string& dekId, const crypto::SecretKey& key) {
    keyManager_->addPersonalDek(dekId, key);
    runTask(database_->contentKeyDao().addContentKey("personal", dekId, {.userId = "u1"}));
  }


  struct RawRow {
    std::string title;
    bool encrypted = false;
    std::string payload;
    std::string dekId;
    bool deleted = false;
    std::optional<std::int64_t> end;
  };
  // The row as stored, read past the data access layer.
  std::optional<RawRow> raw(const std::string& id) {
    sqlite::Args args{id};
    const sqlite::Rows rows = runTask(database_->connection().select(
        "SELECT title, is_encrypted, encrypted_payload, dek_id, \"end\" FROM epochs WHERE id = ?", args));
    std::optional<RawRow> row;
    for (const sqlite::Row& found : rows) {
      row = RawRow{found.getText("title"), found.getInt("is_encrypted") != 0,
                   found.isNull("encrypted_payload") ? "" : found.getText("encrypted_payload"),
                   found.isNull("dek_id") ? "" : found.getText("dek_id"), false,
                   found.isNull("end") ? std::nullopt : std::optional<std::int64_t>(found.getInt("end"))};
    }
    return row;
  }
  std::int64_t count(const std::string& sql) {
    const sqlite::Rows rows = runTask(database_->connection().select(sql));
    return rows.empty() ? 0 : rows.front().getInt("n");
  }
  // On a connection of its own, past the CRDT layer.
  void rawStatement(const char* sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file_.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
  }
  std::vector<schema::Epoch> live() { return runTask(database_->epochsDao().getEpochs()); }


  std::shared_ptr<RecordingIntegrationService> jira_ = std::make_shared<RecordingIntegrationService>();
  std::optional<ActivePersonalDekResolver> activePersonalDek_;
  ActiveWorkspaceDekIdFetcher activeWorkspaceDek_;
  Subscription signals_;
  Subscription blocks_;
  std::vector<EncryptedWriteBlockEvent> blockEvents_;
  int mutationSignals_ = 0;
  int guardRuns_ = 0;
  bool guardRefuses_ = false;
  bool encryptionOn_ = false;
  bool syncStateFails_ = false;
  crypto::SecretKey key_ = filledKey(0x42);
  FakeClock clock_{kEpochsBlocWritePathBase};
};

// --- Encryption on write

TEST_F(WritePathTest, APlaintextSaveGetsAVersionFourIdAndAPrivateEpochLosesItsWorkspace) {
  makeStore();
  EpochEntity epoch = epochAt("", kEpochsBlocWritePathBase, kEpochsBlocWritePathBase + 5min);
  epoch.workspaceId = "w1";
  const EpochEntity saved = runTask(store_->saveCompletedEpoch(epoch));
  ASSERT_TRUE(saved.id.has_value());
  ASSERT_EQ(saved.id->size(), 36u);
  EXPECT_EQ((*saved.id)[14], '4') << *saved.id;
  EXPECT_NE(std::string("89ab").find((*saved.id)[19]), std::string::npos) << *saved.id;
  EXPECT_EQ(*saved.id, Uuid::parse(*saved.id).toString()) << "canonical lower case";
  const schema::Epoch row = runTask(database_->epochsDao().getEpoch(*saved.id));
  EXPECT_EQ(row.workspaceId, std::nullopt);
  EXPECT_FALSE(row.isEncrypted);
  EXPECT_EQ(row.title, "Task");
  EXPECT_EQ(mutationSignals_, 1);
}

TEST_F(WritePathTest, WithEncryptionOnAPrivateSaveIsSealedUnderTheLocalPersonalKey) {
  encryptionOn_ = true;
  holdPersonalDek("d1", key_);
  makeStore();
  const EpochEntity saved = runTask(store_->saveCompletedEpoch(epochAt("e1", kEpochsBlocWritePathBase, kEpochsBlocWritePathBase + 5min, "PROJ-1 Secret")));
  EXPECT_TRUE(saved.isEncrypted);
  const std::optional<RawRow> row = raw("e1");
  ASSERT_TRUE(row);
  EXPECT_TRUE(row->encrypted);
  EXPECT_EQ(row->title, "") << "no plaintext in an encrypted row";
  EXPECT_EQ(row->dekId, "d1");
  EXPECT_EQ(runTask(store_->epochById("e1"))->title, "PROJ-1 Secret");
}

TEST_F(WritePathTest, AnUnreadableEncryptionSettingRefusesAPrivateWriteInsteadOfWritingPlaintext) {
  syncStateFails_ = true;
  makeStore();
  EXPECT_EQ(messageOf<EncryptionStateUnavailable>(store_->saveCompletedEpoch(epochAt("e1", kEpochsBlocWritePathBase, kEpochsBlocWritePathBase + 5min))),
            "Private changes were not saved because the encryption setting could not be read. Try again.");
  EXPECT_FALSE(raw("e1").has_value());

  holdPersonalDek("d1", key_);
  EpochEntity marked = epochAt("e2", kEpochsBlocWritePathBase, kEpochsBlocWritePathBase + 5min);
  marked.isEncrypted = true;
  runTask(store_->saveCompletedEpoch(marked));
  EXPECT_TRUE(raw("e2")->encrypted) << "an Epoch marked encrypted is sealed whatever the setting";
}

TEST_F(WritePathTest, APlaintextEditOfAnEncryptedRowStaysEncrypted) {
  encryptionOn_ = true;
  holdPersonalDek("d1", key_);
  makeStore();
  const EpochEntity saved = runTask(store_->saveCompletedEpoch(epochAt("e1", kEpochsBlocWritePathBase, kEpochsBlocWritePathBase + 5min, "Secret")));
  encryptionOn_ = false;

  EpochEntity edit = epochAt("e1", kEpochsBlocWritePathBase, kEpochsBlocWritePathBase + 5min, "Still secret");
  const EpochEntity expected = *runTask(store_->epochById("e1"));
  runTask(store_->updateEpochIfUnchanged(edit, expected));
  const std::optional<RawRow> row = raw("e1");
  EXPECT_TRUE(row->encrypted);
  EXPECT_EQ(row->title, "");
  EXPECT_EQ(runTask(store_->epochById("e1"))->title, "Still secret");
  (void)saved;
}

TEST_F(WritePathTest, AnUnchangedEncryptedEditKeepsItsCiphertextAndAnEndChangeReseals) {
  encryptionOn_ = true;
  holdPersonalDek("d1", key_);
  makeStore();
  runTask(store_->saveCompletedEpoch(epochAt("e1", kEpochsBlocWritePathBase, kEpochsBlocWritePathBase + 5min, "Secret")));
  const RawRow before = *raw("e1");
  const schema::Epoch stored = runTask(database_->epochsDao().getEpoch("e1"));

  // As the row is stored: no texts, the payload beside it.
  const EpochEntity unchanged = schema::EpochsDao::toEntity(stored);
  runTask(store_->epochBlocUpdateEpoch(unchanged));
  EXPECT_EQ(raw("e1")->payload, before.payload) << "byte for byte";

  EpochEntity longer = unchanged;
  longer.end = kEpochsBlocWritePathBase + 9min;
  const EpochEntity saved = runTask(store_->epochBlocUpdateEpoch(longer));
  EXPECT_NE(raw("e1")->payload, before.payload);
  EXPECT_EQ(saved.title, "Secret") << "the texts come from the stored payload";
  EXPECT_EQ(runTask(store_->epochById("e1"))->end, kEpochsBlocWritePathBase + 9min);
}

TEST_F(WritePathTest, RefusedEncryptedWritesWriteNothing) {
  holdPersonalDek("d1", key_);
  runTask(storage_->write("epoch_latest_kids_v1", R"({"revoked_tk_workspaces":["w-gone"]})"));
  makeStore();

  EpochEntity revoked = epochAt("t1", kEpochsBlocWritePathBase, kEpochsBlocWritePathBase + 5min);
  revoked.visibility = "team";
  revoked.workspaceId = "w-gone";
  EXPECT_EQ(messageOf<EncryptedWriteBlockedException>(store_->saveCompletedEpoch(revoked)),
            "Team encrypted changes were not saved because this account no longer has authoritative workspace "
            "access. Rejoin the workspace, then retry.");
  ASSERT_EQ(blockEvents_.size(), 1u);
  EXPECT_EQ(blockEvents_[0].workspaceId, "w-gone");
  EXPECT_EQ(blockEvents_[0].dekId, std::nullopt);

  EpochEntity noWorkspace = epochAt("t2", kEpochsBlocWritePathBase, kEpochsBlocWritePathBase + 5min);
  noWorkspace.visibility = "team";
  EXPECT_EQ(messageOf<crypto::ArgumentError>(store_->saveCompletedEpoch(noWorkspace)),
            "workspaceId required for team-encrypted epochs");

  EpochEntity ciphertextOnly = epochAt("c1", kEpochsBlocWritePathBase, kEpochsBlocWritePathBase + 5min, "");
  ciphertextOnly.title = "";
  ciphertextOnly.isEncrypted = true;
  ciphertextOnly.encryptedPayload = "opaque";
  ciphertextOnly.end.reset();
  EXPECT_EQ(messageOf<crypto::StateError>(store_->saveNewEpoch(ciphertextOnly)),
            "Refusing to encrypt ciphertext-only epoch without local plaintext source. Epoch c1 must be decrypted "
            "first.");
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM epochs"), 0);
}

TEST_F(WritePathTest, ASignedInProfileWithoutAUsableKeyIsBlockedAndNoKeyIsCreated) {
  encryptionOn_ = true;
  struct Case {
    std::optional<std::string> active;
    std::string message;
  };
  const Case cases[] = {
      {std::nullopt,
       "Private encrypted changes were not saved because the active DEK could not be refreshed and no previously "
       "used local DEK is available. Sync or unlock access, then retry."},
      {"d-elsewhere",
       "Private encrypted changes were not saved because the active DEK is unavailable. Sync or unlock access, "
       "then retry."},
  };
  for (const Case& c : cases) {
    activePersonalDek_ = [active = c.active]() -> Task<std::optional<std::string>> { co_return active; };
    makeStore();
    blockEvents_.clear();
    EXPECT_EQ(messageOf<EncryptedWriteBlockedException>(store_->saveCompletedEpoch(epochAt("e1", kEpochsBlocWritePathBase, kEpochsBlocWritePathBase + 5min))),
              c.message);
    ASSERT_EQ(blockEvents_.size(), 1u);
    EXPECT_EQ(blockEvents_[0].dekId, c.active);
    EXPECT_TRUE(runTask(database_->contentKeyDao().getLocalPersonalContentKeys()).empty());
    runTask(store_->dispose());
  }
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM epochs"), 0);
}

TEST_F(WritePathTest, TheNewestRowsKeyIsReusedAndATieGoesToTheSmallerId) {
  encryptionOn_ = true;
  holdPersonalDek("d1", filledKey(0x01));
  holdPersonalDek("d2", filledKey(0x02));
  add(seal(epochAt("b", kEpochsBlocWritePathBase, kEpochsBlocWritePathBase + 5min), "d1", filledKey(0x01)));
  add(seal(epochAt("a", kEpochsBlocWritePathBase, kEpochsBlocWritePathBase + 5min), "d2", filledKey(0x02)));
  add(seal(epochAt("z", kEpochsBlocWritePathBase - 1h, kEpochsBlocWritePathBase - 50min), "d1", filledKey(0x01)));
  makeStore();
  runTask(store_->saveCompletedEpoch(epochAt("new", kEpochsBlocWritePathBase + 1h, kEpochsBlocWritePathBase + 2h)));
  EXPECT_EQ(raw("new")->dekId, "d2");
}

TEST_F(WritePathTest, ATeamWriteTakesTheActiveWorkspaceKeyOrIsBlocked) {
  keyManager_->addWorkspaceDek("wd1", filledKey(0x31));
  runTask(database_->contentKeyDao().addContentKey("workspace", "wd1", {.workspaceId = "w1"}));
  struct Case {
    std::optional<std::string> active;
    std::optional<std::string> blocked;
  };
  // The blocked ones first: once a row is sealed under wd1, that key wins.
  const Case cases[] = {
      {"wd-missing",
       "Team encrypted changes were not saved because the active workspace DEK is unavailable. Sync or unlock team "
       "access, then retry."},
      {std::nullopt,
       "Team encrypted changes were not saved because the active workspace DEK could not be refreshed and no "
       "previously used local DEK is available. Sync or unlock team access, then retry."},
      {"wd1", std::nullopt},
      {"wd-missing", std::nullopt},
  };
  int round = 0;
  for (const Case& c : cases) {
    activeWorkspaceDek_ = [active = c.active](std::string) -> Task<std::optional<std::string>> { co_return active; };
    makeStore();
    blockEvents_.clear();
    EpochEntity team = epochAt("t" + std::to_string(round++), kEpochsBlocWritePathBase, kEpochsBlocWritePathBase + 5min, "Team task");
    team.visibility = "team";
    team.workspaceId = "w1";
    if (!c.blocked) {
      runTask(store_->saveCompletedEpoch(team));
      EXPECT_EQ(raw(*team.id)->dekId, "wd1");
      EXPECT_EQ(guardRuns_, 0) << "a team write needs no personal permission";
    } else {
      EXPECT_EQ(messageOf<EncryptedWriteBlockedException>(store_->saveCompletedEpoch(team)), *c.blocked);
      ASSERT_EQ(blockEvents_.size(), 1u);
      EXPECT_EQ(blockEvents_[0].workspaceId, "w1");
      EXPECT_EQ(blockEvents_[0].dekId, c.active);
      EXPECT_FALSE(raw(*team.id).has_value());
    }
    runTask(store_->dispose());
  }
}

TEST_F(WritePathTest, MovingAPrivateEpochToATeamAsksThePersonalGuardAndResealsUnderTheWorkspaceKey) {
  encryptionOn_ = true;
  holdPersonalDek("d1", key_);
  keyManager_->addWorkspaceDek("wd1", filledKey(0x31));
  runTask(database_->contentKeyDao().addContentKey("workspace", "wd1", {.workspaceId = "w1"}));
  activeWorkspaceDek_ = [](std::string) -> Task<std::optional<std::string>> { co_return "wd1"; };
  makeStore();
  runTask(store_->saveCompletedEpoch(epochAt("e1", kEpochsBlocWritePathBase, kEpochsBlocWritePathBase + 5min, "Private first")));
  const EpochEntity before = *runTask(store_->epochById("e1"));

  EpochEntity moved = before;
  moved.visibility = "team";
  moved.workspaceId = "w1";
  guardRuns_ = 0;
  guardRefuses_ = true;
  EXPECT_THROW(runTask(store_->updateEpochIfUnchanged(moved, before)), crypto::StateError);
  EXPECT_EQ(raw("e1")->dekId, "d1") << "refused before any key was resolved";

  guardRefuses_ = false;
  runTask(store_->updateEpochIfUnchanged(moved, before));
  EXPECT_GT(guardRuns_, 1);
  EXPECT_EQ(raw("e1")->dekId, "wd1");
  const EpochEntity shown = *runTask(store_->epochById("e1"));
  EXPECT_EQ(shown.title, "Private first");
  EXPECT_EQ(shown.workspaceId, "w1");
}

// --- Start and stop

TEST_F(WritePathTest, StartingInTheSameSecondIsRefusedAndOneSecondLaterStopsTheOldInOneTransaction) {
  makeStore();
  EpochEntity first = epochAt("", kEpochsBlocWritePathBase, std::nullopt, "First");
  first.body = "a note keeps it";
  const EpochEntity started = runTask(store_->startTracking(first));
  EXPECT_EQ(messageOf<crypto::ArgumentError>(store_->startTracking(epochAt("", kEpochsBlocWritePathBase + 500ms, std::nullopt))),
            "The new entry must start after the running entry starts. Adjust its start time or save it as completed "
            "history.");

  // A reader on its own connection watches every committed state.
  std::atomic<bool> stop{false};
  std::atomic<int> mostRunning{0};
  std::atomic<int> reads{0};
  std::thread watcher([&] {
    sqlite3* db = nullptr;
    sqlite3_open_v2(file_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    while (!stop) {
      sqlite3_stmt* statement = nullptr;
      sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM epochs WHERE \"end\" IS NULL AND is_deleted = 0", -1, &statement,
                         nullptr);
      if (sqlite3_step(statement) == SQLITE_ROW) {
        mostRunning = std::max(mostRunning.load(), sqlite3_column_int(statement, 0));
        ++reads;
      }
      sqlite3_finalize(statement);
    }
    sqlite3_close(db);
  });
  spinUntil([&] { return reads > 0; });
  const EpochEntity second = runTask(store_->startTracking(epochAt("", kEpochsBlocWritePathBase + 1s, std::nullopt, "Second")));
  spinUntil([&] { return reads > 10; });
  stop = true;
  watcher.join();

  EXPECT_EQ(mostRunning, 1) << "never two running Epochs";
  EXPECT_EQ(second.userId, "u1");
  EXPECT_EQ(live().size(), 2u);
  EXPECT_EQ(runTask(store_->epochById(*started.id))->end, kEpochsBlocWritePathBase + 1s) << "stopped at the new start";
  EXPECT_EQ(runTask(database_->epochsDao().getRunningEpochs()).at(0).id, second.id);
}

TEST_F(WritePathTest, AShortStopDeletesAnEntryWithoutNoteAndKeepsOneWithANote) {
  makeStore();
  struct Case {
    const char* id;
    Duration ran;
    const char* note;
    bool kept;
    bool handedToJira;
  };
  const Case cases[] = {
      {"empty-59", 59s + 900ms, "", false, false},
      {"blank-59", 59s + 900ms, " ", true, false},
      {"empty-60", 60s, "", true, false},
      {"empty-90", 90s, "", true, true},
  };
  for (const Case& c : cases) {
    jira_->synced.clear();
    EpochEntity running = epochAt(c.id, kEpochsBlocWritePathBase, std::nullopt);
    running.body = c.note;
    runTask(database_->epochsDao().addEpoch(running));
    clock_.set(kEpochsBlocWritePathBase + c.ran);
    const std::int64_t handed = runTask(store_->stopTracking());
    EXPECT_EQ(handed, c.handedToJira ? 1 : 0) << c.id;
    EXPECT_EQ(jira_->synced.size(), c.handedToJira ? 1u : 0u) << c.id;
    EXPECT_EQ(runTask(store_->epochById(c.id)).has_value(), c.kept) << c.id;
    EXPECT_TRUE(runTask(store_->epochByIdIncludingDeleted(c.id)).has_value()) << c.id << ": a soft delete";
  }
}

TEST_F(WritePathTest, StoppingNothingPublishesAStopAndSignalsNothing) {
  makeStore();
  spinUntil([&] { return store_->presentationReady(); });
  EXPECT_EQ(runTask(store_->stopTracking()), 0);
  EXPECT_EQ(mutationSignals_, 0);
  ASSERT_TRUE(store_->timerPipe().hasValue());
  EXPECT_EQ(store_->timerPipe().value().kind, TimerEventsEnum::stop);
}

TEST_F(WritePathTest, StoppingAnEncryptedEpochResealsItWithItsEnd) {
  encryptionOn_ = true;
  holdPersonalDek("d1", key_);
  makeStore();
  EpochEntity running = epochAt("", kEpochsBlocWritePathBase, std::nullopt, "Secret");
  running.body = "kept note";
  const EpochEntity started = runTask(store_->startTracking(running));
  clock_.set(kEpochsBlocWritePathBase + 30s);
  runTask(store_->stopTracking());
  const std::optional<EpochEntity> shown = runTask(store_->epochById(*started.id));
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->end, kEpochsBlocWritePathBase + 30s);
  EXPECT_EQ(shown->body, "kept note");
  EXPECT_TRUE(raw(*started.id)->encrypted);
}

TEST_F(WritePathTest, RestartingAStoredEpochStartsACopyWithAnEmptyNote) {
  makeStore();
  EpochEntity stored = epochAt("old", kEpochsBlocWritePathBase - 1h, kEpochsBlocWritePathBase - 50min, "Write report");
  stored.body = "old note";
  stored.isBillable = true;
  runTask(database_->epochsDao().addEpoch(stored));
  clock_.set(kEpochsBlocWritePathBase);
  const EpochEntity started = runTask(store_->startTracking(stored));
  EXPECT_NE(started.id, "old");
  EXPECT_EQ(started.title, "Write report");
  EXPECT_EQ(started.body, "");
  EXPECT_EQ(started.isBillable, true);
  EXPECT_EQ(started.userId, "system-user");
  EXPECT_EQ(started.start, kEpochsBlocWritePathBase);
  EXPECT_EQ(runTask(store_->epochById("old"))->body, "old note");
}

// --- Saves

TEST_F(WritePathTest, ACompletedSaveChecksItsFieldsAndLeavesRunningEpochsAlone) {
  makeStore();
  runTask(store_->startTracking(epochAt("", kEpochsBlocWritePathBase, std::nullopt, "Running")));
  const struct {
    EpochEntity epoch;
    const char* message;
  } refused[] = {
      {epochAt("x", kEpochsBlocWritePathBase, std::nullopt), "A completed Epoch requires start before end."},
      {epochAt("x", kEpochsBlocWritePathBase, kEpochsBlocWritePathBase), "A completed Epoch requires start before end."},
      {epochAt("x", kEpochsBlocWritePathBase, kEpochsBlocWritePathBase + 5min, " \t\u00a0"), "A completed Epoch requires a title."},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(messageOf<crypto::ArgumentError>(store_->saveCompletedEpoch(c.epoch)), c.message);
  }
  runTask(store_->saveCompletedEpoch(epochAt("overlap", kEpochsBlocWritePathBase + 1min, kEpochsBlocWritePathBase + 10min)));
  EXPECT_EQ(runTask(database_->epochsDao().getRunningEpochs()).size(), 1u);
  ASSERT_EQ(jira_->synced.size(), 1u);
  EXPECT_EQ(jira_->synced[0][0].id, "overlap");
}

TEST_F(WritePathTest, ASaveWhoseContextWentStaleWritesNothing) {
  makeStore();
  bool current = true;
  int asked = 0;
  ContextCurrentCheck check = [&] {
    ++asked;
    return current && asked < 5;
  };
  EXPECT_THROW(runTask(store_->saveCompletedEpoch(epochAt("e1", kEpochsBlocWritePathBase, kEpochsBlocWritePathBase + 5min), {.isContextCurrent = check})),
               EpochStaleWriteException);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM epochs"), 0) << "the answer inside the transaction rolled it back";
}

TEST_F(WritePathTest, ATimelineOwnedMutationSendsNoSignal) {
  makeStore();
  runTask(EpochsBloc::runTimelineOwnedMutation(store_->saveCompletedEpoch(epochAt("e1", kEpochsBlocWritePathBase, kEpochsBlocWritePathBase + 5min))));
  EXPECT_EQ(mutationSignals_, 0);
  EXPECT_TRUE(raw("e1").has_value());
  runTask(store_->saveCompletedEpoch(epochAt("e2", kEpochsBlocWritePathBase, kEpochsBlocWritePathBase + 5min)));
  EXPECT_EQ(mutationSignals_, 1);
}

// --- Compare-and-set

TEST_F(WritePathTest, AStaleExpectedEpochWritesNothingAndAnEndOnlyEditGoesThrough) {
  makeStore();
  runTask(database_->epochsDao().addEpoch(epochAt("e1", kEpochsBlocWritePathBase, kEpochsBlocWritePathBase + 5min, "Before")));
  const EpochEntity current = *runTask(store_->epochById("e1"));

  EpochEntity stale = current;
  stale.end = kEpochsBlocWritePathBase + 6min;
  EpochEntity edit = current;
  edit.title = "After";
  EXPECT_THROW(runTask(store_->updateEpochIfUnchanged(edit, stale)), EpochStaleWriteException);
  EXPECT_EQ(raw("e1")->title, "Before");
  EXPECT_EQ(mutationSignals_, 0);

  EpochEntity longer = current;
  longer.end = kEpochsBlocWritePathBase + 7min;
  const EpochEntity saved = runTask(store_->updateEpochIfUnchanged(longer, current));
  EXPECT_EQ(saved.end, kEpochsBlocWritePathBase + 7min);
  EXPECT_EQ(raw("e1")->end, (kEpochsBlocWritePathBase + 7min).seconds());
  EXPECT_EQ(mutationSignals_, 1);
  ASSERT_EQ(jira_->synced.size(), 1u) << "an edit is handed over whatever its duration";

  EXPECT_EQ(messageOf<crypto::StateError>(store_->updateEpochIfUnchanged(epochAt("gone", kEpochsBlocWritePathBase, kEpochsBlocWritePathBase + 1min), current)),
            "The activity no longer exists. Keep this editor open and refresh the List before trying again.");
}

// --- Delete

TEST_F(WritePathTest, ADeleteRemovesTheWorklogOnlyAfterTheRowIsGone) {
  makeStore();
  runTask(database_->epochsDao().addEpoch(epochAt("e1", kEpochsBlocWritePathBase, kEpochsBlocWritePathBase + 5min)));
  runTask(database_->epochWorklogSyncDao().addEpochWorklogSync({.epochId = "e1", .worklogId = "jira-7"}));
  std::vector<TimerEventsEnum> events;
  Subscription timer = store_->timerPipe().listen([&](const TimerEvents& event) { events.push_back(event.kind); });

  rawStatement("CREATE TRIGGER refuse_delete BEFORE UPDATE ON epochs BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_ANY_THROW(runTask(store_->removeEpoch(epochAt("e1", kEpochsBlocWritePathBase, kEpochsBlocWritePathBase + 5min))));
  EXPECT_TRUE(jira_->deleted.empty()) << "the remote worklog outlives a failed delete";
  EXPECT_TRUE(runTask(database_->epochWorklogSyncDao().getWorklogByEpochId("e1")).has_value());
  EXPECT_TRUE(runTask(store_->epochById("e1")).has_value());

  rawStatement("DROP TRIGGER refuse_delete");
  runTask(store_->removeEpoch(epochAt("e1", kEpochsBlocWritePathBase, kEpochsBlocWritePathBase + 5min)));
  EXPECT_EQ(jira_->deleted, std::vector<std::string>{"e1"});
  EXPECT_FALSE(runTask(database_->epochWorklogSyncDao().getWorklogByEpochId("e1")).has_value());
  EXPECT_FALSE(runTask(store_->epochById("e1")).has_value());
  EXPECT_EQ(events, (std::vector<TimerEventsEnum>{TimerEventsEnum::delete_, TimerEventsEnum::delete_}));
  EXPECT_EQ(mutationSignals_, 1);
}

TEST_F(WritePathTest, AfterADeleteTheStreamsShowTheFilteredWindow) {
  runTask(database_->epochsDao().addEpoch(epochAt("mine", kEpochsBlocWritePathBase, kEpochsBlocWritePathBase + 5min)));
  EpochEntity team = epochAt("team", kEpochsBlocWritePathBase + 1h, kEpochsBlocWritePathBase + 2h);
  team.visibility = "team";
  team.workspaceId = "w1";
  runTask(database_->epochsDao().addEpoch(team));
  runTask(database_->epochsDao().addEpoch(epochAt("gone", kEpochsBlocWritePathBase + 3h, kEpochsBlocWritePathBase + 4h)));
  makeStore();
  filter_->selectFilter(PrivateFilter{});
  spinUntil([&] { return store_->epochs().hasValue() && store_->epochs().value().size() == 2; });

  std::vector<std::size_t> sizes;
  Subscription shown =
      store_->epochs().listen([&](const std::vector<EpochEntity>& epochs) { sizes.push_back(epochs.size()); });
  sizes.clear();
  runTask(store_->removeEpoch(epochAt("gone", kEpochsBlocWritePathBase + 3h, kEpochsBlocWritePathBase + 4h)));
  spinUntil([&] { return !sizes.empty(); });
  runTask(sleepFor(50ms));
  for (std::size_t size : sizes) EXPECT_EQ(size, 1u) << "never the unfiltered list";
  EXPECT_EQ(store_->epochs().value()[0].id, "mine");
}

// --- A save killed half-way

constexpr char kChildFileVariable[] = "QV_WRITE_PATH_CHILD_FILE";

// Run in a child process of the test below: starts one Epoch after another,
// encrypted, on the file the parent names, until it is killed.
TEST(WritePathChild, StartsEpochsUntilKilled) {
  const char* file = std::getenv(kChildFileVariable);
  if (!file) GTEST_SKIP() << "only as the child of ASaveKilledHalfWayLeavesTheOldOrTheNewState";
  std::shared_ptr<schema::Database> database =
      schema::Database::withConfig(std::make_shared<schema::AutotrackingNativeSqliteConfig>(file));
  keys::test::KeyManagerWorld world{{.database = database}, std::make_shared<test::InMemorySecureStorage>()};
  std::shared_ptr<keys::EpochKeyManager> manager(world.newManager());
  manager->addPersonalDek("d1", filledKey(0x42));
  runTask(database->contentKeyDao().addContentKey("personal", "d1", {.userId = "u1"}));
  auto store = test::childEpochStore(database, manager, true);
  for (int i = 0;; ++i) {
    EpochEntity next = epochAt("", kEpochsBlocWritePathBase + std::chrono::minutes(2 * i), std::nullopt, "Task " + std::to_string(i));
    next.body = "note";
    runTask(store->startTracking(next));
  }
}

int countRows(const std::string& file) {
  sqlite3* db = nullptr;
  int rows = 0;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM epochs", -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      rows = sqlite3_column_int(statement, 0);
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return rows;
}

TEST_F(WritePathTest, ASaveKilledHalfWayLeavesTheOldOrTheNewState) {
  runTask(database_->close());
  const pid_t child =
      test::spawnSelfCase("WritePathChild.StartsEpochsUntilKilled",
                          {std::string(kChildFileVariable) + "=" + file_});
  ASSERT_GT(child, 0);

  // Kill it once it has saved a few, somewhere inside a later save.
  int saved = 0;
  for (int tries = 0; tries < 10000 && saved < 6; ++tries) {
    std::this_thread::sleep_for(2ms);
    saved = countRows(file_);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(3 + std::rand() % 7));
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended on its own: " << WEXITSTATUS(status);
  ASSERT_GE(saved, 6);

  database_ = schema::Database::withConfig(std::make_shared<schema::AutotrackingNativeSqliteConfig>(file_));
  const std::vector<schema::Epoch> rows = live();
  ASSERT_GE(rows.size(), 6u);
  std::vector<schema::Epoch> running;
  for (const schema::Epoch& row : rows) {
    if (!row.end) running.push_back(row);
    EXPECT_TRUE(row.isEncrypted && row.title.empty()) << row.id;
  }
  ASSERT_EQ(running.size(), 1u) << "exactly one Epoch runs: the stops and the new one were saved together";
  for (const schema::Epoch& row : rows) {
    if (!row.end) continue;
    const bool followed = std::any_of(rows.begin(), rows.end(), [&](const schema::Epoch& other) {
      return other.start == *row.end && other.id != row.id;
    });
    EXPECT_TRUE(followed) << row.id << " ended where no Epoch starts";
  }
  const auto newest =
      std::max_element(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
  EXPECT_EQ(running[0].id, newest->id);
}

}  // namespace
}  // namespace qv
