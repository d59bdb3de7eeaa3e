// A whole local Personal recovery in one harness session over the session's
// real keyring and the loopback backend: re-key, staging, resolution and the
// completion with the server, which ends with HTTP sync back on and one
// personal pass; and the device-only completion of an account without
// remote Personal state, which leaves sync off.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/async/run.h"
#include "plugins/window_manager/testing/plugin_harness.h"
#include "quillvane/services/profile/plugin_secure_storage.h"
#include "quillvane/services/profile/preference_store.h"
#include "quillvane/services/profile/testing/secure_storage_plugin_loader.h"
#include "quillvane/tools/session_harness_test_support.h"
#include "testing/fakes/temp_dir.h"

namespace qv {
namespace harness_recovery_complete_test {

class RecoveryKeyring {
 public:
  RecoveryKeyring() { clear(); }
  ~RecoveryKeyring() { clear(); }

  // The keys of the entries whose key ends with `suffix`.
  std::vector<std::string> keysEndingWith(const std::string& suffix) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : runTask(keyring_->readAll())) {
      if (key.size() >= suffix.size() && key.compare(key.size() - suffix.size(), suffix.size(), suffix) == 0) {
        keys.push_back(key);
      }
    }
    return keys;
  }

 private:
  void clear() {
    for (const auto& [key, value] : runTask(keyring_->readAll())) runTask(keyring_->remove(key));
  }

  plugins::testing::PluginHarness harness_{"SecureStoragePlugin", qv::test::secureStoragePluginRegistration(),
                                           plugins::testing::PluginHarness::Surface::Headless};
  std::shared_ptr<SecureStorage> keyring_ = std::make_shared<PluginSecureStorage>(harness_.messenger());
};

// The signed-in profile's own preferences, as the session left them.
PreferenceStore profilePreferences(const std::filesystem::path& root) {
  for (const auto& entry : std::filesystem::directory_iterator(root / "profiles")) {
    const std::filesystem::path file = entry.path() / "prefs" / "state.json";
    if (std::filesystem::exists(file)) return PreferenceStore(file);
  }
  ADD_FAILURE() << "no profile preferences under " << root;
  return PreferenceStore(root / "missing.json");
}

std::size_t indexOfLine(const std::vector<std::string>& lines, const std::string& line, std::size_t from = 0) {
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (lines[i] == line) return i;
  }
  return lines.size();
}

ProcessResult runRecovery(const qv::test::TempDir& dir, std::vector<std::string> arguments) {
  std::vector<std::string> argv = {"--data-root",     dir.path().string(),   "--fake-sync-server",
                                   "--device-keyring", "--remembered-session", "--seed-personal-access"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return qv::test::runSessionHarness(std::move(argv));
}

TEST(SessionHarnessRecoveryComplete, TheServerCompletionClearsTheHoldAndRestoresHttpSyncWithAPersonalPass) {
  RecoveryKeyring keyring;
  qv::test::TempDir dir;
  const ProcessResult run = runRecovery(
      dir, {"--authority-state", "notRequired", "--http-sync", "--recovery", "rekey,stage,resolve,complete:http"});
  ASSERT_EQ(run.exit.exitCode, 0) << run.standardOutput << run.standardError;
  EXPECT_EQ(qv::test::linesStarting(run.standardOutput, "recovery step="),
            (std::vector<std::string>{"recovery step=rekey phase=none result=ok",
                                      "recovery step=stage phase=none result=ok",
                                      "recovery step=resolve phase=none result=ok",
                                      "recovery step=complete:http phase=completed result=ok"}))
      << run.standardOutput;

  EXPECT_TRUE(keyring.keysEndingWith("local_recovery_pending_state_v1").empty());
  EXPECT_TRUE(keyring.keysEndingWith("local_recovery_pending_key_bundle_v1").empty());
  EXPECT_EQ(keyring.keysEndingWith("personal_recovery_completion_journal_v1").size(), 1u);
  const PreferenceStore preferences = profilePreferences(dir.path());
  EXPECT_EQ(preferences.getBool("quillvane_http_sync_enabled"), std::optional<bool>(true));
  EXPECT_EQ(preferences.getString("quillvane_sync_authority_v1"), std::optional<std::string>("http"));

  // One completion, one cleanup, then the verified personal pass.
  const std::vector<std::string> requests = qv::test::linesStarting(run.standardOutput, "fake request ");
  std::size_t completions = 0;
  for (const std::string& line : requests) {
    if (line.find("/completion/") != std::string::npos) ++completions;
  }
  EXPECT_EQ(completions, 1u);
  const std::size_t cleanup = indexOfLine(requests, "fake request POST /sync/recovery/personal-history-cleanup/");
  ASSERT_LT(cleanup, requests.size()) << run.standardOutput;
  EXPECT_LT(indexOfLine(requests, "fake request POST /sync/updates/", cleanup), requests.size()) << run.standardOutput;
}

TEST(SessionHarnessRecoveryComplete, TheDeviceOnlyCompletionOfAnUnboundAccountLeavesSyncOff) {
  RecoveryKeyring keyring;
  qv::test::TempDir dir;
  const ProcessResult run = runRecovery(dir, {"--recovery", "rekey,local-only"});
  ASSERT_EQ(run.exit.exitCode, 0) << run.standardOutput << run.standardError;
  EXPECT_EQ(qv::test::linesStarting(run.standardOutput, "recovery step="),
            (std::vector<std::string>{"recovery step=rekey phase=none result=ok",
                                      "recovery step=local-only phase=completed result=ok"}))
      << run.standardOutput;
  EXPECT_TRUE(keyring.keysEndingWith("local_recovery_pending_state_v1").empty());
  const PreferenceStore preferences = profilePreferences(dir.path());
  EXPECT_NE(preferences.getBool("quillvane_http_sync_enabled"), std::optional<bool>(true));
  EXPECT_EQ(preferences.getString("quillvane_sync_authority_v1"), std::optional<std::string>("none"));
  for (const std::string& line : qv::test::linesStarting(run.standardOutput, "fake request ")) {
    EXPECT_EQ(line.find("/completion/"), std::string::npos) << line;
    EXPECT_EQ(line.find("/sync/updates/"), std::string::npos) << line;
  }
}

}  // namespace harness_recovery_complete_test
}  // namespace qv
