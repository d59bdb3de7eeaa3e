// For tests of the access reconciliation: a profile directory with its entry
// database ("local.sqlite", open for the session) and, when asked, the
// sibling "local-debug.sqlite"; a key manager over the session's real
// keyring holding the account's UMK, a local-only Personal DEK and the
// account's Personal DEK; the loopback backend holding the account's side;
// and the gate and coordinator over them, as the service container builds
// them (re-encryption batch delay 0, the gate in the mutation guard).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/async/run.h"
#include "base/ids/uuid.h"
#include "plugins/window_manager/testing/plugin_harness.h"
#include "quillvane/services/access/personal_access_reconciliation_coordinator.h"
#include "quillvane/services/access/personal_access_reconciliation_gate.h"
#include "quillvane/services/access/testing/portal_api_world.h"
#include "quillvane/services/epochs/epoch_privacy_service.h"
#include "quillvane/services/keys/testing/key_manager_world.h"
#include "quillvane/services/profile/plugin_secure_storage.h"
#include "quillvane/services/profile/profile_scoped_secure_storage.h"
#include "quillvane/services/profile/testing/secure_storage_plugin_loader.h"
#include "quillvane_crypto/crypto_test_support.h"
#include "quillvane_schema/dao/content_key_dao.h"
#include "quillvane_schema/dao/epochs_dao.h"
#include "quillvane_schema/database/autotracking_native_config.h"
#include "quillvane_schema/database/database.h"
#include "testing/fakes/temp_dir.h"

namespace qv::access::test {

inline const Instant kReconciliationBase = Instant::fromSeconds(1'774'000'000);

inline std::shared_ptr<schema::Database> openEntryDatabase(const std::filesystem::path& path) {
  return schema::Database::withConfig(std::make_shared<schema::AutotrackingNativeSqliteConfig>(path));
}

// A plaintext Epoch with the given id, numbered for its times.
inline schema::EpochEntity reconciliationEpoch(const std::string& id, int n) {
  schema::EpochEntity epoch;
  epoch.id = id;
  epoch.start = kReconciliationBase + std::chrono::minutes(10 * n);
  epoch.end = epoch.start + std::chrono::minutes(5);
  epoch.title = "Work " + id;
  epoch.body = "note " + id;
  epoch.category = "cat";
  epoch.userId = "u1";
  return epoch;
}

struct ReconciliationWorldOptions {
  // Where the profile's files live (a fresh temporary directory when empty)
  // and its keyring profile (a fresh one when empty): a child process of a
  // crash test passes its parent's.
  std::filesystem::path directory = {};
  std::string keyringProfile = {};
  // The backend of another process (the world's own when empty).
  std::string backendUrl = {};
};

class ReconciliationWorld {
 public:
  static constexpr char kPrincipal[] = "alice";
  static constexpr char kWorkspaceDek[] = "ws-dek";

  explicit ReconciliationWorld(ReconciliationWorldOptions options = {})
      : options_(std::move(options)),
        directory_(options_.directory.empty() ? temp_.path() : options_.directory),
        keyringProfile_(options_.keyringProfile.empty() ? "p_" + generateUuidV4() : options_.keyringProfile),
        storage_(std::make_shared<ProfileScopedSecureStorage>(keyringProfile_, keyring_)) {
    std::filesystem::create_directories(directory_);
    database_ = openEntryDatabase(entryPath());
    keyManager_ = std::make_shared<keys::EpochKeyManager>(storage_, logger_,
                                                          keys::EpochKeyManagerOptions{.database = database_});
    privacy_ = epochs::EpochPrivacyService::overKeyManager(keyManager_);
    journals_ = std::make_shared<journals::PersonalAccessReconciliationJournalStore>(keyringProfile_, kPrincipal,
                                                                                   storage_);
    gate_ = std::make_shared<PersonalAccessReconciliationGate>(journals_);
  }

  ~ReconciliationWorld() {
    coordinator_.reset();
    try {
      runTask(database_->close());
    } catch (...) {
    }
    if (!options_.keyringProfile.empty()) return;  // the parent cleans up
    for (const char* key : {"epoch_device_kek_v1", "epoch_device_wraps_v1", "epoch_dek_wraps_v1",
                            "epoch_latest_kids_v1", "epoch_recovery_wraps_v1", "epoch_recovery_wraps_v2",
                            journals::PersonalAccessReconciliationJournalStore::kJournalKey,
                            journals::PersonalAccessReconciliationJournalStore::kSuppressionKey}) {
      try {
        runTask(keyring_->remove(storage_->scopedKeyFor(key)));
      } catch (...) {
      }
    }
  }

  std::filesystem::path entryPath() const { return directory_ / "local.sqlite"; }
  std::filesystem::path siblingPath() const { return directory_ / "local-debug.sqlite"; }
  const std::filesystem::path& directory() const { return directory_; }
  const std::string& keyringProfile() const { return keyringProfile_; }

  // --- Keys: the UMK (published on the account), a local-only Personal DEK
  // under it and the account's active Personal DEK, known to the server.
  void seedAccount() {
    const keys::ResolvedKey umk = runTask(keyManager_->ensureUmk());
    umkKeyId = umk.keyId;
    localDek = pendingPersonalDekIds().front();
    accountDek = newAccountDek(1);
    backend().seedUmkWrap({{"wrap_id", generateUuidV4()},
                           {"key_id", umkKeyId},
                           {"scope", "umk"},
                           {"wrap_type", "recovery"},
                           {"ciphertext", "sealed"},
                           {"metadata", nlohmann::ordered_json::object()}});
  }
  // A Personal DEK under the current UMK that the account knows and whose
  // wrap is marked uploaded; it becomes the active pointer at `generation`.
  std::string newAccountDek(int generation) {
    std::optional<keys::ResolvedKey> dek = runTask(keyManager_->createPersonalDek(true));
    EXPECT_TRUE(dek.has_value());
    publishDek(dek->keyId);
    backend().setActivePersonalDek(dek->keyId, generation);
    return dek->keyId;
  }
  // A local-only Personal DEK under the current UMK.
  std::string newLocalDek() {
    std::optional<keys::ResolvedKey> dek = runTask(keyManager_->createPersonalDek(true));
    EXPECT_TRUE(dek.has_value());
    return dek->keyId;
  }
  void publishDek(const std::string& dekId) {
    for (const crypto::DekWrapRecord& wrap : runTask(keyManager_->getStoredPersonalDekWraps(dekId))) {
      runTask(keyManager_->markDekWrapUploadedToServer(wrap.wrapId(), "personal"));
      backend().seedPersonalDekWrap({{"dek_id", dekId},
                                     {"umk_key_id", wrap.accessKeyId},
                                     {"ciphertext", wrap.ciphertext},
                                     {"metadata", nlohmann::ordered_json::object()}});
    }
  }
  std::vector<std::string> pendingPersonalDekIds() {
    std::vector<std::string> ids;
    for (const crypto::DekWrapRecord& wrap : runTask(keyManager_->getDekWrapsNeedingServerUpload())) {
      if (wrap.domain == "personal") ids.push_back(wrap.dekId);
    }
    return ids;
  }
  crypto::SecretKey personalKey(const std::string& dekId) {
    const crypto::DekResolutionResult resolved = runTask(keyManager_->resolvePersonalDekById(dekId));
    EXPECT_EQ(resolved.status, crypto::DekResolutionStatus::ok) << dekId;
    return resolved.key.value_or(crypto::SecretKey{});
  }

  // --- Rows
  void addSealed(schema::Database& database, schema::EpochEntity epoch, const std::string& dekId,
                 bool deleted = false) {
    schema::EpochEntity sealed = runTask(privacy_->encrypt(dekId, epoch, personalKey(dekId)));
    runTask(database.epochsDao().addEpoch(sealed));
    if (deleted) runTask(database.epochsDao().remove(sealed));
  }
  void addTeamRow(schema::Database& database, schema::EpochEntity epoch) {
    const crypto::SecretKey key = teamKey();
    epoch.visibility = "team";
    epoch.workspaceId = "ws1";
    schema::EpochEntity sealed = runTask(privacy_->encrypt(kWorkspaceDek, epoch, key));
    runTask(database.epochsDao().addEpoch(sealed));
  }
  crypto::SecretKey teamKey() {
    const crypto::SecretKey key = crypto::testing::filledKey(0x4c);
    keyManager_->addWorkspaceDek(kWorkspaceDek, key);
    return key;
  }
  // Runs `fill` over the sibling file, created when missing, and closes it.
  void withSibling(const std::function<void(schema::Database&)>& fill) {
    auto sibling = openEntryDatabase(siblingPath());
    fill(*sibling);
    runTask(sibling->close());
  }
  std::vector<schema::Epoch> rowsOf(schema::Database& database) {
    return runTask(database.epochsDao().getEpochsIncludingDeleted());
  }
  std::vector<schema::Epoch> siblingRows() {
    std::vector<schema::Epoch> rows;
    withSibling([&](schema::Database& sibling) { rows = rowsOf(sibling); });
    return rows;
  }
  // The title of a sealed row, opened through the key manager.
  std::string openedTitle(const schema::Epoch& row) {
    return runTask(privacy_->decryptOrThrow(schema::EpochsDao::toEntity(row))).title;
  }

  // --- The services, as the container builds them.
  PersonalAccessReconciliationCoordinator& coordinator() {
    if (!coordinator_) coordinator_ = makeCoordinator();
    return *coordinator_;
  }
  std::unique_ptr<PersonalAccessReconciliationCoordinator> makeCoordinator() {
    epochs::EpochReencryptionCollaborators reencryption;
    reencryption.database = database_;
    reencryption.keyManager = keyManager_;
    reencryption.log = logger_;
    std::weak_ptr<PersonalAccessReconciliationGate> gate = gate_;
    reencryption.personalMutationGuard = [this, gate]() -> Task<void> {
      ++guardCalls;
      if (beforeGuard) co_await beforeGuard();
      if (auto held = gate.lock()) co_await held->assertOrdinaryMutationAllowed();
    };
    reencryption.privacyService = privacy_;
    reencryption.batchDelay = Duration(0);
    PersonalAccessReconciliationCollaborators with;
    with.canonicalPrincipalId = kPrincipal;
    with.databases = std::make_shared<PersonalReconciliationDatabases>(
        database_, entryPath(), [](const std::filesystem::path& path) { return openEntryDatabase(path); });
    with.keyManager = keyManager_;
    with.remote = std::make_shared<KeyWrapRemoteService>(api(), logger_);
    with.dataAccess = std::make_shared<PersonalDataAccessStateClient>(api(), kPrincipal);
    with.journals = journals_;
    with.gate = gate_;
    with.reencryption = std::make_shared<epochs::EpochReencryptionService>(std::move(reencryption));
    return std::make_unique<PersonalAccessReconciliationCoordinator>(std::move(with));
  }
  void bindGate() {
    gate_->bindInspection([this]() -> Task<void> { co_await coordinator().inspectAndPlan(); });
  }

  std::shared_ptr<QuillvaneApiService> api() {
    if (!api_) api_ = options_.backendUrl.empty() ? portal_.api() : portal_.apiAt(options_.backendUrl);
    return api_;
  }
  qv::test::FakeBackend& backend() { return portal_.backend(); }
  journals::PersonalAccessReconciliationJournalStore& journals() { return *journals_; }
  PersonalAccessReconciliationGate& gate() { return *gate_; }
  keys::EpochKeyManager& keyManager() { return *keyManager_; }
  std::shared_ptr<schema::Database> database() { return database_; }
  SecureStorage& storage() { return *storage_; }

  std::string umkKeyId;
  std::string localDek;
  std::string accountDek;
  int guardCalls = 0;
  std::function<Task<void>()> beforeGuard;

 private:
  ReconciliationWorldOptions options_;
  qv::test::TempDir temp_;
  std::filesystem::path directory_;
  std::string keyringProfile_;
  plugins::testing::PluginHarness harness_{"SecureStoragePlugin", ::qv::test::secureStoragePluginRegistration(),
                                           plugins::testing::PluginHarness::Surface::Headless};
  std::shared_ptr<SecureStorage> keyring_ = std::make_shared<PluginSecureStorage>(harness_.messenger());
  std::shared_ptr<ProfileScopedSecureStorage> storage_;
  std::shared_ptr<keys::test::LinesSink> sink_ = std::make_shared<keys::test::LinesSink>();
  std::shared_ptr<AppLogger> logger_ = std::make_shared<AppLogger>(LogLevel::trace, sink_);
  std::shared_ptr<schema::Database> database_;
  std::shared_ptr<keys::EpochKeyManager> keyManager_;
  std::shared_ptr<epochs::EpochPrivacyService> privacy_;
  std::shared_ptr<journals::PersonalAccessReconciliationJournalStore> journals_;
  std::shared_ptr<PersonalAccessReconciliationGate> gate_;
  PortalApiWorld portal_{kPrincipal};
  std::shared_ptr<QuillvaneApiService> api_;
  std::unique_ptr<PersonalAccessReconciliationCoordinator> coordinator_;
};

}  // namespace qv::access::test
