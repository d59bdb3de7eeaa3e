#include "quillvane/services/keys/remote/key_wrap_remote_service.h"

#include <gtest/gtest.h>

#include "base/async/run.h"
#include "base/http/http_client.h"
#include "quillvane/services/api/quillvane_api_service.h"
#include "quillvane/services/api/testing/signed_in_settings.h"
#include "quillvane/services/api/testing/recording_log_sink.h"
#include "quillvane/services/keys/testing/failure_text.h"
#include "quillvane/utils/app_logger.h"
#include "quillvane_crypto/errors.h"
#include "quillvane_crypto/records/key_manager_errors.h"
#include "testing/fakes/fake_backend.h"
#include "quillvane/services/profile/remote_binding/personal_remote_binding_evidence_store.h"
#include "testing/fakes/in_memory_secure_storage.h"

namespace qv {
namespace {

using crypto::DekWrapRecord;
using crypto::KeyWrapRecord;
using crypto::WorkspaceDekWrapUploadOutcome;
using test::FakeBackend;
using test::FakeHttpResponse;
using OJson = nlohmann::ordered_json;
using keys::test::failureOf;

constexpr char kUser[] = "user-1";
constexpr char kWrapId[] = "3f2b8c1e-5d4a-4e6f-9a7b-0c1d2e3f4a5b";
constexpr char kOtherWrapId[] = "7a6b5c4d-3e2f-4a1b-8c9d-0e1f2a3b4c5d";

FakeHttpResponse jsonAnswer(int status, const OJson& body) { return FakeHttpResponse::text(status, body.dump()); }

class KeyWrapRemoteServiceTest : public ::testing::Test {
 protected:
  KeyWrapRemoteServiceTest() {
    backend_.enablePortalKeys(kUser);
    backend_.requireBodyKeyOrder(true);
    runTask(store_->write("access_token",
                          FakeBackend::mintAccessToken("alice", SystemClock::instance().now().seconds() + 3600)));
    runTask(store_->write("refresh_token", "r1"));
    QuillvaneApiServiceSettings settings = qv::test::signedInApiSettings(backend_);
    ApiHttpSend inner = sendThrough(std::make_shared<HttpClient>());
    ApiHttpSend send = [this, inner](HttpRequest request) -> Task<HttpResponse> {
      urls_.push_back(request.url);
      return inner(std::move(request));
    };
    api_ = std::make_shared<QuillvaneApiService>(std::move(settings), store_, logger_, std::move(send));
    int* marks = &marks_;
    service_ = std::make_shared<KeyWrapRemoteService>(api_, logger_, [marks]() -> Task<void> {
      ++*marks;
      co_return;
    });
  }

  // Every body the store saw held the keys the route expects, in order.
  void TearDown() override { EXPECT_EQ(backend_.bodyFaults(), std::vector<std::string>{}); }

  static KeyWrapRecord umkRecord(std::string wrapId = kWrapId) {
    KeyWrapRecord record;
    record.wrapId = std::move(wrapId);
    record.keyId = "umk-1";
    record.wrapType = "recovery";
    record.ciphertext = "Y2lwaGVy";
    record.metadata = OJson{{"label", "Access Code"}};
    return record;
  }
  static DekWrapRecord personalDek(std::string ciphertext = "c2VhbGVk") {
    DekWrapRecord record;
    record.dekId = "dek-1";
    record.accessKeyId = "umk-1";
    record.ciphertext = std::move(ciphertext);
    record.metadata = OJson{{"wrap_id", kWrapId}, {"uploaded_to_server", true}};
    return record;
  }
  static DekWrapRecord workspaceDek(std::string ciphertext = "d3JhcHBlZA") {
    DekWrapRecord record = personalDek(std::move(ciphertext));
    record.domain = "workspace";
    record.workspaceId = "ws 1";
    record.accessKeyId = "tk-1";
    return record;
  }

  FakeBackend backend_{"alice"};
  std::shared_ptr<test::InMemorySecureStorage> store_ = std::make_shared<test::InMemorySecureStorage>();
  std::shared_ptr<test::RecordingSink> sink_ = std::make_shared<test::RecordingSink>();
  std::shared_ptr<AppLogger> logger_ = std::make_shared<AppLogger>(LogLevel::trace, sink_);
  std::vector<std::string> urls_;
  std::shared_ptr<QuillvaneApiService> api_;
  std::shared_ptr<KeyWrapRemoteService> service_;
  int marks_ = 0;
};

// ---- Key wraps

TEST_F(KeyWrapRemoteServiceTest, UmkUploadIsStoredReadBackAndRevokedThroughTheStore) {
  const KeyWrapRecord stored = runTask(service_->uploadWrap(umkRecord()));
  EXPECT_EQ(stored.apiRowId, "1");
  EXPECT_EQ(stored.userId, kUser);
  EXPECT_EQ(backend_.bodyFaults(), std::vector<std::string>{});
  const auto posted = backend_.requestsTo("POST", "/portal/umk-wraps/");
  ASSERT_EQ(posted.size(), 1u);
  // The body text itself, keys in the order the backend expects them.
  EXPECT_EQ(posted[0].body, std::string(R"({"wrap_id":")") + kWrapId +
                                R"(","wrap_type":"recovery","key_id":"umk-1","ciphertext":"Y2lwaGVy",)"
                                R"("metadata":{"label":"Access Code"}})");

  EXPECT_EQ(runTask(service_->fetchUmkWrapByWrapId(kWrapId)).wrapId, kWrapId);
  EXPECT_EQ(runTask(service_->fetchLatestUmkKid()), "umk-1");
  const auto all = runTask(service_->fetchUmkWraps());
  ASSERT_EQ(all.size(), 1u);
  EXPECT_TRUE(sink_->contains("[UMK Wraps] Fetched 1 wrap(s); types="));

  // The only wrap left is the last access method.
  EXPECT_THROW(runTask(service_->revokeUmkWrap(kWrapId)), crypto::LastPersonalAccessMethodException);
  runTask(service_->uploadWrap(umkRecord(kOtherWrapId)));
  runTask(service_->revokeUmkWrap(kWrapId));
  const int before = marks_;
  runTask(service_->revokeUmkWrap(kWrapId));  // 404: done, nothing marked
  EXPECT_EQ(marks_, before);
}

TEST_F(KeyWrapRemoteServiceTest, UploadAnswersThatDoNotMatchTheRequestAreRefused) {
  struct Case {
    const char* name;
    OJson answer;
    std::string failure;
  };
  const OJson good = {{"id", 9},          {"wrap_id", kWrapId},         {"wrap_type", "recovery"}, {"key_id", "umk-1"},
                      {"ciphertext", "Y2lwaGVy"}, {"user_id", kUser}, {"metadata", {{"label", "Access Code"}}}};
  auto without = [&good](const char* key) {
    OJson copy = good;
    copy.erase(key);
    return copy;
  };
  auto with = [&good](const char* key, OJson value) {
    OJson copy = good;
    copy[key] = std::move(value);
    return copy;
  };
  const std::vector<Case> cases = {
      {"no row id", without("id"), "Key wrap upload response did not match request"},
      {"other key id", with("key_id", "umk-2"), "Key wrap upload response did not match request"},
      {"workspace on a UMK wrap", with("workspace_id", "ws"), "Key wrap upload response did not match request"},
      {"no owner", without("user_id"), "Key wrap upload response did not match request"},
      {"other metadata", with("metadata", {{"label", "x"}}), "Key wrap upload response did not match request"},
      {"not an object", OJson::array(), "Malformed key wrap upload response"},
  };
  for (const auto& c : cases) {
    backend_.script("POST", "/portal/umk-wraps/", jsonAnswer(201, c.answer));
    const int before = marks_;
    EXPECT_EQ(failureOf(service_->uploadWrap(umkRecord())), c.failure) << c.name;
    EXPECT_EQ(marks_, before + 1) << c.name << ": marked once, before the body is read";
  }
  backend_.script("POST", "/portal/umk-wraps/", jsonAnswer(201, good));
  EXPECT_EQ(runTask(service_->uploadWrap(umkRecord())).apiRowId, "9");
}

TEST_F(KeyWrapRemoteServiceTest, TkUploadSendsTheWorkspaceAndTheWrapIdInMetadata) {
  KeyWrapRecord record = umkRecord();
  record.scope = "tk";
  EXPECT_EQ(failureOf(service_->uploadWrap(record)), "workspace_id is required for tk wrap uploads");
  record.workspaceId = "ws-1";
  const KeyWrapRecord stored = runTask(service_->uploadWrap(record));
  EXPECT_EQ(stored.memberUserId, kUser);
  EXPECT_EQ(backend_.requestsTo("POST", "/portal/tk-wraps/").at(0).json()["metadata"],
            nlohmann::json({{"label", "Access Code"}, {"wrap_id", kWrapId}}));

  const auto wraps = runTask(service_->fetchTkWraps("ws-1"));
  ASSERT_EQ(wraps.size(), 1u);
  EXPECT_EQ(runTask(service_->fetchLatestTkKid("ws-1")), "umk-1");
  EXPECT_EQ(runTask(service_->fetchLatestTkKid("ws-2")), std::nullopt);

  backend_.script("GET", "/portal/tk-wraps/", jsonAnswer(200, {{{"scope", "tk"}, {"workspace_id", "ws-9"}}}));
  EXPECT_EQ(failureOf(service_->fetchTkWraps("ws-1")), "TK wrap response did not match request workspace");
  backend_.script("GET", "/portal/tk-wraps/latest-key-id/", jsonAnswer(200, {{"latest_key_id", " tk"}}));
  EXPECT_EQ(failureOf(service_->fetchLatestTkKid("ws-1")), "Malformed latest TK kid response");
  backend_.script("GET", "/portal/tk-wraps/latest-key-id/",
                  jsonAnswer(200, {{"workspaceId", "ws-2"}, {"latest_key_id", "tk"}}));
  EXPECT_EQ(failureOf(service_->fetchLatestTkKid("ws-1")), "Malformed latest TK kid response");
}

TEST_F(KeyWrapRemoteServiceTest, StatusesMapToTheirFailures) {
  backend_.script("GET", "/portal/umk-wraps/", jsonAnswer(500, {}));
  EXPECT_EQ(failureOf(service_->fetchUmkWraps()), "Failed to fetch UMK wraps: 500");
  backend_.script("GET", "/portal/umk-wraps/latest-key-id/", jsonAnswer(503, {}));
  EXPECT_THROW(runTask(service_->fetchLatestUmkKid()), crypto::PersonalAuthorityLookupFailure);
  EXPECT_EQ(runTask(service_->fetchLatestUmkKid()), std::nullopt);  // the store's 404
  backend_.script("POST", "/portal/umk-wraps/", jsonAnswer(500, {}));
  EXPECT_EQ(failureOf(service_->uploadWrap(umkRecord())), "Wrap upload failed: 500");
  backend_.seedUmkWrap({{"wrap_id", kWrapId}});
  backend_.script("DELETE", std::string("/portal/umk-wraps/by-wrap-id/") + kWrapId + "/", FakeHttpResponse::text(409, "x"));
  EXPECT_EQ(failureOf(service_->revokeUmkWrap(kWrapId)), "Failed to revoke UMK wrap by wrap_id: 409");
  EXPECT_EQ(failureOf(service_->revokeUmkWrap("not-a-uuid")), "wrap_id must be a UUID");
  EXPECT_EQ(failureOf(service_->uploadWrap(umkRecord("not-a-uuid"))), "wrap_id is required for wrap publication");
  backend_.script("GET", "/portal/umk-wraps/", FakeHttpResponse::text(200, "{"));
  EXPECT_EQ(failureOf(service_->fetchUmkWraps()), "Malformed UMK wrap response");
}

TEST_F(KeyWrapRemoteServiceTest, WrapIdsAreEncodedAndPathChangingIdsNeverLeave) {
  backend_.seedUmkWrap({{"wrap_id", "a b+c"}});
  EXPECT_EQ(runTask(service_->fetchUmkWrapByWrapId("a b+c")).wrapId, "a b+c");
  ASSERT_FALSE(urls_.empty());
  EXPECT_EQ(urls_.back(), backend_.portalBaseUrl() + "/portal/umk-wraps/by-wrap-id/a%20b%2Bc/");

  const std::size_t sent = backend_.requests().size();
  for (const std::string id : {"../../me", "a/b", "x?y=1", "x#frag", ".."}) {
    EXPECT_THROW(runTask(service_->fetchUmkWrapByWrapId(id)), crypto::ArgumentError) << id;
  }
  EXPECT_EQ(backend_.requests().size(), sent);

  runTask(service_->fetchTkWraps("ws 1&x=2"));
  EXPECT_EQ(urls_.back(), backend_.portalBaseUrl() + "/portal/tk-wraps/?workspace_id=ws+1%26x%3D2");
}

TEST_F(KeyWrapRemoteServiceTest, WrapRecordsReadByTheServerRules) {
  const auto umk = KeyWrapRemoteService::recordFromJson(
      {{"wrap_id", ""}, {"metadata", {{"wrap_id", "m"}}}}, "umk");
  EXPECT_EQ(umk.wrapId, "");
  EXPECT_EQ(KeyWrapRemoteService::recordFromJson({{"metadata", {{"wrap_id", "m"}}}}, "umk").wrapId, "m");
  const auto tk = KeyWrapRemoteService::recordFromJson({{"id", 17}, {"member_user", "a"}, {"member_user_id", "b"}}, "tk");
  EXPECT_EQ(tk.wrapId, "17");
  EXPECT_EQ(tk.memberUserId, "a");
  EXPECT_EQ(tk.wrapType, "device");
  EXPECT_EQ(KeyWrapRemoteService::recordFromJson({{"id", 17}}, "umk").wrapId, "");
}

// ---- Data-key wraps

TEST_F(KeyWrapRemoteServiceTest, PersonalDekUploadSendsThePayloadAndReadsBack) {
  EXPECT_TRUE(runTask(service_->uploadPersonalDekWrap(personalDek())));
  EXPECT_EQ(backend_.bodyFaults(), std::vector<std::string>{});
  EXPECT_EQ(backend_.requestsTo("POST", "/portal/personal-dek-wraps/").at(0).json(),
            nlohmann::json({{"dek_id", "dek-1"},
                            {"umk_key_id", "umk-1"},
                            {"ciphertext", "c2VhbGVk"},
                            {"metadata", {{"wrap_id", kWrapId}}}}));
  const auto candidates = runTask(service_->fetchPersonalDekWrapCandidates("dek-1"));
  ASSERT_EQ(candidates.size(), 1u);
  EXPECT_EQ(candidates[0].wrapId(), kWrapId);
  EXPECT_EQ(runTask(service_->fetchPersonalDekWrap("dek-2")), std::nullopt);  // 404
  EXPECT_EQ(runTask(service_->fetchPersonalDekWraps()).size(), 1u);
}

TEST_F(KeyWrapRemoteServiceTest, AUniqueSetRefusalCountsOnlyWhenTheServerHoldsTheSameWrap) {
  ASSERT_TRUE(runTask(service_->uploadPersonalDekWrap(personalDek())));
  // Same wrap again: the server refuses it as a duplicate and holds it.
  EXPECT_TRUE(runTask(service_->uploadPersonalDekWrap(personalDek())));
  // Another ciphertext under the same key ids: the server holds a different wrap.
  EXPECT_FALSE(runTask(service_->uploadPersonalDekWrap(personalDek("b3RoZXI"))));
  EXPECT_EQ(backend_.storedPersonalDekWraps().size(), 1u);

  EXPECT_EQ(runTask(service_->uploadWorkspaceDekWrapWithOutcome(workspaceDek())), WorkspaceDekWrapUploadOutcome::uploaded);
  EXPECT_EQ(runTask(service_->uploadWorkspaceDekWrapWithOutcome(workspaceDek())), WorkspaceDekWrapUploadOutcome::uploaded);
  EXPECT_EQ(runTask(service_->uploadWorkspaceDekWrapWithOutcome(workspaceDek("b3RoZXI"))),
            WorkspaceDekWrapUploadOutcome::conflictingServerRecord);
  EXPECT_FALSE(runTask(service_->uploadWorkspaceDekWrap(workspaceDek("b3RoZXI"))));
  EXPECT_EQ(backend_.requestsTo("GET", "/portal/workspace-dek-wraps/by-dek/").back().query,
            "workspace_id=ws+1&dek_id=dek-1");

  backend_.denyWorkspace("ws-denied");
  DekWrapRecord denied = workspaceDek();
  denied.workspaceId = "ws-denied";
  EXPECT_EQ(runTask(service_->uploadWorkspaceDekWrapWithOutcome(denied)),
            WorkspaceDekWrapUploadOutcome::authorizationDenied);
  denied.workspaceId.reset();
  const std::size_t sent = backend_.requests().size();
  EXPECT_EQ(runTask(service_->uploadWorkspaceDekWrapWithOutcome(denied)), WorkspaceDekWrapUploadOutcome::failed);
  EXPECT_EQ(backend_.requests().size(), sent);
  backend_.script("POST", "/portal/personal-dek-wraps/",
                  jsonAnswer(400, {{"non_field_errors", {"something else"}}}));
  EXPECT_FALSE(runTask(service_->uploadPersonalDekWrap(personalDek())));
}

TEST_F(KeyWrapRemoteServiceTest, CandidateAndListAnswersAreRefusedWholeWhenOneRecordDoesNotFit) {
  struct Case {
    const char* name;
    std::string route;
    OJson answer;
    bool list;
    std::string failure;
  };
  const OJson mine = {{"dek_id", "dek-1"}, {"umk_key_id", "umk-1"}, {"ciphertext", "x"}};
  OJson foreign = mine;
  foreign["workspace_id"] = "ws";
  OJson conflicting = mine;
  conflicting["metadata"] = {{"wrap_id", "a"}, {"wrapId", "b"}};
  const std::vector<Case> cases = {
      {"one foreign wrap", "/portal/personal-dek-wraps/by-dek/", {mine, foreign}, false,
       "Personal DEK wrap candidates did not match request scope"},
      {"other data key", "/portal/personal-dek-wraps/by-dek/", {{{"dek_id", "dek-9"}}}, false,
       "Personal DEK wrap candidates did not match request scope"},
      {"non-object element", "/portal/personal-dek-wraps/by-dek/", {mine, 3}, false,
       "Malformed personal DEK wrap candidates response"},
      {"conflicting wrap ids", "/portal/personal-dek-wraps/by-dek/", OJson::array({conflicting}), false,
       "Conflicting DEK wrap metadata.wrapId"},
      {"bare object list", "/portal/personal-dek-wraps/", mine, true, "Malformed personal DEK wrap list response"},
      {"foreign wrap in list", "/portal/personal-dek-wraps/", {{"results", OJson::array({foreign})}}, true,
       "Personal DEK wrap list did not match request scope"},
  };
  for (const auto& c : cases) {
    backend_.script("GET", c.route, jsonAnswer(200, c.answer));
    EXPECT_EQ(c.list ? failureOf(service_->fetchPersonalDekWraps())
                     : failureOf(service_->fetchPersonalDekWrapCandidates("dek-1")),
              c.failure)
        << c.name;
  }
  backend_.script("GET", "/portal/personal-dek-wraps/by-dek/", jsonAnswer(200, mine));
  EXPECT_EQ(runTask(service_->fetchPersonalDekWrapCandidates("dek-1")).size(), 1u);  // a bare object is one
  backend_.script("GET", "/portal/personal-dek-wraps/by-dek/", jsonAnswer(500, {}));
  EXPECT_EQ(failureOf(service_->fetchPersonalDekWrapCandidates("dek-1")),
            "Failed to fetch personal DEK wrap candidates for dek-1: 500");
}

TEST_F(KeyWrapRemoteServiceTest, ActivePointersAreCheckedWhole) {
  EXPECT_EQ(runTask(service_->fetchActivePersonalDekPointer(std::nullopt)), std::nullopt);
  backend_.setActivePersonalDek("dek-1", 3);
  const auto pointer = runTask(service_->fetchActivePersonalDekPointer(std::string(kUser)));
  ASSERT_TRUE(pointer);
  EXPECT_EQ(pointer->generation, 3);
  EXPECT_EQ(failureOf(service_->fetchActivePersonalDekId(std::string("someone-else"))),
            "Malformed active personal DEK response");

  const OJson base = {{"dek_id", "d"}, {"scope", "personal"}, {"user_id", "u"}, {"generation", 1}};
  auto with = [&base](const char* key, OJson value) {
    OJson copy = base;
    copy[key] = std::move(value);
    return copy;
  };
  OJson conflicting = with("workspaceId", "b");
  conflicting["workspace_id"] = "a";
  const std::vector<std::pair<OJson, std::string>> personal = {
      {with("generation", 0), "Malformed active personal DEK response"},
      {with("generation", "2"), "Malformed active personal DEK response"},
      {with("workspace_id", "ws"), "Malformed active personal DEK response"},
      {with("dekId", "other"), "Malformed active personal DEK response"},
      {conflicting, "Conflicting active DEK response aliases"},
      {OJson::array(), "Malformed active personal DEK response"},
  };
  for (const auto& [answer, failure] : personal) {
    backend_.script("GET", "/portal/personal-dek-wraps/active/", jsonAnswer(200, answer));
    EXPECT_EQ(failureOf(service_->fetchActivePersonalDekPointer(std::nullopt)), failure) << answer.dump();
  }
  backend_.script("GET", "/portal/personal-dek-wraps/active/", jsonAnswer(500, {}));
  EXPECT_EQ(failureOf(service_->fetchActivePersonalDekPointer(std::nullopt)), "Failed to fetch active personal DEK: 500");

  backend_.setActiveWorkspaceDek("ws-1", "dek-w", 2);
  EXPECT_EQ(runTask(service_->fetchActiveWorkspaceDekId("ws-1")), "dek-w");
  EXPECT_EQ(runTask(service_->fetchActiveWorkspaceDekId("ws-2")), std::nullopt);
  backend_.script("GET", "/portal/workspace-dek-wraps/active/",
                  jsonAnswer(200, {{"dek_id", "d"}, {"scope", "workspace"}, {"workspace_id", "ws-1"},
                                   {"user_id", "u"}, {"generation", 1}}));
  EXPECT_EQ(failureOf(service_->fetchActiveWorkspaceDekPointer("ws-1")), "Malformed active workspace DEK response");
}

TEST_F(KeyWrapRemoteServiceTest, ContentKeysAndCiphertextNormalising) {
  EXPECT_TRUE(runTask(service_->createContentKey("dek-1", kUser)));
  EXPECT_EQ(failureOf(service_->createContentKey("dek-1", "other")), "Content key response did not match request scope");
  backend_.script("POST", "/portal/content-keys/", jsonAnswer(201, {{"id", "dek-2"}, {"domain", "personal"}, {"user_id", kUser}}));
  EXPECT_TRUE(runTask(service_->createContentKey("dek-2", kUser)));
  backend_.script("POST", "/portal/content-keys/", jsonAnswer(403, {}));
  EXPECT_FALSE(runTask(service_->createContentKey("dek-1", kUser)));

  EXPECT_EQ(KeyWrapRemoteService::normalizeDekCiphertext(" {}"), "IHt9");
  EXPECT_EQ(KeyWrapRemoteService::normalizeDekCiphertext("abc_-"), "abc_-");
  DekWrapRecord a = workspaceDek("{\"v\":1}");
  DekWrapRecord b = workspaceDek(KeyWrapRemoteService::normalizeDekCiphertext("{\"v\":1}"));
  EXPECT_TRUE(KeyWrapRemoteService::workspaceDekWrapsEquivalent(a, b));
  b.accessKeyId = "tk-2";
  EXPECT_FALSE(KeyWrapRemoteService::workspaceDekWrapsEquivalent(a, b));
}

// ---- UMK key pairs

OJson keypairRecord(const std::string& umkKeyId) {
  return {{"user_id", kUser},
          {"umk_key_id", umkKeyId},
          {"alg", "X25519"},
          {"public_key", "cHVibGlj"},
          {"private_key_wrap", "d3JhcA"}};
}

TEST_F(KeyWrapRemoteServiceTest, AKeyPairIsUploadedAsGivenAndReadBackByRowOrByUmk) {
  EXPECT_TRUE(runTask(service_->uploadUmkKeypair(keypairRecord("umk-1"))));
  EXPECT_EQ(marks_, 1);
  const auto posted = backend_.requestsTo("POST", "/portal/umk-keypairs/");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].body, keypairRecord("umk-1").dump());
  EXPECT_TRUE(sink_->contains("[UMK Keypair] Successfully uploaded keypair for UMK keyId: umk-1"));

  // The server's row id is a number; its decimal text is the id asked for.
  const std::string rowId = backend_.storedUmkKeypairs().at(0)["id"].dump();
  const std::optional<OJson> byRow = runTask(service_->fetchOwnUmkKeypairById(rowId));
  ASSERT_TRUE(byRow.has_value());
  EXPECT_EQ((*byRow)["umk_key_id"], "umk-1");
  EXPECT_EQ(runTask(service_->fetchOwnUmkKeypairById("999")), std::nullopt);
  const std::optional<OJson> byUmk = runTask(service_->fetchOwnUmkKeypairForUmk("umk-1"));
  ASSERT_TRUE(byUmk.has_value());
  EXPECT_EQ((*byUmk)["id"].dump(), rowId);
  EXPECT_EQ(runTask(service_->fetchOwnUmkKeypairForUmk("umk-2")), std::nullopt);
  EXPECT_EQ(urls_.back(), backend_.portalBaseUrl() + "/portal/umk-keypairs/?umk_key_id=umk-2");

  // A second record of the same UMK is refused by the server: false, not a failure.
  sink_->lines.clear();
  EXPECT_FALSE(runTask(service_->uploadUmkKeypair(keypairRecord("umk-1"), true)));
  EXPECT_EQ(sink_->lines, std::vector<std::string>{});
  EXPECT_FALSE(runTask(service_->uploadUmkKeypair(keypairRecord("umk-1"))));
  EXPECT_TRUE(sink_->contains("[UMK Keypair] Upload failed (400)"));
}

TEST_F(KeyWrapRemoteServiceTest, AKeyPairUploadWithoutATokenIsFalseNotAFailure) {
  runTask(store_->remove("access_token"));
  runTask(store_->remove("refresh_token"));
  EXPECT_FALSE(runTask(service_->uploadUmkKeypair(keypairRecord("umk-1"))));
  // The logger redacts the error's details.
  EXPECT_TRUE(sink_->contains("[UMK Keypair] Upload failed with "));
  EXPECT_EQ(backend_.countOf("POST", "/portal/umk-keypairs/"), 0u);
  EXPECT_EQ(marks_, 0);
}

TEST_F(KeyWrapRemoteServiceTest, KeyPairAnswersThatDoNotFitAreRefused) {
  const std::string byRow = "/portal/umk-keypairs/5/";
  backend_.script("GET", byRow, jsonAnswer(500, {{"detail", "down"}}));
  EXPECT_EQ(failureOf(service_->fetchOwnUmkKeypairById("5")), "UMK keypair fetch failed: 500");
  EXPECT_EQ(marks_, 0);
  backend_.script("GET", byRow, jsonAnswer(200, {{"id", 6}, {"umk_key_id", "umk-1"}}));
  EXPECT_THROW(runTask(service_->fetchOwnUmkKeypairById("5")), crypto::FormatError);
  backend_.script("GET", byRow, jsonAnswer(200, OJson::array({keypairRecord("umk-1")})));
  EXPECT_EQ(failureOf(service_->fetchOwnUmkKeypairById("5")), "Malformed UMK keypair response");
  EXPECT_TRUE(sink_->contains("[UMK Keypair] Exact fetch failed"));
  EXPECT_EQ(marks_, 2);

  const std::string list = "/portal/umk-keypairs/";
  OJson mixed = OJson::array({keypairRecord("umk-1"), keypairRecord("umk-2")});
  mixed[1]["id"] = 8;
  backend_.script("GET", list, jsonAnswer(200, {{"results", mixed}}));
  const std::optional<OJson> picked = runTask(service_->fetchOwnUmkKeypairForUmk("umk-2"));
  ASSERT_TRUE(picked.has_value());
  EXPECT_EQ((*picked)["id"], 8);
  backend_.script("GET", list, jsonAnswer(200, OJson::array({keypairRecord("umk-1"), keypairRecord("umk-1")})));
  EXPECT_EQ(failureOf(service_->fetchOwnUmkKeypairForUmk("umk-1")), "Ambiguous UMK keypair response");
  EXPECT_TRUE(sink_->contains("[UMK Keypair] Exact UMK lookup failed"));
  backend_.script("GET", list, jsonAnswer(200, keypairRecord("umk-3")));
  EXPECT_EQ(runTask(service_->fetchOwnUmkKeypairForUmk("umk-1")), std::nullopt);
  backend_.script("GET", list, jsonAnswer(200, keypairRecord("umk-1")));
  EXPECT_TRUE(runTask(service_->fetchOwnUmkKeypairForUmk("umk-1")).has_value());
  const int before = marks_;
  backend_.script("GET", list, jsonAnswer(404, {{"detail", "Not found."}}));
  EXPECT_EQ(runTask(service_->fetchOwnUmkKeypairForUmk("umk-1")), std::nullopt);
  EXPECT_EQ(marks_, before);
  // An id that would change the path never leaves.
  EXPECT_THROW(runTask(service_->fetchOwnUmkKeypairById("../umk-wraps")), crypto::ArgumentError);
}

// ---- Team recovery grants

KeyWrapRecord memberWrap() {
  KeyWrapRecord record;
  record.wrapId = kWrapId;
  record.keyId = "tk-1";
  record.scope = "tk";
  record.wrapType = "umk_keypair";
  record.ciphertext = R"({"v":1})";
  record.workspaceId = "ws-1";
  record.memberUserId = kUser;
  record.userId = kUser;
  record.metadata = OJson{{"umk_key_id", "umk-candidate"}};
  return record;
}

TEST_F(KeyWrapRemoteServiceTest, AGrantTheServerStoresAsAskedIsVerified) {
  const crypto::TeamRecoveryGrantReceipt receipt = runTask(service_->grantCandidateUmkKeypairWrap(memberWrap()));
  EXPECT_EQ(receipt.result, crypto::TeamRecoveryGrantResult::verified);
  ASSERT_TRUE(receipt.wrap.has_value());
  EXPECT_EQ(receipt.wrap->keyId, "tk-1");
  EXPECT_EQ(receipt.wrap->workspaceId, "ws-1");
  EXPECT_TRUE(receipt.wrap->apiRowId.has_value());
  const auto posted = backend_.requestsTo("POST", "/portal/tk-wraps/grant-umk-keypair/");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].body, std::string(R"({"workspace_id":"ws-1","member_user_id":")") + kUser +
                                R"(","key_id":"tk-1","ciphertext":"{\"v\":1}",)"
                                R"("metadata":{"umk_key_id":"umk-candidate"}})");
  EXPECT_EQ(backend_.storedTkWraps().size(), 1u);
  EXPECT_EQ(marks_, 1);
}

TEST_F(KeyWrapRemoteServiceTest, GrantAnswersOtherThanTheRecordAskedForAreNotVerified) {
  using crypto::TeamRecoveryGrantResult;
  backend_.denyWorkspace("ws-1");
  EXPECT_EQ(runTask(service_->grantCandidateUmkKeypairWrap(memberWrap())).result,
            TeamRecoveryGrantResult::requiresAdmin);
  EXPECT_EQ(marks_, 0);

  const std::string path = "/portal/tk-wraps/grant-umk-keypair/";
  OJson answer = {{"id", 4},         {"workspace_id", "ws-1"},   {"member_user_id", kUser}, {"key_id", "tk-1"},
                  {"scope", "tk"},   {"wrap_type", "umk_keypair"}, {"ciphertext", "{}"},
                  {"metadata", {{"umk_key_id", "umk-other"}}}};
  backend_.script("POST", path, jsonAnswer(201, answer));
  EXPECT_EQ(runTask(service_->grantCandidateUmkKeypairWrap(memberWrap())).result,
            TeamRecoveryGrantResult::unavailable);
  EXPECT_EQ(marks_, 1);  // the server answered
  answer["metadata"]["umk_key_id"] = "umk-candidate";
  answer["wrap_type"] = "device";
  backend_.script("POST", path, jsonAnswer(201, answer));
  EXPECT_EQ(runTask(service_->grantCandidateUmkKeypairWrap(memberWrap())).result,
            TeamRecoveryGrantResult::unavailable);
  backend_.script("POST", path, FakeHttpResponse::text(201, "not json"));
  EXPECT_EQ(runTask(service_->grantCandidateUmkKeypairWrap(memberWrap())).result,
            TeamRecoveryGrantResult::unavailable);
  backend_.script("POST", path, jsonAnswer(500, {{"detail", "down"}}));
  EXPECT_EQ(runTask(service_->grantCandidateUmkKeypairWrap(memberWrap())).result,
            TeamRecoveryGrantResult::unavailable);
  EXPECT_EQ(backend_.countOf("POST", path), 5u);
}

TEST_F(KeyWrapRemoteServiceTest, AGrantOfAnIncompleteMemberWrapSendsNothing) {
  std::vector<KeyWrapRecord> incomplete(4, memberWrap());
  incomplete[0].wrapType = "device";
  incomplete[1].scope = "umk";
  incomplete[2].memberUserId = "";
  incomplete[3].workspaceId.reset();
  for (const KeyWrapRecord& record : incomplete) {
    const crypto::TeamRecoveryGrantReceipt receipt = runTask(service_->grantCandidateUmkKeypairWrap(record));
    EXPECT_EQ(receipt.result, crypto::TeamRecoveryGrantResult::unavailable);
    EXPECT_FALSE(receipt.wrap.has_value());
  }
  EXPECT_EQ(backend_.requests().size(), 0u);
  EXPECT_EQ(marks_, 0);
}

// ---- Workspace ids

TEST_F(KeyWrapRemoteServiceTest, WorkspaceIdsComeFromTheAccountInItsOrder) {
  const nlohmann::json me = {{"id", "alice"},
                             {"workspaces",
                              {{{"workspaceId", "ws-a"}},
                               {{"id", "ws-b"}},
                               {{"id", ""}},
                               "ws-c",
                               {{"workspace_id", nullptr}, {"id", "ws-d"}},
                               {{"id", "ws-a"}}}}};
  backend_.script("GET", "/me/", FakeHttpResponse::json(200, me));
  const auto fetch = service_->workspaceIdsFetcher();
  EXPECT_EQ(runTask(fetch()), (std::vector<std::string>{"ws-a", "ws-b", "ws-d", "ws-a"}));
  EXPECT_EQ(marks_, 1);

  backend_.script("GET", "/me/", FakeHttpResponse::json(200, {{"id", "alice"}, {"workspaces", "none"}}));
  EXPECT_EQ(runTask(service_->fetchWorkspaceIds()), std::vector<std::string>{});
  backend_.script("GET", "/me/", FakeHttpResponse::json(500, {{"detail", "down"}}));
  EXPECT_EQ(runTask(service_->fetchWorkspaceIds()), std::vector<std::string>{});
  EXPECT_TRUE(sink_->contains("[TK Refresh] Failed to fetch workspace list: "));
}

// ---- The remote-binding mark over the profile's evidence record

TEST_F(KeyWrapRemoteServiceTest, ASuccessfulAnswerMarksTheProfileEvidenceAndAFailedOneDoesNot) {
  auto profileStore = std::make_shared<test::InMemorySecureStorage>();
  auto evidence = std::make_shared<PersonalRemoteBindingEvidenceStore>("p_1", profileStore);
  runTask(evidence->initializeNeverBound());
  RemoteBindingMark mark = [evidence]() { return evidence->markRemotePublicationOrReadback(); };
  KeyWrapRemoteService service(api_, logger_, std::move(mark));

  backend_.script("GET", "/portal/umk-wraps/", jsonAnswer(500, {{"detail", "down"}}));
  EXPECT_THROW(runTask(service.fetchUmkWraps()), std::exception);
  EXPECT_FALSE(runTask(evidence->read())->remotePublicationOrReadbackObserved);

  // A malformed body still counts: the server answered.
  backend_.script("GET", "/portal/umk-wraps/", FakeHttpResponse::text(200, "not json"));
  EXPECT_THROW(runTask(service.fetchUmkWraps()), crypto::FormatError);
  const auto marked = runTask(evidence->read());
  EXPECT_TRUE(marked->remotePublicationOrReadbackObserved);
  EXPECT_FALSE(marked->httpTargetObserved);
  EXPECT_FALSE(marked->nodeCursorOrRequestObserved);

  // A record that cannot be read fails the call that marks.
  runTask(profileStore->write(kPersonalRemoteBindingEvidenceKey, "[]"));
  EXPECT_EQ(failureOf(service.fetchUmkWraps()), "Malformed remote-binding evidence.");
}

}  // namespace
}  // namespace qv
