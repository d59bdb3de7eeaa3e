// A re-key in one harness process and the staging of its candidate by the
// next one, over the session's real keyring and the loopback backend, whose
// inspection agrees with the hold the re-key left.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/async/clock.h"
#include "base/async/run.h"
#include "plugins/window_manager/testing/plugin_harness.h"
#include "quillvane/services/profile/plugin_secure_storage.h"
#include "quillvane/services/profile/testing/secure_storage_plugin_loader.h"
#include "quillvane/tools/session_harness_test_support.h"
#include "sql/sqlite/connection.h"
#include "testing/fakes/fake_backend.h"
#include "testing/fakes/temp_dir.h"

namespace qv {
namespace {

using OJson = nlohmann::ordered_json;
constexpr char kPrincipal[] = "harness-user";

class SessionKeyring {
 public:
  SessionKeyring() { clear(); }
  ~SessionKeyring() { clear(); }

  // The value of the one entry whose key ends with `suffix`.
  std::optional<std::string> entryEndingWith(const std::string& suffix) {
    for (const auto& [key, value] : runTask(keyring_->readAll())) {
      if (key.size() >= suffix.size() && key.compare(key.size() - suffix.size(), suffix.size(), suffix) == 0) {
        return value;
      }
    }
    return std::nullopt;
  }

 private:
  void clear() {
    for (const auto& [key, value] : runTask(keyring_->readAll())) runTask(keyring_->remove(key));
  }

  plugins::testing::PluginHarness harness_{"SecureStoragePlugin", qv::test::secureStoragePluginRegistration(),
                                           plugins::testing::PluginHarness::Surface::Headless};
  std::shared_ptr<SecureStorage> keyring_ = std::make_shared<PluginSecureStorage>(harness_.messenger());
};

// The profile's local users and owners of private Epochs: the aliases the
// device nominates, each bound to the principal on the server.
std::map<std::string, qv::test::FakeBackend::IdentityAliasRow> boundAliasesIn(const std::filesystem::path& root) {
  std::map<std::string, qv::test::FakeBackend::IdentityAliasRow> rows;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.path().filename() != "local.sqlite") continue;
    sqlite::OpenOptions options;
    options.mode = sqlite::OpenOptions::Mode::readOnly;
    sqlite::Connection connection = sqlite::Connection::open(entry.path(), options);
    for (const sqlite::Row& row : connection.query("SELECT id FROM users")) {
      rows[std::get<std::string>(row.values()[0])] = {};
    }
  }
  return rows;
}

TEST(SessionHarnessRecoveryStage, ANewProcessStagesTheCandidateTheRekeyLeft) {
  SessionKeyring keyring;
  qv::test::TempDir dir;
  qv::test::FakeBackend fake(kPrincipal, SystemClock::instance().now().seconds());
  qv::test::prepareHarnessAccount(fake, kPrincipal);
  const auto run = [&](std::vector<std::string> arguments) {
    return qv::test::runSignedInHarness(dir.path(), fake.baseUrl(), std::move(arguments));
  };

  const ProcessResult rekeyed = run({"--seed-personal-access", "--http-sync", "--rekey"});
  ASSERT_EQ(rekeyed.exit.exitCode, 0) << rekeyed.standardOutput << rekeyed.standardError;
  ASSERT_EQ(qv::test::linesStarting(rekeyed.standardOutput, "hold state=local_history_committed").size(), 1u)
      << rekeyed.standardOutput;

  // The server as the hold left it.
  const std::optional<std::string> stateText = keyring.entryEndingWith("local_recovery_pending_state_v1");
  ASSERT_TRUE(stateText.has_value());
  const OJson state = OJson::parse(*stateText);
  fake.enableIdentityOwnershipPreflight(kPrincipal, boundAliasesIn(dir.path()));
  qv::test::FakeBackend::RecoveryInspectionState server;
  server.principal = kPrincipal;
  server.umkLatestKeyId = state["source_umk_key_id"];
  server.activeDekId = state["source_personal_dek_ids"][0];
  server.dekIds = state["source_personal_dek_ids"].get<std::vector<std::string>>();
  server.recordDekIds = state["source_record_dek_ids"].get<std::vector<std::string>>();
  server.historyDigest = state.contains("source_pre_rekey") ? state["source_pre_rekey"]["source_history_checkpoint"]
                                                             : state["source_history_checkpoint"];
  fake.enableRecoveryInspection(server);
  fake.enableRecoveryOperations();

  const ProcessResult staged = run({"--recovery-stage"});
  ASSERT_EQ(staged.exit.exitCode, 0) << staged.standardOutput << staged.standardError;
  const std::vector<std::string> stages = qv::test::linesStarting(staged.standardOutput, "stage ");
  ASSERT_GE(stages.size(), 5u) << staged.standardOutput;
  EXPECT_EQ(stages.front(), "stage candidate_access_method state=staging");
  EXPECT_EQ(stages.back(), "stage verify_candidate_coverage state=candidate_staged");
  EXPECT_EQ(qv::test::linesStarting(staged.standardOutput, "operation state=candidate_staged").size(), 1u)
      << staged.standardOutput;
  EXPECT_EQ(fake.countOf("POST", qv::test::FakeBackend::kRecoveryOperationsPath), 1u);
  EXPECT_EQ(fake.recoveryOperationStages().size(), stages.size());
}

}  // namespace
}  // namespace qv
