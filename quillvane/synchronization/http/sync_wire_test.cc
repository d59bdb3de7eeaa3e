#include "quillvane/synchronization/http/sync_wire.h"

#include <gtest/gtest.h>

#include "base/async/run.h"
#include "base/ids/uuid.h"
#include "quillvane/services/api/api_exceptions.h"
#include "quillvane/services/api/quillvane_api_service.h"
#include "quillvane/services/api/testing/recording_log_sink.h"
#include "quillvane/services/api/testing/scripted_backend.h"
#include "quillvane/synchronization/http/sync_http_api.h"
#include "quillvane/utils/app_logger.h"
#include "testing/fakes/fake_backend.h"
#include "testing/fakes/in_memory_secure_storage.h"

namespace qv::sync::http {
namespace {

using nlohmann::json;

TEST(SyncWire, RequestsEmitTheirKeysInWireOrder) {
  struct Case {
    const char* name;
    nlohmann::ordered_json body;
    const char* golden;
  };
  HttpSyncHandshakeRequest handshake{"ws-1", "node-1", 3, "1.4.0", {"http-sync"}, std::nullopt};
  const std::vector<Case> cases = {
      {"handshake, no request id", handshake.toJson(),
       R"({"workspace_id":"ws-1","node_id":"node-1","schema_version":3,"app_version":"1.4.0","capabilities":["http-sync"]})"},
      {"handshake withRequestId", handshake.withRequestId("r-1").toJson(),
       R"({"workspace_id":"ws-1","node_id":"node-1","schema_version":6,"app_version":"1.4.0","capabilities":["http-sync"],"request_id":"r-1"})"},
      {"updates without cursor", HttpPullPullUpdatesRequest{"ws-1", "node-1", 6, "", "r-2"}.toJson(),
       R"({"workspace_id":"ws-1","node_id":"node-1","schema_version":6,"cursor_before":"0","request_id":"r-2"})"},
      {"updates default", HttpPullPullUpdatesRequest{"ws-1", "node-1"}.toJson(),
       R"({"workspace_id":"ws-1","node_id":"node-1","schema_version":6,"cursor_before":"0"})"},
      {"lease", HttpPullPullUploadLeaseRequest{"ws-1", "node-1", "r-3", 1234}.toJson(),
       R"({"workspace_id":"ws-1","node_id":"node-1","request_id":"r-3","pending_change_bytes":1234})"},
      {"lease without bytes", HttpPullPullUploadLeaseRequest{"ws-1", "node-1", "r-3", std::nullopt}.toJson(),
       R"({"workspace_id":"ws-1","node_id":"node-1","request_id":"r-3"})"},
      {"upload", HttpPullPullUploadRequest{"ws-1", "node-1", "0", "lease", "H4sI", 6, "r-4"}.toJson(),
       R"({"workspace_id":"ws-1","node_id":"node-1","cursor_before":"0","lease_token":"lease","changeset_serialized":"H4sI","schema_version":6,"request_id":"r-4"})"},
      {"reset with notes",
       HttpSyncResetRequest{"ws-1", "node-1", kResetReasonServerRequested, "r-5", kResetNotesServerRequested}.toJson(),
       R"({"workspace_id":"ws-1","node_id":"node-1","reason_code":"server_requested","request_id":"r-5","reason_notes":"Server signaled reset_required in handshake response"})"},
      {"reset, empty notes", HttpSyncResetRequest{"ws-1", "node-1", kResetReasonUserRequested, "r-6", ""}.toJson(),
       R"({"workspace_id":"ws-1","node_id":"node-1","reason_code":"user_requested","request_id":"r-6"})"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.body.dump(), row.golden);
  }
}

TEST(SyncWire, HandshakeResponseTable) {
  const auto empty = HttpSyncHandshakeResponse::fromJson(json::object());
  EXPECT_EQ(empty.cursor, "");
  EXPECT_FALSE(empty.syncIntervalSeconds);
  EXPECT_FALSE(empty.resetRequired);
  EXPECT_FALSE(empty.workspaceId);
  EXPECT_FALSE(empty.schemaVersion);

  struct Case {
    json body;
    std::optional<std::int64_t> interval;
  };
  const std::vector<Case> cases = {
      {{{"sync_interval_seconds", 90.7}}, 90},
      {{{"sync_interval_seconds", "90"}}, std::nullopt},
      {{{"sync_interval_seconds", 300}}, 300},
      {{{"sync_interval_seconds", nullptr}}, std::nullopt},
      {{{"sync_interval_seconds", true}}, std::nullopt},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.body.dump());
    EXPECT_EQ(HttpSyncHandshakeResponse::fromJson(row.body).syncIntervalSeconds, row.interval);
  }
  const auto full = HttpSyncHandshakeResponse::fromJson(
      {{"cursor", "c-9"}, {"reset_required", true}, {"workspace_id", "ws"}, {"schema_version", 7}, {"extra", 1}});
  EXPECT_EQ(full.cursor, "c-9");
  EXPECT_TRUE(full.resetRequired);
  EXPECT_EQ(full.workspaceId, "ws");
  EXPECT_EQ(full.schemaVersion, 7);
}

TEST(SyncWire, ResponsesDefaultAndRefuseWrongTypes) {
  const auto lease = HttpPullPullUploadLeaseResponse::fromJson(json::object());
  EXPECT_EQ(lease.leaseToken, "");
  EXPECT_EQ(lease.bytesAllocated, 0);
  EXPECT_EQ(lease.workspaceId, "");
  const auto upload = HttpPullPullUploadResponse::fromJson({{"conflicts", json::array({"a", 1})}, {"applied_local_changes", 4}});
  EXPECT_EQ(upload.conflicts, (std::vector<std::string>{"a", "1"}));
  EXPECT_EQ(upload.appliedLocalChanges, 4);
  EXPECT_FALSE(HttpSyncResetResponse::fromJson(json::object()).resetAcknowledged);
  EXPECT_EQ(HttpPullPullUpdatesResponse::fromJson({{"cursor_after", nullptr}}).cursorAfter, "");

  const std::vector<std::function<void()>> violations = {
      [] { HttpSyncHandshakeResponse::fromJson({{"cursor", 5}}); },
      [] { HttpSyncHandshakeResponse::fromJson({{"reset_required", "true"}}); },
      [] { HttpSyncHandshakeResponse::fromJson(json::array()); },
      [] { HttpPullPullUpdatesResponse::fromJson({{"schema_version", "6"}}); },
      [] { HttpPullPullUploadLeaseResponse::fromJson({{"node_id", 3}}); },
      [] { HttpPullPullUploadResponse::fromJson({{"conflicts", "none"}}); },
      [] { HttpSyncResetResponse::fromJson({{"reset_acknowledged", 1}}); },
      [] { HttpSyncErrorResponse::fromJson({{"retry_after", "10"}}); },
  };
  for (std::size_t i = 0; i < violations.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_THROW(violations[i](), SyncProtocolTypeError);
  }
}

TEST(SyncWire, ErrorResponseTable) {
  struct Case {
    json body;
    std::string code;
    std::optional<std::int64_t> retryAfter;
  };
  const std::vector<Case> cases = {
      {json::object(), "UNKNOWN_ERROR", std::nullopt},
      {{{"machineCode", "NODE_NOT_FOUND"}}, "NODE_NOT_FOUND", std::nullopt},
      {{{"machine_code", nullptr}, {"machineCode", "X"}}, "X", std::nullopt},
      {{{"machine_code", "A"}, {"machineCode", "B"}}, "A", std::nullopt},
      {{{"retry_after", 30}}, "UNKNOWN_ERROR", 30},
      {{{"retry_after", -5}}, "UNKNOWN_ERROR", std::nullopt},
      {{{"retry_after", 9'000'000'000'000'000'000ull}}, "UNKNOWN_ERROR", kMaxRetryAfterSeconds},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.body.dump());
    const auto parsed = HttpSyncErrorResponse::fromJson(row.body);
    EXPECT_EQ(parsed.machineCode, row.code);
    EXPECT_EQ(parsed.retryAfter, row.retryAfter);
  }
  const auto full = HttpSyncErrorResponse::fromJson(
      {{"cursor_reset_required", true}, {"expected_version", 7}, {"workspace_id", "ws"}});
  EXPECT_TRUE(full.cursorResetRequired);
  EXPECT_EQ(full.expectedVersion, 7);
  EXPECT_EQ(full.workspaceId, "ws");
}

TEST(SyncWire, ErrorBodyFoundInAFailure) {
  std::vector<std::string> debug;
  const auto log = [&](const std::string& line) { debug.push_back(line); };

  auto api = std::make_exception_ptr(ApiException(409, "X", R"({"machine_code":"CURSOR_COMPACTION_REQUIRED"})"));
  EXPECT_EQ(parseSyncErrorResponse(api, log)->machineCode, "CURSOR_COMPACTION_REQUIRED");

  auto plain = std::make_exception_ptr(std::runtime_error(R"(Exception: 403 {"machine_code":"WORKSPACE_ACCESS_DENIED","retry_after":12} tail)"));
  const auto fromText = parseSyncErrorResponse(plain, log);
  ASSERT_TRUE(fromText);
  EXPECT_EQ(fromText->machineCode, "WORKSPACE_ACCESS_DENIED");
  EXPECT_EQ(fromText->retryAfter, 12);
  EXPECT_TRUE(debug.empty());

  // A body that is not an object falls back to the text, which has none.
  auto array = std::make_exception_ptr(ApiException(500, std::nullopt, "[1]"));
  EXPECT_FALSE(parseSyncErrorResponse(array, log));
  EXPECT_EQ(debug, (std::vector<std::string>{"[HTTP SYNC] Failed to parse API error response"}));

  debug.clear();
  auto split = std::make_exception_ptr(std::runtime_error("bad {\"machine_code\":\n\"X\"}"));
  EXPECT_FALSE(parseSyncErrorResponse(split, log));
  auto broken = std::make_exception_ptr(std::runtime_error("bad {not json}"));
  EXPECT_FALSE(parseSyncErrorResponse(broken, log));
  EXPECT_EQ(debug, (std::vector<std::string>{"[HTTP SYNC] Failed to parse error response"}));

  EXPECT_EQ(syncFailureStatus(plain, R"((?:HTTP|Exception:|ApiException:) (\d{3}))"), 403);
  EXPECT_EQ(syncFailureStatus(api, R"(HTTP (\d{3}))"), 409);
  EXPECT_FALSE(syncFailureStatus(broken, R"(HTTP (\d{3}))"));
}

TEST(SyncWire, RequestIdsAreFreshLowerCaseV4) {
  const std::string a = newRequestId();
  const std::string b = newRequestId();
  EXPECT_NE(a, b);
  for (const auto& id : {a, b}) {
    EXPECT_TRUE(isUuidV4(id)) << id;
    EXPECT_EQ(id.find_first_of("ABCDEF"), std::string::npos) << id;
  }
}

constexpr std::int64_t kNow = 1'800'000'000;

class SyncHttpApiTest : public ::testing::Test {
 protected:
  SyncHttpApiTest() {
    runTask(store_->write("access_token", test::FakeBackend::mintAccessToken("a", kNow + 100)));
    runTask(store_->write("refresh_token", "r"));
    QuillvaneApiServiceSettings settings;
    settings.authenticated = true;
    settings.accountBaseUrl = "https://account.example";
    settings.portalBaseUrl = "https://portal.example";
    settings.syncBaseUrl = "https://sync.example/v1/sync";
    api_ = std::make_shared<QuillvaneApiService>(settings, store_, logger_, transport_.send(), clock_);
  }

  FakeClock clock_{Instant::fromSeconds(kNow)};
  test::ScriptedBackend transport_;
  std::shared_ptr<test::InMemorySecureStorage> store_ = std::make_shared<test::InMemorySecureStorage>();
  std::shared_ptr<AppLogger> logger_ =
      std::make_shared<AppLogger>(LogLevel::trace, std::make_shared<test::RecordingSink>());
  std::shared_ptr<QuillvaneApiService> api_;
};

TEST_F(SyncHttpApiTest, CallsPostTheirBodyInOrderToTheirPath) {
  SyncHttpApi sync(api_);
  transport_.queue(200, {{"cursor", "c1"}, {"sync_interval_seconds", 60}});
  const auto answer = runTask(sync.syncHandshake(
      HttpSyncHandshakeRequest{"ws", "n", 6, "2.0", {"http-sync"}, std::nullopt}.withRequestId("r")));
  EXPECT_EQ(answer.cursor, "c1");
  ASSERT_EQ(transport_.sent.size(), 1u);
  EXPECT_EQ(transport_.sent[0].url, "https://sync.example/v1/sync/handshake/");
  EXPECT_EQ(transport_.sent[0].body,
            R"({"workspace_id":"ws","node_id":"n","schema_version":6,"app_version":"2.0","capabilities":["http-sync"],"request_id":"r"})");
  EXPECT_EQ(transport_.sent[0].headers.get("Content-Type"), "application/json");

  transport_.queue(200, {{"reset_acknowledged", true}, {"reset_token", "t"}});
  EXPECT_EQ(runTask(sync.syncReset({"ws", "n", "user_requested", "r2", ""})).resetToken, "t");
  EXPECT_EQ(transport_.sent[1].url, "https://sync.example/v1/sync/reset/");
}

TEST_F(SyncHttpApiTest, AnArrayAnswerIsAProtocolViolationAndNotJsonIsADecodingFailure) {
  SyncHttpApi sync(api_);
  transport_.queue(200, json::array({1, 2}));
  EXPECT_THROW(runTask(sync.syncUpdates({"ws", "n", 6, "0", "r"})), SyncProtocolTypeError);
  transport_.answers.push_back({HttpResponse{200, {}, "<html>", ""}, nullptr});
  EXPECT_THROW(runTask(sync.syncUploadLease({"ws", "n", "r", 3})), ApiDecodingFailure);
  transport_.queue(409, {{"machine_code", "CURSOR_COMPACTION_REQUIRED"}});
  try {
    runTask(sync.syncUpload({"ws", "n", "0", "l", "p", 6, "r"}));
    FAIL() << "no failure";
  } catch (const ApiException& e) {
    EXPECT_EQ(e.statusCode(), 409);
    EXPECT_EQ(e.machineCode(), "CURSOR_COMPACTION_REQUIRED");
  }
}

}  // namespace
}  // namespace qv::sync::http
