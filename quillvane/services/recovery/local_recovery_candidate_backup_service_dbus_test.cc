// The candidate backup before a rollback over a real re-keyed profile: real
// files, the real SQLite entry database and the session's keyring. What is
// written once, what a second call verifies, what a crash leaves, and what
// refuses to verify under another binding.
#include "quillvane/services/recovery/local_recovery_candidate_backup_service.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "base/fs/atomic_file.h"
#include "base/ids/sha256.h"
#include "base/ids/uuid.h"
#include "quillvane/services/recovery/personal_history_checkpoint.h"
#include "quillvane/services/recovery/testing/rekey_world.h"
#include "quillvane_crypto/aes_gcm.h"
#include "quillvane_crypto/errors.h"
#include "quillvane_schema/sync/base64.h"
#include "sql/sqlite/connection.h"
#include "testing/fakes/spawn_self.h"
#include "testing/fakes/temp_dir.h"

namespace qv::recovery {
namespace {

namespace fs = std::filesystem;
using OJson = nlohmann::ordered_json;
using test::HoldWatchingStorage;
using test::RekeyWorld;

constexpr char kChildVariable[] = "QV_CANDIDATE_BACKUP_CHILD";

// The re-keyed profile's inputs to a backup.
struct Inputs {
  std::string checkpoint;
  std::string operationId;
  std::string dekId;
  crypto::SecretKey dek;
};

Inputs inputsOf(RekeyWorld& world) {
  const auto state = *runTask(world.hold->inspect()).state;
  const auto bundle = runTask(world.hold->readPendingBundleForRecovery(state.operationId));
  Inputs inputs;
  inputs.checkpoint = state.candidateHistoryCheckpoint.value_or("");
  inputs.operationId = state.operationId;
  inputs.dekId = state.sourcePersonalDekIds.front();
  for (const auto& [id, key] : bundle.sourceRecordDeks) {
    if (id == inputs.dekId) inputs.dek = key;
  }
  return inputs;
}

void rekey(RekeyWorld& world) {
  world.unlock();
  world.addSealed("p-0", 0);
  world.addSealed("p-1", 10, /*deleted=*/true);
  LocalPersonalRekeyPreparation preparation = runTask(world.orchestrator->preparePersonalRekey());
  runTask(world.orchestrator->completePersonalRekey(std::move(preparation)));
}

std::shared_ptr<LocalRecoveryCandidateBackupService> serviceFor(RekeyWorld& world,
                                                                 std::optional<std::string> profileId = {}) {
  return std::make_shared<LocalRecoveryCandidateBackupService>(profileId.value_or(world.profileId()),
                                                               world.profileDir() / "recovery", world.storage,
                                                               world.temporary());
}

class CandidateBackup : public ::testing::Test {
 protected:
  CandidateBackup() { rekey(world_); inputs_ = inputsOf(world_); }

  LocalRecoveryCandidateBackup backUp(std::shared_ptr<LocalRecoveryCandidateBackupService> service = nullptr,
                                      std::optional<std::string> operationId = {},
                                      std::optional<std::string> dekId = {}) {
    if (!service) service = serviceFor(world_);
    return runTask(service->createOrVerify(inputs_.checkpoint, test::kPrincipal, world_.database,
                                           operationId.value_or(inputs_.operationId), inputs_.dek,
                                           dekId.value_or(inputs_.dekId)));
  }

  template <class Error = crypto::FormatError>
  std::string refusal(std::function<void()> action) {
    try {
      action();
    } catch (const Error& error) {
      return error.what();
    }
    return "accepted";
  }

  fs::path file() const { return serviceFor(const_cast<RekeyWorld&>(world_))->backupFileFor(inputs_.operationId); }

  std::optional<std::string> storedReceipts() {
    return runTask(world_.storage->read(kCandidateBackupReceiptKey));
  }

  // Nothing of the plaintext copies is left behind.
  void expectNoCopies() {
    for (const auto& entry : fs::directory_iterator(world_.temporary())) {
      EXPECT_EQ(entry.path().filename().string().rfind("quillvane-rollback-", 0), std::string::npos) << entry.path();
    }
  }

  // Opens the envelope as a reader of our own would, into its SQLite rows.
  std::vector<OJson> decryptedRows(const fs::path& envelopeFile) {
    const OJson envelope = OJson::parse(readFile(envelopeFile));
    const std::string nonce = schema::base64Decode(envelope["nonce"].get<std::string>());
    const std::string mac = schema::base64Decode(envelope["mac"].get<std::string>());
    const std::string ciphertext = schema::base64Decode(envelope["ciphertext"].get<std::string>());
    crypto::Bytes sealed(ciphertext.begin(), ciphertext.end());
    sealed.insert(sealed.end(), mac.begin(), mac.end());
    const std::string aad = "candidate_before_rollback_envelope.v1|" + world_.profileId() + "|" + inputs_.operationId +
                            "|" + inputs_.dekId;
    const crypto::SecretBytes plain = crypto::aes256GcmOpen(
        inputs_.dek, crypto::ByteView(reinterpret_cast<const std::uint8_t*>(nonce.data()), nonce.size()), sealed,
        crypto::ByteView(reinterpret_cast<const std::uint8_t*>(aad.data()), aad.size()));
    const fs::path copy = scratch_.path() / "copy.sqlite";
    writeFileAtomically(copy, std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()));
    sqlite::Connection connection = sqlite::Connection::open(copy);
    std::vector<OJson> rows;
    for (const sqlite::Row& row : connection.query("SELECT * FROM epochs ORDER BY id")) {
      OJson object = OJson::object();
      for (std::size_t i = 0; i < row.size(); ++i) {
        const auto& value = row.values()[i];
        if (const auto* n = std::get_if<std::int64_t>(&value)) object[row.columns()[i]] = *n;
        else if (const auto* t = std::get_if<std::string>(&value)) object[row.columns()[i]] = *t;
        else object[row.columns()[i]] = nullptr;
      }
      rows.push_back(object);
    }
    const auto tables = connection.query("SELECT name FROM sqlite_master WHERE type IN ('table', 'trigger')");
    EXPECT_EQ(tables.size(), 1u);
    return rows;
  }

  RekeyWorld world_;
  Inputs inputs_;
  ::qv::test::TempDir scratch_;
};

TEST_F(CandidateBackup, ASecondCallVerifiesTheStoredBackupAndRewritesNothing) {
  const LocalRecoveryCandidateBackup first = backUp();
  struct stat before {};
  ASSERT_EQ(::stat(file().c_str(), &before), 0);
  EXPECT_EQ(before.st_mode & 0777, 0600u);
  struct stat directory {};
  ASSERT_EQ(::stat(file().parent_path().c_str(), &directory), 0);
  EXPECT_EQ(directory.st_mode & 0777, 0700u);
  EXPECT_EQ(first.artifactSha256, sha256Hex(readFile(file())));
  EXPECT_EQ(first.replicaLocations, std::vector<std::string>{fs::absolute(file()).string()});
  const std::string receipts = *storedReceipts();

  const LocalRecoveryCandidateBackup second = backUp();
  EXPECT_EQ(second.backupId, first.backupId);
  EXPECT_EQ(second.artifactSha256, first.artifactSha256);
  struct stat after {};
  ASSERT_EQ(::stat(file().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(*storedReceipts(), receipts);
  const OJson stored = OJson::parse(receipts);
  EXPECT_EQ(stored["contract"], "candidate_before_rollback_receipts.v1");
  EXPECT_EQ(LocalRecoveryCandidateBackup::fromJson(stored["receipts"][inputs_.operationId]).toJson(), first.toJson());
  expectNoCopies();
}

TEST_F(CandidateBackup, AFileWithoutReceiptIsCompletedAndAReceiptWithoutFileIsMissing) {
  const LocalRecoveryCandidateBackup first = backUp();
  runTask(world_.storage->remove(kCandidateBackupReceiptKey));
  const LocalRecoveryCandidateBackup again = backUp();
  EXPECT_EQ(again.backupId, first.backupId);
  ASSERT_TRUE(storedReceipts().has_value());

  fs::remove(file());
  EXPECT_EQ(refusal([&] { backUp(); }), "Candidate rollback backup is missing.");
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(CandidateBackup, AnEnvelopeUnderAnotherBindingDoesNotVerify) {
  backUp();
  const std::string otherOperation = generateUuidV4();
  const fs::path moved = serviceFor(world_)->backupFileFor(otherOperation);
  fs::create_directories(moved.parent_path());
  fs::copy_file(file(), moved);
  EXPECT_EQ(refusal([&] { backUp(nullptr, otherOperation); }), "Candidate rollback backup did not verify.");

  // The envelope's own operation id rewritten: the associated data still binds the old one.
  OJson envelope = OJson::parse(readFile(moved));
  envelope["operation_id"] = otherOperation;
  fs::remove(moved);
  writeFileAtomically(moved, envelope.dump());
  EXPECT_NE(refusal<crypto::AuthenticationError>([&] { backUp(nullptr, otherOperation); }), "accepted");

  EXPECT_EQ(refusal([&] { backUp(nullptr, std::nullopt, generateUuidV4()); }),
            "Candidate rollback backup did not verify.");
  runTask(world_.storage->remove(kCandidateBackupReceiptKey));
  EXPECT_NE(refusal<crypto::AuthenticationError>([&] { backUp(serviceFor(world_, "p_another")); }), "accepted");
}

TEST_F(CandidateBackup, AnInvalidBindingIsRefusedBeforeAnythingIsTouched) {
  std::string upper = inputs_.checkpoint;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    std::string checkpoint;
    std::string operationId;
    std::string dekId;
    std::size_t keyLength;
    std::string principal;
  };
  const std::vector<Case> cases = {
      {"31-byte key", inputs_.checkpoint, inputs_.operationId, inputs_.dekId, 31, test::kPrincipal},
      {"operation id no UUID", inputs_.checkpoint, "../../escape", inputs_.dekId, 32, test::kPrincipal},
      {"upper-case checkpoint", upper, inputs_.operationId, inputs_.dekId, 32, test::kPrincipal},
      {"DEK id no UUID", inputs_.checkpoint, inputs_.operationId, "dek-1", 32, test::kPrincipal},
      {"blank principal", inputs_.checkpoint, inputs_.operationId, inputs_.dekId, 32, "  "},
  };
  for (const Case& c : cases) {
    const crypto::SecretKey key(crypto::SecretBytes(c.keyLength, 7));
    EXPECT_EQ(refusal([&] {
                runTask(serviceFor(world_)->createOrVerify(c.checkpoint, c.principal, world_.database, c.operationId,
                                                           key, c.dekId));
              }),
              "Candidate rollback backup binding is invalid.")
        << c.name;
  }
  EXPECT_FALSE(fs::exists(world_.profileDir() / "recovery"));
  EXPECT_FALSE(storedReceipts().has_value());
}

TEST_F(CandidateBackup, AnEditedCandidateEpochLeavesNoFile) {
  runTask(world_.database->connection().update("UPDATE epochs SET start = start + 60 WHERE id = 'p-0'"));
  EXPECT_EQ(refusal([&] { backUp(); }), "Candidate history changed before rollback backup.");
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_FALSE(storedReceipts().has_value());
  expectNoCopies();
}

TEST_F(CandidateBackup, AnOlderSingleReceiptIsFoundAndFoldedIntoTheMap) {
  const LocalRecoveryCandidateBackup mine = backUp();
  // The older form, for this operation: read as its receipt.
  runTask(world_.storage->write(kCandidateBackupReceiptKey, mine.toJson().dump()));
  EXPECT_EQ(backUp().backupId, mine.backupId);

  // The older form for another operation: kept, under its id, beside ours.
  LocalRecoveryCandidateBackup older = mine;
  older.operationId = generateUuidV4();
  older.backupId = generateUuidV4();
  runTask(world_.storage->write(kCandidateBackupReceiptKey, older.toJson().dump()));
  backUp();
  const OJson stored = OJson::parse(*storedReceipts());
  EXPECT_EQ(stored["contract"], "candidate_before_rollback_receipts.v1");
  EXPECT_EQ(stored["receipts"][older.operationId], older.toJson());
  EXPECT_EQ(stored["receipts"][inputs_.operationId], mine.toJson());
}

TEST_F(CandidateBackup, TombstonesArePartOfTheCopyAndItsCheckpoint) {
  backUp();
  const std::vector<OJson> rows = decryptedRows(file());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1]["id"], "p-1");
  EXPECT_EQ(rows[1]["is_deleted"], 1);
  EXPECT_EQ(rows[0].size(), 20u);
  std::vector<PersonalHistoryRow> history;
  for (const OJson& row : rows) history.push_back(PersonalHistoryRow::parse(row.dump()));
  EXPECT_EQ(PersonalHistoryCheckpointCalculator::calculateFromRows(test::kPrincipal, history).digest,
            inputs_.checkpoint);
}

// "<root>\n<profile>"
TEST(CandidateBackupChild, WritesUntilKilledBeforeTheReceipt) {
  const char* plan = std::getenv(kChildVariable);
  if (!plan) GTEST_SKIP() << "only as the child of CandidateBackup";
  std::istringstream in(plan);
  std::string root, profile;
  std::getline(in, root);
  std::getline(in, profile);
  RekeyWorld world("data", profile, fs::path(root));
  const Inputs inputs = inputsOf(world);
  world.storage->arm(HoldWatchingStorage::Trap::killBefore,
                     [](const std::string& key, const nlohmann::json&) { return key == kCandidateBackupReceiptKey; });
  runTask(serviceFor(world)->createOrVerify(inputs.checkpoint, test::kPrincipal, world.database, inputs.operationId,
                                            inputs.dek, inputs.dekId));
  FAIL() << "the backup ran past its kill point";
}

TEST(CandidateBackupCrash, ACallAfterAKillBeforeTheReceiptWritesIt) {
  ::qv::test::TempDir root;
  RekeyWorld world("data", std::nullopt, root.path());
  rekey(world);
  const Inputs inputs = inputsOf(world);
  const pid_t child = ::qv::test::spawnSelfCase("CandidateBackupChild.WritesUntilKilledBeforeTheReceipt",
                                          {std::string(kChildVariable) + "=" + root.path().string() + "\n" +
                                           world.profileId()});
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  const fs::path file = serviceFor(world)->backupFileFor(inputs.operationId);
  ASSERT_TRUE(fs::exists(file));
  ASSERT_FALSE(runTask(world.storage->read(kCandidateBackupReceiptKey)).has_value());
  const OJson envelope = OJson::parse(readFile(file));

  const LocalRecoveryCandidateBackup backup = runTask(serviceFor(world)->createOrVerify(
      inputs.checkpoint, test::kPrincipal, world.database, inputs.operationId, inputs.dek, inputs.dekId));
  EXPECT_EQ(backup.backupId, envelope["backup_id"]);
  EXPECT_TRUE(runTask(world.storage->read(kCandidateBackupReceiptKey)).has_value());
  for (const auto& entry : fs::directory_iterator(file.parent_path())) EXPECT_EQ(entry.path(), file);
}

}  // namespace
}  // namespace qv::recovery
