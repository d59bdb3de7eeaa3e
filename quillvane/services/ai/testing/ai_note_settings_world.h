// A profile attached over a real preference store with its snapshots, and
// the real keyring through the secure-storage plugin on the test session's
// bus, for tests of AI note settings and generation. Keys written are
// removed from the keyring at the end.
#pragma once

#include <memory>
#include <string>

#include "base/async/run.h"
#include "base/ids/uuid.h"
#include "plugins/window_manager/testing/plugin_harness.h"
#include "quillvane/services/ai/ai_note_settings_repository.h"
#include "quillvane/services/profile/plugin_secure_storage.h"
#include "quillvane/services/profile/profile_scoped_secure_storage.h"
#include "quillvane/services/profile/testing/preference_world.h"
#include "quillvane/services/profile/testing/recording_secure_storage.h"
#include "quillvane/services/profile/testing/secure_storage_plugin_loader.h"

namespace qv::ai::test {

enum class Default { keep, make, clear };

// Save options as the connection dialog sets them.
inline AiNoteSaveConnectionOptions withKey(std::optional<std::string> apiKey, Default change = Default::keep) {
  AiNoteSaveConnectionOptions options;
  options.apiKey = std::move(apiKey);
  options.makeDefault = change == Default::make;
  options.clearDefault = change == Default::clear;
  return options;
}

class AiNoteSettingsWorld {
 public:
  AiNoteSettingsWorld() { attach(profile); }
  ~AiNoteSettingsWorld() {
    for (const std::string& key : keyring->writtenKeys()) runTask(keyring->remove(key));
  }

  void attach(const std::string& id) { runTask(preferences.session.attach(id, false)); }
  std::shared_ptr<AiNoteSettingsRepository> repository(const std::string& id) {
    return std::make_shared<AiNoteSettingsRepository>(id, SharedPreferencesProfilePreferenceStore(preferences.preferences),
                                                      std::make_shared<ProfileScopedSecureStorage>(id, keyring),
                                                      preferences.gate);
  }
  std::optional<std::string> storedKey(const std::string& connectionId) {
    return runTask(ProfileScopedSecureStorage(profile, keyring).read(kAiNoteApiKeyPrefix + connectionId));
  }
  std::optional<std::string> storedDocument() { return preferences.preferences->getString(kAiNoteSettingsKey); }
  void storeDocument(const std::string& text) { runTask(preferences.preferences->setString(kAiNoteSettingsKey, text)); }

  plugins::testing::PluginHarness harness{"SecureStoragePlugin", qv::test::secureStoragePluginRegistration(),
                                          plugins::testing::PluginHarness::Surface::Headless};
  std::shared_ptr<qv::test::RecordingSecureStorage> keyring =
      std::make_shared<qv::test::RecordingSecureStorage>(std::make_shared<PluginSecureStorage>(harness.messenger()));
  qv::test::PreferenceWorld preferences;
  std::string profile = "p_" + generateUuidV4();
};

}  // namespace qv::ai::test
