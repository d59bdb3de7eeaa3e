// Upload preparation of the HTTP pass: re-encryption of pending rows under
// retired keys before the pull, pending wrap publication, cursor arithmetic
// and the preview trace lines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quillvane/synchronization/http/http_sync_test_support.h"
#include "quillvane/synchronization/http/sync_crypto_exceptions.h"
#include "quillvane/synchronization/changeset_columns.h"
#include "quillvane_schema/sync/hlc_base32.h"

namespace qv::sync::http {
namespace {

using qv::test::FakeBackend;
using test::HttpSyncDevice;
using test::kPersonalScope;

class HttpUploadPreparation : public ::testing::Test {
 protected:
  HttpUploadPreparation() { backend_.enableSyncService(); }

  FakeBackend backend_{"alice"};
  HttpSyncDevice device_{backend_};
};

TEST_F(HttpUploadPreparation, ATeamEpochUnderARetiredKeyIsReencryptedBeforeThePullAndThenUploaded) {
  device_.scopes = {kPersonalScope, "w1"};
  device_.activeWorkspaceDeks = {{"w1", "dek-w1-new"}};
  device_.addSealedEpoch("t1", "w1", "dek-w1-old");
  runTask(device_.transport().sync());
  ASSERT_EQ(device_.reencryptions.size(), 1u);
  const auto& request = device_.reencryptions[0];
  EXPECT_EQ(request.scope, "tk");
  EXPECT_EQ(request.oldDekId, "dek-w1-old");
  EXPECT_EQ(request.newDekId, "dek-w1-new");
  EXPECT_EQ(request.workspaceId, "w1");
  EXPECT_EQ(request.epochIds, (std::vector<std::string>{"t1"}));
  EXPECT_EQ(device_.disposals, 1);
  // Captured again: what left is the re-encrypted row.
  bool uploaded = false;
  for (const auto& row : backend_.syncStoredRows())
    if (row.table == "epochs" && row.row.value("id", "") == "t1") {
      uploaded = true;
      EXPECT_EQ(row.row.value("dek_id", ""), "dek-w1-new");
    }
  EXPECT_TRUE(uploaded);
}

TEST_F(HttpUploadPreparation, TwoPrivateRowsUnderOneRetiredKeyGoInOneCallAfterOneLookup) {
  device_.addSealedEpoch("p1", std::nullopt, test::kRetiredPersonalDek);
  device_.addSealedEpoch("p2", std::nullopt, test::kRetiredPersonalDek);
  auto& transport = device_.transport();
  const auto changeset = runTask(transport.capturePendingLocalChangeset("0"));
  runTask(transport.reconcilePendingEncryptedChangeset(changeset, "0", true, kPersonalScope));
  ASSERT_EQ(device_.reencryptions.size(), 1u);
  EXPECT_EQ(device_.reencryptions[0].scope, "umk");
  EXPECT_THAT(device_.reencryptions[0].epochIds, ::testing::UnorderedElementsAre("p1", "p2"));
  EXPECT_EQ(device_.personalLookups, 1);
  EXPECT_EQ(transport.lastReconciliationLookups().personalFetches, 1);
}

TEST_F(HttpUploadPreparation, AWorkspaceWithoutAnActiveKeyFailsBeforeThePull) {
  device_.scopes = {kPersonalScope, "w1"};
  device_.addSealedEpoch("t1", "w1", "dek-w1");
  std::vector<std::exception_ptr> errors;
  auto subscription = device_.events->listen([&](const SyncEvent& event) {
    if (event.type == SyncEventType::exception) errors.push_back(event.error);
  });
  EXPECT_ANY_THROW(runTask(device_.transport().sync()));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THROW(std::rethrow_exception(errors[0]), SyncActiveDekLookupException);
  std::size_t workspaceUpdates = 0;
  for (const auto& body : backend_.syncBodies("/sync/updates/"))
    if (body["workspace_id"] == "w1") ++workspaceUpdates;
  EXPECT_EQ(workspaceUpdates, 0u);
}

TEST_F(HttpUploadPreparation, ARecoveryWrapWhosePublicationFailsStaysPendingAndIsRetried) {
  crypto::KeyWrapRecord wrap;
  wrap.wrapId = "wrap-1";
  int attempts = 0;
  PendingWrapSources sources;
  sources.wrapsNeedingServerUpload = [&]() -> Task<std::vector<crypto::KeyWrapRecord>> {
    co_return std::vector<crypto::KeyWrapRecord>{wrap};
  };
  sources.publishWrap = [&](crypto::KeyWrapRecord) -> Task<crypto::WrapPublicationAcknowledgement> {
    ++attempts;
    throw std::runtime_error("service unavailable");
    co_return crypto::WrapPublicationAcknowledgement{};
  };
  sources.dekWrapsNeedingServerUpload = []() -> Task<std::vector<crypto::DekWrapRecord>> { co_return {}; };
  device_.pendingWraps = sources;
  runTask(device_.transport().sync());
  EXPECT_EQ(attempts, 1);
  EXPECT_TRUE(device_.logged("[NetworkSync] Failed to publish recovery wrap wrap-1; keeping it pending"));
  runTask(device_.transport().sync());
  EXPECT_EQ(attempts, 2);
}

// Who the received rows name as the principal's user is remembered on the
// personal pass only, and only for a principal the token states unambiguously.
TEST_F(HttpUploadPreparation, ThePrincipalUserIsRememberedFromThePersonalPassOnly) {
  struct Case {
    const char* name;
    std::vector<std::string> scopes;
    bool conflictingClaims;
    std::vector<std::string> remembered;
  };
  const std::vector<Case> cases = {
      {"personal", {kPersonalScope}, false, {"alice:alice"}},
      {"workspace", {"other-personal", kPersonalScope}, false, {}},
      {"conflicting claims", {kPersonalScope}, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBackend backend{"alice"};
    backend.enableSyncService();
    HttpSyncDevice sender(backend);
    sender.scopes = c.scopes;
    runTask(sender.transport().sync());
    const auto now = SystemClock::instance().now().seconds();
    const std::string token =
        c.conflictingClaims ? FakeBackend::mintToken({{"sub", "alice"}, {"user_id", "bob"}, {"exp", now + 3600}}) : "";
    HttpSyncDevice receiver(backend, token);
    receiver.scopes = c.scopes;
    std::vector<std::string> remembered;
    receiver.rememberPrincipalUser = [&](std::string principal, std::vector<nlohmann::json> users) -> Task<bool> {
      for (const auto& user : users) remembered.push_back(principal + ":" + user.value("id", ""));
      co_return true;
    };
    try {
      runTask(receiver.transport().sync());
    } catch (const std::exception&) {
      EXPECT_TRUE(c.conflictingClaims);
    }
    EXPECT_EQ(remembered, c.remembered);
    EXPECT_EQ(receiver.userRefreshes, c.remembered.empty() ? 0 : 1);
  }
}

TEST_F(HttpUploadPreparation, PendingDataKeyWrapsGoOutAndAFailureMovesOnToTheNext) {
  crypto::DekWrapRecord workspaceWrap;
  workspaceWrap.dekId = "dek-w1";
  workspaceWrap.domain = "workspace";
  workspaceWrap.workspaceId = "w1";
  crypto::DekWrapRecord failing;
  failing.dekId = "dek-fails";
  crypto::DekWrapRecord personal;
  personal.dekId = "dek-p";
  std::vector<std::string> marked;
  PendingWrapSources sources;
  sources.wrapsNeedingServerUpload = []() -> Task<std::vector<crypto::KeyWrapRecord>> { co_return {}; };
  sources.dekWrapsNeedingServerUpload = [&]() -> Task<std::vector<crypto::DekWrapRecord>> {
    co_return std::vector<crypto::DekWrapRecord>{workspaceWrap, failing, personal};
  };
  sources.reconcileWorkspaceDekWrap = [](crypto::DekWrapRecord) -> Task<crypto::PendingWorkspaceDekWrapOutcome> {
    co_return crypto::PendingWorkspaceDekWrapOutcome::reconciled;
  };
  sources.publishDekWrap = [](crypto::DekWrapRecord wrap) -> Task<bool> {
    if (wrap.dekId == "dek-fails") throw std::runtime_error("Local recovery is pending.");
    co_return true;
  };
  sources.markDekWrapUploaded = [&](crypto::DekWrapRecord wrap) -> Task<void> {
    marked.push_back(wrap.dekId);
    co_return;
  };
  device_.pendingWraps = sources;
  runTask(device_.transport().sync());
  EXPECT_EQ(marked, (std::vector<std::string>{"dek-p"}));
  EXPECT_TRUE(device_.logged("[NetworkSync] Found 3 pending DEK wrap(s), uploading"));
  EXPECT_TRUE(
      device_.logged("[NetworkSync] Pending workspace DEK wrap outcome=PendingWorkspaceDekWrapOutcome.reconciled "
                     "(workspace_id=w1, dek_id=dek-w1"));
  EXPECT_TRUE(device_.logged("[NetworkSync] Failed to upload DEK wrap dek-fails"));
  EXPECT_TRUE(device_.logged("[NetworkSync] Uploaded pending DEK wrap dek-p"));
}

TEST_F(HttpUploadPreparation, TheScopeFilterKeepsEachRowForItsOwnScope) {
  device_.addSealedEpoch("stored-w2", "w2", "dek-w2");
  const auto row = [](std::vector<std::pair<std::string, std::string>> columns) {
    crdt::ChangesetRow built;
    for (auto& [name, value] : columns) built.emplace_back(name, value);
    return built;
  };
  const schema::Changeset changeset{
      {"epochs", {row({{"id", "e-w1"}, {"workspace_id", "w1"}}), row({{"id", "e-mine"}})}},
      {"content_keys",
       {row({{"id", "k-personal-naming-w1"}, {"domain", "personal"}, {"workspace_id", "w1"}, {"user_id", "alice"}}),
        row({{"id", "k-workspace-w1"}, {"domain", "workspace"}, {"workspace_id", "w1"}}),
        row({{"id", "k-other-w1"}, {"domain", "legacy"}, {"workspace_id", "w1"}}),
        row({{"id", "k-other-mine"}, {"scope_id", "alice"}})}},
      {"epoch_worklog_syncs",
       {row({{"id", "l-e-w1"}, {"epoch_id", "e-w1"}}), row({{"id", "l-stored-w2"}, {"epoch_id", "stored-w2"}}),
        row({{"id", "l-missing"}, {"epoch_id", "gone"}}), row({{"id", "l-no-epoch"}})}},
      {"categories", {row({{"id", "c1"}})}}};
  struct Case {
    bool isPersonal;
    std::string scope;
    std::vector<std::string> kept;
  };
  const std::vector<Case> cases = {
      {true, "alice", {"e-mine", "k-personal-naming-w1", "k-other-mine", "c1"}},
      {false, "w1", {"e-w1", "k-workspace-w1", "k-other-w1", "l-e-w1", "c1"}},
      {false, "w2", {"l-stored-w2", "c1"}},
  };
  for (const auto& c : cases) {
    const auto filtered =
        runTask(device_.transport().filterChangesetForWorkspaceScope(changeset, c.isPersonal, c.scope));
    std::vector<std::string> kept;
    std::vector<std::string> tables;
    for (const auto& [table, rows] : filtered) {
      tables.push_back(table);
      for (const auto& kept_row : rows) kept.push_back(synchronization::columnText(kept_row, "id").value_or("?"));
    }
    EXPECT_EQ(kept, c.kept) << c.scope;
    EXPECT_EQ(tables, (std::vector<std::string>{"epochs", "content_keys", "epoch_worklog_syncs", "categories"}));
  }
}

TEST_F(HttpUploadPreparation, MaxEncodedCursor) {
  auto& transport = device_.transport();
  const std::string early = schema::encodeHlc(crdt::Hlc::parse("2026-01-01T00:00:00.000Z-0000-n"));
  const std::string late = schema::encodeHlc(crdt::Hlc::parse("2026-01-01T00:00:00.000Z-0001-n"));
  struct Case {
    std::string first, second, expected;
  };
  const std::vector<Case> cases = {
      {"0", late, late},   {"", late, late},   {"0", "", "0"},
      {late, "0", late},   {late, "", late},   {late, early, late},
      {early, late, late}, {late, late, late}, {late, "not!b32", "not!b32"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(transport.maxEncodedCursor(c.first, c.second), c.expected) << c.first << " / " << c.second;
}

TEST_F(HttpUploadPreparation, LatestPayloadCursorIsTheGreatestModification) {
  const auto t1 = crdt::Hlc::parse("2026-01-01T00:00:00.000Z-0000-n");
  const auto t2 = crdt::Hlc::parse("2026-01-01T00:00:01.000Z-0000-n");
  const auto t3 = crdt::Hlc::parse("2026-01-01T00:00:02.000Z-0000-n");
  // "modified" wins over "hlc": t3 is only a row's clock, never its modification.
  schema::Changeset changeset{{"users", {{{"id", std::string("a")}, {"hlc", t1}, {"modified", t1.toString()}}}},
                              {"categories", {{{"id", std::string("b")}, {"hlc", t3}, {"modified", t2.toString()}}}}};
  const std::string payload = schema::SyncDataStructure(6, changeset).toSerializedString();
  EXPECT_EQ(runTask(device_.transport().latestEncodedCursorForPayload(payload)), schema::encodeHlc(t2))
      << device_.logText();
  EXPECT_FALSE(runTask(device_.transport().latestEncodedCursorForPayload(std::nullopt)));
  EXPECT_FALSE(runTask(device_.transport().latestEncodedCursorForPayload("not a payload")));
  EXPECT_TRUE(device_.logged("[HTTP SYNC] Failed to compute upload cursor from local payload: "));
}

TEST_F(HttpUploadPreparation, PreviewValuesAreCutAndNameNoEmailOrUserName) {
  struct Case {
    crdt::ChangesetValue value;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {std::string("short"), "short"},
      {std::string(80, 'x'), std::string(80, 'x')},
      {std::string(100, 'x'), std::string(77, 'x') + "..."},
      {std::string("two\nlines"), "two\\nlines"},
      {std::monostate{}, "null"},
      {std::int64_t{1}, "1"},
  };
  for (const auto& c : cases) {
    const crdt::ChangesetRow row{{"id", c.value}};
    EXPECT_EQ(NetworkSync::previewValue(row, "id"), c.expected);
    EXPECT_EQ(NetworkSync::previewValue(row, "absent"), "null");
  }
  const crdt::ChangesetRow user{{"id", std::string("u1")},
                                {"canonical_id", std::string("alice")},
                                {"email", std::string("alice@example.com")},
                                {"is_deleted", std::int64_t{0}}};
  EXPECT_EQ(NetworkSync::userPreview(user), "{id=u1,canonical_id=alice,email=<redacted>,deleted=0}");
  const crdt::ChangesetRow personal{{"user_id", std::string("alice")},
                                    {"email", std::string("alice@example.com")},
                                    {"username", std::string("alice_w")},
                                    {"is_deleted", std::int64_t{1}}};
  EXPECT_EQ(NetworkSync::personalInformationPreview(personal),
            "{user_id=alice,email=<redacted>,username=<redacted>,deleted=1}");

  runTask(device_.transport().logChangesetPreview("updates_remote_payload", "c1", false, "", "w1"));
  EXPECT_TRUE(device_.logged("[HTTP SYNC] updates_remote_payload workspace_id=w1 cursor=c1 payload=empty"));
  runTask(device_.transport().logChangesetPreview("upload_local_payload", "0", true, "bm90IGd6aXA=", kPersonalScope));
  EXPECT_TRUE(
      device_.logged("[HTTP SYNC] upload_local_payload scope_id=alice cursor=0 payload_bytes=12 failed_to_decode="));
}

}  // namespace
}  // namespace qv::sync::http
