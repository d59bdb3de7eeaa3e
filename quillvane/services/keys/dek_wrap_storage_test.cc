// The data-key wraps document: storing with normalisation and duplicate
// merge, reading, the publication marks, the re-queue after sign-in, import
// and the content-key rows of personal data keys.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "base/async/combinators.h"
#include "base/async/run.h"
#include "quillvane/services/keys/key_manager_errors.h"
#include "quillvane/services/keys/testing/key_manager_world.h"
#include "quillvane_crypto/errors.h"
#include "quillvane_crypto/wrap_ciphertext.h"
#include "quillvane_schema/dao/content_key_dao.h"
#include "quillvane_schema/database/database.h"
#include "quillvane_schema/database/database_config.h"

namespace qv::keys::test {
namespace {

using crypto::DekWrapRecord;
using OrderedJson = nlohmann::ordered_json;
using ::testing::ElementsAre;

DekWrapRecord dekWrap(const std::string& wrapId, const std::string& dekId, OrderedJson metadata = OrderedJson::object(),
                      std::optional<std::string> workspaceId = std::nullopt) {
  DekWrapRecord record;
  record.storedWrapId = wrapId;
  record.dekId = dekId;
  record.accessKeyId = "umk-1";
  record.domain = workspaceId ? "workspace" : "personal";
  record.workspaceId = std::move(workspaceId);
  record.ciphertext = "opaque";
  record.metadata = std::move(metadata);
  return record;
}

// Objects compared by key, as the document's readers see them.
nlohmann::json unordered(const OrderedJson& value) { return nlohmann::json::parse(value.dump()); }

std::vector<std::string> keysOf(const OrderedJson& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

class DekWrapStorageTest : public ::testing::Test {
 protected:
  OrderedJson personal() { return world_.document("epoch_dek_wraps_v1")["personal"]; }

  KeyManagerWorld world_;
  std::unique_ptr<EpochKeyManager> manager_ = world_.newManager();
  EpochKeyManagerTestAccess access_{*manager_};
};

TEST_F(DekWrapStorageTest, StoringCases) {
  struct Case {
    std::string name;
    std::optional<std::string> stored;
    DekWrapRecord record;
    std::optional<bool> uploaded;
    std::vector<std::string> entryKeys;
    OrderedJson metadata;  // of the entry under the record's wrap id
  };
  const std::string olderDocument =
      R"({"personal":{"d1":{"wrap_id":"w1","dek_id":"d1","ciphertext":"x","metadata":{"uploaded_to_server":true,"last_upload_attempt_id":"a1","upload_state":"pending"}},"w2":{"wrap_id":"w2","dek_id":"d2","ciphertext":"y","metadata":{}}}})";
  const std::string ownEntry =
      R"({"personal":{"w1":{"wrap_id":"w1","dek_id":"d1","ciphertext":"x","metadata":{"uploaded_to_server":true,"upload_state":"blocked_conflict"}}}})";
  const std::vector<Case> cases = {
      {"a duplicate under an older key is merged with its metadata",
       olderDocument,
       dekWrap("w1", "d1", {{"upload_state", "reconciled"}}),
       std::nullopt,
       {"w2", "w1"},
       {{"upload_state", "reconciled"}, {"uploaded_to_server", true}, {"last_upload_attempt_id", "a1"}}},
      {"an absent flag keeps the record's own",
       std::nullopt,
       dekWrap("w1", "d1", {{"uploaded_to_server", true}}),
       std::nullopt,
       {"w1"},
       {{"uploaded_to_server", true}}},
      {"an absent flag everywhere is written false",
       std::nullopt,
       dekWrap("w1", "d1"),
       std::nullopt,
       {"w1"},
       {{"uploaded_to_server", false}}},
      {"an explicit flag wins",
       std::nullopt,
       dekWrap("w1", "d1", {{"uploaded_to_server", true}}),
       false,
       {"w1"},
       {{"uploaded_to_server", false}}},
      {"storing again under its own key replaces the entry",
       ownEntry,
       dekWrap("w1", "d1"),
       std::nullopt,
       {"w1"},
       {{"uploaded_to_server", false}}},
      {"the wrap id may come from the metadata",
       std::nullopt,
       dekWrap("", "d1", {{"wrap_id", "w-meta"}}),
       true,
       {"w-meta"},
       {{"wrap_id", "w-meta"}, {"uploaded_to_server", true}}},
  };
  for (const Case& row : cases) {
    KeyManagerWorld world;
    if (row.stored) world.store("epoch_dek_wraps_v1", *row.stored);
    auto manager = world.newManager();
    runTask(EpochKeyManagerTestAccess(*manager).storeDekWrap(row.record, {.uploadedToServer = row.uploaded}));
    const OrderedJson personal = world.document("epoch_dek_wraps_v1")["personal"];
    EXPECT_EQ(keysOf(personal), row.entryKeys) << row.name;
    const std::string wrapId = row.record.wrapId();
    EXPECT_EQ(unordered(personal[wrapId]["metadata"]), unordered(row.metadata)) << row.name;
  }
}

TEST_F(DekWrapStorageTest, CiphertextIsKeptInItsEncodedForm) {
  DekWrapRecord record = dekWrap("w1", "d1");
  record.ciphertext = R"(  {"v":1,"alg":"A256GCM"})";
  runTask(access_.storeDekWrap(record));
  const std::string stored = personal()["w1"]["ciphertext"];
  EXPECT_EQ(stored, crypto::keyManagerNormalizeDekCiphertext(record.ciphertext));
  EXPECT_NE(stored.front(), '{');
  const std::vector<DekWrapRecord> read = runTask(manager_->getStoredPersonalDekWraps("d1"));
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].ciphertext, stored);
}

TEST_F(DekWrapStorageTest, WorkspaceWrapsNeedTheirWorkspace) {
  DekWrapRecord homeless = dekWrap("w1", "d1", OrderedJson::object(), "");
  runTask(access_.storeDekWrap(homeless));
  EXPECT_EQ(world_.stored("epoch_dek_wraps_v1"), std::nullopt);

  runTask(access_.storeDekWrap(dekWrap("w1", "d1", OrderedJson::object(), "ws-1")));
  EXPECT_THAT(runTask(access_.getStoredDekWraps("d1", "workspace", "ws-1")), ::testing::SizeIs(1));
  EXPECT_THAT(runTask(access_.getStoredDekWraps("d1", "workspace")), ::testing::IsEmpty());
  EXPECT_THAT(runTask(access_.getStoredDekWraps("d1", "workspace", "ws-2")), ::testing::IsEmpty());
  EXPECT_THAT(runTask(access_.getStoredDekWraps("d1", "personal")), ::testing::IsEmpty());
}

TEST_F(DekWrapStorageTest, MarksChangeOnlyTheFirstMatchingEntry) {
  world_.store("epoch_dek_wraps_v1",
               R"({"personal":{"w1":{"wrap_id":"w1","dek_id":"d1","metadata":{"uploaded_to_server":false}},)"
               R"("w2":{"wrap_id":"w2","dek_id":"d1","metadata":{"uploaded_to_server":false}}},)"
               R"("workspace":{"ws":{"w3":{"wrap_id":"w3","dek_id":"d3","domain":"workspace","workspace_id":"ws"}}}})");
  runTask(manager_->markDekWrapUploadedToServer("d1", "personal", {.lastUploadAttemptId = "attempt-1"}));
  OrderedJson wraps = personal();
  EXPECT_EQ(wraps["w1"]["metadata"]["uploaded_to_server"], true);
  EXPECT_EQ(wraps["w1"]["metadata"]["last_upload_attempt_id"], "attempt-1");
  EXPECT_TRUE(wraps["w1"]["metadata"]["uploaded_to_server_at"].get<std::string>().ends_with("Z"));
  EXPECT_EQ(wraps["w2"]["metadata"], OrderedJson({{"uploaded_to_server", false}}));

  runTask(manager_->markPersonalDekWrapSuperseded("w2"));
  wraps = personal();
  EXPECT_EQ(wraps["w2"]["metadata"]["upload_state"], "superseded_by_account_authority");
  EXPECT_EQ(wraps["w2"]["metadata"]["uploaded_to_server"], false);

  struct Mark {
    std::function<Task<void>()> apply;
    std::string state;
    bool uploaded;
    OrderedJson statusCode;
  };
  const std::vector<Mark> marks = {
      {[&] { return manager_->markWorkspaceDekWrapConflict("w3", "ws"); }, "blocked_conflict", false, 400},
      {[&] { return manager_->markWorkspaceDekWrapBlocked("d3", "ws"); }, "blocked_authorization", false, 403},
      {[&] { return manager_->markWorkspaceDekWrapReconciled("w3", "ws"); }, "reconciled", true, 403},
  };
  for (const Mark& mark : marks) {
    runTask(mark.apply());
    const OrderedJson metadata = world_.document("epoch_dek_wraps_v1")["workspace"]["ws"]["w3"]["metadata"];
    EXPECT_EQ(metadata["upload_state"], mark.state);
    EXPECT_EQ(metadata["uploaded_to_server"], mark.uploaded);
    EXPECT_EQ(metadata["blocked_status_code"], mark.statusCode);
  }
  const OrderedJson reconciled = world_.document("epoch_dek_wraps_v1")["workspace"]["ws"]["w3"]["metadata"];
  EXPECT_TRUE(reconciled.contains("reconciled_at"));
  EXPECT_TRUE(reconciled.contains("uploaded_to_server_at"));

  // Nothing matches: nothing is written.
  const auto before = world_.stored("epoch_dek_wraps_v1");
  runTask(manager_->markWorkspaceDekWrapBlocked("unknown", "ws"));
  runTask(manager_->markWorkspaceDekWrapBlocked("w3", ""));
  EXPECT_EQ(world_.stored("epoch_dek_wraps_v1"), before);
}

TEST_F(DekWrapStorageTest, OnlyWrapsBlockedForAuthorizationAreRequeued) {
  world_.store(
      "epoch_dek_wraps_v1",
      R"({"workspace":{"ws":{"a":{"metadata":{"upload_state":"blocked_authorization","uploaded_to_server":false}},)"
      R"("b":{"metadata":{"upload_state":"blocked_conflict","uploaded_to_server":false}}},)"
      R"("ws2":{"c":{"metadata":{"upload_state":"blocked_authorization"}}}}})");
  EXPECT_EQ(runTask(manager_->requeueBlockedWorkspaceDekWrapsAfterAuthentication()), 2);
  const OrderedJson workspace = world_.document("epoch_dek_wraps_v1")["workspace"];
  EXPECT_EQ(workspace["ws"]["a"]["metadata"]["upload_state"], "pending");
  EXPECT_EQ(workspace["ws"]["a"]["metadata"]["uploaded_to_server"], false);
  EXPECT_TRUE(workspace["ws"]["a"]["metadata"].contains("retry_requested_at"));
  EXPECT_EQ(workspace["ws"]["b"]["metadata"]["upload_state"], "blocked_conflict");
  EXPECT_EQ(workspace["ws2"]["c"]["metadata"]["upload_state"], "pending");

  const auto before = world_.stored("epoch_dek_wraps_v1");
  EXPECT_EQ(runTask(manager_->requeueBlockedWorkspaceDekWrapsAfterAuthentication()), 0);
  EXPECT_EQ(world_.stored("epoch_dek_wraps_v1"), before);
}

TEST_F(DekWrapStorageTest, ACorruptDocumentIsRefusedAndLeftByteIdentical) {
  const std::string corrupt = R"({"personal":{"w1":{"wrap_id":"w1","dek_id":"d1","ciphertext":"abc"})";
  world_.store("epoch_dek_wraps_v1", corrupt);
  EXPECT_THROW(runTask(access_.storeDekWrap(dekWrap("w2", "d2"))), UnreadableKeyDocumentError);
  EXPECT_THROW(runTask(manager_->getStoredPersonalDekWraps("d1")), UnreadableKeyDocumentError);
  EXPECT_THROW(runTask(manager_->markPersonalDekWrapSuperseded("w1")), UnreadableKeyDocumentError);
  EXPECT_THROW(runTask(manager_->importDekWraps({dekWrap("w3", "d3")})), UnreadableKeyDocumentError);
  EXPECT_EQ(runTask(manager_->requeueBlockedWorkspaceDekWrapsAfterAuthentication()), 0);
  world_.store("epoch_dek_wraps_v1", corrupt);
  EXPECT_EQ(world_.stored("epoch_dek_wraps_v1"), corrupt);
  try {
    runTask(access_.storeDekWrap(dekWrap("w2", "d2")));
  } catch (const UnreadableKeyDocumentError& error) {
    EXPECT_EQ(error.storageKey(), "epoch_dek_wraps_v1");
    EXPECT_THAT(error.what(), ::testing::HasSubstr("cannot be read"));
  }
  EXPECT_EQ(world_.stored("epoch_dek_wraps_v1"), corrupt);
}

TEST_F(DekWrapStorageTest, TwentyConcurrentStoresAllSurvive) {
  std::vector<Task<void>> stores;
  for (int i = 0; i < 20; ++i) {
    const std::string n = std::to_string(i);
    stores.push_back(access_.storeDekWrap(dekWrap("w" + n, "d" + n)));
    stores.push_back(manager_->markWorkspaceDekWrapBlocked("w" + n, "ws"));
  }
  runTask(whenAll(std::move(stores)));
  EXPECT_EQ(personal().size(), 20u);
  EXPECT_EQ(access_.personalDekWrapGeneration(), 20u);
}

TEST_F(DekWrapStorageTest, ARefusedPersonalGuardLeavesTheDocumentUnchanged) {
  int asked = 0;
  KeyManagerWorld guarded({.personalDekStorageGuard = [&asked]() -> Task<void> {
    ++asked;
    throw std::runtime_error("Personal access reconciliation has not been checked.");
    co_return;
  }});
  auto manager = guarded.newManager();
  EpochKeyManagerTestAccess access(*manager);
  EXPECT_THROW(runTask(access.storeDekWrap(dekWrap("w1", "d1"))), std::runtime_error);
  EXPECT_EQ(guarded.stored("epoch_dek_wraps_v1"), std::nullopt);
  // Workspace wraps are not personal and need no personal guard.
  runTask(access.storeDekWrap(dekWrap("w1", "d1", OrderedJson::object(), "ws")));
  EXPECT_EQ(asked, 1);
  // A set-up binding without its data key is refused before any guard.
  try {
    runTask(access.storeDekWrap(dekWrap("w2", "d2"), {.binding = {.setupRequestId = "setup-1"}}));
    ADD_FAILURE();
  } catch (const crypto::StateError& error) {
    EXPECT_STREQ(error.what(), "Personal setup import requires exact key binding.");
  }
}

class ContentKeyHydrationTest : public ::testing::Test {
 protected:
  ContentKeyHydrationTest() { world_.signIn("u1"); }

  schema::ContentKeyDao& contentKeys() { return database_->contentKeyDao(); }
  std::optional<schema::ContentKey> row(const std::string& id) { return runTask(contentKeys().getContentKey(id)); }
  void addRow(const std::string& domain, const std::string& id, std::optional<std::string> userId,
              std::optional<std::string> workspaceId = std::nullopt) {
    runTask(contentKeys().addContentKey(domain, id, {.userId = userId, .workspaceId = workspaceId}));
  }

  std::shared_ptr<schema::Database> database_ =
      schema::Database::withConfig(std::make_shared<schema::InMemoryQuillvaneDatabaseConfig>());
  KeyManagerWorld world_{{.database = database_}};
  std::unique_ptr<EpochKeyManager> manager_ = world_.newManager();
  EpochKeyManagerTestAccess access_{*manager_};
};

TEST_F(ContentKeyHydrationTest, ImportStoresUploadedWrapsAndRecordsTheirOwners) {
  DekWrapRecord personal = dekWrap("w1", "d1");
  DekWrapRecord workspace = dekWrap("w2", "d2", OrderedJson::object(), "ws-1");
  addRow("workspace", "d3", std::nullopt);
  DekWrapRecord filling = dekWrap("w3", "d3", OrderedJson::object(), "ws-3");
  runTask(manager_->importDekWraps({personal, dekWrap("w0", ""), workspace, filling}));

  EXPECT_EQ(world_.document("epoch_dek_wraps_v1")["personal"]["w1"]["metadata"]["uploaded_to_server"], true);
  EXPECT_FALSE(world_.document("epoch_dek_wraps_v1")["personal"].contains("w0"));
  EXPECT_EQ(row("d1")->userId, "u1");
  EXPECT_EQ(row("d1")->domain, "personal");
  EXPECT_EQ(row("d2")->workspaceId, "ws-1");
  EXPECT_EQ(row("d3")->workspaceId, "ws-3");
}

TEST_F(ContentKeyHydrationTest, HydrationCheckAndItsConflicts) {
  addRow("personal", "mine", "u1");
  addRow("personal", "blank", "  ");
  addRow("personal", "theirs", "u2");
  addRow("workspace", "team", std::nullopt, "ws");
  EXPECT_TRUE(runTask(access_.personalContentKeyMetadataNeedsHydration("missing")));
  EXPECT_TRUE(runTask(access_.personalContentKeyMetadataNeedsHydration("blank")));
  EXPECT_FALSE(runTask(access_.personalContentKeyMetadataNeedsHydration("mine")));
  struct Conflict {
    std::string dekId;
    std::string message;
  };
  for (const Conflict& row : std::vector<Conflict>{
           {"theirs", "Personal DEK metadata belongs to a different account."},
           {"team", "Personal DEK metadata conflicts with its scope."},
       }) {
    try {
      runTask(access_.personalContentKeyMetadataNeedsHydration(row.dekId));
      ADD_FAILURE() << row.dekId;
    } catch (const PersonalDekMetadataConflict& error) {
      EXPECT_EQ(std::string(error.what()), row.message);
    }
  }
}

TEST_F(ContentKeyHydrationTest, HydrationMakesTheRowTheAccountsOrFails) {
  addRow("personal", "blank", "");
  addRow("personal", "theirs", "u2");
  addRow("workspace", "team", std::nullopt, "ws");
  runTask(access_.hydratePersonalContentKeyMetadata(dekWrap("w1", "new")));
  EXPECT_EQ(row("new")->userId, "u1");
  runTask(access_.hydratePersonalContentKeyMetadata(dekWrap("w2", "blank")));
  EXPECT_EQ(row("blank")->userId, "u1");

  struct Failure {
    DekWrapRecord record;
    std::string message;
  };
  DekWrapRecord foreignWrap = dekWrap("w5", "other");
  foreignWrap.userId = "u9";
  for (const Failure& failure : std::vector<Failure>{
           {dekWrap("w3", "theirs"), "Personal DEK metadata conflicts with the account."},
           {dekWrap("w4", "team"), "Personal DEK metadata conflicts with the account."},
           {foreignWrap, "Personal DEK wrap belongs to a different account."},
       }) {
    try {
      runTask(access_.hydratePersonalContentKeyMetadata(failure.record));
      ADD_FAILURE() << failure.record.dekId;
    } catch (const crypto::StateError& error) {
      EXPECT_EQ(std::string(error.what()), failure.message);
    }
  }
  EXPECT_EQ(row("theirs")->userId, "u2");
  EXPECT_EQ(row("other"), std::nullopt);
}

}  // namespace
}  // namespace qv::keys::test
