// A whole local Personal recovery in one harness session over the session's
// real keyring and the loopback backend: re-key, staging, resolution and the
// completion with the server, which ends with HTTP sync back on and one
// personal pass; and the device-only completion of an account without
// remote Personal state, which leaves sync off. Then the same recoveries
// rolled back to the source keys instead, each in one process.
#include <gtest/gtest.h>

#include <algorithm>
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

  std::string valueOf(const std::string& key) {
    for (const auto& [entry, value] : runTask(keyring_->readAll())) {
      if (entry == key) return value;
    }
    return {};
  }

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

// The value of `key=` in the first line starting with `prefix` (up to the
// next space, or the line's end for the last field).
std::string fieldOf(const std::string& output, const std::string& prefix, const std::string& key,
                    bool toLineEnd = false) {
  const std::vector<std::string> lines = qv::test::linesStarting(output, prefix);
  if (lines.empty()) return "<no line " + prefix + ">";
  const std::string needle = " " + key + "=";
  const std::size_t at = lines.front().find(needle);
  if (at == std::string::npos) return "<no field " + key + ">";
  const std::size_t from = at + needle.size();
  const std::size_t end = toLineEnd ? std::string::npos : lines.front().find(' ', from);
  return lines.front().substr(from, end == std::string::npos ? std::string::npos : end - from);
}

// The titles of "recovery history ... titles=a|b|c", sorted.
std::vector<std::string> openedTitles(const std::string& output) {
  std::vector<std::string> titles;
  const std::string joined = fieldOf(output, "recovery history ", "titles", true);
  std::size_t from = 0;
  while (from <= joined.size() && !joined.empty()) {
    const std::size_t bar = joined.find('|', from);
    titles.push_back(joined.substr(from, bar == std::string::npos ? std::string::npos : bar - from));
    if (bar == std::string::npos) break;
    from = bar + 1;
  }
  std::sort(titles.begin(), titles.end());
  return titles;
}

std::string firstLine(const std::string& output, const std::string& prefix) {
  const std::vector<std::string> lines = qv::test::linesStarting(output, prefix);
  return lines.empty() ? std::string() : lines.front();
}

const std::vector<std::string> kSeededTitles = {"Local entry 1", "Local entry 2", "Local entry 3"};

std::size_t requestsContaining(const std::string& output, const std::string& part) {
  std::size_t count = 0;
  for (const std::string& line : qv::test::linesStarting(output, "fake request POST ")) {
    if (line.find(part) != std::string::npos) ++count;
  }
  return count;
}

TEST(SessionHarnessRecoveryComplete, RollingTheStagedRecoveryBackRestoresTheSourceKeysAndHttpSync) {
  RecoveryKeyring keyring;
  qv::test::TempDir dir;
  const ProcessResult run =
      runRecovery(dir, {"--authority-state", "notRequired", "--http-sync", "--seed-local-only-epochs", "3",
                        "--recovery", "rekey,stage,rollback:http"});
  ASSERT_EQ(run.exit.exitCode, 0) << run.standardOutput << run.standardError;
  EXPECT_EQ(qv::test::linesStarting(run.standardOutput, "recovery step="),
            (std::vector<std::string>{"recovery step=rekey phase=none result=ok",
                                      "recovery step=stage phase=none result=ok",
                                      "recovery step=rollback:http phase=completed result=ok"}))
      << run.standardOutput;

  // The UMK the account had before the re-key is the device's current one again.
  const std::string sourceUmk = fieldOf(run.standardOutput, "seeded local-only ", "umk");
  const std::vector<std::string> latestKeys = keyring.keysEndingWith("epoch_latest_kids_v1");
  ASSERT_EQ(latestKeys.size(), 1u);
  EXPECT_NE(keyring.valueOf(latestKeys.front()).find(sourceUmk), std::string::npos)
      << sourceUmk << " not in " << keyring.valueOf(latestKeys.front());
  EXPECT_TRUE(keyring.keysEndingWith("local_recovery_pending_state_v1").empty());
  EXPECT_TRUE(keyring.keysEndingWith("local_recovery_pending_key_bundle_v1").empty());

  // What was written before the re-key opens again.
  EXPECT_EQ(fieldOf(run.standardOutput, "recovery history ", "private"), "3") << run.standardOutput;
  EXPECT_EQ(fieldOf(run.standardOutput, "recovery history ", "opened"), "3") << run.standardOutput;
  EXPECT_EQ(openedTitles(run.standardOutput), kSeededTitles) << run.standardOutput;

  EXPECT_EQ(firstLine(run.standardOutput, "recovery sync "),
            "recovery sync http_enabled=true http_active=true")
      << run.standardOutput;
  const PreferenceStore preferences = profilePreferences(dir.path());
  EXPECT_EQ(preferences.getBool("quillvane_http_sync_enabled"), std::optional<bool>(true));
  EXPECT_EQ(preferences.getString("quillvane_sync_authority_v1"), std::optional<std::string>("http"));
  // One hold, one rollback; no completion was asked for.
  EXPECT_EQ(requestsContaining(run.standardOutput, "/rollback/hold/"), 1u) << run.standardOutput;
  EXPECT_EQ(requestsContaining(run.standardOutput, "/rollback/") - requestsContaining(run.standardOutput, "/rollback/hold/"),
            1u)
      << run.standardOutput;
  EXPECT_EQ(requestsContaining(run.standardOutput, "/completion/"), 0u) << run.standardOutput;
}

TEST(SessionHarnessRecoveryComplete, RollingBackARecoveryTheServerNeverSawLeavesSyncOff) {
  RecoveryKeyring keyring;
  qv::test::TempDir dir;
  const ProcessResult run =
      runRecovery(dir, {"--seed-local-only-epochs", "3", "--recovery", "rekey,rollback"});
  ASSERT_EQ(run.exit.exitCode, 0) << run.standardOutput << run.standardError;
  EXPECT_EQ(qv::test::linesStarting(run.standardOutput, "recovery step="),
            (std::vector<std::string>{"recovery step=rekey phase=none result=ok",
                                      "recovery step=rollback phase=completed result=ok"}))
      << run.standardOutput;
  const std::string sourceUmk = fieldOf(run.standardOutput, "seeded local-only ", "umk");
  const std::vector<std::string> latestKeys = keyring.keysEndingWith("epoch_latest_kids_v1");
  ASSERT_EQ(latestKeys.size(), 1u);
  EXPECT_NE(keyring.valueOf(latestKeys.front()).find(sourceUmk), std::string::npos);
  EXPECT_TRUE(keyring.keysEndingWith("local_recovery_pending_state_v1").empty());
  EXPECT_EQ(fieldOf(run.standardOutput, "recovery history ", "opened"), "3") << run.standardOutput;
  EXPECT_EQ(openedTitles(run.standardOutput), kSeededTitles) << run.standardOutput;

  EXPECT_EQ(firstLine(run.standardOutput, "recovery sync "),
            "recovery sync http_enabled=false http_active=false")
      << run.standardOutput;
  EXPECT_NE(profilePreferences(dir.path()).getBool("quillvane_http_sync_enabled"), std::optional<bool>(true));
  // The device never asked the server to hold or roll anything back.
  EXPECT_EQ(requestsContaining(run.standardOutput, "/rollback/"), 0u) << run.standardOutput;
}

}  // namespace harness_recovery_complete_test
}  // namespace qv
