#include "quillvane/services/profile/journals/personal_recovery_completion_journal_store.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/async/completer.h"
#include "base/async/detach.h"
#include "base/async/run.h"
#include "quillvane/services/access/contract_documents.h"
#include "quillvane/services/profile/testing/forwarding_secure_storage.h"
#include "testing/fakes/in_memory_secure_storage.h"

namespace qv::journals {
namespace {

using Journal = PersonalRecoveryCompletionJournal;
using Json = Journal::Json;
using Phase = PersonalRecoveryCompletionPhase;
constexpr char kProfile[] = "profile-a";
constexpr char kOperation[] = "op-1";
const std::string kDigest(64, 'a');

Json checkpoint() {
  return Json{{"contract", "personal_history_checkpoint.v1"},
              {"status", "available"},
              {"digest", kDigest},
              {"record_count", 4},
              {"tombstone_count", 1}};
}

Json receiptFor(const Journal& j) {
  const Json request = j.completionRequest();
  return Json{{"contract", "personal_recovery_completion_receipt.v1"},
              {"receipt_id", "receipt-1"},
              {"operation_id", j.operationId},
              {"hold_generation", j.holdGeneration},
              {"candidate_umk_key_id", "umk"},
              {"candidate_personal_dek_id", "dek"},
              {"local_adoption", j.localAdoption},
              {"team_grant_outcomes", j.teamGrantOutcomes},
              {"completed_at", "2026-12-28T10:00:00Z"},
              {"replay_request", request},
              {"replay_request_digest", access::contractDigest(request, "")}};
}

Journal serverJournal(Phase phase = Phase::localAdopted, const std::string& operation = kOperation) {
  Journal j;
  j.profileId = kProfile;
  j.operationId = operation;
  j.holdGeneration = "hold-7";
  j.recoveryCapability = "personal_dek_activation_lineage.v1";
  j.cutoverGeneration = 2;
  j.localAdoption = Json{{"contract", "personal_recovery_local_adoption.v1"},
                         {"post_write_checkpoint", checkpoint()},
                         {"encrypted_envelope_digest", kDigest},
                         {"record_count", 4},
                         {"tombstone_count", 1}};
  j.uploadRebaseline = "cursor-3";
  j.syncSelection = PersonalRecoverySyncSelection::http;
  j.teamGrantOutcomes = Json::array({Json{{"workspace_id", "w1"}, {"status", "verified"}},
                                     Json{{"workspace_id", "w2"}, {"status", "requires_admin"}}});
  if (phase != Phase::localAdopted) j = j.advance(phase, receiptFor(j));
  return j;
}

Journal localOnlyJournal() {
  Journal j;
  j.profileId = kProfile;
  j.operationId = kOperation;
  j.holdGeneration = "local-only";
  j.localAdoption = Json{{"contract", "personal_recovery_local_only_completion.v1"}, {"post_write_checkpoint", checkpoint()}};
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

TEST(RecoveryCompletionJournal, ReadRefusesMalformedDocuments) {
  struct Case {
    const char* name;
    std::function<Json()> document;
  };
  const auto edited = [](Journal j, std::function<void(Json&)> edit) {
    return [j, edit] {
      Json d = j.toJson();
      edit(d);
      return d;
    };
  };
  const std::vector<Case> cases = {
      {"capability without generation", edited(serverJournal(), [](Json& d) { d.erase("cutover_generation"); })},
      {"legacy with 2", edited(serverJournal(), [](Json& d) { d["recovery_capability"] = "legacy"; })},
      {"local-only with a receipt",
       edited(localOnlyJournal(), [](Json& d) { d["server_receipt"] = receiptFor(serverJournal()); })},
      {"local-only with a protocol pair", edited(localOnlyJournal(),
                                                 [](Json& d) {
                                                   d["recovery_capability"] = "legacy";
                                                   d["cutover_generation"] = 0;
                                                 })},
      {"local-only with a server adoption",
       edited(localOnlyJournal(), [](Json& d) { d["local_adoption"] = serverJournal().localAdoption; })},
      {"serverCompleted without a receipt",
       edited(serverJournal(Phase::serverCompleted), [](Json& d) { d["server_receipt"] = nullptr; })},
      {"localAdopted with a receipt",
       edited(serverJournal(), [](Json& d) { d["server_receipt"] = receiptFor(serverJournal()); })},
      {"reordered receipt outcomes", edited(serverJournal(Phase::serverCompleted),
                                            [](Json& d) {
                                              auto& outcomes = d["server_receipt"]["team_grant_outcomes"];
                                              std::swap(outcomes[0], outcomes[1]);
                                            })},
      {"unknown outcome status",
       edited(serverJournal(), [](Json& d) { d["team_grant_outcomes"][0]["status"] = "granted"; })},
      {"outcome with a third member", edited(serverJournal(), [](Json& d) { d["team_grant_outcomes"][0]["x"] = 1; })},
      {"repeated workspace", edited(serverJournal(), [](Json& d) { d["team_grant_outcomes"][1]["workspace_id"] = "w1"; })},
      {"filesystem path of spaces", edited(serverJournal(),
                                           [](Json& d) {
                                             d["sync_selection"] = "filesystem";
                                             d["filesystem_path"] = "   ";
                                             d["filesystem_target_proven_empty_or_equivalent"] = true;
                                           })},
      {"filesystem without proof", edited(serverJournal(),
                                          [](Json& d) {
                                            d["sync_selection"] = "filesystem";
                                            d["filesystem_path"] = "/srv/sync";
                                          })},
      {"http with a path", edited(serverJournal(), [](Json& d) { d["filesystem_path"] = "/srv/sync"; })},
      {"tombstones above records", edited(serverJournal(),
                                          [](Json& d) {
                                            d["local_adoption"]["post_write_checkpoint"]["tombstone_count"] = 5;
                                            d["local_adoption"]["tombstone_count"] = 5;
                                          })},
      {"unknown phase", edited(serverJournal(), [](Json& d) { d["phase"] = "local_adopted"; })},
      {"not an object", [] { return Json::array(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto storage = std::make_shared<test::InMemorySecureStorage>();
    runTask(storage->write(kPersonalRecoveryCompletionJournalKey, c.document().dump()));
    PersonalRecoveryCompletionJournalStore store{kProfile, storage};
    EXPECT_EQ(messageOf([&] { runTask(store.read()); }), "Malformed recovery completion journal.");
  }
  auto storage = std::make_shared<test::InMemorySecureStorage>();
  PersonalRecoveryCompletionJournalStore other{"profile-b", storage};
  runTask(storage->write(kPersonalRecoveryCompletionJournalKey, serverJournal().toJson().dump()));
  EXPECT_EQ(messageOf([&] { runTask(other.read()); }), "Foreign recovery completion journal.");
}

TEST(RecoveryCompletionJournal, ValidFormsRead) {
  Journal noPair = serverJournal();
  noPair.recoveryCapability.reset();
  noPair.cutoverGeneration.reset();
  Journal filesystem = serverJournal();
  filesystem.syncSelection = PersonalRecoverySyncSelection::filesystem;
  filesystem.filesystemPath = "/srv/sync";
  filesystem.filesystemTargetProvenEmptyOrEquivalent = true;
  for (const Journal& j : {serverJournal(), noPair, localOnlyJournal(), filesystem, serverJournal(Phase::completed)}) {
    const Json d = j.toJson();
    EXPECT_EQ(Journal::fromJson(d).toJson().dump(), d.dump());
  }
}

TEST(RecoveryCompletionJournal, ReceiptCheck) {
  const Journal j = serverJournal();
  EXPECT_TRUE(j.verifiesServerReceipt(receiptFor(j)));
  EXPECT_FALSE(j.verifiesServerReceipt(std::nullopt));
  Json wrongDigest = receiptFor(j);
  wrongDigest["replay_request_digest"] = std::string(64, 'b');
  EXPECT_FALSE(j.verifiesServerReceipt(wrongDigest));
  Json real = receiptFor(j);
  real["replay_request"]["local_adoption"]["record_count"] = 4.0;
  EXPECT_FALSE(j.verifiesServerReceipt(real));
  Json reordered = receiptFor(j);
  std::swap(reordered["team_grant_outcomes"][0], reordered["team_grant_outcomes"][1]);
  EXPECT_FALSE(j.verifiesServerReceipt(reordered));
  Json anyDateForm = receiptFor(j);
  anyDateForm["completed_at"] = "2026-12-28T10:00:00.5+01:00";
  EXPECT_TRUE(j.verifiesServerReceipt(anyDateForm));
}

TEST(RecoveryCompletionJournal, AdvanceAndRefresh) {
  const Journal j = serverJournal(Phase::syncStagingCleaned);
  EXPECT_EQ(j.advance(Phase::completed).phase, Phase::completed);
  EXPECT_EQ(messageOf([&] { j.advance(Phase::serverCompleted); }), "Recovery completion journal cannot move backward.");
  const Json fresh = Json::array({Json{{"workspace_id", "w3"}, {"status", "not_needed"}}});
  EXPECT_EQ(serverJournal().refreshTeamGrantOutcomes(fresh).teamGrantOutcomes, fresh);
  EXPECT_EQ(messageOf([&] { j.refreshTeamGrantOutcomes(fresh); }), "Team grant outcomes are already terminally bound.");
}

TEST(RecoveryCompletionJournal, WritesFollowTheBindingRules) {
  const Json fresh = Json::array({Json{{"workspace_id", "w3"}, {"status", "not_needed"}}});
  struct Case {
    const char* name;
    std::function<Journal()> stored;
    std::function<Journal()> offered;
    const char* message;  // null: accepted
  };
  const std::vector<Case> cases = {
      {"same journal again", [] { return serverJournal(); }, [] { return serverJournal(); }, nullptr},
      {"forward jump to completed", [] { return serverJournal(); }, [] { return serverJournal(Phase::completed); },
       nullptr},
      {"backward", [] { return serverJournal(Phase::syncStagingCleaned); },
       [] { return serverJournal(Phase::serverCompleted); }, "Recovery completion journal binding changed."},
      {"changed selection", [] { return serverJournal(); },
       [] {
         auto j = serverJournal();
         j.syncSelection = PersonalRecoverySyncSelection::disabled;
         return j;
       },
       "Recovery completion journal binding changed."},
      {"new operation over completed", [] { return serverJournal(Phase::completed); },
       [] { return serverJournal(Phase::localAdopted, "op-2"); }, nullptr},
      {"new operation over pendingCleared", [] { return serverJournal(Phase::pendingCleared); },
       [] { return serverJournal(Phase::localAdopted, "op-2"); }, "Recovery completion journal binding changed."},
      {"new operation over localAdopted", [] { return serverJournal(); },
       [] { return serverJournal(Phase::localAdopted, "op-2"); }, "Recovery completion journal binding changed."},
      {"refreshed outcomes at localAdopted", [] { return serverJournal(); },
       [fresh] { return serverJournal().refreshTeamGrantOutcomes(fresh); }, nullptr},
      {"new outcomes after serverCompleted", [] { return serverJournal(Phase::serverCompleted); },
       [fresh] {
         auto j = serverJournal(Phase::serverCompleted);
         j.teamGrantOutcomes = fresh;
         return j;
       },
       "Recovery completion journal binding changed."},
      {"dropped receipt", [] { return serverJournal(Phase::serverCompleted); },
       [] {
         auto j = serverJournal(Phase::serverCompleted);
         j.serverReceipt.reset();
         return j;
       },
       "Recovery completion journal binding changed."},
      {"another profile", [] { return serverJournal(); },
       [] {
         auto j = serverJournal();
         j.profileId = "profile-b";
         return j;
       },
       "Recovery completion journal profile mismatch."},
      {"offered journal that is malformed", [] { return serverJournal(); },
       [] {
         auto j = serverJournal(Phase::serverCompleted);
         j.serverReceipt.reset();
         return j;
       },
       "Malformed recovery completion journal."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto storage = std::make_shared<test::InMemorySecureStorage>();
    PersonalRecoveryCompletionJournalStore store{kProfile, storage};
    runTask(storage->write(kPersonalRecoveryCompletionJournalKey, c.stored().toJson().dump()));
    const std::string before = storage->entries().at(kPersonalRecoveryCompletionJournalKey);
    EXPECT_EQ(messageOf([&] { runTask(store.write(c.offered())); }), c.message ? c.message : "<none>");
    const std::string after = storage->entries().at(kPersonalRecoveryCompletionJournalKey);
    EXPECT_EQ(after, c.message ? before : c.offered().toJson().dump());
  }
}

// Answers reads after the first write with the stored text re-ordered.
class ReorderingStorage final : public test::ForwardingSecureStorage {
 public:
  using ForwardingSecureStorage::ForwardingSecureStorage;
  bool written = false;
  Task<void> write(std::string key, std::string value) override {
    written = true;
    co_await inner().write(std::move(key), std::move(value));
  }
  Task<std::optional<std::string>> read(std::string key) override {
    std::optional<std::string> text = co_await inner().read(std::move(key));
    if (written && text) {
      Json d = Json::parse(*text);
      d["upload_rebaseline"] = "cursor-other";
      co_return d.dump();
    }
    co_return text;
  }
};

TEST(RecoveryCompletionJournal, AReadBackOfOtherTextDoesNotVerify) {
  auto stale = std::make_shared<ReorderingStorage>(std::make_shared<test::InMemorySecureStorage>());
  PersonalRecoveryCompletionJournalStore store{kProfile, stale};
  EXPECT_EQ(messageOf([&] { runTask(store.write(serverJournal())); }), "Recovery completion journal did not verify.");
}

}  // namespace
}  // namespace qv::journals

namespace qv::journals {
namespace {

// What the store tells the caller about the cleanup right.
Task<std::string> cleanupSeenBy(PersonalRecoveryCompletionJournalStore* store) {
  const std::optional<std::string> operation = co_await store->authorizedCleanupOperation();
  co_return operation.value_or("none");
}

Task<void> recordCleanupSeen(PersonalRecoveryCompletionJournalStore* store, std::string* into, Completer<void> start,
                             Completer<void> done) {
  co_await start.future();
  *into = co_await cleanupSeenBy(store);
  done.complete();
}

TEST(RecoveryCompletionCleanupRight, ReachesOnlyTheCleanupAndWhatItStarts) {
  auto storage = std::make_shared<test::InMemorySecureStorage>();
  PersonalRecoveryCompletionJournalStore store{kProfile, storage};
  runTask(store.write(serverJournal(Phase::syncStagingCleaned)));
  auto* const s = &store;

  const std::string outside = runTask(cleanupSeenBy(s));
  std::string inside, inStartedTask, leftRunning;
  Completer<void> later;
  Completer<void> finished;
  runTask(store.runAuthorizedLocalCleanup<void>([&]() -> Task<void> {
    inside = co_await cleanupSeenBy(s);
    Completer<void> now;
    now.complete();
    Completer<void> started;
    detach(recordCleanupSeen(s, &inStartedTask, now, started));
    co_await started.future();
    detach(recordCleanupSeen(s, &leftRunning, later, finished));
  }));
  runTask([](Completer<void> release, Completer<void> done) -> Task<void> {
    release.complete();
    co_await done.future();
  }(later, finished));

  struct Row {
    const char* caller;
    std::string seen;
    std::string expected;
  };
  for (const Row& row : {Row{"outside the cleanup", outside, "none"}, Row{"inside the cleanup", inside, kOperation},
                         Row{"a task the cleanup started", inStartedTask, kOperation},
                         Row{"a continuation left running after the cleanup", leftRunning, "none"}}) {
    EXPECT_EQ(row.seen, row.expected) << row.caller;
  }
}

TEST(RecoveryCompletionCleanupRight, OnlyAServerJournalAtTheCleanupStepGrantsIt) {
  struct Case {
    const char* name;
    std::function<std::optional<Journal>()> stored;
  };
  const std::vector<Case> refused = {
      {"no journal", [] { return std::nullopt; }},
      {"before the staging cleanup", [] { return serverJournal(Phase::serverCompleted); }},
      {"after the local cleanup", [] { return serverJournal(Phase::localMaterialCleaned); }},
      {"completed", [] { return serverJournal(Phase::completed); }},
      {"device-only", [] { return localOnlyJournal(); }},
  };
  for (const Case& c : refused) {
    auto storage = std::make_shared<test::InMemorySecureStorage>();
    PersonalRecoveryCompletionJournalStore store{kProfile, storage};
    if (const std::optional<Journal> journal = c.stored()) runTask(store.write(*journal));
    bool ran = false;
    EXPECT_EQ(messageOf([&] {
                runTask(store.runAuthorizedLocalCleanup<int>([&]() -> Task<int> {
                  ran = true;
                  co_return 1;
                }));
              }),
              "Recovery material cleanup is not ready.")
        << c.name;
    EXPECT_FALSE(ran) << c.name;
  }

  // The journal moving on while the cleanup runs ends the right at once.
  auto storage = std::make_shared<test::InMemorySecureStorage>();
  PersonalRecoveryCompletionJournalStore store{kProfile, storage};
  runTask(store.write(serverJournal(Phase::syncStagingCleaned)));
  std::string afterAdvance;
  runTask(store.runAuthorizedLocalCleanup<void>([&]() -> Task<void> {
    co_await store.write(serverJournal(Phase::localMaterialCleaned));
    afterAdvance = co_await cleanupSeenBy(&store);
  }));
  EXPECT_EQ(afterAdvance, "none");
}

}  // namespace
}  // namespace qv::journals
