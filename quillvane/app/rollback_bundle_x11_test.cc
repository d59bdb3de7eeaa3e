// A rollback of a staged local recovery, cut off by the harness dying right
// as the server answers its rollback request: the real bundle on that data
// root refuses Start while the rollback journal stands, and records again
// once a new harness process has resumed the rollback and finished it. Only
// the pointer acts on the bundle, through XTest; the widgets are found
// through the accessibility bus.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/async/clock.h"
#include "quillvane/app/testing/bundle_driver.h"
#include "quillvane/app/testing/keyring_entries.h"
#include "quillvane/app/testing/store_rows.h"
#include "quillvane/tools/private_history_wire_test_support.h"
#include "quillvane/tools/session_harness_test_support.h"
#include "sql/sqlite/connection.h"
#include "testing/fakes/fake_backend.h"
#include "testing/fakes/fake_recovery_service.h"
#include "testing/fakes/temp_dir.h"
#include "testing/test_paths.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using OJson = nlohmann::ordered_json;
using test::Accessibility;
using test::Bundle;
using test::kLabel;
using test::kMenuItem;
using test::kPushButton;
using test::kToggleButton;
using test::step;
using test::X11Client;

constexpr char kPrincipal[] = "harness-user";
constexpr char kRefusal[] = "Could not start tracking. Try again.";
// The recovery hold still stands beside the rollback journal, and the
// start-up authority gate that finds it refuses first.
constexpr char kRefusalLine[] =
    "[TRACKER] Starting tracking failed: Personal recovery is already active. Resume that recovery before "
    "authority pointers can be checked.";

int epochCount(const fs::path& database) {
  return static_cast<int>(test::storeNumber(database, "SELECT count(*) FROM epochs").value_or(-1));
}

class RollbackBundleTest : public ::testing::Test {
 protected:
  RollbackBundleTest() : backend_(kPrincipal, SystemClock::instance().now().seconds()), service_(backend_) {
    test::makeSocketsFolder(home_.path());
    test::prepareHarnessAccount(backend_, kPrincipal);
    backend_.enableSyncService();
  }
  ~RollbackBundleTest() override { test::clearKeyringEntriesOf(dataRoot()); }

  void SetUp() override {
    program_ = test::copyBundleConfigured(home_.path(),
                                          [&](nlohmann::json& config) { test::pointAtBackend(config, backend_); });
  }

  fs::path dataRoot() const { return home_.path() / "home" / ".config" / "quillvane"; }

  std::vector<std::string> harnessArguments(std::vector<std::string> arguments) const {
    std::vector<std::string> argv = {"--data-root", dataRoot().string(), "--backend-base-url", backend_.baseUrl(),
                                     "--device-keyring", "--remembered-session"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return argv;
  }
  ProcessResult harness(std::vector<std::string> arguments) const {
    return test::runSessionHarness(harnessArguments(std::move(arguments)));
  }

  // The harness started as a child of the test, so that the fake can end it
  // in the middle of a request.
  pid_t spawnHarness(std::vector<std::string> arguments) const {
    const std::string program = qv::testing::buildDirectory().string() + "/tools/session_harness";
    std::vector<std::string> argv = {program};
    for (std::string& argument : harnessArguments(std::move(arguments))) argv.push_back(std::move(argument));
    std::vector<char*> raw;
    for (std::string& argument : argv) raw.push_back(argument.data());
    raw.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      setenv("TZ", "UTC", 1);
      execv(program.c_str(), raw.data());
      _exit(127);
    }
    return pid;
  }

  // The server as the re-key left it, then the staging of its candidate,
  // after which the operation is open for a rollback.
  void rekeyAndStage() {
    fs::create_directories(dataRoot());
    const ProcessResult seeded =
        harness({"--seed-personal-access", "--http-sync", "--seed-local-only-epochs", "3"});
    ASSERT_EQ(seeded.exit.exitCode, 0) << seeded.standardOutput << seeded.standardError;
    const std::vector<std::string> profile = test::linesStarting(seeded.standardOutput, "seeded profile=");
    ASSERT_EQ(profile.size(), 1u) << seeded.standardOutput;
    profileId_ = profile[0].substr(std::string("seeded profile=").size());
    database_ = dataRoot() / "profiles" / profileId_ / "local.sqlite";
    ASSERT_TRUE(fs::exists(database_)) << database_;
    const ProcessResult rekeyed = harness({"--recovery", "rekey"});
    ASSERT_EQ(rekeyed.exit.exitCode, 0) << rekeyed.standardOutput << rekeyed.standardError;
    ASSERT_EQ(test::linesStarting(rekeyed.standardOutput, "hold state=local_history_committed").size(), 1u)
        << rekeyed.standardOutput;

    const std::optional<std::string> pending = test::keyringEntryEndingWith(dataRoot(), "local_recovery_pending_state_v1");
    ASSERT_TRUE(pending);
    const OJson state = OJson::parse(*pending);
    const std::string operationId = state["operation_id"];
    operationId_ = operationId;
    const std::string sourceUmk = state["source_umk_key_id"];
    const std::string sourceDek = state.value("source_personal_dek_head_id", state["source_personal_dek_ids"][0]);
    backend_.enablePersonalAuthority(sourceDek, 1);
    backend_.setDataAccessState("existing");
    std::set<std::string> aliases;
    const std::vector<OJson> candidate = test::privateHistoryWireRecords(database_, kPrincipal, aliases);
    ASSERT_FALSE(candidate.empty());
    std::map<std::string, test::FakeBackend::IdentityAliasRow> bound;
    for (const sqlite::Row& row : test::readOnlyConnection(database_).query("SELECT id FROM users")) {
      bound[test::textOfValue(row.values()[0])] = {};
      aliases.insert(test::textOfValue(row.values()[0]));
    }
    backend_.enableIdentityOwnershipPreflight(kPrincipal, bound);
    test::FakeBackend::RecoveryInspectionState server;
    server.principal = kPrincipal;
    server.umkLatestKeyId = sourceUmk;
    server.activeDekId = sourceDek;
    server.dekIds = state["source_personal_dek_ids"].get<std::vector<std::string>>();
    server.recordDekIds = state["source_record_dek_ids"].get<std::vector<std::string>>();
    server.historyDigest = state.contains("source_pre_rekey") ? state["source_pre_rekey"]["source_history_checkpoint"]
                                                               : state["source_history_checkpoint"];
    test::FakeBackend::RecoveryInspectionState stagedServer = server;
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
    backend_.enableRecoveryInspection(server);
    backend_.enableRecoveryOperations();
    test::FakeBackend::HistorySnapshotScript snapshot;
    snapshot.operationId = operationId;
    snapshot.principal = kPrincipal;
    snapshot.aliases.assign(aliases.begin(), aliases.end());
    snapshot.records = candidate;
    backend_.enableRecoveryHistorySnapshot(snapshot);
    test::FakeRecoveryService::Operation operation;
    operation.operationId = operationId;
    operation.canonicalPrincipalId = kPrincipal;
    operation.sourceUmkKeyId = sourceUmk;
    operation.candidateUmkKeyId = state["candidate_umk_key_id"];
    operation.candidatePersonalDekId = state["candidate_personal_dek_id"];
    operation.sourcePersonalDekId = sourceDek;
    operation.expectedObservationVersion =
        test::FakeBackend::recoveryInspectionDocument(stagedServer)["observation"]["version"];
    operation.expectedHistoryCheckpoint = {{"contract", "personal_history_checkpoint.v1"},
                                           {"status", "available"},
                                           {"digest", snapshot.checkpointDigest},
                                           {"record_count", candidate.size()},
                                           {"tombstone_count", 0}};

    const ProcessResult staged = harness({"--recovery", "stage"});
    ASSERT_EQ(staged.exit.exitCode, 0) << staged.standardOutput << staged.standardError;
    ASSERT_EQ(test::linesStarting(staged.standardOutput, "operation state=candidate_staged").size(), 1u)
        << staged.standardOutput;
    backend_.enableRecoveryInspection(stagedServer);
    const std::optional<std::string> bundle = test::keyringEntryEndingWith(dataRoot(), "local_recovery_pending_key_bundle_v1");
    ASSERT_TRUE(bundle);
    const OJson key = OJson::parse(*bundle);
    operation.recoveryCapability = key.value("recovery_capability", "legacy");
    operation.cutoverGeneration = key.value("cutover_generation", 0);
    service_.addOperation(std::move(operation));
  }

  // The bundle started on the data root, on the tracker's list.
  void openTracker(Bundle& bundle, const std::string& socket, std::unique_ptr<Accessibility>& a11y) {
    ASSERT_TRUE(bundle.waitForLine("QuillvaneStartup milestone=windowSetupComplete")) << bundle.output();
    ASSERT_TRUE(test::waitForReadySnapshot(home_.path() / "sockets" / socket)) << bundle.output();
    const nlohmann::json state = nlohmann::json::parse(test::inspect(home_.path() / "sockets" / socket));
    ASSERT_EQ(state["profile"]["id"], profileId_) << state.dump(2);
    a11y = std::make_unique<Accessibility>();
    ASSERT_TRUE(a11y->attach(bundle.pid())) << "the bundle never joined the accessibility bus";
    ASSERT_NO_FATAL_FAILURE(test::leaveFirstStartOffersForLater(*a11y));
    ASSERT_NE(x11_.waitForWindow(bundle.pid()), static_cast<Window>(None));
    if (!a11y->find(kPushButton, [](const std::string& name) { return name == "Start tracking"; })) {
      ASSERT_NO_FATAL_FAILURE(test::clickOn(*a11y, kPushButton, "Settings"));
      ASSERT_NO_FATAL_FAILURE(test::clickOn(*a11y, kToggleButton, "View: Timeline"));
      ASSERT_NO_FATAL_FAILURE(test::clickOn(*a11y, kMenuItem, "List"));
    }
    ASSERT_TRUE(a11y->waitFor(kPushButton, "Start tracking")) << a11y->describe();
    ASSERT_NO_FATAL_FAILURE(test::leaveFirstStartOffersForLater(*a11y));
  }

  test::TempDir home_;
  test::FakeBackend backend_;
  test::FakeRecoveryService service_;
  fs::path program_;
  X11Client x11_;
  std::string profileId_;
  std::string operationId_;
  fs::path database_;
};

TEST_F(RollbackBundleTest, AHarnessKilledMidRollbackLocksStartUntilTheRollbackIsResumed) {
  ASSERT_NO_FATAL_FAILURE(rekeyAndStage());

  // The harness dies once the server has answered its rollback request,
  // before the answer reaches it.
  std::mutex mutex;
  std::condition_variable changed;
  pid_t child = -1;
  bool killed = false;
  service_.setObserver([&](test::FakeRecoveryService::Route route, const OJson&, int) {
    if (route != test::FakeRecoveryService::Route::rollback) return;
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return child > 0; });
    if (!killed) kill(child, SIGKILL);
    killed = true;
  });
  {
    const pid_t pid = spawnHarness({"--recovery", "rollback:http"});
    ASSERT_GT(pid, 0);
    std::lock_guard lock(mutex);
    child = pid;
  }
  changed.notify_all();
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the harness ended with status " << status;
  service_.setObserver(nullptr);
  ASSERT_EQ(service_.count(test::FakeRecoveryService::Route::rollback), 1u);
  const std::optional<std::string> journal = test::keyringEntryEndingWith(dataRoot(), "personal_recovery_rollback_journal_v1");
  ASSERT_TRUE(journal) << "no rollback journal after the kill";
  EXPECT_EQ(OJson::parse(*journal).value("phase", ""), "local_adopted") << *journal;
  const int storedBefore = epochCount(database_);
  ASSERT_GE(storedBefore, 0);

  {
    Bundle bundle(test::bundleEnvironment(home_.path(), "locked.sock"), program_);
    std::unique_ptr<Accessibility> a11y;
    ASSERT_NO_FATAL_FAILURE(openTracker(bundle, "locked.sock", a11y));
    ASSERT_NO_FATAL_FAILURE(test::clickOn(*a11y, kPushButton, "Start tracking"));
    EXPECT_TRUE(step("Start is refused with a snack bar", [&] {
      return a11y->find(kLabel, [](const std::string& name) { return name == kRefusal; }).has_value();
    })) << a11y->describe();
    const fs::path log = database_.parent_path() / "quillvane.log";
    EXPECT_TRUE(step("the refusal is logged with the recovery's lock",
                     [&] { return test::contentOf(log).find(kRefusalLine) != std::string::npos; }))
        << test::contentOf(log);
    EXPECT_TRUE(a11y->find(kPushButton, [](const std::string& name) { return name == "Start tracking"; }))
        << a11y->describe();
    EXPECT_EQ(epochCount(database_), storedBefore) << "an entry was stored while the rollback stands";
    test::closeBundle(x11_, bundle);
  }

  // A new harness resumes the rollback: the server replays its receipt.
  const ProcessResult resumed = harness({"--recovery", "rollback:http"});
  ASSERT_EQ(resumed.exit.exitCode, 0) << resumed.standardOutput << resumed.standardError;
  ASSERT_EQ(test::linesStarting(resumed.standardOutput, "recovery step=rollback:http phase=completed result=ok").size(),
            1u)
      << resumed.standardOutput;
  EXPECT_TRUE(service_.rollbackReceipt(operationId_));
  EXPECT_FALSE(test::keyringEntryEndingWith(dataRoot(), "local_recovery_pending_state_v1"));

  Bundle bundle(test::bundleEnvironment(home_.path(), "resumed.sock"), program_);
  std::unique_ptr<Accessibility> a11y;
  ASSERT_NO_FATAL_FAILURE(openTracker(bundle, "resumed.sock", a11y));
  ASSERT_NO_FATAL_FAILURE(test::clickOn(*a11y, kPushButton, "Start tracking"));
  EXPECT_TRUE(step("Start records once the rollback is done", [&] {
    return a11y->find(kPushButton, [](const std::string& name) { return name == "Stop tracking"; }).has_value();
  })) << a11y->describe();
  EXPECT_TRUE(step("the entry is stored", [&] { return epochCount(database_) == storedBefore + 1; }))
      << epochCount(database_);
  test::closeBundle(x11_, bundle);
}

}  // namespace
}  // namespace qv
