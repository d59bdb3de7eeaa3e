// Test-only: a device of the HTTP sync tests. Its own entry database file,
// preferences, sync settings and node id; the real data operations for
// capture and merge; the real backend client against the loopback service.
// The key manager is a stand-in that resolves every data key it is asked
// for (one key set for all devices of the account); the active-key lookups
// answer what the test sets.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/async/run.h"
#include "base/http/http_client.h"
#include "quillvane/bloc/synchronization_bloc.h"
#include "quillvane/services/api/quillvane_api_service.h"
#include "quillvane/services/api/testing/recording_log_sink.h"
#include "quillvane/services/profile/preference_store.h"
#include "quillvane/synchronization/http/network_sync.h"
#include "quillvane/synchronization/sync_data_operations.h"
#include "quillvane/synchronization/sync_test_support.h"
#include "quillvane/utils/app_logger.h"
#include "quillvane_schema/dao/epochs_dao.h"
#include "quillvane_schema/dao/users_dao.h"
#include "quillvane_schema/database/autotracking_native_config.h"
#include "quillvane_schema/database/database.h"
#include "testing/fakes/fake_backend.h"
#include "testing/fakes/in_memory_secure_storage.h"
#include "testing/fakes/temp_dir.h"

namespace qv::sync::http::test {

inline constexpr char kPrincipal[] = "alice";
inline constexpr char kPersonalScope[] = "alice";
inline constexpr char kPersonalDek[] = "dek-personal-2";
inline constexpr char kRetiredPersonalDek[] = "dek-personal-1";

// A clock the back-off tests move.
class MovableClock final : public Clock {
 public:
  Instant now() const override { return now_; }
  void advance(Duration by) { now_ += by; }

 private:
  Instant now_ = Instant::fromMillis(1773129600000);
};

struct HttpSyncDevice {
  explicit HttpSyncDevice(qv::test::FakeBackend& backend, std::string accessToken = {})
      : HttpSyncDevice(backend.baseUrl(), {}, std::move(accessToken)) {}

  // A device over `root` (its own temporary folder when empty) that reaches
  // the backend at `baseUrl` through `send` (plain HTTP when empty). A device
  // over a root another process left opens what it left.
  HttpSyncDevice(const std::string& baseUrl, std::filesystem::path root, std::string accessToken = {},
                 ApiHttpSend send = {}, LogLevel level = LogLevel::trace)
      : root(root.empty() ? dir.path() : std::move(root)),
        prefs(std::make_shared<PreferenceStore>(PreferenceStore::fileIn(this->root))),
        log(std::make_shared<AppLogger>(level, sink)) {
    database = schema::Database::withConfig(std::make_shared<schema::AutotrackingNativeSqliteConfig>(
        this->root / "entries.sqlite", SystemClock::instance()));
    runTask(database->ensureOpen());
    const auto now = SystemClock::instance().now().seconds();
    if (accessToken.empty()) accessToken = qv::test::FakeBackend::mintAccessToken(kPrincipal, now + 3600);
    runTask(secrets->write("access_token", accessToken));
    runTask(secrets->write("refresh_token", "r1"));
    QuillvaneApiServiceSettings settings;
    settings.authenticated = true;
    settings.accountBaseUrl = baseUrl;
    settings.portalBaseUrl = baseUrl;
    settings.syncBaseUrl = baseUrl + "/sync";
    if (!send) send = sendThrough(std::make_shared<HttpClient>());
    api = std::make_shared<QuillvaneApiService>(settings, secrets, log, std::move(send));
    SynchronizationBlocCollaborators with;
    with.preferences = prefs;
    with.httpSyncGuard = []() -> Task<void> { co_return; };
    with.logger = log;
    bloc = std::make_shared<SynchronizationBloc>(with);
    runTask(bloc->setEncryptionEnabled(true));
    synchronization::SyncDataCollaborators data;
    data.database = database;
    data.log = log;
    operations = std::make_shared<synchronization::SynchronizationDataOperations>(data);
    if (!runTask(database->usersDao().getUserOrNull(kPrincipal)))
      runTask(database->usersDao().addUser(qv::test::storedUser(kPrincipal, kPrincipal)));
    scopes = {kPersonalScope};
  }
  ~HttpSyncDevice() {
    sync.reset();
    runTask(database->close());
  }
  HttpSyncDevice(const HttpSyncDevice&) = delete;

  std::string nodeId() const { return database->nodeId(); }

  NetworkSyncCollaborators collaborators() {
    NetworkSyncCollaborators with;
    with.log = log;
    auto ops = operations;
    with.mergeSyncData = [ops](schema::SyncDataStructure data) { return ops->mergeSyncData(std::move(data)); };
    with.captureChangeset = [ops](std::optional<crdt::Hlc> cursor) { return ops->getIncrementalChangeset(cursor); };
    with.nodeId = nodeId();
    with.api = api;
    with.bloc = bloc;
    with.events = events;
    with.database = database;
    with.clock = &clock;
    with.resolveSyncScopeIds = [this]() -> Task<std::vector<std::string>> { co_return scopes; };
    with.fetchActivePersonalDekId = [this]() -> Task<std::optional<std::string>> {
      ++personalLookups;
      co_return activePersonalDek;
    };
    with.fetchActiveWorkspaceDekId = [this](std::string workspace) -> Task<std::optional<std::string>> {
      ++workspaceLookups;
      const auto found = activeWorkspaceDeks.find(workspace);
      if (found == activeWorkspaceDeks.end()) co_return std::nullopt;
      co_return found->second;
    };
    with.keyManager = []() -> DekResolver {
      return [](schema::EpochEntity probe) -> Task<crypto::DekResolutionResult> {
        co_return crypto::DekResolutionResult::ok(crypto::SecretKey(crypto::ByteView{}), probe.dekId.value_or(""));
      };
    };
    with.reencryption = [this]() {
      EpochReencryption reencryption;
      reencryption.reencrypt = [this](ReencryptionRequest request) -> Task<void> {
        reencryptions.push_back(request);
        for (const auto& id : request.epochIds) {
          schema::EpochEntity epoch = schema::EpochsDao::toEntity(co_await database->epochsDao().getEpoch(id));
          epoch.dekId = request.newDekId;
          epoch.encryptedPayload = "sealed-under-" + request.newDekId;
          co_await database->epochsDao().updateEpochKeepingDeletion(epoch);
        }
      };
      reencryption.dispose = [this] { ++disposals; };
      return reencryption;
    };
    if (pendingWraps) with.pendingWraps = [this] { return *pendingWraps; };
    if (rememberPrincipalUser) with.rememberHttpPrincipalUser = rememberPrincipalUser;
    with.refreshCurrentUser = [this]() -> Task<void> {
      ++userRefreshes;
      co_return;
    };
    if (suppressedContentKeys)
      with.readSuppressedContentKeyIds = [this]() -> Task<std::set<std::string>> { co_return *suppressedContentKeys; };
    return with;
  }

  NetworkSync& transport() {
    if (!sync) sync = std::make_shared<NetworkSync>(collaborators());
    return *sync;
  }

  // A sealed Epoch, as the store writes one: no plaintext columns.
  void addSealedEpoch(const std::string& id, std::optional<std::string> workspace = std::nullopt,
                      std::string dek = kPersonalDek) {
    schema::EpochEntity epoch;
    epoch.id = id;
    epoch.start = Instant::fromMillis(1773129600000);
    epoch.title = "";
    epoch.userId = kPrincipal;
    epoch.isEncrypted = true;
    epoch.encryptedPayload = "sealed:" + id;
    epoch.dekId = std::move(dek);
    if (workspace) {
      epoch.workspaceId = workspace;
      epoch.visibility = "team";
    }
    runTask(database->epochsDao().addEpoch(epoch));
  }

  // Every log line, for a failure message.
  std::string logText() const {
    std::string text;
    for (const auto& line : sink->lines) text += line + "\n";
    return text;
  }
  bool logged(const std::string& part) const {
    for (const auto& line : sink->lines)
      if (line.find(part) != std::string::npos) return true;
    return false;
  }

  qv::test::TempDir dir;
  std::filesystem::path root;
  std::shared_ptr<PreferenceStore> prefs;
  MovableClock clock;
  std::shared_ptr<schema::Database> database;
  std::shared_ptr<qv::test::InMemorySecureStorage> secrets = std::make_shared<qv::test::InMemorySecureStorage>();
  std::shared_ptr<qv::test::RecordingSink> sink = std::make_shared<qv::test::RecordingSink>();
  std::shared_ptr<AppLogger> log;
  std::shared_ptr<QuillvaneApiService> api;
  std::shared_ptr<SynchronizationBloc> bloc;
  std::shared_ptr<synchronization::SynchronizationDataOperations> operations;
  std::shared_ptr<SyncEventPipe> events = std::make_shared<SyncEventPipe>();
  std::vector<std::string> scopes;
  std::optional<std::string> activePersonalDek = kPersonalDek;
  std::map<std::string, std::optional<std::string>> activeWorkspaceDeks;
  int personalLookups = 0;
  int workspaceLookups = 0;
  std::vector<ReencryptionRequest> reencryptions;
  int disposals = 0;
  std::optional<PendingWrapSources> pendingWraps;
  std::optional<std::set<std::string>> suppressedContentKeys;
  std::function<Task<bool>(std::string, std::vector<nlohmann::json>)> rememberPrincipalUser;
  int userRefreshes = 0;
  std::shared_ptr<NetworkSync> sync;
};

}  // namespace qv::sync::http::test
