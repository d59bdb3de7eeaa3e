#include "quillvane/synchronization/http/http_handshake_reset.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/async/run.h"
#include "base/http/http_client.h"
#include "base/ids/uuid.h"
#include "quillvane/bloc/synchronization_bloc.h"
#include "quillvane/services/api/api_exceptions.h"
#include "quillvane/services/api/quillvane_api_service.h"
#include "quillvane/services/api/testing/recording_log_sink.h"
#include "quillvane/services/profile/preference_store.h"
#include "quillvane/utils/app_logger.h"
#include "quillvane_schema/sync/sync_data_structure.h"
#include "testing/fakes/fake_backend.h"
#include "testing/fakes/in_memory_secure_storage.h"
#include "testing/fakes/temp_dir.h"

namespace qv::sync::http {
namespace {

using test::FakeBackend;
using namespace std::chrono_literals;

constexpr char kNode[] = "node-a";
constexpr char kScope[] = "scope-personal";

class HttpHandshakeReset : public ::testing::Test {
 protected:
  HttpHandshakeReset() {
    backend_.enableSyncService();
    const auto now = SystemClock::instance().now().seconds();
    runTask(secrets_->write("access_token", FakeBackend::mintAccessToken("alice", now + 3600)));
    runTask(secrets_->write("refresh_token", "r1"));
    QuillvaneApiServiceSettings settings;
    settings.authenticated = true;
    settings.accountBaseUrl = backend_.accountBaseUrl();
    settings.portalBaseUrl = backend_.portalBaseUrl();
    settings.syncBaseUrl = backend_.syncBaseUrl();
    api_ = std::make_shared<QuillvaneApiService>(settings, secrets_, logger_,
                                                     sendThrough(std::make_shared<HttpClient>()));
    sync_api_ = std::make_shared<SyncHttpApi>(api_);
    SynchronizationBlocCollaborators with;
    with.preferences = prefs_;
    with.httpSyncGuard = []() -> Task<void> { co_return; };
    with.logger = logger_;
    bloc_ = std::make_shared<SynchronizationBloc>(with);
    sut_ = std::make_unique<qv::sync::http::HttpHandshakeReset>(
        HttpHandshakeResetSettings{.nodeId = kNode}, sync_api_, bloc_, logger_,
        [this](Duration period) { periods_.push_back(period); });
  }

  std::optional<std::string> cursor() { return runTask(bloc_->getHttpSyncCursor(kNode, kScope)); }
  std::optional<std::int64_t> storedInterval() const {
    for (const auto& [key, value] : prefs_->values())
      if (key.starts_with("quillvane_http_sync_interval_seconds_v2") && key.find(kScope) != std::string::npos)
        return prefs_->getInt(key);
    return std::nullopt;
  }
  bool logged(const std::string& part) const {
    for (const auto& line : sink_->lines)
      if (line.find(part) != std::string::npos) return true;
    return false;
  }

  FakeBackend backend_{"alice"};
  test::TempDir dir_;
  std::shared_ptr<PreferenceStore> prefs_ = std::make_shared<PreferenceStore>(PreferenceStore::fileIn(dir_.path()));
  std::shared_ptr<test::InMemorySecureStorage> secrets_ = std::make_shared<test::InMemorySecureStorage>();
  std::shared_ptr<test::RecordingSink> sink_ = std::make_shared<test::RecordingSink>();
  std::shared_ptr<AppLogger> logger_ = std::make_shared<AppLogger>(LogLevel::trace, sink_);
  std::shared_ptr<QuillvaneApiService> api_;
  std::shared_ptr<SyncHttpApi> sync_api_;
  std::shared_ptr<SynchronizationBloc> bloc_;
  std::vector<Duration> periods_;
  std::unique_ptr<qv::sync::http::HttpHandshakeReset> sut_;
};

TEST_F(HttpHandshakeReset, StoresCursorAndIntervalAndSetsThePeriod) {
  runTask(sut_->ensureHandshake(kScope));
  EXPECT_EQ(cursor(), "c0-0");
  EXPECT_EQ(storedInterval(), 300);
  EXPECT_EQ(periods_, (std::vector<Duration>{300s}));
  const auto body = backend_.syncBodies("/sync/handshake/").at(0);
  EXPECT_EQ(body["capabilities"], nlohmann::json::array({"http-sync"}));
  // The build's own version, not a value a caller passed.
  EXPECT_EQ(body["app_version"], kQuillvaneVersion);
  EXPECT_THAT(body["app_version"].get<std::string>(), ::testing::MatchesRegex(R"([0-9]+\.[0-9]+\.[0-9]+)"));
  EXPECT_TRUE(backend_.syncNodeRegistered(kScope, kNode));
}

TEST_F(HttpHandshakeReset, NoCursorStoresNothingAndANegativeIntervalIsIgnored) {
  backend_.script("POST", "/sync/handshake/", test::FakeHttpResponse::json(200, {{"sync_interval_seconds", -5}}));
  runTask(sut_->ensureHandshake(kScope));
  EXPECT_FALSE(cursor());
  EXPECT_FALSE(storedInterval());
  EXPECT_TRUE(periods_.empty());
  EXPECT_FALSE(runTask(bloc_->hasHttpSyncState(kNode, kScope)));
}

TEST_F(HttpHandshakeReset, ScopeAndSchemaMismatchFailBeforeAnythingIsStored) {
  backend_.setSyncAnswerScope("other");
  EXPECT_THROW(runTask(sut_->ensureHandshake(kScope)), std::runtime_error);
  EXPECT_TRUE(logged("Sync scope mismatch in handshake response: expected scope-personal, got other"));
  backend_.setSyncAnswerScope(std::nullopt);
  backend_.setSyncSchemaVersion(5);
  try {
    runTask(sut_->ensureHandshake(kScope));
    ADD_FAILURE() << "accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "SCHEMA_MISMATCH: Server expects schema 5, client has 6");
  }
  EXPECT_FALSE(cursor());
  EXPECT_TRUE(logged("HTTP sync handshake failed: "));
}

TEST_F(HttpHandshakeReset, ResetRequiredOnceResetsAndHandshakesAgain) {
  backend_.setSyncResetRequired(FakeBackend::ResetRequired::once);
  runTask(sut_->ensureHandshake(kScope));
  const auto resets = backend_.syncBodies("/sync/reset/");
  ASSERT_EQ(resets.size(), 1u);
  EXPECT_EQ(resets[0]["reason_code"], "server_requested");
  EXPECT_EQ(resets[0]["reason_notes"], "Server signaled reset_required in handshake response");
  // The first answer's cursor is dropped; the one after the reset is kept.
  EXPECT_EQ(cursor(), "c0-1");
  EXPECT_TRUE(logged("[HTTP SYNC] Re-running handshake to get cursor 0"));
  EXPECT_TRUE(logged("[HTTP SYNC] Server reset acknowledged, token"));
}

TEST_F(HttpHandshakeReset, ResetRequiredAlwaysFailsAfterOneReset) {
  backend_.setSyncResetRequired(FakeBackend::ResetRequired::always);
  EXPECT_THROW(runTask(sut_->ensureHandshake(kScope)), SyncResetLoopError);
  EXPECT_EQ(backend_.countOf("POST", "/sync/reset/"), 1u);
  EXPECT_FALSE(cursor());
}

TEST_F(HttpHandshakeReset, ResetNodeMissingIsRetriedOnceAfterAHandshake) {
  runTask(sut_->ensureHandshake(kScope));
  backend_.script("POST", "/sync/reset/", FakeBackend::apiError(404, "", "Not found."));
  const auto token = runTask(sut_->requestServerReset(kScope, "user_requested", "User manually requested reset from UI"));
  EXPECT_EQ(token, backend_.syncResetTokens().back());
  EXPECT_EQ(backend_.countOf("POST", "/sync/reset/"), 2u);
  EXPECT_EQ(backend_.countOf("POST", "/sync/handshake/"), 2u);
  EXPECT_FALSE(runTask(bloc_->hasHttpSyncState(kNode, kScope)));
  EXPECT_TRUE(logged("[HTTP SYNC] Reset failed because node is not registered; re-running handshake before retrying"));
}

TEST_F(HttpHandshakeReset, ResetNodeMissingTwiceFails) {
  runTask(sut_->ensureHandshake(kScope));
  backend_.script("POST", "/sync/reset/", FakeBackend::apiError(404, "NODE_NOT_FOUND"));
  backend_.script("POST", "/sync/reset/", FakeBackend::apiError(404, "NODE_NOT_FOUND"));
  EXPECT_THROW(runTask(sut_->requestServerReset(kScope, "user_requested", "")), ApiException);
  EXPECT_EQ(backend_.countOf("POST", "/sync/reset/"), 2u);
  EXPECT_TRUE(logged("[HTTP SYNC] Reset request failed: "));
}

TEST_F(HttpHandshakeReset, NotAcknowledgedKeepsTheCursors) {
  runTask(sut_->ensureHandshake(kScope));
  backend_.setSyncResetAcknowledged(false);
  EXPECT_FALSE(runTask(sut_->requestServerReset(kScope, "user_requested", "")));
  EXPECT_EQ(cursor(), "c0-0");
  EXPECT_TRUE(logged("[HTTP SYNC] Reset not acknowledged by server"));
  EXPECT_FALSE(backend_.syncBodies("/sync/reset/").at(0).contains("reason_notes"));
}

TEST_F(HttpHandshakeReset, EveryRequestCarriesItsOwnIdAndNoLogLineHoldsTheToken) {
  backend_.setSyncResetRequired(FakeBackend::ResetRequired::once);
  runTask(sut_->ensureHandshake(kScope));
  const auto token = runTask(sut_->requestServerReset(kScope, "user_requested", ""));
  ASSERT_TRUE(token);
  std::set<std::string> ids;
  for (const auto& request : backend_.requests()) {
    if (!request.path.starts_with("/sync/")) continue;
    const std::string id = nlohmann::json::parse(request.body).at("request_id");
    EXPECT_TRUE(isUuidV4(id)) << id;
    EXPECT_EQ(id.find_first_of("ABCDEF"), std::string::npos) << id;
    ids.insert(id);
  }
  EXPECT_GE(ids.size(), 5u);
  for (const auto& issued : backend_.syncResetTokens()) EXPECT_FALSE(logged(issued)) << issued;
  EXPECT_TRUE(logged("[HTTP SYNC] Reset acknowledged by server. Token"));
}

// The loopback service reads uploads as the real one does, so tests can look
// at what actually left a device.
class FakeSyncService : public HttpHandshakeReset {
 protected:
  HttpPullPullUploadResponse upload(const std::string& node, const std::string& payload) {
    const auto lease = runTask(sync_api_->syncUploadLease({kScope, node, newRequestId(), 10}));
    return runTask(sync_api_->syncUpload({kScope, node, "0", lease.leaseToken, payload, 6, newRequestId()}));
  }
  static std::string payloadOf(const std::string& title, const std::string& hlc) {
    schema::Changeset changeset{
        {"epochs", {{{"id", std::string("e1")}, {"title", title}, {"hlc", crdt::Hlc::parse(hlc)}}}}};
    return schema::SyncDataStructure(6, changeset).toSerializedString();
  }
};

TEST_F(FakeSyncService, DecodesUploadsStoresEachRowOnceAndServesThemToOtherNodes) {
  runTask(sut_->ensureHandshake(kScope));
  const std::string first = "2026-01-01T00:00:00.000Z-0000-" + std::string(kNode);
  EXPECT_EQ(upload(kNode, payloadOf("Standup", first)).appliedLocalChanges, 1);
  // Sent again after a lost answer: kept once.
  EXPECT_EQ(upload(kNode, payloadOf("Standup", first)).appliedLocalChanges, 0);
  const auto rows = backend_.syncStoredRows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].table, "epochs");
  EXPECT_EQ(rows[0].row["title"], "Standup");
  EXPECT_EQ(rows[0].row["hlc"], first);

  runTask(sync_api_->syncHandshake(HttpSyncHandshakeRequest{kScope, "node-b"}.withRequestId(newRequestId())));
  const auto updates = runTask(sync_api_->syncUpdates({kScope, "node-b", 6, "0", newRequestId()}));
  ASSERT_TRUE(updates.remoteChangesetSerialized);
  const auto received = schema::SyncDataStructure::fromSerializedString(*updates.remoteChangesetSerialized);
  ASSERT_EQ(received.changeset().size(), 1u);
  EXPECT_EQ(crdt::displayRow(received.changeset()[0].second.at(0)),
            crdt::displayRow(schema::SyncDataStructure::fromSerializedString(payloadOf("Standup", first))
                                 .changeset()[0]
                                 .second.at(0)));
  // The sender itself gets nothing back.
  const auto own = runTask(sync_api_->syncUpdates({kScope, kNode, 6, "0", newRequestId()}));
  EXPECT_FALSE(own.remoteChangesetSerialized);
}

TEST_F(FakeSyncService, RefusesAPayloadItCannotDecode) {
  runTask(sut_->ensureHandshake(kScope));
  const std::string plainJson = R"({"meta":{"version":6},"changeset":{}})";
  for (const std::string& payload : {std::string("not base64!"), plainJson}) {
    try {
      upload(kNode, payload);
      ADD_FAILURE() << "accepted " << payload;
    } catch (const ApiException& e) {
      EXPECT_EQ(e.statusCode(), 422);
    }
  }
  EXPECT_TRUE(backend_.syncStoredRows().empty());
}

}  // namespace
}  // namespace qv::sync::http
