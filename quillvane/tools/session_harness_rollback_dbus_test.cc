// A re-key in one harness process, then the staging and the rollback of its
// candidate by the next one, over the session's real keyring, the profile's
// real files and the loopback backend with its recovery service.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/async/clock.h"
#include "base/async/run.h"
#include "plugins/window_manager/testing/plugin_harness.h"
#include "quillvane/services/profile/plugin_secure_storage.h"
#include "quillvane/services/profile/testing/secure_storage_plugin_loader.h"
#include "quillvane/tools/private_history_wire_test_support.h"
#include "quillvane/tools/session_harness_test_support.h"
#include "sql/sqlite/connection.h"
#include "testing/fakes/fake_backend.h"
#include "testing/fakes/fake_recovery_service.h"
#include "testing/fakes/temp_dir.h"

namespace qv {
namespace {

using OJson = nlohmann::ordered_json;
constexpr char kPrincipal[] = "harness-user";

class SessionKeyring {
 public:
  SessionKeyring() { clear(); }
  ~SessionKeyring() { clear(); }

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

std::filesystem::path firstFileNamed(const std::filesystem::path& root, const std::string& name) {
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.path().filename() == name) return entry.path();
  }
  return {};
}

std::filesystem::path entryDatabaseIn(const std::filesystem::path& root) { return firstFileNamed(root, "local.sqlite"); }

TEST(SessionHarnessRollback, ANewProcessStagesAndRollsBackTheRekeyWithHttpSyncRestored) {
  SessionKeyring keyring;
  qv::test::TempDir dir;
  qv::test::FakeBackend fake(kPrincipal, SystemClock::instance().now().seconds());
  qv::test::prepareHarnessAccount(fake, kPrincipal);
  fake.enableSyncService();
  qv::test::FakeRecoveryService service(fake);
  const auto run = [&](std::vector<std::string> arguments) {
    return qv::test::runSignedInHarness(dir.path(), fake.baseUrl(), std::move(arguments));
  };

  const ProcessResult seeded = run({"--seed-personal-access", "--http-sync", "--seed-local-only-epochs", "3"});
  ASSERT_EQ(seeded.exit.exitCode, 0) << seeded.standardOutput << seeded.standardError;
  // The account is one of the profile's local users, as the owner of the
  // seeded Epochs.
  {
    sqlite::Connection connection = sqlite::Connection::open(entryDatabaseIn(dir.path()), sqlite::OpenOptions());
    connection.execute(
        "INSERT OR IGNORE INTO users (id, email, type, hlc, node_id, modified) VALUES ('harness-user', "
        "'harness-user@example.com', 'system', '0000000000000:0000:seed', 'seed', '2026-03-01T10:00:00.000Z')");
  }
  const ProcessResult rekeyed = run({"--recovery", "rekey"});
  ASSERT_EQ(rekeyed.exit.exitCode, 0) << rekeyed.standardOutput << rekeyed.standardError;
  ASSERT_EQ(qv::test::linesStarting(rekeyed.standardOutput, "hold state=local_history_committed").size(), 1u)
      << rekeyed.standardOutput;

  // The server as the hold left it, its operation staged for this candidate.
  const OJson state = OJson::parse(*keyring.entryEndingWith("local_recovery_pending_state_v1"));
  const std::string operationId = state["operation_id"];
  const std::string sourceUmk = state["source_umk_key_id"];
  const std::string sourceDek = state.value("source_personal_dek_head_id", state["source_personal_dek_ids"][0]);
  const std::filesystem::path database = entryDatabaseIn(dir.path());
  // The account's data access is the one the seeding set up.
  fake.enablePersonalAuthority(sourceDek, 1);
  fake.setDataAccessState("existing");
  std::set<std::string> aliases;
  const std::vector<OJson> candidate = test::privateHistoryWireRecords(database, kPrincipal, aliases);
  ASSERT_FALSE(candidate.empty());
  // Every local user is an alias bound to the principal on the server.
  std::map<std::string, qv::test::FakeBackend::IdentityAliasRow> bound;
  for (const sqlite::Row& row : test::readOnlyConnection(database).query("SELECT id FROM users")) {
    bound[test::textOfValue(row.values()[0])] = {};
    aliases.insert(test::textOfValue(row.values()[0]));
  }
  fake.enableIdentityOwnershipPreflight(kPrincipal, bound);
  qv::test::FakeBackend::RecoveryInspectionState server;
  server.principal = kPrincipal;
  server.umkLatestKeyId = sourceUmk;
  server.activeDekId = sourceDek;
  server.dekIds = state["source_personal_dek_ids"].get<std::vector<std::string>>();
  server.recordDekIds = state["source_record_dek_ids"].get<std::vector<std::string>>();
  server.historyDigest = state.contains("source_pre_rekey") ? state["source_pre_rekey"]["source_history_checkpoint"]
                                                             : state["source_history_checkpoint"];
  qv::test::FakeBackend::RecoveryInspectionState stagedServer = server;
  stagedServer.operationPresent = true;
  stagedServer.operationStatus = "candidate_staged";
  stagedServer.operations = {{{"operation_id", operationId},
                        {"state", "candidate_staged"},
                        {"source_umk_key_id", sourceUmk},
                        {"candidate_umk_key_id", state["candidate_umk_key_id"]},
                        {"candidate_personal_dek_id", state["candidate_personal_dek_id"]},
                        {"source_personal_dek_ids", state["source_personal_dek_ids"]},
                        {"verified_steps", OJson::array()},
                        {"blockers", OJson::array()}}};
  fake.enableRecoveryInspection(server);
  fake.enableRecoveryOperations();
  qv::test::FakeBackend::HistorySnapshotScript snapshot;
  snapshot.operationId = operationId;
  snapshot.principal = kPrincipal;
  snapshot.aliases.assign(aliases.begin(), aliases.end());
  snapshot.records = candidate;
  fake.enableRecoveryHistorySnapshot(snapshot);
  qv::test::FakeRecoveryService::Operation operation;
  operation.operationId = operationId;
  operation.canonicalPrincipalId = kPrincipal;
  operation.sourceUmkKeyId = sourceUmk;
  operation.candidateUmkKeyId = state["candidate_umk_key_id"];
  operation.candidatePersonalDekId = state["candidate_personal_dek_id"];
  operation.sourcePersonalDekId = sourceDek;
  operation.expectedObservationVersion =
      qv::test::FakeBackend::recoveryInspectionDocument(stagedServer)["observation"]["version"];
  operation.expectedHistoryCheckpoint = {{"contract", "personal_history_checkpoint.v1"},
                                         {"status", "available"},
                                         {"digest", snapshot.checkpointDigest},
                                         {"record_count", candidate.size()},
                                         {"tombstone_count", 0}};

  const ProcessResult staged = run({"--recovery", "stage"});
  ASSERT_EQ(staged.exit.exitCode, 0) << staged.standardOutput << staged.standardError;
  ASSERT_EQ(qv::test::linesStarting(staged.standardOutput, "operation state=candidate_staged").size(), 1u)
      << staged.standardOutput;

  // The inspection now lists the staged operation, whose protocol binding
  // the staging retained.
  fake.enableRecoveryInspection(stagedServer);
  const OJson bundle = OJson::parse(*keyring.entryEndingWith("local_recovery_pending_key_bundle_v1"));
  operation.recoveryCapability = bundle.value("recovery_capability", "legacy");
  operation.cutoverGeneration = bundle.value("cutover_generation", 0);
  service.addOperation(std::move(operation));
  const ProcessResult rolledBack = run({"--recovery", "rollback:http"});
  ASSERT_EQ(rolledBack.exit.exitCode, 0) << rolledBack.standardOutput << rolledBack.standardError;
  ASSERT_EQ(qv::test::linesStarting(rolledBack.standardOutput,
                                    "recovery step=rollback:http phase=completed result=ok").size(),
            1u)
      << rolledBack.standardOutput;
  EXPECT_EQ(service.count(qv::test::FakeRecoveryService::Route::rollbackHold), 1u);
  EXPECT_EQ(service.count(qv::test::FakeRecoveryService::Route::rollback), 1u);

  // The hold is gone, the source UMK is the latest again and every private
  // Epoch written before the re-key is sealed under the source Personal key.
  EXPECT_FALSE(keyring.entryEndingWith("local_recovery_pending_state_v1"));
  const OJson latest = OJson::parse(keyring.entryEndingWith("epoch_latest_kids_v1").value_or("{}"));
  EXPECT_NE(latest.dump().find(sourceUmk), std::string::npos) << latest.dump();
  std::size_t rows = 0;
  for (const sqlite::Row& row : test::readOnlyConnection(database).query("SELECT dek_id FROM epochs WHERE visibility = 'private'")) {
    EXPECT_EQ(test::textOfValue(row.values()[0]), sourceDek);
    ++rows;
  }
  EXPECT_EQ(rows, candidate.size());
  EXPECT_EQ(qv::test::linesStarting(rolledBack.standardOutput, "recovery sync http_enabled=true http_active=true").size(),
            1u)
      << rolledBack.standardOutput;
}

}  // namespace
}  // namespace qv
