// The rollback artifact store over real files and the session's keyring: the
// plan written once and reused, what counts as the same plan, the receipts
// container beside older single receipts, and what is refused before any
// file is touched.
#include "quillvane/services/recovery/personal_recovery_rollback_artifact_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/fs/atomic_file.h"
#include "base/ids/sha256.h"
#include "quillvane/services/recovery/testing/rekey_world.h"
#include "quillvane_crypto/errors.h"

namespace qv::recovery {
namespace {

namespace fs = std::filesystem;
using test::RekeyWorld;

constexpr char kOperation[] = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
constexpr char kOperationUpper[] = "6F1C2A3B-4D5E-4F60-8A7B-9C0D1E2F3A4B";
constexpr char kOtherOperation[] = "7a1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
constexpr char kSourceDek[] = "bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb";

crypto::SecretKey keyOf(std::uint8_t fill, std::size_t size = 32) { return crypto::SecretKey(crypto::Bytes(size, fill)); }

PersonalRecoveryRollbackBinding bindingFor(const std::string& profile, const std::string& operation = kOperation) {
  const Json document{{"operation_id", operation},
                      {"canonical_principal_id", "principal-1"},
                      {"recognized_local_owner_aliases", Json::array({"a", "b"})},
                      {"source_backup_id", "backup-1"},
                      {"source_artifact_sha256", std::string(64, 'a')},
                      {"source_umk_key_id", "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa"},
                      {"source_personal_dek_id", kSourceDek},
                      {"candidate_umk_key_id", "cccccccc-cccc-4ccc-8ccc-cccccccccccc"},
                      {"candidate_personal_dek_id", "dddddddd-dddd-4ddd-9ddd-dddddddddddd"},
                      {"candidate_history_checkpoint", std::string(64, 'c')},
                      {"server_manifest_id", std::string(64, 'e')},
                      {"server_history_checkpoint", std::string(64, 'f')}};
  return PersonalRecoveryRollbackBinding::fromJson(document, operation, profile);
}

// `seal` stands for one sealing of the same record: payload and payload id
// change with it, nothing else.
PersonalEncryptedHistoryRecord recordOf(const std::string& id, int seal = 0, bool deleted = false) {
  PersonalEncryptedHistoryRecord record;
  record.recordId = id;
  record.canonicalPrincipalId = "principal-1";
  record.ownerAliasId = "b";
  record.start = 1767225600;
  record.end = 1767229200;
  record.isDeleted = deleted;
  record.hlc = "h";
  record.nodeId = "n";
  record.modified = "m";
  record.encryptedPayload = "sealed-" + id + "-" + std::to_string(seal);
  record.dekId = kSourceDek;
  record.payloadId = "payload-" + id + "-" + std::to_string(seal);
  return record;
}

PersonalRecoveryRollbackArtifact mergeOf(const PersonalRecoveryRollbackBinding& binding, int seal = 0,
                                         PersonalRecoveryConflictChoice choice = PersonalRecoveryConflictChoice::server) {
  return {binding, {{"r2", choice}}, {recordOf("r1", seal), recordOf("r2", seal, true)}, kRollbackModeMerge};
}

std::string refusalOf(const std::function<void()>& body) {
  try {
    body();
  } catch (const crypto::FormatError& error) {
    return std::string("format: ") + error.what();
  } catch (const crypto::StateError& error) {
    return std::string("state: ") + error.what();
  } catch (const crypto::AuthenticationError&) {
    return "authentication";
  } catch (const std::exception& error) {
    return std::string("other: ") + error.what();
  }
  return "accepted";
}

std::vector<std::string> treeOf(const fs::path& directory) {
  std::vector<std::string> entries;
  if (!fs::exists(directory)) return entries;
  for (const auto& entry : fs::recursive_directory_iterator(directory)) {
    entries.push_back(fs::relative(entry.path(), directory).string());
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

class RollbackStore : public ::testing::Test {
 protected:
  fs::path root() const { return world_.profileDir() / "recovery"; }
  std::shared_ptr<PersonalRecoveryRollbackArtifactStore> store(RekeyWorld* world = nullptr) {
    RekeyWorld& in = world ? *world : world_;
    return std::make_shared<PersonalRecoveryRollbackArtifactStore>(in.profileId(), in.profileDir() / "recovery",
                                                                   in.storage);
  }
  PersonalRecoveryRollbackBinding binding(const std::string& operation = kOperation) {
    return bindingFor(world_.profileId(), operation);
  }
  PersonalRecoveryStoredRollbackArtifact persist(PersonalRecoveryRollbackArtifact artifact, std::int64_t records = 3,
                                                 std::int64_t tombstones = 1, crypto::SecretKey key = keyOf(5)) {
    return runTask(store()->persistOrReuse(std::move(artifact), records, tombstones, std::move(key)));
  }
  PersonalRecoveryStoredRollbackArtifact reopen(const std::string& operation = kOperation,
                                                crypto::SecretKey key = keyOf(5)) {
    return runTask(store()->reopen(binding(operation), std::move(key)));
  }
  std::optional<std::string> receipts() { return runTask(world_.storage->read(kRollbackArtifactReceiptKey)); }
  fs::path file(const std::string& operation = kOperation) { return store()->fileFor(operation); }

  RekeyWorld world_;
};

TEST_F(RollbackStore, TheSamePlanFreshlySealedReusesTheStoredFileAndItsRecords) {
  const auto first = persist(mergeOf(binding()));
  const std::string bytes = readFile(file());
  EXPECT_EQ(first.receipt.artifactSha256, sha256Hex(bytes));
  EXPECT_EQ(first.receipt.serverRecordCount, 3);
  EXPECT_EQ(first.receipt.recordCount, 2);
  EXPECT_EQ(first.receipt.tombstoneCount, 1);
  const auto again = persist(mergeOf(binding()));
  const auto resealed = persist(mergeOf(binding(), /*seal=*/1));
  EXPECT_EQ(readFile(file()), bytes);
  for (const auto* stored : {&again, &resealed}) {
    EXPECT_EQ(canonicalRecoveryText(stored->receipt.toJson()), canonicalRecoveryText(first.receipt.toJson()));
    EXPECT_EQ(stored->artifact.records()[0].encryptedPayload, "sealed-r1-0");
  }
  const auto reopened = reopen();
  EXPECT_EQ(reopened.artifact.records()[1].payloadId, "payload-r2-0");
  EXPECT_EQ(canonicalRecoveryText(reopened.receipt.toJson()), canonicalRecoveryText(first.receipt.toJson()));
  EXPECT_EQ(treeOf(root()),
            (std::vector<std::string>{kOperation, std::string(kOperation) + "/personal-recovery-rollback.v1.enc"}));
  const Json envelope = Json::parse(bytes);
  EXPECT_EQ(envelope["contract"], "personal_recovery_rollback_envelope.v1");
  EXPECT_EQ(envelope["source_personal_dek_id"], kSourceDek);
  EXPECT_EQ(envelope.size(), 7u);
}

TEST_F(RollbackStore, AnotherChoiceModeOrRecordSetIsAChangedPlanAndTouchesNothing) {
  persist(mergeOf(binding()));
  const std::string bytes = readFile(file());
  const std::string stored = *receipts();
  PersonalRecoveryRollbackArtifact direct(binding(), {}, {recordOf("r1"), recordOf("r2", 0, true)},
                                          kRollbackModeDirectSource);
  PersonalRecoveryRollbackArtifact fewer(binding(), {}, {recordOf("r1")}, kRollbackModeMerge);
  PersonalRecoveryRollbackArtifact edited(binding(), {{"r2", PersonalRecoveryConflictChoice::server}},
                                          {recordOf("r1"), recordOf("r2", 0, false)}, kRollbackModeMerge);
  const struct {
    const char* name;
    PersonalRecoveryRollbackArtifact artifact;
  } cases[] = {
      {"other choice", mergeOf(binding(), 0, PersonalRecoveryConflictChoice::local)},
      {"other mode", direct},
      {"fewer records", fewer},
      {"a record's deleted flag", edited},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusalOf([&] { persist(c.artifact); }), "state: The immutable rollback plan changed.") << c.name;
  }
  EXPECT_EQ(readFile(file()), bytes);
  EXPECT_EQ(*receipts(), stored);
  // Other server counts than the receipt's.
  EXPECT_EQ(refusalOf([&] { persist(mergeOf(binding()), 4, 1); }), "format: Rollback receipt changed.");
  EXPECT_EQ(refusalOf([&] { persist(mergeOf(binding()), 3, 0); }), "format: Rollback receipt changed.");
  EXPECT_EQ(*receipts(), stored);
}

TEST_F(RollbackStore, AFileWithoutReceiptIsTakenByPersistAndRefusedByReopen) {
  persist(mergeOf(binding()));
  runTask(world_.storage->remove(kRollbackArtifactReceiptKey));
  EXPECT_EQ(refusalOf([&] { reopen(); }), "state: The rollback artifact is incomplete.");
  const auto taken = persist(mergeOf(binding(), 1));
  EXPECT_EQ(taken.artifact.records()[0].encryptedPayload, "sealed-r1-0");
  EXPECT_EQ(refusalOf([&] { reopen(); }), "accepted");
  // A receipt whose file went missing.
  fs::remove(file());
  EXPECT_EQ(refusalOf([&] { persist(mergeOf(binding())); }), "state: The rollback artifact is missing.");
  EXPECT_EQ(refusalOf([&] { reopen(); }), "state: The rollback artifact is incomplete.");
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(RollbackStore, ReceiptsOfOperationsLiveSideBySideAndAnOlderSingleReceiptIsKept) {
  const auto first = persist(mergeOf(binding()));
  // What an earlier version stored: the one receipt itself.
  runTask(world_.storage->write(kRollbackArtifactReceiptKey, canonicalRecoveryText(first.receipt.toJson())));
  EXPECT_EQ(refusalOf([&] { reopen(); }), "accepted");
  EXPECT_EQ(refusalOf([&] { reopen(kOtherOperation); }), "state: The rollback artifact is incomplete.");

  const auto second = persist(mergeOf(binding(kOtherOperation)), 7, 2);
  const Json container = Json::parse(*receipts());
  EXPECT_EQ(container["contract"], "personal_recovery_rollback_artifact_receipts.v1");
  EXPECT_EQ(canonicalRecoveryText(container["receipts"][kOperation]), canonicalRecoveryText(first.receipt.toJson()));
  EXPECT_EQ(canonicalRecoveryText(container["receipts"][kOtherOperation]),
            canonicalRecoveryText(second.receipt.toJson()));
  EXPECT_EQ(reopen().receipt.serverRecordCount, 3);
  EXPECT_EQ(reopen(kOtherOperation).receipt.serverRecordCount, 7);

  runTask(world_.storage->write(kRollbackArtifactReceiptKey, "[1]"));
  EXPECT_EQ(refusalOf([&] { reopen(); }).rfind("format: ", 0), 0u);
}

TEST_F(RollbackStore, AnotherProfileOrAKeyOfTheWrongSizeIsRefusedBeforeAnyFile) {
  const std::vector<std::string> before = treeOf(world_.dataRoot());
  const struct {
    const char* name;
    PersonalRecoveryRollbackBinding binding;
    crypto::SecretKey key;
  } cases[] = {
      {"31 bytes", binding(), keyOf(5, 31)},
      {"33 bytes", binding(), keyOf(5, 33)},
      {"another profile", bindingFor("p_other"), keyOf(5)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusalOf([&] { runTask(store()->persistOrReuse(mergeOf(c.binding), 3, 1, c.key)); }),
              "format: Invalid rollback protection key.")
        << c.name;
    EXPECT_EQ(refusalOf([&] { runTask(store()->reopen(c.binding, c.key)); }),
              "format: Invalid rollback protection key.")
        << c.name;
  }
  // A binding built by hand around a path.
  for (const std::string operation : {"../x", "a/b"}) {
    PersonalRecoveryRollbackBinding escaping = binding();
    escaping.operationId = operation;
    EXPECT_EQ(refusalOf([&] { runTask(store()->reopen(escaping, keyOf(5))); }),
              "format: Malformed rollback artifact binding.")
        << operation;
  }
  EXPECT_EQ(treeOf(world_.dataRoot()), before);
  EXPECT_FALSE(receipts().has_value());
}

TEST_F(RollbackStore, AnEnvelopeOfAnotherProfileOrAnotherKeyDoesNotOpen) {
  RekeyWorld other;
  runTask(store(&other)->persistOrReuse(mergeOf(bindingFor(other.profileId())), 3, 1, keyOf(5)));
  fs::create_directories(file().parent_path());
  fs::copy_file(store(&other)->fileFor(kOperation), file());
  EXPECT_EQ(refusalOf([&] { persist(mergeOf(binding())); }), "authentication");
  EXPECT_FALSE(receipts().has_value());
  fs::remove(file());
  persist(mergeOf(binding()));
  EXPECT_EQ(refusalOf([&] { reopen(kOperation, keyOf(6)); }), "authentication");
  // An edited envelope member.
  Json envelope = Json::parse(readFile(file()));
  envelope["source_personal_dek_id"] = "eeeeeeee-eeee-4eee-8eee-eeeeeeeeeeee";
  fs::remove(file());
  writeFileAtomically(file(), canonicalRecoveryText(envelope));
  EXPECT_EQ(refusalOf([&] { reopen(); }), "format: Malformed rollback envelope.");
}

TEST_F(RollbackStore, AnUpperCaseOperationIdNamesTheLowerCaseDirectory) {
  persist(mergeOf(binding(kOperationUpper)));
  EXPECT_TRUE(fs::exists(root() / kOperation / kRollbackArtifactFileName));
  EXPECT_EQ(treeOf(root()).front(), kOperation);
  EXPECT_EQ(reopen(kOperationUpper).receipt.binding.operationId, kOperationUpper);
}

}  // namespace
}  // namespace qv::recovery
