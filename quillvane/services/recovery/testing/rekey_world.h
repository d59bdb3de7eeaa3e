// For the re-key tests: one signed-in profile as the session builds it, over
// real files and the session's real keyring. The profile lives under
// "<root>/<data>/profiles/<id>/" (the data folder's name may hold an
// apostrophe), with its entry and meta databases, its preferences, the hold
// store and the guarded key manager, the real sync settings and a recording
// governor stop. The keyring passes through a storage that records the hold's
// phases and can fail or kill the process at a chosen write.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/run.h"
#include "base/ids/uuid.h"
#include "plugins/window_manager/testing/plugin_harness.h"
#include "quillvane/bloc/synchronization_bloc.h"
#include "quillvane/di/di_local_personal_rekey.h"
#include "quillvane/local_meta_db/meta_database.h"
#include "quillvane/services/epochs/epoch_privacy_service.h"
#include "quillvane/services/keys/epoch_key_manager.h"
#include "quillvane/services/keys/testing/key_manager_world.h"
#include "quillvane/services/profile/plugin_secure_storage.h"
#include "quillvane/services/profile/preference_store.h"
#include "quillvane/services/profile/profile_scoped_secure_storage.h"
#include "quillvane/services/profile/recovery_hold/local_recovery_pending_state_store.h"
#include "quillvane/services/profile/remote_binding/personal_remote_binding_evidence_store.h"
#include "quillvane/services/profile/testing/forwarding_secure_storage.h"
#include "quillvane/services/profile/testing/secure_storage_plugin_loader.h"
#include "quillvane/services/recovery/local_personal_crypto_reset_orchestrator.h"
#include "quillvane/synchronization/sync_preferences.h"
#include "quillvane_schema/dao/content_key_dao.h"
#include "quillvane_schema/dao/epochs_dao.h"
#include "quillvane_schema/database/autotracking_native_config.h"
#include "quillvane_schema/database/database.h"
#include "testing/fakes/temp_dir.h"

namespace qv::recovery::test {

inline constexpr char kPrincipal[] = "principal-1";
inline const Instant kRekeyBase = Instant::fromSeconds(1'773'000'000);

// Records each phase of the hold's state as written; fails (or kills the
// process) at the write that `trap` picks, before or after it reaches the
// keyring.
class HoldWatchingStorage final : public ::qv::test::ForwardingSecureStorage {
 public:
  enum class Trap { none, fail, killBefore, killAfter };
  using Picker = std::function<bool(const std::string& key, const nlohmann::json& document)>;

  using ForwardingSecureStorage::ForwardingSecureStorage;

  Task<void> write(std::string key, std::string value) override {
    const nlohmann::json document = nlohmann::json::parse(value, nullptr, false);
    const bool picked = trap_ != Trap::none && picker_ && picker_(key, document);
    if (picked && trap_ == Trap::fail) throw std::runtime_error("The keyring refused the write.");
    if (picked && trap_ == Trap::killBefore) ::kill(::getpid(), SIGKILL);
    co_await inner().write(key, value);
    if (key == recovery_hold::kLocalRecoveryPendingStateKey && document.is_object()) {
      std::string phase = document.value("state", "");
      if (document.contains("candidate_history_checkpoint") && document["candidate_history_checkpoint"].is_string()) {
        phase += "+checkpoint";
      }
      phases.push_back(phase);
    }
    if (picked && trap_ == Trap::killAfter) ::kill(::getpid(), SIGKILL);
  }

  void arm(Trap trap, Picker picker) {
    trap_ = trap;
    picker_ = std::move(picker);
  }

  std::vector<std::string> phases;

 private:
  Trap trap_ = Trap::none;
  Picker picker_;
};

// The hold state document in the given phase ("+checkpoint": with the
// candidate checkpoint).
inline HoldWatchingStorage::Picker holdStateWrite(std::string phase) {
  return [phase](const std::string& key, const nlohmann::json& document) {
    if (key != recovery_hold::kLocalRecoveryPendingStateKey || !document.is_object()) return false;
    std::string written = document.value("state", "");
    if (document.contains("candidate_history_checkpoint") && document["candidate_history_checkpoint"].is_string()) {
      written += "+checkpoint";
    }
    return written == phase;
  };
}

class RekeyWorld {
 public:
  // `dataFolder`: the data root's folder name under the temporary directory.
  // `profileId`: none draws one.
  // `root`: an existing folder to work in (a child process's parent's);
  // none uses a temporary one.
  explicit RekeyWorld(std::string dataFolder = "data", std::optional<std::string> profileId = std::nullopt,
                      std::optional<std::filesystem::path> root = std::nullopt)
      : profileId_(profileId.value_or("p_" + generateUuidV4())),
        dataRoot_(root.value_or(dir_.path()) / dataFolder),
        profileDir_(dataRoot_ / "profiles" / profileId_),
        temporary_(root.value_or(dir_.path()) / "tmp") {
    std::filesystem::create_directories(profileDir_);
    std::filesystem::create_directories(temporary_);
    storage = std::make_shared<HoldWatchingStorage>(std::make_shared<ProfileScopedSecureStorage>(profileId_, keyring_));
    hold = std::make_shared<recovery_hold::LocalRecoveryPendingStateStore>(profileId_, storage);
    database = schema::Database::withConfig(
        std::make_shared<schema::AutotrackingNativeSqliteConfig>((profileDir_ / "local.sqlite").string()));
    meta = std::make_shared<MetaDatabase>(profileDir_ / "meta.sqlite");
    preferences = std::make_shared<PreferenceStore>(PreferenceStore::fileIn(dataRoot_));
    keyManager = newKeyManager();
    privacy = epochs::EpochPrivacyService::overKeyManager(keyManager);
    evidence = std::make_shared<PersonalRemoteBindingEvidenceStore>(profileId_, storage);
    runTask(evidence->initializeNeverBound());
    SynchronizationBlocCollaborators sync;
    sync.preferences = preferences;
    sync.holdStore = hold;
    sync.evidenceStore = evidence;
    sync.logger = logger;
    // A signed-in profile whose access set-up is complete may run HTTP sync.
    sync.httpSyncGuard = []() -> Task<void> { co_return; };
    settings = std::make_shared<SynchronizationBloc>(std::move(sync));
    orchestrator = std::make_unique<LocalPersonalCryptoResetOrchestrator>(collaborators());
  }

  ~RekeyWorld() {
    orchestrator.reset();
    try {
      runTask(database->close());
      runTask(meta->close());
      auto scoped = std::make_shared<ProfileScopedSecureStorage>(profileId_, keyring_);
      for (const auto& [key, value] : runTask(scoped->readAll())) runTask(scoped->remove(key));
    } catch (...) {
    }
  }

  // The key manager as the container builds it: the hold guards its
  // recovery-bound mutations.
  std::shared_ptr<keys::EpochKeyManager> newKeyManager() {
    keys::EpochKeyManagerOptions options;
    options.database = database;
    const auto guards = recovery_hold::LocalRecoveryPendingMutationGuards::boundTo(hold);
    options.personalRecoverySourceDekGuard = guards.assertSourceDekMutationAllowed;
    options.personalRecoverySourceUmkGuard = guards.assertSourceUmkMutationAllowed;
    options.personalRecoveryCandidateUmkGuard = guards.assertCandidateUmkMutationAllowed;
    options.personalRecoveryCandidateStorageGuard = guards.assertCandidateDekMutationAllowed;
    return std::make_shared<keys::EpochKeyManager>(storage, logger, std::move(options));
  }

  LocalPersonalCryptoResetCollaborators collaborators() {
    LocalPersonalCryptoResetCollaborators with;
    with.profileDirectory = profileDir_;
    with.entryDatabasePath = profileDir_ / "local.sqlite";
    with.metaDatabasePath = profileDir_ / "meta.sqlite";
    with.canonicalPrincipalId = kPrincipal;
    with.database = database;
    with.metaDatabase = meta;
    with.isAuthenticated = [this] { return authenticated; };
    with.keyManager = keyManager;
    with.privacyService = privacy;
    with.holdStore = hold;
    with.profileSecureStorage = storage;
    with.preferences = preferences;
    with.sync = rekeySyncControlOver(settings, [this]() -> Task<void> {
      ++governorStops;
      if (stopFails) throw std::runtime_error("The sync governor did not stop.");
      co_return;
    });
    with.logger = logger;
    with.temporaryDirectory = temporary_;
    return with;
  }

  // A UMK with its first Personal data key: the active one.
  std::string unlock() {
    runTask(keyManager->ensureUmk());
    return activeDekId();
  }
  std::string activeDekId() {
    const auto keys = runTask(database->contentKeyDao().getLocalPersonalContentKeys());
    return keys.empty() ? std::string() : keys.front().id;
  }
  crypto::SecretKey personalKey(const std::string& dekId) {
    const crypto::DekResolutionResult resolved = runTask(keyManager->resolvePersonalDekById(dekId));
    EXPECT_TRUE(resolved.key.has_value());
    return resolved.key.value_or(crypto::SecretKey());
  }

  static schema::EpochEntity plainEpoch(const std::string& id, int minutes, std::string visibility = "private") {
    schema::EpochEntity epoch;
    epoch.id = id;
    epoch.start = kRekeyBase + std::chrono::minutes(minutes);
    epoch.end = epoch.start + std::chrono::minutes(5);
    epoch.title = "Work on " + id;
    epoch.body = "note of " + id;
    epoch.category = "cat";
    epoch.userId = "u1";
    epoch.isBillable = true;
    epoch.visibility = std::move(visibility);
    if (epoch.visibility == "team") epoch.workspaceId = "ws-1";
    return epoch;
  }
  // A private Epoch sealed under the active data key, stored.
  void addSealed(const std::string& id, int minutes, bool deleted = false) {
    const std::string dekId = activeDekId();
    schema::EpochEntity sealed = runTask(privacy->encrypt(dekId, plainEpoch(id, minutes), personalKey(dekId)));
    runTask(database->epochsDao().addEpoch(sealed));
    if (deleted) runTask(database->epochsDao().remove(sealed));
  }
  void addPlain(const std::string& id, int minutes) { runTask(database->epochsDao().addEpoch(plainEpoch(id, minutes))); }
  // A team Epoch sealed under a key this device does not hold.
  void addTeamSealed(const std::string& id, int minutes) {
    crypto::SecretKey foreign(crypto::Bytes(32, 0x5a));
    schema::EpochEntity sealed = runTask(privacy->encrypt("team-dek", plainEpoch(id, minutes, "team"), foreign));
    runTask(database->epochsDao().addEpoch(sealed));
  }

  // Every stored row's columns, past the data access layer.
  std::vector<std::vector<sql::Value>> rawRows(const std::string& visibility) {
    auto read = [this, visibility]() -> Task<sqlite::Rows> {
      return database->connection().select("SELECT * FROM epochs WHERE visibility = ?1 ORDER BY id", {visibility});
    };
    std::vector<std::vector<sql::Value>> rows;
    for (const sqlite::Row& row : runTask(database->withDeletedRecords(read))) rows.push_back(row.values());
    return rows;
  }

  std::vector<std::filesystem::path> backups() const {
    std::vector<std::filesystem::path> files;
    const auto directory = dataRoot_ / "backups";
    if (!std::filesystem::exists(directory)) return files;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
  }
  std::vector<std::filesystem::path> temporaryLeftovers() const {
    std::vector<std::filesystem::path> left;
    for (const auto& entry : std::filesystem::directory_iterator(temporary_)) left.push_back(entry.path());
    return left;
  }

  const std::string& profileId() const { return profileId_; }
  const std::filesystem::path& profileDir() const { return profileDir_; }
  const std::filesystem::path& dataRoot() const { return dataRoot_; }
  const std::filesystem::path& temporary() const { return temporary_; }
  const keys::test::LinesSink& log() const { return *sink_; }

 private:
  ::qv::test::TempDir dir_;
  std::string profileId_;
  std::filesystem::path dataRoot_;
  std::filesystem::path profileDir_;
  std::filesystem::path temporary_;
  plugins::testing::PluginHarness harness_{"SecureStoragePlugin", ::qv::test::secureStoragePluginRegistration(),
                                           plugins::testing::PluginHarness::Surface::Headless};
  std::shared_ptr<SecureStorage> keyring_ = std::make_shared<PluginSecureStorage>(harness_.messenger());
  std::shared_ptr<keys::test::LinesSink> sink_ = std::make_shared<keys::test::LinesSink>();

 public:
  std::shared_ptr<AppLogger> logger = std::make_shared<AppLogger>(LogLevel::trace, sink_);
  std::shared_ptr<HoldWatchingStorage> storage;
  std::shared_ptr<recovery_hold::LocalRecoveryPendingStateStore> hold;
  std::shared_ptr<schema::Database> database;
  std::shared_ptr<MetaDatabase> meta;
  std::shared_ptr<PreferenceStore> preferences;
  std::shared_ptr<keys::EpochKeyManager> keyManager;
  std::shared_ptr<epochs::EpochPrivacyService> privacy;
  std::shared_ptr<PersonalRemoteBindingEvidenceStore> evidence;
  std::shared_ptr<SynchronizationBloc> settings;
  std::unique_ptr<LocalPersonalCryptoResetOrchestrator> orchestrator;
  bool authenticated = true;
  bool stopFails = false;
  int governorStops = 0;
};

}  // namespace qv::recovery::test
