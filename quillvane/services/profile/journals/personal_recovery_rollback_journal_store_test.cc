#include "quillvane/services/profile/journals/personal_recovery_rollback_journal_store.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/async/completer.h"
#include "base/async/detach.h"
#include "base/async/run.h"
#include "base/async/stream.h"
#include "quillvane/services/profile/testing/forwarding_secure_storage.h"
#include "quillvane/services/recovery/recovery_documents.h"
#include "quillvane_crypto/errors.h"
#include "testing/fakes/in_memory_secure_storage.h"

namespace qv::journals {
namespace {

using Phase = PersonalRecoveryRollbackPhase;
constexpr char kProfile[] = "profile-a";
constexpr char kOperation[] = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
const std::string kDigestA(64, 'a');
const std::string kDigestB(64, 'b');
const std::string kDigestC(64, 'c');
constexpr char kHold[] = "0a1b2c3d-4e5f-4a6b-9c7d-8e9f0a1b2c3d";

Json bindingJson(const std::string& operation = kOperation) {
  return Json{{"operation_id", operation},
              {"canonical_principal_id", "principal-1"},
              {"recognized_local_owner_aliases", Json::array({"alias-a", "alias-b"})},
              {"source_backup_id", "backup-1"},
              {"source_artifact_sha256", kDigestA},
              {"source_umk_key_id", "11111111-1111-4111-8111-111111111111"},
              {"source_personal_dek_id", "22222222-2222-4222-8222-222222222222"},
              {"candidate_umk_key_id", "33333333-3333-4333-8333-333333333333"},
              {"candidate_personal_dek_id", "44444444-4444-4444-8444-444444444444"},
              {"candidate_history_checkpoint", kDigestB},
              {"server_manifest_id", kDigestC},
              {"server_history_checkpoint", kDigestC}};
}

using Advance = PersonalRecoveryRollbackJournal::Advance;
Advance withHold(const std::string& hold) {
  Advance a;
  a.holdGeneration = hold;
  return a;
}
Advance withAdoption(const Json& adoption, const std::string& rebaseline) {
  Advance a;
  a.localAdoption = adoption;
  a.uploadRebaseline = rebaseline;
  return a;
}
Advance withReceipt(const Json& receipt) {
  Advance a;
  a.portalReceipt = receipt;
  return a;
}
Advance withRebaseline(const std::string& rebaseline) {
  Advance a;
  a.uploadRebaseline = rebaseline;
  return a;
}

PersonalRecoveryRollbackJournal journalAt(Phase phase, const std::string& operation = kOperation,
                                          const std::string& hold = kHold) {
  const Json bindingDoc = bindingJson(operation);
  PersonalRecoveryRollbackJournal j;
  j.profileId = kProfile;
  j.binding = recovery::PersonalRecoveryRollbackBinding::fromJson(bindingDoc, operation, kProfile);
  j.observationVersion = kDigestA;
  recovery::PersonalRecoveryRollbackArtifactReference receipt;
  receipt.binding = j.binding;
  receipt.artifactSha256 = kDigestA;
  receipt.plaintextManifestSha256 = kDigestB;
  receipt.encryptedEnvelopeDigest = kDigestC;
  receipt.resolutionMode = "direct_source";
  receipt.recordCount = 3;
  receipt.tombstoneCount = 1;
  receipt.serverRecordCount = 3;
  receipt.serverTombstoneCount = 1;
  j.artifactReceipt = receipt.toJson();
  j.candidateBackupIdentity = Json{{"contract", "candidate_before_rollback_reference.v1"},
                                   {"backup_id", "55555555-5555-4555-8555-555555555555"},
                                   {"operation_id", operation},
                                   {"candidate_history_checkpoint", kDigestB},
                                   {"artifact_sha256", kDigestA}};
  j.recoveryCapability = "personal_dek_activation_lineage.v1";
  j.cutoverGeneration = 2;
  j.syncSelection = hold == std::string("local-only") ? "disabled" : "http";
  if (phase >= Phase::holdPrepared) j = j.advance(Phase::holdPrepared, withHold(hold));
  if (phase >= Phase::localAdopted) {
    Json adoption{{"contract", "personal_recovery_rollback_local_adoption.v1"},
                  {"source_umk_key_id", j.binding.sourceUmkKeyId},
                  {"source_personal_dek_id", j.binding.sourcePersonalDekId},
                  {"encrypted_envelope_digest", kDigestC},
                  {"record_count", 3},
                  {"tombstone_count", 1},
                  {"post_write_checkpoint",
                   {{"contract", "personal_history_checkpoint.v1"},
                    {"status", "available"},
                    {"digest", kDigestB},
                    {"record_count", 3},
                    {"tombstone_count", 1}}}};
    j = j.advance(Phase::localAdopted, withAdoption(adoption, "cursor-17"));
  }
  if (phase >= Phase::portalReceiptPersisted) {
    Json receiptDoc;
    if (hold == std::string("local-only")) {
      receiptDoc = Json{{"contract", "personal_recovery_local_only_rollback_receipt.v1"},
                        {"operation_id", operation},
                        {"local_adoption", *j.localAdoption}};
    } else {
      const Json request = j.completionRequest();
      receiptDoc = Json{{"contract", "personal_recovery_rollback_receipt.v1"},
                        {"receipt_id", "66666666-6666-4666-8666-666666666666"},
                        {"operation_id", operation},
                        {"hold_generation", hold},
                        {"source_umk_key_id", j.binding.sourceUmkKeyId},
                        {"source_personal_dek_id", j.binding.sourcePersonalDekId},
                        {"rollback_artifact_receipt", j.artifactReceipt},
                        {"local_adoption", *j.localAdoption},
                        {"completed_at", "2026-12-28T10:00:00.000000Z"},
                        {"replay_request", request},
                        {"replay_request_digest", recovery::canonicalRecoveryDigest(request)}};
    }
    j = j.advance(Phase::portalReceiptPersisted, withReceipt(receiptDoc));
  }
  if (phase >= Phase::localMaterialCleaned) j = j.advance(Phase::localMaterialCleaned);
  if (phase >= Phase::completed) j = j.advance(Phase::completed);
  return j;
}

std::string messageOf(const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "<none>";
}

class RollbackJournalTest : public ::testing::Test {
 protected:
  std::shared_ptr<test::InMemorySecureStorage> storage = std::make_shared<test::InMemorySecureStorage>();
  PersonalRecoveryRollbackJournalStore store{kProfile, storage};

  void put(const Json& document) { runTask(storage->write(kPersonalRecoveryRollbackJournalKey, document.dump())); }
  std::string stored() { return storage->entries().at(kPersonalRecoveryRollbackJournalKey); }
  std::string readFailure() {
    return messageOf([&] { runTask(store.read()); });
  }
  std::string writeFailure(PersonalRecoveryRollbackJournal journal) {
    return messageOf([&] { runTask(store.write(std::move(journal))); });
  }
};

TEST_F(RollbackJournalTest, EveryPhaseRoundTripsAsCanonicalText) {
  for (Phase phase : {Phase::artifactPrepared, Phase::holdPrepared, Phase::localAdopted,
                      Phase::portalReceiptPersisted, Phase::localMaterialCleaned, Phase::completed}) {
    SCOPED_TRACE(rollbackPhaseName(phase));
    PersonalRecoveryRollbackJournalStore fresh{kProfile, std::make_shared<test::InMemorySecureStorage>()};
    for (int at = 0; at <= static_cast<int>(phase); ++at) runTask(fresh.write(journalAt(static_cast<Phase>(at))));
    const auto journal = journalAt(phase);
    const auto back = runTask(fresh.read());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->phase, phase);
    EXPECT_EQ(recovery::canonicalRecoveryText(back->toJson()), recovery::canonicalRecoveryText(journal.toJson()));
  }
  runTask(store.write(journalAt(Phase::artifactPrepared)));
  EXPECT_EQ(stored(), recovery::canonicalRecoveryText(journalAt(Phase::artifactPrepared).toJson()));
  EXPECT_EQ(stored().find(' '), std::string::npos);
}

TEST_F(RollbackJournalTest, ReadRefusesTheEdgeCases) {
  struct Case {
    const char* name;
    std::function<void(Json&)> edit;
    Phase phase;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"capability without generation", [](Json& d) { d.erase("cutover_generation"); }, Phase::artifactPrepared,
       "Malformed rollback journal."},
      {"extra member", [](Json& d) { d["extra"] = 1; }, Phase::artifactPrepared, "Malformed rollback journal."},
      {"legacy with generation 2", [](Json& d) { d["recovery_capability"] = "legacy"; }, Phase::artifactPrepared,
       "Malformed rollback journal."},
      {"camel-case phase", [](Json& d) { d["phase"] = "localAdopted"; }, Phase::localAdopted,
       "Malformed rollback journal."},
      {"other profile", [](Json& d) { d["profile_id"] = "profile-b"; }, Phase::artifactPrepared,
       "Malformed rollback journal."},
      {"empty rebaseline", [](Json& d) { d["upload_rebaseline"] = ""; }, Phase::localAdopted,
       "Malformed rollback journal."},
      {"binding of another shape", [](Json& d) { d["binding"].erase("source_backup_id"); },
       Phase::artifactPrepared, "Malformed rollback artifact binding."},
      {"receipt of another manifest", [](Json& d) { d["artifact_receipt"]["server_manifest_id"] = std::string(64, 'd'); },
       Phase::artifactPrepared, "Malformed rollback artifact receipt."},
      {"candidate backup of another operation",
       [](Json& d) { d["candidate_backup_identity"]["operation_id"] = "x"; }, Phase::artifactPrepared,
       "Malformed rollback candidate backup."},
      {"hold generation too early", [](Json& d) { d["hold_generation"] = kHold; }, Phase::artifactPrepared,
       "Malformed rollback journal boundary."},
      {"local-only hold with http selection", [](Json& d) { d["hold_generation"] = "local-only"; },
       Phase::holdPrepared, "Malformed rollback journal boundary."},
      {"tombstones above records",
       [](Json& d) {
         d["local_adoption"]["tombstone_count"] = 4;
         d["local_adoption"]["post_write_checkpoint"]["tombstone_count"] = 4;
       },
       Phase::localAdopted, "Malformed rollback journal boundary."},
      {"adoption of another source key",
       [](Json& d) { d["local_adoption"]["source_umk_key_id"] = "77777777-7777-4777-8777-777777777777"; },
       Phase::localAdopted, "Malformed rollback journal boundary."},
      {"wrong replay digest", [](Json& d) { d["portal_receipt"]["replay_request_digest"] = std::string(64, 'e'); },
       Phase::portalReceiptPersisted, "Malformed rollback journal boundary."},
      {"missing receipt", [](Json& d) { d["portal_receipt"] = nullptr; }, Phase::localMaterialCleaned,
       "Malformed rollback journal boundary."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json document = journalAt(c.phase).toJson();
    c.edit(document);
    put(document);
    EXPECT_EQ(readFailure(), c.message);
  }
  put(Json::array());
  EXPECT_EQ(readFailure(), "");
  runTask(storage->write(kPersonalRecoveryRollbackJournalKey, "{not json"));
  EXPECT_NE(readFailure(), "<none>");
}

TEST_F(RollbackJournalTest, ReadAcceptsTheLenientForms) {
  struct Case {
    const char* name;
    std::function<void(Json&)> edit;
    Phase phase;
  };
  const std::vector<Case> cases = {
      {"no protocol pair",
       [](Json& d) {
         d.erase("recovery_capability");
         d.erase("cutover_generation");
       },
       Phase::artifactPrepared},
      {"legacy with 0",
       [](Json& d) {
         d["recovery_capability"] = "legacy";
         d["cutover_generation"] = 0;
       },
       Phase::artifactPrepared},
      {"upper-case receipt id",
       [](Json& d) { d["portal_receipt"]["receipt_id"] = "66666666-6666-4666-8666-66666666666A"; },
       Phase::portalReceiptPersisted},
      {"upper-case key ids in the binding",
       [](Json& d) {
         d["binding"]["candidate_umk_key_id"] = "AAAAAAAA-AAAA-4AAA-8AAA-AAAAAAAAAAAA";
         d["artifact_receipt"]["candidate_umk_key_id"] = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa";
       },
       Phase::artifactPrepared},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json document = journalAt(c.phase).toJson();
    c.edit(document);
    put(document);
    EXPECT_TRUE(runTask(store.read()).has_value());
  }
  put(journalAt(Phase::localMaterialCleaned, kOperation, "local-only").toJson());
  EXPECT_EQ(runTask(store.read())->holdGeneration, "local-only");
}

TEST_F(RollbackJournalTest, ReceiptValidation) {
  const auto journal = journalAt(Phase::portalReceiptPersisted);
  Json receipt = *journal.portalReceipt;
  EXPECT_TRUE(journal.validatesPortalReceipt(receipt));
  receipt["receipt_id"] = "66666666-6666-4666-8666-66666666666A";
  EXPECT_TRUE(journal.validatesPortalReceipt(receipt));
  // Member order of embedded documents does not matter, list order does.
  Json reordered = *journal.portalReceipt;
  Json adoption = Json::object();
  for (auto it = reordered["local_adoption"].rbegin(); it != reordered["local_adoption"].rend(); ++it) {
    adoption[it.key()] = it.value();
  }
  reordered["local_adoption"] = adoption;
  EXPECT_TRUE(journal.validatesPortalReceipt(reordered));
  Json swapped = *journal.portalReceipt;
  swapped["replay_request"]["recognized_local_owner_aliases"] = Json::array({"alias-b", "alias-a"});
  EXPECT_FALSE(journal.validatesPortalReceipt(swapped));
  Json wrongDigest = *journal.portalReceipt;
  wrongDigest["replay_request_digest"] = std::string(64, 'e');
  EXPECT_FALSE(journal.validatesPortalReceipt(wrongDigest));
  Json badDate = *journal.portalReceipt;
  badDate["completed_at"] = "yesterday";
  EXPECT_FALSE(journal.validatesPortalReceipt(badDate));
  const auto localOnly = journalAt(Phase::portalReceiptPersisted, kOperation, "local-only");
  EXPECT_TRUE(localOnly.validatesPortalReceipt(*localOnly.portalReceipt));
  EXPECT_FALSE(localOnly.validatesPortalReceipt(*journal.portalReceipt));
  EXPECT_EQ(journal.completionRequest()["expected_observation_version"], kDigestA);
}

TEST_F(RollbackJournalTest, WritesFollowTheStepRules) {
  struct Case {
    const char* name;
    Phase storedPhase;
    std::function<PersonalRecoveryRollbackJournal()> offered;
    const char* message;  // null: accepted
  };
  const std::vector<Case> cases = {
      {"same phase again", Phase::holdPrepared, [] { return journalAt(Phase::holdPrepared); }, nullptr},
      {"next phase", Phase::holdPrepared, [] { return journalAt(Phase::localAdopted); }, nullptr},
      {"two ahead", Phase::holdPrepared, [] { return journalAt(Phase::portalReceiptPersisted); },
       "Rollback journal cannot regress or change binding."},
      {"back", Phase::localAdopted, [] { return journalAt(Phase::holdPrepared); },
       "Rollback journal cannot regress or change binding."},
      {"changed selection", Phase::artifactPrepared,
       [] {
         auto j = journalAt(Phase::artifactPrepared);
         j.syncSelection = "disabled";
         return j;
       },
       "Rollback journal cannot regress or change binding."},
      {"changed hold generation", Phase::holdPrepared,
       [] { return journalAt(Phase::holdPrepared, kOperation, "7a1b2c3d-4e5f-4a6b-9c7d-8e9f0a1b2c3d"); },
       "Rollback journal cannot regress or change binding."},
      {"changed observation", Phase::artifactPrepared,
       [] {
         auto j = journalAt(Phase::artifactPrepared);
         j.observationVersion = kDigestC;
         return j;
       },
       "Rollback journal cannot regress or change binding."},
      {"dropped protocol pair", Phase::artifactPrepared,
       [] {
         auto j = journalAt(Phase::artifactPrepared);
         j.recoveryCapability.reset();
         j.cutoverGeneration.reset();
         return j;
       },
       "Rollback journal cannot regress or change binding."},
      {"new operation over local_adopted", Phase::localAdopted,
       [] { return journalAt(Phase::artifactPrepared, "8f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b"); },
       "Rollback journal cannot regress or change binding."},
      {"new operation over completed", Phase::completed,
       [] { return journalAt(Phase::artifactPrepared, "8f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b"); }, nullptr},
      {"another profile", Phase::artifactPrepared,
       [] {
         auto j = journalAt(Phase::artifactPrepared);
         j.profileId = "profile-b";
         return j;
       },
       "Rollback journal belongs to another profile."},
      {"invalid protocol pair", Phase::artifactPrepared,
       [] {
         auto j = journalAt(Phase::artifactPrepared);
         j.cutoverGeneration = 1;
         return j;
       },
       "Rollback journal has an invalid protocol binding."},
      {"half protocol pair", Phase::artifactPrepared,
       [] {
         auto j = journalAt(Phase::artifactPrepared);
         j.cutoverGeneration.reset();
         return j;
       },
       "Rollback journal has an invalid protocol binding."},
      {"journal that would not read back", Phase::holdPrepared,
       [] {
         auto j = journalAt(Phase::holdPrepared);
         j.holdGeneration = "not-a-uuid";
         return j;
       },
       "Malformed rollback journal boundary."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fresh = std::make_shared<test::InMemorySecureStorage>();
    PersonalRecoveryRollbackJournalStore s{kProfile, fresh};
    runTask(fresh->write(kPersonalRecoveryRollbackJournalKey,
                         recovery::canonicalRecoveryText(journalAt(c.storedPhase).toJson())));
    const std::string before = fresh->entries().at(kPersonalRecoveryRollbackJournalKey);
    const std::string result = messageOf([&] { runTask(s.write(c.offered())); });
    if (c.message == nullptr) {
      EXPECT_EQ(result, "<none>");
      EXPECT_EQ(fresh->entries().at(kPersonalRecoveryRollbackJournalKey),
                recovery::canonicalRecoveryText(c.offered().toJson()));
    } else {
      EXPECT_EQ(result, c.message);
      EXPECT_EQ(fresh->entries().at(kPersonalRecoveryRollbackJournalKey), before);
    }
  }
}

TEST_F(RollbackJournalTest, AdvanceMovesOneStepAtATime) {
  const auto journal = journalAt(Phase::holdPrepared);
  EXPECT_EQ(journal.advance(Phase::holdPrepared).phase, Phase::holdPrepared);
  const auto next = journal.advance(Phase::localAdopted, withRebaseline("c"));
  EXPECT_EQ(next.uploadRebaseline, "c");
  EXPECT_EQ(next.holdGeneration, kHold);
  EXPECT_EQ(messageOf([&] { journal.advance(Phase::portalReceiptPersisted); }),
            "Rollback journal phases must advance monotonically.");
  EXPECT_EQ(messageOf([&] { journal.advance(Phase::artifactPrepared); }),
            "Rollback journal phases must advance monotonically.");
}

// Answers every read of the journal with other (valid) text than written.
class StaleReadStorage final : public test::ForwardingSecureStorage {
 public:
  using ForwardingSecureStorage::ForwardingSecureStorage;
  std::optional<std::string> answer;
  bool lose = false;
  int writes = 0;
  Task<void> write(std::string key, std::string value) override {
    ++writes;
    co_await inner().write(std::move(key), std::move(value));
  }
  Task<std::optional<std::string>> read(std::string key) override {
    if (writes > 0 && lose) co_return std::nullopt;
    if (writes > 0 && answer) co_return answer;
    co_return co_await inner().read(std::move(key));
  }
};

TEST_F(RollbackJournalTest, AReadBackOfOtherTextIsNotDurable) {
  for (bool lose : {false, true}) {
    auto inner = std::make_shared<test::InMemorySecureStorage>();
    auto stale = std::make_shared<StaleReadStorage>(inner);
    stale->lose = lose;
    stale->answer = recovery::canonicalRecoveryText(journalAt(Phase::holdPrepared).toJson());
    PersonalRecoveryRollbackJournalStore s{kProfile, stale};
    EXPECT_EQ(messageOf([&] { runTask(s.write(journalAt(Phase::artifactPrepared))); }),
              "Rollback journal was not durable.");
  }
}

Task<std::string> outcomeOf(PersonalRecoveryRollbackJournalStore* store) {
  try {
    co_await store->assertPersonalMutationAllowed();
    co_return "allowed";
  } catch (const PersonalRecoveryRollbackMutationBlocked& blocked) {
    co_return blocked.what();
  }
}

// Waits for `start`, records what the store says, then completes `done`.
Task<void> recordOutcome(PersonalRecoveryRollbackJournalStore* store, std::string* into, Completer<void> start,
                         Completer<void> done) {
  co_await start.future();
  *into = co_await outcomeOf(store);
  done.complete();
}

// The capability, read through what each caller sees.
TEST(RollbackJournalCapability, ReachesOnlyTheRestoreActionAndWhatItStarts) {
  auto storage = std::make_shared<test::InMemorySecureStorage>();
  PersonalRecoveryRollbackJournalStore store{kProfile, storage};
  runTask(storage->write(kPersonalRecoveryRollbackJournalKey,
                         recovery::canonicalRecoveryText(journalAt(Phase::localMaterialCleaned).toJson())));
  const std::string blocked = "Personal changes are unavailable while recovery rollback is active.";
  auto* const s = &store;

  std::string outside = runTask(outcomeOf(s));
  std::string inside, inStartedTask, leftRunning, listener;
  EventStream<int> events;
  Completer<void> listened;
  auto subscription = events.listen([&](const int&) {
    Completer<void> now;
    now.complete();
    detach(recordOutcome(s, &listener, now, listened));
  });
  Completer<void> later;
  Completer<void> finished;
  runTask(store.runAuthorizedSyncRestore<void>([&]() -> Task<void> {
    inside = co_await outcomeOf(s);
    Completer<void> now;
    now.complete();
    Completer<void> started;
    detach(recordOutcome(s, &inStartedTask, now, started));
    co_await started.future();
    detach(recordOutcome(s, &leftRunning, later, finished));
    events.add(1);
  }));
  runTask([](Completer<void> release, Completer<void> done, Completer<void> heard) -> Task<void> {
    release.complete();
    co_await done.future();
    co_await heard.future();
  }(later, finished, listened));

  struct Row {
    const char* caller;
    std::string seen;
    std::string expected;
  };
  for (const Row& row : {Row{"outside the action", outside, blocked}, Row{"inside the action", inside, "allowed"},
                         Row{"a task the action started", inStartedTask, "allowed"},
                         Row{"a continuation left running after the action", leftRunning, blocked},
                         Row{"a listener subscribed outside", listener, blocked}}) {
    EXPECT_EQ(row.seen, row.expected) << row.caller;
  }
}

TEST(RollbackJournalCapability, IsBoundToTheOperationAndThePhase) {
  auto storage = std::make_shared<test::InMemorySecureStorage>();
  PersonalRecoveryRollbackJournalStore store{kProfile, storage};
  const auto put = [&](const PersonalRecoveryRollbackJournal& j) {
    runTask(storage->write(kPersonalRecoveryRollbackJournalKey, recovery::canonicalRecoveryText(j.toJson())));
  };
  const std::string other = "8f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
  put(journalAt(Phase::localMaterialCleaned));
  std::string forAnotherOperation;
  runTask(store.runAuthorizedSyncRestore<void>([&]() -> Task<void> {
    // The journal is replaced by another operation's while the action runs.
    put(journalAt(Phase::localMaterialCleaned, other));
    try {
      co_await store.assertPersonalMutationAllowed();
      forAnotherOperation = "allowed";
    } catch (const PersonalRecoveryRollbackMutationBlocked& error) {
      forAnotherOperation = error.what();
    }
  }));
  EXPECT_EQ(forAnotherOperation, "Personal changes are unavailable while recovery rollback is active.");

  put(journalAt(Phase::portalReceiptPersisted));
  bool ran = false;
  EXPECT_EQ(messageOf([&] {
              runTask(store.runAuthorizedSyncRestore<int>([&]() -> Task<int> {
                ran = true;
                co_return 1;
              }));
            }),
            "Rollback sync restore is not ready.");
  EXPECT_FALSE(ran);

  runTask(storage->remove(kPersonalRecoveryRollbackJournalKey));
  EXPECT_EQ(messageOf([&] { runTask(store.runAuthorizedSyncRestore<int>([]() -> Task<int> { co_return 1; })); }),
            "Rollback sync restore is not ready.");
  runTask(store.assertPersonalMutationAllowed());
  put(journalAt(Phase::completed));
  runTask(store.assertPersonalMutationAllowed());
  put(journalAt(Phase::artifactPrepared));
  EXPECT_EQ(messageOf([&] { runTask(store.assertPersonalMutationAllowed()); }),
            "Personal changes are unavailable while recovery rollback is active.");
  runTask(storage->write(kPersonalRecoveryRollbackJournalKey, "{}"));
  EXPECT_EQ(messageOf([&] { runTask(store.assertPersonalMutationAllowed()); }), "Malformed rollback journal.");
}

}  // namespace
}  // namespace qv::journals
