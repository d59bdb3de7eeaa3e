// A Multica world for tests: the Multica stand-in on loopback, the profile's
// token in the real keyring (the secure-storage plugin on the private
// session bus), live preferences in a temporary directory, the completion
// data repository and a session log at trace level.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "base/async/run.h"
#include "base/fs/atomic_file.h"
#include "plugins/window_manager/testing/plugin_harness.h"
#include "quillvane/integrations/integration_data_repository.h"
#include "quillvane/integrations/multica/multica_config_store.h"
#include "quillvane/services/profile/plugin_secure_storage.h"
#include "quillvane/services/profile/profile_scoped_secure_storage.h"
#include "quillvane/services/profile/testing/secure_storage_plugin_loader.h"
#include "quillvane/utils/app_logger.h"
#include "testing/fakes/fake_multica.h"
#include "testing/fakes/temp_dir.h"

namespace qv::multica::test {

class MulticaWorld {
 public:
  MulticaWorld()
      : device(std::make_shared<PluginSecureStorage>(harness_.messenger())),
        storage(std::make_shared<ProfileScopedSecureStorage>(profileId, device)),
        preferences(std::make_shared<PreferenceStore>(dir.file("preferences.json"))),
        store(std::make_shared<MulticaConfigStore>(preferences, storage)),
        log(AppLogger::init(dir.file("session.log"), LogLevel::trace)) {
    runTask(storage->remove(kMulticaTokenKey));
  }
  ~MulticaWorld() {
    try {
      runTask(storage->remove(kMulticaTokenKey));
    } catch (...) {
    }
  }

  std::optional<std::string> token() { return runTask(storage->read(kMulticaTokenKey)); }
  std::optional<std::string> document() const { return preferences->getString(kMulticaConfigurationKey); }
  std::string logText() {
    log->flush();
    return readFile(dir.file("session.log"));
  }
  // Every later preference write fails: the store's file turns into a folder.
  void breakPreferenceWrites() {
    std::filesystem::remove(preferences->file());
    std::filesystem::create_directories(preferences->file() / "blocked");
  }

 private:
  plugins::testing::PluginHarness harness_{"SecureStoragePlugin", qv::test::secureStoragePluginRegistration(),
                                           plugins::testing::PluginHarness::Surface::Headless};

 public:
  qv::test::TempDir dir;
  qv::test::FakeMultica fake;
  std::string profileId = "p_3c2d1e0f-9a8b-4c7d-8e6f-5a4b3c2d1e0f";
  std::shared_ptr<PluginSecureStorage> device;
  std::shared_ptr<ProfileScopedSecureStorage> storage;
  std::shared_ptr<PreferenceStore> preferences;
  std::shared_ptr<MulticaConfigStore> store;
  std::shared_ptr<AppLogger> log;
  std::shared_ptr<IntegrationDataRepository> repository = std::make_shared<IntegrationDataRepository>();
};

}  // namespace qv::multica::test
