// For tests: an Epoch store's collaborators over a real entry database file
// and the session's real keyring, cleaned up after each case.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "base/async/run.h"
#include "base/async/sleep.h"
#include "base/ids/uuid.h"
#include "plugins/window_manager/testing/plugin_harness.h"
#include "quillvane/bloc/epochs_bloc.h"
#include "quillvane/bloc/workspace_filter_bloc.h"
#include "quillvane/services/epochs/epoch_privacy_service.h"
#include "quillvane/services/keys/epoch_key_manager.h"
#include "quillvane/services/keys/testing/key_manager_world.h"
#include "quillvane/services/profile/plugin_secure_storage.h"
#include "quillvane/services/profile/profile_scoped_secure_storage.h"
#include "quillvane/services/profile/testing/secure_storage_plugin_loader.h"
#include "quillvane_schema/dao/epochs_dao.h"
#include "quillvane_schema/database/autotracking_native_config.h"
#include "testing/fakes/temp_dir.h"

namespace qv::test {

// A store of a child process that a test kills part-way: over `database`,
// keys from `manager`, errors logged only.
inline std::shared_ptr<EpochsBloc> childEpochStore(std::shared_ptr<schema::Database> database,
                                                   std::shared_ptr<keys::EpochKeyManager> manager,
                                                   bool encryptionOn) {
  EpochsBlocCollaborators collaborators;
  collaborators.database = std::move(database);
  collaborators.workspaceFilterBloc = std::make_shared<WorkspaceFilterBloc>();
  collaborators.keyManager = manager;
  collaborators.privacyService = epochs::EpochPrivacyService::overKeyManager(manager);
  collaborators.log = std::make_shared<AppLogger>(LogLevel::error, std::make_shared<keys::test::LinesSink>());
  collaborators.readEncryptionEnabledForTesting = [encryptionOn] { return encryptionOn; };
  return EpochsBloc::create(std::move(collaborators));
}

class EpochStoreWorld : public ::testing::Test {
 protected:
  void TearDown() override {
    if (store_ && !store_->isStopped()) {
      try {
        runTask(store_->dispose());
      } catch (...) {
      }
    }
    store_.reset();
    runTask(database_->close());
    for (const char* key :
         {"epoch_device_kek_v1", "epoch_device_wraps_v1", "epoch_dek_wraps_v1", "epoch_latest_kids_v1"}) {
      runTask(keyring_->remove(storage_->scopedKeyFor(key)));
    }
  }

  void add(EpochEntity epoch) { runTask(database_->epochsDao().addEpoch(std::move(epoch))); }
  EpochEntity seal(EpochEntity epoch, const std::string& dekId, const crypto::SecretKey& key) {
    return runTask(privacy_->encrypt(dekId, std::move(epoch), key));
  }

  template <class P>
  void spinUntil(P done, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < until) runTask(sleepFor(std::chrono::milliseconds(1)));
    ASSERT_TRUE(done());
  }

  plugins::testing::PluginHarness harness_{"SecureStoragePlugin", secureStoragePluginRegistration(),
                                           plugins::testing::PluginHarness::Surface::Headless};
  std::shared_ptr<SecureStorage> keyring_ = std::make_shared<PluginSecureStorage>(harness_.messenger());
  std::shared_ptr<ProfileScopedSecureStorage> storage_ =
      std::make_shared<ProfileScopedSecureStorage>("p_" + generateUuidV4(), keyring_);
  TempDir dir_;
  std::string file_ = dir_.file("entries.sqlite").string();
  std::shared_ptr<schema::Database> database_ =
      schema::Database::withConfig(std::make_shared<schema::AutotrackingNativeSqliteConfig>(file_));
  std::shared_ptr<keys::test::LinesSink> sink_ = std::make_shared<keys::test::LinesSink>();
  std::shared_ptr<AppLogger> logger_ = std::make_shared<AppLogger>(LogLevel::trace, sink_);
  std::shared_ptr<keys::EpochKeyManager> keyManager_ =
      std::make_shared<keys::EpochKeyManager>(storage_, logger_, keys::EpochKeyManagerOptions{.database = database_});
  std::shared_ptr<epochs::EpochPrivacyService> privacy_ = epochs::EpochPrivacyService::overKeyManager(keyManager_);
  std::shared_ptr<WorkspaceFilterBloc> filter_ = std::make_shared<WorkspaceFilterBloc>();
  std::shared_ptr<EpochsBloc> store_;
};

}  // namespace qv::test
