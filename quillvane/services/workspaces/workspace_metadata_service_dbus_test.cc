// The workspace metadata service against the loopback backend, a key manager
// on the session's real keyring, a real entry database file and a real
// preference store file: the cache, the fallbacks, the name order, and the
// revocation and key cleanup that a fetched list starts.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/async/run.h"
#include "base/http/http_client.h"
#include "quillvane/bloc/synchronization_bloc.h"
#include "quillvane/services/api/project_resolution_service.h"
#include "quillvane/services/api/quillvane_api_service.h"
#include "quillvane/services/keys/testing/keyring_world.h"
#include "quillvane/services/profile/preference_store.h"
#include "quillvane/services/workspaces/record_timestamp.h"
#include "quillvane/services/workspaces/workspace_metadata_service.h"
#include "quillvane_schema/dao/epochs_dao.h"
#include "quillvane_schema/database/autotracking_native_config.h"
#include "quillvane_schema/database/database.h"
#include "quillvane_schema/dao/users_dao.h"
#include "quillvane_schema/sync/hlc_base32.h"
#include "testing/fakes/fake_backend.h"
#include "testing/fakes/temp_dir.h"

namespace qv {
namespace {

using PlainJson = nlohmann::json;
using keys::EpochKeyManagerTestAccess;
using test::FakeBackend;
using test::FakeHttpResponse;
using namespace std::chrono_literals;

constexpr char kUser[] = "user-1";

crypto::SecretKey keyOf(std::uint8_t fill) { return crypto::SecretKey(crypto::Bytes(32, fill)); }

PlainJson workspace(const std::string& id, const std::string& name, const std::string& status = "active") {
  return {{"workspace_id", id}, {"workspace_name", name}, {"role", "member"}, {"status", status}};
}

std::vector<std::string> namesOf(const std::vector<WorkspaceMetadata>& workspaces) {
  std::vector<std::string> names;
  for (const WorkspaceMetadata& w : workspaces) names.push_back(w.name());
  return names;
}

class WorkspaceMetadataServiceTest : public ::testing::Test {
 protected:
  WorkspaceMetadataServiceTest() {
    world().signIn(kUser);
    runTask(storage_->write("access_token", FakeBackend::mintAccessToken(kUser, nowSeconds() + 3600)));
    runTask(storage_->write("refresh_token", "refresh-1"));
    runTask(database_->ensureOpen());
    // The signed-in account's system user, which owns the device's Epochs.
    schema::UserEntity owner;
    owner.id = kUser;
    owner.email = "user-1@example.com";
    owner.authoritativeCanonicalId = kUser;
    runTask(database_->usersDao().addUser(owner));

    QuillvaneApiServiceSettings settings;
    settings.authenticated = true;
    settings.accountBaseUrl = backend_.accountBaseUrl();
    settings.portalBaseUrl = backend_.portalBaseUrl();
    settings.syncBaseUrl = backend_.syncBaseUrl();
    api_ = std::make_shared<QuillvaneApiService>(settings, storage_, logger_,
                                                 sendThrough(std::make_shared<HttpClient>()));

    WorkspaceMetadataCollaborators with;
    with.api = api_;
    with.keyManager = manager_;
    with.database = database_;
    with.preferences = [this] { return preferences_; };
    with.projectResolution = [this] { return resolution_; };
    with.httpUploadCursor = [this](const std::string& nodeId, const std::string& workspaceId) {
      return settings_->getHttpUploadCursor(nodeId, workspaceId);
    };
    with.clearHttpSyncState = [this](std::string nodeId) { return settings_->clearHttpSyncState(std::move(nodeId), ""); };
    with.log = logger_;
    with.clock = &clock_;
    service_ = std::make_unique<WorkspaceMetadataService>(std::move(with));
  }
  ~WorkspaceMetadataServiceTest() override { runTask(database_->close()); }

  static std::int64_t nowSeconds() { return SystemClock::instance().now().seconds(); }
  keys::test::KeyManagerWorld& world() { return *world_; }
  EpochKeyManagerTestAccess access() { return EpochKeyManagerTestAccess(*manager_); }

  // A team key with its device wrap and one wrapped data key per id.
  void holdWorkspaceKeys(const std::string& workspaceId, const std::vector<std::string>& dekIds) {
    manager_->setWorkspaceMemberIdentity(workspaceId, kUser);
    runTask(access().persistDeviceWrap(keyOf(3), "tk-" + workspaceId, "tk", workspaceId));
    access().tkKeysByWorkspace()[workspaceId]["tk-" + workspaceId] = keyOf(3);
    for (const std::string& dekId : dekIds) {
      crypto::DekWrapRecord record;
      record.storedWrapId = "wrap-" + dekId;
      record.dekId = dekId;
      record.accessKeyId = "tk-" + workspaceId;
      record.domain = "workspace";
      record.workspaceId = workspaceId;
      record.ciphertext = "opaque";
      runTask(access().storeDekWrap(record));
      manager_->addWorkspaceDek(dekId, keyOf(4));
    }
  }
  // An unsent team Epoch sealed under the data key.
  void addTeamEpoch(const std::string& workspaceId, const std::string& dekId) {
    schema::EpochEntity epoch;
    epoch.userId = kUser;
    epoch.isEncrypted = true;
    epoch.encryptedPayload = "sealed";
    epoch.dekId = dekId;
    epoch.visibility = "team";
    epoch.workspaceId = workspaceId;
    runTask(database_->epochsDao().addEpoch(epoch));
  }
  void answerMe(PlainJson body, int status = 200) { backend_.always("GET", "/me/", FakeHttpResponse::json(status, body)); }
  std::size_t meCalls() const { return backend_.requestsTo("GET", "/me/").size(); }
  std::vector<WorkspaceMetadata> get(bool forceRefresh = false) {
    return runTask(service_->getWorkspaces(forceRefresh));
  }
  void writeCache(const std::string& key, const std::vector<PlainJson>& workspaces, Duration age) {
    PlainJson cache = {{"fetched_at", "ignored"}, {"workspaces", PlainJson::array()}};
    const std::string at = formatRecordTimestamp(DateTime::utc(clock_.now() - age));
    for (PlainJson w : workspaces) {
      w["fetched_at"] = at;
      cache["workspaces"].push_back(w);
    }
    runTask(preferences_->setString(key, cache.dump()));
  }
  std::string userCacheKey() const { return std::string("workspace_metadata_cache_v2::") + kUser; }
  std::map<std::string, std::optional<std::string>> keyDocuments() {
    std::map<std::string, std::optional<std::string>> documents;
    for (const char* key : {"epoch_device_wraps_v1", "epoch_latest_kids_v1", "epoch_dek_wraps_v1"}) {
      documents[key] = world().stored(key);
    }
    return documents;
  }

  FakeBackend backend_{kUser};
  FakeClock clock_{SystemClock::instance().now()};
  test::TempDir dir_;
  std::unique_ptr<keys::test::KeyringWorld> keyring_ = std::make_unique<keys::test::KeyringWorld>();
  keys::test::KeyManagerWorld* world_ = &**keyring_;
  std::shared_ptr<SecureStorage> storage_{&world_->storage(), [](SecureStorage*) {}};
  std::shared_ptr<schema::Database> database_ = schema::Database::withConfig(
      std::make_shared<schema::AutotrackingNativeSqliteConfig>(dir_.file("entry.db")));
  std::shared_ptr<keys::EpochKeyManager> manager_ = world_->newManager();
  std::shared_ptr<PreferenceStore> preferences_ = std::make_shared<PreferenceStore>(dir_.file("preferences.json"));
  std::shared_ptr<AppLogger> logger_ =
      std::make_shared<AppLogger>(LogLevel::trace, std::make_shared<keys::test::LinesSink>());
  std::shared_ptr<ProjectResolutionService> resolution_ =
      std::make_shared<ProjectResolutionService>(preferences_, logger_);
  std::shared_ptr<SynchronizationBloc> settings_ = std::make_shared<SynchronizationBloc>(preferences_);
  std::shared_ptr<QuillvaneApiService> api_;
  std::unique_ptr<WorkspaceMetadataService> service_;
};

TEST_F(WorkspaceMetadataServiceTest, AWorkspaceLeftIsRevokedAndKeepsOnlyWhatUnsentEpochsNeed) {
  holdWorkspaceKeys("ws-w", {"dek-pending", "dek-sent"});
  holdWorkspaceKeys("ws-a", {"dek-a"});
  addTeamEpoch("ws-w", "dek-pending");
  answerMe({{"id", kUser}, {"workspaces", {workspace("ws-a", "Alpha"), workspace("ws-x", "Gone", "inactive")}}});

  const std::vector<WorkspaceMetadata> answer = get();

  EXPECT_EQ(namesOf(answer), (std::vector<std::string>{"Alpha"}));
  EXPECT_TRUE(manager_->isTeamAccessRevoked("ws-w"));
  EXPECT_FALSE(manager_->isTeamAccessRevoked("ws-a"));
  EXPECT_TRUE(manager_->getWorkspaceDek("dek-pending"));
  EXPECT_FALSE(manager_->getWorkspaceDek("dek-sent"));
  EXPECT_TRUE(manager_->getWorkspaceDek("dek-a"));
  const PlainJson wraps = world().document("epoch_dek_wraps_v1")["workspace"];
  ASSERT_EQ(wraps["ws-w"].size(), 1u);
  EXPECT_EQ(wraps["ws-w"].begin()->at("dek_id"), "dek-pending");
  // Inactive workspaces are cached, never answered.
  const PlainJson cached = PlainJson::parse(*preferences_->getString(userCacheKey()));
  EXPECT_EQ(cached["workspaces"].size(), 2u);
  EXPECT_EQ(cached["workspaces"][1]["status"], "inactive");
  EXPECT_EQ(namesOf(service_->workspaces().value()), (std::vector<std::string>{"Alpha"}));
}

TEST_F(WorkspaceMetadataServiceTest, ATeamEpochStampedBeforeItsWorkspacesUploadCursorNoLongerKeepsItsKey) {
  holdWorkspaceKeys("ws-w", {"dek-uploaded", "dek-unsent"});
  holdWorkspaceKeys("ws-a", {"dek-a"});
  addTeamEpoch("ws-w", "dek-uploaded");
  const std::string cursor = schema::encodeHlc(runTask(database_->getLastModified()));
  runTask(preferences_->setString("quillvane_http_upload_cursor_v1::ws-w::" + database_->nodeId(), cursor));
  addTeamEpoch("ws-w", "dek-unsent");
  // Another workspace's cursor says nothing about this one.
  runTask(preferences_->setString("quillvane_http_upload_cursor_v1::ws-a::" + database_->nodeId(), cursor));
  answerMe({{"id", kUser}, {"workspaces", {workspace("ws-a", "Alpha")}}});

  get();

  EXPECT_TRUE(manager_->isTeamAccessRevoked("ws-w"));
  EXPECT_FALSE(manager_->getWorkspaceDek("dek-uploaded"));
  EXPECT_TRUE(manager_->getWorkspaceDek("dek-unsent"));
  EXPECT_TRUE(manager_->getWorkspaceDek("dek-a"));
  const PlainJson wraps = world().document("epoch_dek_wraps_v1")["workspace"];
  ASSERT_EQ(wraps["ws-w"].size(), 1u);
  EXPECT_EQ(wraps["ws-w"].begin()->at("dek_id"), "dek-unsent");
}

TEST_F(WorkspaceMetadataServiceTest, AnUnsentTeamEpochWithoutAKeyIdRefusesTheCleanup) {
  holdWorkspaceKeys("ws-w", {"dek-w", "dek-unused"});
  addTeamEpoch("ws-w", "dek-w");
  schema::EpochEntity keyless;
  keyless.userId = kUser;
  keyless.isEncrypted = true;
  keyless.encryptedPayload = "sealed";
  keyless.visibility = "team";
  keyless.workspaceId = "ws-w";
  runTask(database_->epochsDao().addEpoch(keyless));
  answerMe({{"id", kUser}, {"workspaces", PlainJson::array({workspace("ws-a", "Alpha")})}});
  const auto before = keyDocuments();

  get();

  // Nothing is cleaned up, not even the key no Epoch uses.
  EXPECT_TRUE(manager_->getWorkspaceDek("dek-unused"));
  EXPECT_EQ(keyDocuments()["epoch_dek_wraps_v1"], before.at("epoch_dek_wraps_v1"));
}

TEST_F(WorkspaceMetadataServiceTest, AnAnswerWithoutAWorkspaceListRevokesNothing) {
  const std::vector<std::pair<int, PlainJson>> answers = {
      {200, {{"id", kUser}}},
      {200, {{"id", kUser}, {"workspaces", nullptr}}},
      {200, {{"id", kUser}, {"workspaces", {{"ws-a", workspace("ws-a", "Alpha")}}}}},
      {200, PlainJson::array()},
      {200, {{"id", kUser}, {"workspaces", {workspace("ws-a", "Alpha"), {{"workspace_id", "ws-b"}}}}}},
      {500, {{"detail", "Server error"}}},
  };
  holdWorkspaceKeys("ws-w", {"dek-w"});
  for (const auto& [status, body] : answers) {
    SCOPED_TRACE(body.dump());
    answerMe(body, status);
    const auto before = keyDocuments();

    const std::vector<WorkspaceMetadata> answer = get(/*forceRefresh=*/true);

    // The offline fallback: the held team workspace, named by its id.
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(answer[0].name(), "ws-w");
    EXPECT_FALSE(manager_->isTeamAccessRevoked("ws-w"));
    EXPECT_TRUE(manager_->getWorkspaceDek("dek-w"));
    EXPECT_EQ(keyDocuments(), before);
    EXPECT_FALSE(preferences_->getString(userCacheKey()));
  }
}

TEST_F(WorkspaceMetadataServiceTest, AFreshCacheIsAnsweredAndAStaleOneFetched) {
  answerMe({{"id", kUser}, {"workspaces", {workspace("ws-b", "Fetched")}}});
  writeCache(userCacheKey(), {workspace("ws-a", "Cached")}, 10h);
  EXPECT_EQ(namesOf(get()), (std::vector<std::string>{"Cached"}));
  EXPECT_EQ(meCalls(), 0u);

  writeCache(userCacheKey(), {workspace("ws-a", "Cached")}, 25h);
  EXPECT_EQ(namesOf(get()), (std::vector<std::string>{"Fetched"}));
  EXPECT_EQ(meCalls(), 1u);
  // The fetch rewrote the cache: fresh again.
  EXPECT_EQ(namesOf(get()), (std::vector<std::string>{"Fetched"}));
  EXPECT_EQ(meCalls(), 1u);
}

TEST_F(WorkspaceMetadataServiceTest, AForcedRefreshThatFailsStillAnswersTheCache) {
  writeCache(userCacheKey(), {workspace("ws-a", "Cached")}, 1h);
  answerMe({{"detail", "Server error"}}, 503);
  EXPECT_EQ(namesOf(get(/*forceRefresh=*/true)), (std::vector<std::string>{"Cached"}));
  EXPECT_EQ(meCalls(), 1u);
}

TEST_F(WorkspaceMetadataServiceTest, SignedOutAnswersAStaleCacheElseTheHeldTeamKeys) {
  runTask(api_->logout());
  writeCache("workspace_metadata_cache", {workspace("ws-a", "Old"), workspace("ws-z", "Off", "inactive")}, 72h);
  EXPECT_EQ(namesOf(get()), (std::vector<std::string>{"Old"}));

  runTask(preferences_->remove("workspace_metadata_cache"));
  holdWorkspaceKeys("ws-held", {});
  const std::vector<WorkspaceMetadata> fallback = get();
  ASSERT_EQ(fallback.size(), 1u);
  EXPECT_EQ(fallback[0].id(), "ws-held");
  EXPECT_EQ(fallback[0].name(), "ws-held");
  EXPECT_EQ(fallback[0].role(), "member");
  EXPECT_TRUE(fallback[0].isActive());
  EXPECT_EQ(meCalls(), 0u);
}

TEST_F(WorkspaceMetadataServiceTest, AFailedCacheWriteIsReportedAndTheFetchedListStillAnswered) {
  // A store whose folder was replaced by a plain file cannot be written.
  std::filesystem::create_directory(dir_.file("gone"));
  preferences_ = std::make_shared<PreferenceStore>(dir_.file("gone") / "preferences.json");
  std::filesystem::remove_all(dir_.file("gone"));
  std::ofstream(dir_.file("gone")) << "x";
  answerMe({{"id", kUser}, {"workspaces", {workspace("ws-a", "Alpha")}}});

  ::testing::internal::CaptureStdout();
  const std::vector<WorkspaceMetadata> answer = get();
  const std::string printed = ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(namesOf(answer), (std::vector<std::string>{"Alpha"}));
  EXPECT_NE(printed.find("Warning: Failed to cache workspace metadata: "), std::string::npos) << printed;
}

TEST_F(WorkspaceMetadataServiceTest, NamesAreOrderedWithoutRegardToCase) {
  answerMe({{"id", kUser},
            {"workspaces", {workspace("1", "beta"), workspace("2", "Alpha"), workspace("3", "alpha2")}}});
  EXPECT_EQ(namesOf(get()), (std::vector<std::string>{"Alpha", "alpha2", "beta"}));
}

TEST_F(WorkspaceMetadataServiceTest, NoWorkspaceLeftClearsTeamKeysAndWorkspaceScopedState) {
  holdWorkspaceKeys("ws-w", {"dek-w"});
  runTask(preferences_->setString("project_resolution_cache_ws-w", "{}"));
  runTask(preferences_->setString("quillvane_http_sync_cursor", "c"));
  runTask(preferences_->setString("quillvane_http_upload_cursor_v1::ws-w::node", "u"));
  runTask(preferences_->setString("quillvane_tracking_mode_v1", "manual"));
  answerMe({{"id", kUser}, {"workspaces", PlainJson::array()}});

  EXPECT_TRUE(get().empty());

  EXPECT_TRUE(access().tkKeysByWorkspace().empty());
  EXPECT_FALSE(manager_->getWorkspaceDek("dek-w"));
  for (const char* key : {"project_resolution_cache_ws-w", "quillvane_http_sync_cursor",
                          "quillvane_http_upload_cursor_v1::ws-w::node"}) {
    EXPECT_FALSE(preferences_->containsKey(key)) << key;
  }
  EXPECT_EQ(preferences_->getString("quillvane_tracking_mode_v1"), "manual");
}

TEST_F(WorkspaceMetadataServiceTest, AUserRecordWithoutIdRevokesButSkipsTheCleanup) {
  holdWorkspaceKeys("ws-w", {"dek-w"});
  answerMe({{"workspaces", {workspace("ws-a", "Alpha")}}});

  EXPECT_EQ(namesOf(get()), (std::vector<std::string>{"Alpha"}));

  EXPECT_TRUE(manager_->isTeamAccessRevoked("ws-w"));
  EXPECT_TRUE(manager_->getWorkspaceDek("dek-w"));
  EXPECT_TRUE(preferences_->getString(userCacheKey()));
}

TEST(WorkspaceMetadataCacheKey, EachAccountHasItsOwnKey) {
  const auto token = [](const PlainJson& claims) {
    return keys::test::accessTokenWithClaims(nlohmann::ordered_json::parse(claims.dump()));
  };
  EXPECT_EQ(WorkspaceMetadataService::cacheKeyFor(token({{"sub", "a"}})), "workspace_metadata_cache_v2::a");
  EXPECT_EQ(WorkspaceMetadataService::cacheKeyFor(token({{"sub", "b"}})), "workspace_metadata_cache_v2::b");
  EXPECT_EQ(WorkspaceMetadataService::cacheKeyFor(token({{"sub", ""}, {"user_id", 42}})),
            "workspace_metadata_cache_v2::42");
  EXPECT_EQ(WorkspaceMetadataService::cacheKeyFor(token({{"email", "x"}})), "workspace_metadata_cache");
  EXPECT_EQ(WorkspaceMetadataService::cacheKeyFor("not a token"), "workspace_metadata_cache");
  EXPECT_EQ(WorkspaceMetadataService::cacheKeyFor(std::nullopt), "workspace_metadata_cache");
}

}  // namespace
}  // namespace qv
