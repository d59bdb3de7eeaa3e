// The resolved-history store over real files and the session's keyring: what
// is written once and reused, what refuses to open, what a killed process
// leaves and how the next call goes on from it, and how calls of this and of
// another process on one operation keep out of each other's way.
#include "quillvane/services/recovery/personal_resolved_history_artifact_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/async/combinators.h"
#include "base/fs/atomic_file.h"
#include "base/fs/atomic_file_hooks.h"
#include "base/fs/file_error.h"
#include "base/ids/sha256.h"
#include "quillvane/services/recovery/testing/rekey_world.h"
#include "quillvane_crypto/errors.h"
#include "testing/fakes/spawn_self.h"
#include "testing/fakes/temp_dir.h"

namespace qv::recovery {
namespace {

namespace fs = std::filesystem;
using Mode = PersonalRecoveryResolutionMode;
using Kind = PersonalResolvedHistoryKind;
using test::HoldWatchingStorage;
using test::RekeyWorld;

constexpr char kOperation[] = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
constexpr char kOperationUpper[] = "6F1C2A3B-4D5E-4F60-8A7B-9C0D1E2F3A4B";
constexpr char kOtherOperation[] = "7a1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
constexpr char kDek[] = "cccccccc-cccc-4ccc-8ccc-cccccccccccc";
constexpr char kOtherDek[] = "dddddddd-dddd-4ddd-8ddd-dddddddddddd";
constexpr char kChildVariable[] = "QV_RESOLVED_STORE_CHILD";

crypto::SecretKey keyOf(std::uint8_t fill, std::size_t size = 32) { return crypto::SecretKey(crypto::Bytes(size, fill)); }

PersonalRecoveryResolutionBinding bindingFor(const std::string& profile, const std::string& operation = kOperation) {
  return {profile,  operation, "principal-1", {"alias-a"}, "backup-1", std::string(64, '1'), std::string(64, '2'),
          std::string(64, '3'), std::string(64, '4'), std::string(64, '5')};
}

PersonalEncryptedHistoryRecord recordOf(const std::string& id, bool deleted = false) {
  PersonalEncryptedHistoryRecord record;
  record.recordId = id;
  record.canonicalPrincipalId = "principal-1";
  record.ownerAliasId = "alias-a";
  record.start = 1767225600;
  record.isDeleted = deleted;
  record.hlc = "h";
  record.nodeId = "n";
  record.modified = "m";
  record.encryptedPayload = "sealed-" + id;
  record.dekId = kDek;
  record.payloadId = "payload-" + id;
  return record;
}

PersonalRecoveryResolutionRequest mergeKeepingServer() {
  PersonalRecoveryResolutionRequest request;
  request.mode = Mode::merge;
  request.conflictChoices = {{"r2", PersonalRecoveryConflictChoice::server}};
  return request;
}

PersonalResolvedHistoryArtifact artifactFor(const PersonalRecoveryResolutionBinding& binding,
                                            const PersonalRecoveryResolutionRequest& request) {
  return {binding, kDek, request.conflictChoices, request.mode, {recordOf("r1"), recordOf("r2", true)}};
}

Json candidateKey(const std::string& operation, const std::string& dek) {
  return Json{{"operation_id", operation},
              {"source_umk_key_id", "11111111-1111-4111-8111-111111111111"},
              {"candidate_umk_key_id", "22222222-2222-4222-8222-222222222222"},
              {"candidate_personal_dek_id", dek}};
}

Json contributionReceipt(const std::string& operation, const std::string& dek) {
  return Json{{"contract", "personal_recovery_candidate_contribution_receipt.v1"},
              {"operation_id", operation},
              {"contribution_id", "33333333-3333-4333-8333-333333333333"},
              {"competing_set_digest", std::string(64, '6')},
              {"candidate_umk_key_id", "22222222-2222-4222-8222-222222222222"},
              {"candidate_personal_dek_id", dek},
              {"candidate_history_checkpoint", std::string(64, '7')},
              {"manifest_digest", std::string(64, '8')},
              {"encrypted_envelope_digest", std::string(64, '9')},
              {"page_count", 1},
              {"record_count", 2},
              {"tombstone_count", 1}};
}

PersonalResolvedHistoryArtifact candidateArtifactFor(const PersonalRecoveryResolutionBinding& binding) {
  PersonalCandidateResolutionBinding candidates(
      {candidateKey(kOperation, kDek), candidateKey(kOtherOperation, kOtherDek)}, std::string(64, '6'),
      {{"r2", kOtherOperation}},
      {contributionReceipt(kOperation, kDek), contributionReceipt(kOtherOperation, kOtherDek)},
      {kOperation, kOtherOperation}, std::string(64, 'a'), std::string(64, 'b'), std::string(64, 'c'));
  return {binding, kDek, {}, Mode::merge, {recordOf("r1"), recordOf("r2")}, std::move(candidates)};
}

Task<void> acceptAll(const PersonalResolvedHistoryArtifact&) { co_return; }

// Counts the builds it makes.
class CountingBuilder {
 public:
  CountingBuilder(PersonalResolvedHistoryArtifact artifact, int* builds)
      : artifact_(std::make_shared<PersonalResolvedHistoryArtifact>(std::move(artifact))), builds_(builds) {}
  Task<PersonalResolvedHistoryArtifact> operator()() const {
    ++*builds_;
    co_return *artifact_;
  }

 private:
  std::shared_ptr<PersonalResolvedHistoryArtifact> artifact_;
  int* builds_;
};

struct Refusal {
  std::string code;
  std::string message;
  bool returnToInspection = false;
  bool operator==(const Refusal&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Refusal& refusal) {
  return out << refusal.code << " / " << refusal.message << " / " << refusal.returnToInspection;
}

template <class Body>
Refusal refusalOf(Body body) {
  try {
    body();
  } catch (const PersonalRecoveryResolutionException& error) {
    return {error.code(), error.what(), error.returnToInspection()};
  } catch (const std::exception& error) {
    return {"other", error.what(), false};
  }
  return {"accepted", "", false};
}

const Refusal kInvalid{"resolved_artifact_invalid",
                       "Resolved Personal history could not be verified. Return to inspection.", true};
const Refusal kBindingUnverified{"resolved_artifact_binding_mismatch",
                                 "Resolved Personal history binding could not be verified.", true};
const Refusal kMissing{"resolved_artifact_missing", "Resolved Personal history is incomplete. Return to inspection.",
                       true};
const Refusal kIncomplete{"resolved_artifact_incomplete",
                          "Resolved Personal history is incomplete. Return to inspection.", true};
const Refusal kDigestMismatch{"resolved_artifact_digest_mismatch",
                              "Resolved Personal history did not match its protected receipt. Return to inspection.",
                              true};
const Refusal kAlreadyRecorded{"resolution_already_recorded",
                               "A different resolved Personal history is already protected for this operation.", false};

// Everything below a directory, as relative paths.
std::vector<std::string> treeOf(const fs::path& directory) {
  std::vector<std::string> entries;
  if (!fs::exists(directory)) return entries;
  for (const auto& entry : fs::recursive_directory_iterator(directory)) {
    entries.push_back(fs::relative(entry.path(), directory).string());
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

class StoreWorld {
 public:
  explicit StoreWorld(std::optional<std::string> profileId = {}, std::optional<fs::path> root = {})
      : world("data", profileId, root) {}

  fs::path root() const { return world.profileDir() / "recovery"; }
  std::shared_ptr<PersonalResolvedHistoryArtifactStore> store() {
    return std::make_shared<PersonalResolvedHistoryArtifactStore>(world.profileId(), root(), world.storage);
  }
  PersonalRecoveryResolutionBinding binding(const std::string& operation = kOperation) {
    return bindingFor(world.profileId(), operation);
  }

  PersonalResolvedHistoryStoredArtifact persist(PersonalRecoveryResolutionRequest request = mergeKeepingServer(),
                                                const std::string& operation = kOperation) {
    return runTask(store()->persistOrReuse(binding(operation), CountingBuilder(artifactFor(binding(operation), request), &builds),
                                           kDek, keyOf(7), request, acceptAll));
  }
  std::optional<PersonalResolvedHistoryStoredArtifact> reopen(const std::string& operation = kOperation,
                                                              crypto::SecretKey key = keyOf(7)) {
    return runTask(store()->reopenAfterRestart(binding(operation), kDek, std::move(key), acceptAll));
  }
  PersonalResolvedHistoryStoredArtifact forward(const std::string& operation = kOperation) {
    return runTask(store()->reopenForForwardRecovery(kDek, keyOf(7), operation, acceptAll));
  }
  std::optional<std::string> receiptText(Kind kind = Kind::plain) {
    return runTask(world.storage->read(kind == Kind::plain ? kResolvedHistoryReceiptKey
                                                           : kCandidateResolvedHistoryReceiptKey));
  }
  fs::path file(Kind kind = Kind::plain, const std::string& operation = kOperation) {
    return store()->fileFor(kind, operation);
  }

  RekeyWorld world;
  int builds = 0;
};

// --- Written once, reused, refused

TEST(ResolvedStore, TheSameRequestBuildsOnceAndEveryUseReopensTheSameFile) {
  StoreWorld s;
  const auto first = s.persist();
  const auto second = s.persist();
  EXPECT_EQ(s.builds, 1);
  EXPECT_EQ(first.receipt.toJson().dump(), second.receipt.toJson().dump());
  EXPECT_EQ(*s.receiptText(), first.receipt.toJson().dump());
  EXPECT_EQ(first.receipt.recordCount, 2);
  EXPECT_EQ(first.receipt.tombstoneCount, 1);
  EXPECT_EQ(first.receipt.resolutionMode, Mode::merge);
  EXPECT_EQ(second.artifact.conflictChoices(), mergeKeepingServer().conflictChoices);
  // One file, its lock, nothing temporary; private modes.
  EXPECT_EQ(treeOf(s.root()), (std::vector<std::string>{kOperation, std::string(kOperation) + "/.resolved-history.v1.lock",
                                                        std::string(kOperation) + "/resolved-history.v1.enc"}));
  EXPECT_EQ(fs::status(s.file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // The file's bytes are what the receipt names.
  EXPECT_EQ(first.receipt.artifactSha256, sha256Hex(readFile(s.file())));

  const auto reopened = s.reopen();
  ASSERT_TRUE(reopened.has_value());
  EXPECT_EQ(reopened->receipt.toJson().dump(), first.receipt.toJson().dump());
  EXPECT_EQ(s.forward().artifact.encryptedEnvelopeDigest(), first.artifact.encryptedEnvelopeDigest());
  EXPECT_EQ(s.builds, 1);
}

TEST(ResolvedStore, AnotherModeOrOtherChoicesAreRefusedAndLeaveFileAndReceipt) {
  StoreWorld s;
  s.persist();
  const std::string bytes = readFile(s.file());
  const std::string receipt = *s.receiptText();
  PersonalRecoveryResolutionRequest keepLocal = mergeKeepingServer();
  keepLocal.conflictChoices["r2"] = PersonalRecoveryConflictChoice::local;
  PersonalRecoveryResolutionRequest moreChoices = mergeKeepingServer();
  moreChoices.conflictChoices["r1"] = PersonalRecoveryConflictChoice::local;
  PersonalRecoveryResolutionRequest adoptServer;
  adoptServer.mode = Mode::adoptServer;
  for (const auto& request : {keepLocal, moreChoices, adoptServer}) {
    EXPECT_EQ(refusalOf([&] { s.persist(request); }), kAlreadyRecorded);
  }
  EXPECT_EQ(s.builds, 1);
  EXPECT_EQ(readFile(s.file()), bytes);
  EXPECT_EQ(*s.receiptText(), receipt);
}

TEST(ResolvedStore, AFlippedByteAForeignProfilesFileOrAnotherKeyNeverOpen) {
  StoreWorld s;
  s.persist();
  const std::string good = readFile(s.file());
  // One byte inside the ciphertext, and one in the envelope's text.
  for (const std::size_t at : {good.find("\"ciphertext\":\"") + 20, std::size_t(2)}) {
    std::string flipped = good;
    flipped[at] = flipped[at] == 'A' ? 'B' : 'A';
    fs::remove(s.file());
    writeFileAtomically(s.file(), flipped);
    EXPECT_EQ(refusalOf([&] { s.reopen(); }), kInvalid) << at;
    EXPECT_EQ(refusalOf([&] { s.persist(); }), kInvalid) << at;
    EXPECT_EQ(refusalOf([&] { s.forward(); }), kInvalid) << at;
  }
  fs::remove(s.file());
  writeFileAtomically(s.file(), good);
  EXPECT_EQ(refusalOf([&] { s.reopen(kOperation, keyOf(8)); }), kInvalid);

  // The same operation's file of another profile, copied in with no receipt.
  StoreWorld other;
  other.persist();
  runTask(s.world.storage->remove(kResolvedHistoryReceiptKey));
  fs::remove(s.file());
  fs::copy_file(other.file(), s.file());
  EXPECT_EQ(refusalOf([&] { s.reopen(); }), kInvalid);
  EXPECT_EQ(refusalOf([&] { s.persist(); }), kInvalid);
  EXPECT_FALSE(s.receiptText().has_value());
  EXPECT_EQ(s.builds, 1);
}

TEST(ResolvedStore, AReceiptWithoutItsFileOrOfAnotherOperationIsRefused) {
  StoreWorld s;
  s.persist(mergeKeepingServer(), kOtherOperation);
  // The receipt names the other operation: this one's file does not exist.
  EXPECT_EQ(refusalOf([&] { s.persist(); }), kMissing);
  EXPECT_EQ(refusalOf([&] { s.reopen(); }), kIncomplete);
  EXPECT_FALSE(fs::exists(s.file()));
  // This operation's file exists (written while no receipt was stored).
  const std::string otherReceipt = *s.receiptText();
  runTask(s.world.storage->remove(kResolvedHistoryReceiptKey));
  s.persist();
  runTask(s.world.storage->write(kResolvedHistoryReceiptKey, otherReceipt));
  EXPECT_EQ(refusalOf([&] { s.persist(); }), kDigestMismatch);
  EXPECT_EQ(refusalOf([&] { s.reopen(); }), kDigestMismatch);
  // Its own receipt whose file was deleted.
  fs::remove(s.file(Kind::plain, kOtherOperation));
  EXPECT_EQ(refusalOf([&] { s.persist(mergeKeepingServer(), kOtherOperation); }), kMissing);
  EXPECT_EQ(refusalOf([&] { s.reopen(kOtherOperation); }), kIncomplete);
  EXPECT_EQ(refusalOf([&] { s.forward(kOtherOperation); }), kIncomplete);
  // An unreadable receipt.
  runTask(s.world.storage->write(kResolvedHistoryReceiptKey, "{\"contract\":1}"));
  EXPECT_EQ(refusalOf([&] { s.reopen(); }),
            (Refusal{"resolved_artifact_receipt_invalid",
                     "Resolved Personal history receipt could not be verified. Return to inspection.", true}));
}

TEST(ResolvedStore, InputsAreCheckedBeforeAnythingIsTouched) {
  StoreWorld s;
  const auto store = s.store();
  const std::vector<std::string> before = treeOf(s.world.dataRoot().parent_path());
  const auto attempt = [&](PersonalRecoveryResolutionBinding binding, std::string dek, crypto::SecretKey key,
                           std::optional<PersonalRecoveryResolutionBinding> built = {}) {
    return refusalOf([&] {
      const auto artifact = artifactFor(built.value_or(s.binding()), mergeKeepingServer());
      runTask(store->persistOrReuse(binding, CountingBuilder(artifact, &s.builds),
                                    dek, key, mergeKeepingServer(), acceptAll));
    });
  };
  PersonalRecoveryResolutionBinding foreign = s.binding();
  foreign.profileId = "p_other";
  const struct {
    const char* name;
    PersonalRecoveryResolutionBinding binding;
    std::string dek;
    crypto::SecretKey key;
  } cases[] = {
      {"dot-dot", s.binding("../x"), kDek, keyOf(7)},
      {"slash", s.binding("a/b"), kDek, keyOf(7)},
      {"another profile", foreign, kDek, keyOf(7)},
      {"DEK id not a UUID", s.binding(), "../dek", keyOf(7)},
      {"31-byte key", s.binding(), kDek, keyOf(7, 31)},
      {"33-byte key", s.binding(), kDek, keyOf(7, 33)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(attempt(c.binding, c.dek, c.key), kBindingUnverified) << c.name;
    EXPECT_EQ(refusalOf([&] { runTask(store->reopenAfterRestart(c.binding, c.dek, c.key, acceptAll)); }),
              kBindingUnverified)
        << c.name;
  }
  const Refusal notPending{"resolved_artifact_binding_mismatch",
                           "Resolved Personal history does not match pending recovery.", true};
  for (const std::string operation : {"../x", "a/b", ""}) {
    EXPECT_EQ(refusalOf([&] { runTask(store->reopenForForwardRecovery(kDek, keyOf(7), operation, acceptAll)); }),
              notPending);
    EXPECT_EQ(refusalOf([&] { runTask(store->removeAfterCompletion(operation)); }),
              (Refusal{"other", "Resolved artifact cleanup binding mismatch.", false}));
  }
  EXPECT_EQ(s.builds, 0);
  EXPECT_EQ(treeOf(s.world.dataRoot().parent_path()), before);
  EXPECT_FALSE(s.receiptText().has_value());

  // An upper-case UUID names the lower-case directory everywhere.
  EXPECT_EQ(attempt(s.binding(kOperationUpper), kDek, keyOf(7), s.binding(kOperationUpper)).code, "accepted");
  EXPECT_TRUE(fs::exists(s.root() / kOperation / kResolvedHistoryFileName));
  EXPECT_EQ(treeOf(s.root()).front(), kOperation);
  const auto reopened = s.reopen(kOperationUpper);
  ASSERT_TRUE(reopened.has_value());
  EXPECT_EQ(reopened->receipt.operationId, kOperationUpper);
  runTask(store->removeAfterCompletion(kOperationUpper));
  EXPECT_FALSE(fs::exists(s.root() / kOperation / kResolvedHistoryFileName));
  EXPECT_FALSE(s.receiptText().has_value());
}

TEST(ResolvedStore, ABuildOfOtherInputsOrAFailingVerifierStoresNoReceipt) {
  StoreWorld s;
  PersonalRecoveryResolutionBinding changed = s.binding();
  changed.candidateHistoryCheckpoint = std::string(64, '9');
  EXPECT_EQ(refusalOf([&] {
              runTask(s.store()->persistOrReuse(s.binding(), CountingBuilder(artifactFor(changed, mergeKeepingServer()), &s.builds),
                                                kDek, keyOf(7), mergeKeepingServer(), acceptAll));
            }),
            (Refusal{"resolved_artifact_binding_mismatch",
                     "Resolved Personal history inputs changed. Return to inspection.", true}));
  EXPECT_FALSE(fs::exists(s.file()));
  EXPECT_EQ(refusalOf([&] {
              runTask(s.store()->persistOrReuse(s.binding(), CountingBuilder(artifactFor(s.binding(), mergeKeepingServer()), &s.builds),
                                                kOtherDek, keyOf(7), mergeKeepingServer(), acceptAll));
            }).message,
            "Resolved Personal history inputs changed. Return to inspection.");

  const auto refuse = [](const PersonalResolvedHistoryArtifact&) -> Task<void> {
    throw std::runtime_error("not acceptable");
    co_return;
  };
  EXPECT_EQ(refusalOf([&] {
              runTask(s.store()->persistOrReuse(s.binding(), CountingBuilder(artifactFor(s.binding(), mergeKeepingServer()), &s.builds),
                                                kDek, keyOf(7), mergeKeepingServer(), refuse));
            }),
            (Refusal{"other", "not acceptable", false}));
  // The file was read back and refused: it stays without a receipt, and the
  // next call verifies it instead of building again.
  EXPECT_TRUE(fs::exists(s.file()));
  EXPECT_FALSE(s.receiptText().has_value());
  const int builds = s.builds;
  s.persist();
  EXPECT_EQ(s.builds, builds);
  EXPECT_TRUE(s.receiptText().has_value());
}

TEST(ResolvedStore, TheCandidateKindIsPreferredForwardAndCleanedWithThePlainOne) {
  StoreWorld s;
  s.persist();
  EXPECT_EQ(s.forward().artifact.candidateResolutionBinding().has_value(), false);
  const auto candidate = runTask(s.store()->persistCandidateOrReuse(
      s.binding(), CountingBuilder(candidateArtifactFor(s.binding()), &s.builds), kDek, keyOf(7), acceptAll));
  EXPECT_TRUE(fs::exists(s.file(Kind::candidate)));
  EXPECT_EQ(*s.receiptText(Kind::candidate), candidate.receipt.toJson().dump());
  const auto forward = s.forward();
  ASSERT_TRUE(forward.artifact.candidateResolutionBinding().has_value());
  EXPECT_EQ(forward.artifact.binding().sourceBackupId, "backup-1");
  // The candidate envelope names its competing set, outside and inside.
  EXPECT_EQ(Json::parse(readFile(s.file(Kind::candidate)))["competing_set_digest"], std::string(64, '6'));
  // A candidate file without its receipt still wins, and is then incomplete.
  runTask(s.world.storage->remove(kCandidateResolvedHistoryReceiptKey));
  EXPECT_EQ(refusalOf([&] { s.forward(); }), kIncomplete);

  runTask(s.world.storage->write(kCandidateResolvedHistoryReceiptKey, candidate.receipt.toJson().dump()));
  runTask(s.store()->removeAfterCompletion(kOperation));
  EXPECT_FALSE(fs::exists(s.file(Kind::candidate)));
  EXPECT_FALSE(fs::exists(s.file(Kind::plain)));
  EXPECT_FALSE(s.receiptText(Kind::candidate).has_value());
  EXPECT_FALSE(s.receiptText(Kind::plain).has_value());
  EXPECT_EQ(treeOf(s.root()), (std::vector<std::string>{kOperation, std::string(kOperation) + "/.resolved-history.v1.lock"}));
}

TEST(ResolvedStore, CleanupTwiceSucceedsAndRefusesAnotherOperationsReceipt) {
  StoreWorld s;
  runTask(s.store()->removeAfterCompletion(kOperation));
  s.persist();
  runTask(s.store()->removeAfterCompletion(kOperation));
  runTask(s.store()->removeAfterCompletion(kOperation));
  EXPECT_FALSE(fs::exists(s.file()));
  EXPECT_FALSE(s.receiptText().has_value());

  s.persist(mergeKeepingServer(), kOtherOperation);
  EXPECT_EQ(refusalOf([&] { runTask(s.store()->removeAfterCompletion(kOperation)); }),
            (Refusal{"other", "Resolved artifact cleanup binding mismatch.", false}));
  EXPECT_TRUE(fs::exists(s.file(Kind::plain, kOtherOperation)));
  EXPECT_TRUE(s.receiptText().has_value());
}

// Another writer's file lands between our flush and our move: ours is
// dropped and theirs is verified like any stored file.
TEST(ResolvedStore, AFileThatWinsTheMoveIsVerifiedLikeAnyStoredOne) {
  StoreWorld s;
  s.persist();
  const std::string theirs = readFile(s.file());
  const std::string receipt = *s.receiptText();
  for (const std::string& landing : {theirs, std::string("{\"not\":\"ours\"}")}) {
    runTask(s.world.storage->remove(kResolvedHistoryReceiptKey));
    fs::remove(s.file());
    const fs::path target = s.file();
    fs_testing::setBeforeRenameHook([&](const fs::path&) { std::ofstream(target, std::ios::binary) << landing; });
    const Refusal outcome = refusalOf([&] { s.persist(); });
    fs_testing::setBeforeRenameHook(nullptr);
    EXPECT_EQ(readFile(s.file()), landing);
    if (landing == theirs) {
      EXPECT_EQ(outcome.code, "accepted");
      EXPECT_EQ(*s.receiptText(), receipt);
    } else {
      EXPECT_EQ(outcome, kInvalid);
      EXPECT_FALSE(s.receiptText().has_value());
    }
    // Nothing of ours is left beside it.
    EXPECT_EQ(treeOf(s.file().parent_path()),
              (std::vector<std::string>{".resolved-history.v1.lock", "resolved-history.v1.enc"}));
  }
}

TEST(ResolvedStore, ABlankProfileIsRefused) {
  StoreWorld s;
  try {
    PersonalResolvedHistoryArtifactStore(" \t", s.root(), s.world.storage);
    FAIL() << "accepted";
  } catch (const crypto::ArgumentError& error) {
    EXPECT_EQ(error.name(), "profileId");
    EXPECT_EQ(error.message(), "must not be empty");
  }
}

// --- One operation at a time

TEST(ResolvedStoreLock, TwoCallsInThisProcessRunInTurnAndTheSecondFindsTheFirstsArtifact) {
  StoreWorld s;
  std::vector<Task<PersonalResolvedHistoryReference>> calls;
  const auto call = [](std::shared_ptr<PersonalResolvedHistoryArtifactStore> store, PersonalRecoveryResolutionBinding binding,
                       CountingBuilder builder) -> Task<PersonalResolvedHistoryReference> {
    auto stored = co_await store->persistOrReuse(std::move(binding), std::move(builder), kDek, keyOf(7),
                                                 mergeKeepingServer(), acceptAll);
    co_return stored.receipt;
  };
  // Two store objects, as two callers would hold: the queue is the process's.
  for (int i = 0; i < 2; ++i) {
    calls.push_back(call(s.store(), s.binding(), CountingBuilder(artifactFor(s.binding(), mergeKeepingServer()), &s.builds)));
  }
  const std::vector<PersonalResolvedHistoryReference> receipts = runTask(whenAll(std::move(calls)));
  EXPECT_EQ(s.builds, 1);
  EXPECT_EQ(receipts[0].toJson().dump(), receipts[1].toJson().dump());
}

TEST(ResolvedStoreLock, AnotherProcessHoldingTheLockMakesTheCallFailAtOnce) {
  StoreWorld s;
  const fs::path lock = s.root() / kOperation / kResolvedHistoryLockFileName;
  fs::create_directories(lock.parent_path());
  int locked[2];
  int release[2];
  ASSERT_EQ(::pipe(locked), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(locked[0]);
    ::close(release[1]);
    const int fd = ::open(lock.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
    const char done = (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) ? 'y' : 'n';
    (void)!::write(locked[1], &done, 1);
    char ignored;
    (void)!::read(release[0], &ignored, 1);
    ::_exit(0);
  }
  ::close(locked[1]);
  ::close(release[0]);
  char answer = 0;
  ASSERT_EQ(::read(locked[0], &answer, 1), 1);
  ASSERT_EQ(answer, 'y');

  try {
    s.persist();
    ADD_FAILURE() << "ran while another process held the lock";
  } catch (const FileError& error) {
    EXPECT_EQ(error.errorNumber(), EWOULDBLOCK);
  }
  EXPECT_EQ(s.builds, 0);
  EXPECT_FALSE(fs::exists(s.file()));
  EXPECT_EQ(refusalOf([&] { s.reopen(); }).code, "other");

  ::close(release[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(locked[0]);
  // Once the other process is gone the same call goes through.
  s.persist();
  EXPECT_EQ(s.builds, 1);
}

// --- A process killed part-way

// The child: persists until the chosen point kills it.
TEST(ResolvedStoreChild, PersistsUntilKilled) {
  const char* plan = std::getenv(kChildVariable);
  if (!plan) GTEST_SKIP() << "only as the child of ResolvedStoreCrash";
  std::istringstream in(plan);
  std::string root, profile, point;
  std::getline(in, root);
  std::getline(in, profile);
  std::getline(in, point);
  StoreWorld s(profile, fs::path(root));
  if (point == "temporary") {
    fs_testing::setBeforeRenameHook([](const fs::path&) { ::kill(::getpid(), SIGKILL); });
  } else {
    s.world.storage->arm(HoldWatchingStorage::Trap::killBefore,
                         [](const std::string& key, const nlohmann::json&) { return key == kResolvedHistoryReceiptKey; });
  }
  s.persist();
  FAIL() << "the persist ran past its kill point";
}

class ResolvedStoreCrash : public ::testing::Test {
 protected:
  void killAt(const std::string& point) {
    const pid_t child = ::qv::test::spawnSelfCase(
        "ResolvedStoreChild.PersistsUntilKilled",
        {std::string(kChildVariable) + "=" + root_.path().string() + "\n" + s_.world.profileId() + "\n" + point});
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
  }

  ::qv::test::TempDir root_;
  StoreWorld s_{std::nullopt, root_.path()};
};

TEST_F(ResolvedStoreCrash, AfterTheTemporaryWriteTheNextPersistCompletes) {
  killAt("temporary");
  EXPECT_FALSE(fs::exists(s_.file()));
  EXPECT_FALSE(s_.receiptText().has_value());
  EXPECT_EQ(s_.reopen(), std::nullopt);
  const auto stored = s_.persist();
  EXPECT_EQ(s_.builds, 1);
  EXPECT_EQ(*s_.receiptText(), stored.receipt.toJson().dump());
  EXPECT_EQ(stored.receipt.artifactSha256, sha256Hex(readFile(s_.file())));
}

TEST_F(ResolvedStoreCrash, AfterTheMoveBeforeTheReceiptTheFileIsVerifiedAndReceipted) {
  killAt("receipt");
  ASSERT_TRUE(fs::exists(s_.file()));
  EXPECT_FALSE(s_.receiptText().has_value());
  // The forward recovery wants both.
  EXPECT_EQ(refusalOf([&] { s_.forward(); }), kIncomplete);
  const std::string bytes = readFile(s_.file());
  const auto stored = s_.persist();
  EXPECT_EQ(s_.builds, 0);
  EXPECT_EQ(readFile(s_.file()), bytes);
  EXPECT_EQ(*s_.receiptText(), stored.receipt.toJson().dump());
  EXPECT_EQ(s_.forward().receipt.toJson().dump(), stored.receipt.toJson().dump());
}

TEST_F(ResolvedStoreCrash, AfterTheMoveBeforeTheReceiptARestartReopenWritesTheReceipt) {
  killAt("receipt");
  const auto reopened = s_.reopen();
  ASSERT_TRUE(reopened.has_value());
  EXPECT_EQ(*s_.receiptText(), reopened->receipt.toJson().dump());
  // A receipt whose file went missing.
  fs::remove(s_.file());
  EXPECT_EQ(refusalOf([&] { s_.persist(); }), kMissing);
  EXPECT_EQ(refusalOf([&] { s_.reopen(); }), kIncomplete);
}

}  // namespace
}  // namespace qv::recovery
