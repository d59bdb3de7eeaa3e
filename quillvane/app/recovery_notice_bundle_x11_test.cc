// The recovery notice of "Privacy and Sync" in the real bundle, over a
// profile that the session harness re-keyed and staged on the bundle's own
// data root, with the session's real keyring and the loopback backend and
// recovery service: the notice with its hint and panels, and the panels
// walked from there to a completed recovery. Only the pointer acts, through
// XTest; the widgets are found through the accessibility bus. Each test
// keeps to its own home, data root and keyring entries (those of its own
// profile), so the display tests beside it are left alone.
#include <signal.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/async/clock.h"
#include "quillvane/app/testing/bundle_driver.h"
#include "quillvane/app/testing/keyring_entries.h"
#include "quillvane/app/testing/store_rows.h"
#include "quillvane/synchronization/filesystem/filesystem_key_store.h"
#include "quillvane/tools/private_history_wire_test_support.h"
#include "quillvane/tools/session_harness_test_support.h"
#include "quillvane_crypto/base64url.h"
#include "sql/sqlite/connection.h"
#include "testing/fakes/fake_backend.h"
#include "testing/fakes/fake_recovery_service.h"
#include "testing/fakes/temp_dir.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using OJson = nlohmann::ordered_json;
using test::Accessibility;
using test::Bundle;
using test::kLabel;
using test::kMenuItem;
using test::kPushButton;
using test::kText;
using test::kToggleButton;
using test::step;
using test::X11Client;

constexpr unsigned kCheckBox = 7;
constexpr unsigned kRadioButton = 44;
constexpr char kPrincipal[] = "harness-user";
constexpr char kPendingSentence[] =
    "Local recovery is pending. Synchronization stays off until recovery is completed or safely rolled back.";
constexpr char kCompletionReady[] = "Recovery completion is ready to resume.";
constexpr char kBackupHint[] =
    "Keep the pre-re-key backup available. Candidate-era edits remain protected on this device.";

class RecoveryNoticeBundleTest : public ::testing::Test {
 protected:
  RecoveryNoticeBundleTest() : backend_(kPrincipal, SystemClock::instance().now().seconds()), service_(backend_) {
    test::makeSocketsFolder(home_.path());
    test::prepareHarnessAccount(backend_, kPrincipal);
    backend_.enableSyncService();
  }
  ~RecoveryNoticeBundleTest() override {
    test::clearKeyringEntriesOf(dataRoot());
  }

  void SetUp() override {
    program_ = test::copyBundleConfigured(home_.path(),
                                          [&](nlohmann::json& config) { test::pointAtBackend(config, backend_); });
  }

  fs::path dataRoot() const { return home_.path() / "home" / ".config" / "quillvane"; }

  ProcessResult harness(std::vector<std::string> arguments) const {
    return test::runSignedInHarness(dataRoot(), backend_.baseUrl(), std::move(arguments));
  }

  // The value this test's profile keeps under `key` in the keyring.
  std::optional<std::string> profileEntry(const std::string& key) const {
    return test::keyringEntryEndingWith(dataRoot(), key);
  }

  // A re-key by `--recovery rekey`, the server as it left it, then the
  // staging of its candidate by `--recovery stage`: the hold stands, the
  // operation is open on the recovery service.
  void rekeyAndStage() {
    fs::create_directories(dataRoot());
    const ProcessResult seeded = harness({"--seed-personal-access", "--http-sync", "--seed-local-only-epochs", "3"});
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

    const std::optional<std::string> pending = profileEntry("local_recovery_pending_state_v1");
    ASSERT_TRUE(pending);
    const OJson state = OJson::parse(*pending);
    operationId_ = state["operation_id"].get<std::string>();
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
    stagedServer.operations = {{{"operation_id", operationId_},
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
    snapshot.operationId = operationId_;
    snapshot.principal = kPrincipal;
    snapshot.aliases.assign(aliases.begin(), aliases.end());
    snapshot.records = candidate;
    backend_.enableRecoveryHistorySnapshot(snapshot);
    test::FakeRecoveryService::Operation operation;
    operation.operationId = operationId_;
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
    records_ = candidate.size();

    const ProcessResult staged = harness({"--recovery", "stage"});
    ASSERT_EQ(staged.exit.exitCode, 0) << staged.standardOutput << staged.standardError;
    ASSERT_EQ(test::linesStarting(staged.standardOutput, "operation state=candidate_staged").size(), 1u)
        << staged.standardOutput;
    backend_.enableRecoveryInspection(stagedServer);
    const std::optional<std::string> bundle = profileEntry("local_recovery_pending_key_bundle_v1");
    ASSERT_TRUE(bundle);
    const OJson key = OJson::parse(*bundle);
    operation.recoveryCapability = key.value("recovery_capability", "legacy");
    operation.cutoverGeneration = key.value("cutover_generation", 0);
    service_.addOperation(std::move(operation));
    // The candidate authority's enrollment and lineage, which the forward
    // recovery requires; the staged key pair as the server stores it.
    if (key.contains("candidate_umk_keypair") && key["candidate_umk_keypair"].is_object()) {
      OJson keypair = key["candidate_umk_keypair"];
      if (!keypair.contains("id")) keypair["id"] = "5e0c1d2e-3a4b-4c5d-8e6f-7a8b9c0d1e2a";
      if (!keypair.contains("generation")) keypair["generation"] = 1;
      if (!keypair.contains("metadata")) keypair["metadata"] = {{"alg", "X25519"}};
      backend_.seedUmkKeypair(keypair);
    }
    backend_.enableSourceAuthorityEnrollment(kPrincipal, "recovery_promotion");
    backend_.enableUmkAuthorityLineage();
  }

  // As the server does on a verified completion: the candidate's access
  // method and data key become the account's authority.
  void promoteTheCandidateOnCompletion() {
    const std::optional<std::string> pending = profileEntry("local_recovery_pending_state_v1");
    ASSERT_TRUE(pending);
    const std::string candidateDek = OJson::parse(*pending)["candidate_personal_dek_id"];
    service_.setObserver([this, candidateDek](test::FakeRecoveryService::Route route, const OJson&, int status) {
      if (route != test::FakeRecoveryService::Route::completion || status != 200) return;
      for (const test::FakeBackend::RecoveryOperationStage& stage : backend_.recoveryOperationStages()) {
        if (stage.status != 200) continue;
        OJson row = stage.material;
        row["user_id"] = kPrincipal;
        if (stage.step == "candidate_access_method") backend_.seedUmkWrap(row);
        if (stage.step == "personal_dek_wrap" && row.value("dek_id", "") == candidateDek) {
          backend_.seedPersonalDekWrap(row);
        }
      }
      backend_.setActivePersonalDek(candidateDek, 5);
    });
  }

  static bool labelShows(Accessibility& a11y, const std::string& text) {
    return a11y.find(kLabel, [&](const std::string& name) { return name == text; }).has_value();
  }
  static std::string labelText(Accessibility& a11y, const std::string& name) {
    std::optional<test::Node> node = a11y.find(kLabel, [&](const std::string& text) { return text == name; });
    return node ? a11y.textOf(*node) : std::string();
  }
  static bool buttonShows(Accessibility& a11y, const std::string& text) {
    return a11y.find(kPushButton, [&](const std::string& name) { return name == text; }).has_value();
  }

  // The bundle on the data root, from the tracker to "Privacy and Sync" as a
  // person goes there.
  void openPrivacyAndSync(Bundle& bundle, const std::string& socket, std::unique_ptr<Accessibility>& a11y,
                          Window& window, const std::string& notice = "Local recovery pending") {
    ASSERT_TRUE(bundle.waitForLine("QuillvaneStartup milestone=windowSetupComplete")) << bundle.output();
    ASSERT_TRUE(test::waitForReadySnapshot(home_.path() / "sockets" / socket)) << bundle.output();
    const nlohmann::json state = nlohmann::json::parse(test::inspect(home_.path() / "sockets" / socket));
    ASSERT_EQ(state["profile"]["id"], profileId_) << state.dump(2);
    a11y = std::make_unique<Accessibility>();
    ASSERT_TRUE(a11y->attach(bundle.pid())) << "the bundle never joined the accessibility bus";
    window = x11_.waitForWindow(bundle.pid());
    ASSERT_NE(window, static_cast<Window>(None));
    ASSERT_NO_FATAL_FAILURE(test::leaveFirstStartOffersForLater(*a11y));
    if (!buttonShows(*a11y, "Start tracking")) {
      ASSERT_NO_FATAL_FAILURE(test::clickOn(*a11y, kPushButton, "Settings"));
      ASSERT_NO_FATAL_FAILURE(test::clickOn(*a11y, kToggleButton, "View: Timeline"));
      ASSERT_NO_FATAL_FAILURE(test::clickOn(*a11y, kMenuItem, "List"));
    }
    ASSERT_TRUE(a11y->waitFor(kPushButton, "Start tracking")) << a11y->describe();
    ASSERT_NO_FATAL_FAILURE(test::leaveFirstStartOffersForLater(*a11y));
    ASSERT_NO_FATAL_FAILURE(test::clickOn(*a11y, kPushButton, "Settings"));
    ASSERT_TRUE(a11y->waitFor(kPushButton, "Export to CSV")) << "the sheet is not open in\n" << a11y->describe();
    ASSERT_NO_FATAL_FAILURE(test::clickInView(*a11y, kPushButton, "Privacy and Sync", x11_.geometryOf(window)));
    ASSERT_TRUE(step("the page opens with the recovery notice", [&] {
      return labelShows(*a11y, "Privacy and Sync") && labelShows(*a11y, notice);
    })) << a11y->describe();
  }

  // From the pending notice, as a person goes: inspect, resolve the equal
  // history, choose HTTP sync and complete; the first run pauses at the
  // candidate's lineage and the second is started once it is checkpointed.
  void resolveAndComplete(Accessibility& a11y, Window window) {
    const auto geometry = [&] { return x11_.geometryOf(window); };
    ASSERT_NO_FATAL_FAILURE(test::clickInView(a11y, kPushButton, "Inspect server safely", geometry()));
    ASSERT_TRUE(step("the inspection's outcome shows", [&] { return labelShows(a11y, "Inspection outcome"); }))
        << a11y.describe();
    // The staged candidate brings the history resolution, below the fold.
    ASSERT_NO_FATAL_FAILURE(test::clickInView(a11y, kPushButton, "Resolve Personal history", geometry()));
    ASSERT_TRUE(step("the equal history is offered", [&] {
      return a11y.find(kRadioButton, [](const std::string& name) {
        return name == "Use the equal history automatically";
      }).has_value();
    })) << a11y.describe();
    ASSERT_NO_FATAL_FAILURE(test::clickInView(a11y, kPushButton, "Finalize history", geometry()));
    ASSERT_TRUE(a11y.waitFor(kPushButton, "Cancel")) << a11y.describe();
    // The dialog's button, not the panel's under it.
    std::optional<test::Node> finalize = a11y.findLast(kPushButton, "Finalize history");
    ASSERT_TRUE(finalize) << a11y.describe();
    ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, *finalize));
    ASSERT_TRUE(step("the resolved history is protected", [&] {
      return labelShows(a11y, "Personal history is resolved and protected for the next step.");
    })) << a11y.describe();

    std::optional<test::Node> http =
        test::scrollIntoView(a11y, kRadioButton, "Restore HTTP sync after completion", geometry());
    ASSERT_TRUE(http) << a11y.describe();
    ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, *http));
    ASSERT_NO_FATAL_FAILURE(test::clickInView(a11y, kPushButton, "Reconnect and complete recovery", geometry()));
    ASSERT_TRUE(a11y.waitFor(kPushButton, "Continue forward")) << a11y.describe();
    ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Continue forward"));
    // The first run enrols the candidate authority; its lineage head is the
    // account's other device's to checkpoint, so that run pauses there and
    // the person resumes once it is.
    ASSERT_TRUE(step("the completion pauses at the lineage", [&] {
      return labelText(a11y, "Completion status") == "Recovery completion paused safely and can be resumed.";
    })) << recoveryLog() << routesSeen();
    // The panel says only that it paused; the log says why.
    EXPECT_TRUE(step("the pause is logged with its reason", [&] {
      return recoveryLog().find("[Recovery Completion] Paused at phase none: Candidate Personal authority lineage "
                                "read-back remains unverified.") != std::string::npos;
    })) << recoveryLog();
    backend_.commitLineageCheckpointElsewhere();
    ASSERT_NO_FATAL_FAILURE(test::clickInView(a11y, kPushButton, "Reconnect and complete recovery", geometry()));
    ASSERT_TRUE(a11y.waitFor(kPushButton, "Continue forward")) << a11y.describe();
    ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Continue forward"));
  }

  // Back to the tracker and in again: no notice, and HTTP sync is on.
  void expectSettledWithHttpSync(Accessibility& a11y, Window window) {
    ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Back"));
    ASSERT_TRUE(a11y.waitFor(kPushButton, "Start tracking")) << a11y.describe();
    ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Settings"));
    ASSERT_TRUE(a11y.waitFor(kPushButton, "Export to CSV")) << a11y.describe();
    ASSERT_NO_FATAL_FAILURE(test::clickInView(a11y, kPushButton, "Privacy and Sync", x11_.geometryOf(window)));
    ASSERT_TRUE(step("the page opens without a recovery notice and with HTTP sync on", [&] {
      std::optional<test::Node> http =
          a11y.find(kToggleButton, [](const std::string& name) { return name == "HTTP Sync"; });
      return labelShows(a11y, "Privacy and Sync") && !labelShows(a11y, "Local recovery pending") &&
             !labelShows(a11y, kCompletionReady) && http && http->checked;
    })) << a11y.describe() << recoveryLog();
    // The sync started from the recovery's upload rebaseline.
    EXPECT_EQ(test::contentOf(database_.parent_path() / "quillvane.log").find("Failed to decode cursor"),
              std::string::npos)
        << recoveryLog();
  }

  std::string supportCode(Accessibility& a11y, Window window) {
    std::optional<test::Node> code = test::scrollIntoView(a11y, kLabel, "Support code", x11_.geometryOf(window));
    return code ? "support code: " + a11y.textOf(*code) + "\n" : std::string("no support code\n");
  }
  std::string routesSeen() const {
    using Route = test::FakeRecoveryService::Route;
    std::string seen;
    const std::pair<Route, const char*> routes[] = {
        {Route::status, "status"},   {Route::hold, "hold"},         {Route::stagingPage, "stagingPage"},
        {Route::stagingComplete, "stagingComplete"}, {Route::advance, "advance"}, {Route::apply, "apply"},
        {Route::fetch, "fetch"},     {Route::readback, "readback"}, {Route::completion, "completion"},
        {Route::cleanup, "cleanup"}};
    for (const auto& [route, name] : routes) seen += std::string(name) + "=" + std::to_string(service_.count(route)) + " ";
    return seen + "\n";
  }

  // The bundle's log lines of the recovery, for a failure's message.
  std::string recoveryLog() const {
    std::istringstream lines(test::contentOf(database_.parent_path() / "quillvane.log"));
    std::string kept;
    for (std::string line; std::getline(lines, line);) {
      if (line.find("[W]") != std::string::npos || line.find("[E]") != std::string::npos ||
          line.find("ecovery") != std::string::npos || line.find("ompletion") != std::string::npos) {
        kept += line + "\n";
      }
    }
    return kept;
  }

  test::TempDir home_;
  test::FakeBackend backend_;
  test::FakeRecoveryService service_;
  fs::path program_;
  X11Client x11_;
  std::string profileId_;
  std::string operationId_;
  fs::path database_;
  std::size_t records_ = 0;
};

TEST_F(RecoveryNoticeBundleTest, AStagedProfileShowsThePendingNoticeWithItsHintAndPanels) {
  ASSERT_NO_FATAL_FAILURE(rekeyAndStage());
  Bundle bundle(test::bundleEnvironment(home_.path(), "pending.sock"), program_);
  std::unique_ptr<Accessibility> a11y;
  Window window = None;
  ASSERT_NO_FATAL_FAILURE(openPrivacyAndSync(bundle, "pending.sock", a11y, window));

  EXPECT_TRUE(labelShows(*a11y, kPendingSentence)) << a11y->describe();
  EXPECT_TRUE(labelShows(*a11y, kBackupHint)) << a11y->describe();
  // The panels of a pending hold: rollback, inspection, identity repair.
  for (const char* panel : {"Safely roll back local re-key", "Inspect server safely", "Check identity repair"}) {
    EXPECT_TRUE(test::scrollIntoView(*a11y, kPushButton, panel, x11_.geometryOf(window))) << panel << "\n"
                                                                                           << a11y->describe();
  }
  // Nothing was journaled: the identity panel opened silent.
  EXPECT_FALSE(labelShows(*a11y, "A pending identity repair needs attention."));
  EXPECT_EQ(backend_.countOf("POST", std::string(test::FakeBackend::kIdentityMutationsPath) + "commits/"), 0u);
  // The staging asked the preflight before; the press asks once more.
  const std::size_t preflights = backend_.countOf("POST", test::FakeBackend::kIdentityPreflightPath);

  // The identity check asks the server once; every alias is bound.
  ASSERT_NO_FATAL_FAILURE(test::clickInView(*a11y, kPushButton, "Check identity repair", x11_.geometryOf(window)));
  EXPECT_TRUE(step("the check finds nothing eligible",
                   [&] { return labelShows(*a11y, "No local identity is eligible for automatic repair."); }))
      << a11y->describe();
  EXPECT_EQ(backend_.countOf("POST", test::FakeBackend::kIdentityPreflightPath), preflights + 1);
  EXPECT_FALSE(a11y->find(kPushButton, [](const std::string& name) { return name.rfind("Review \u201C", 0) == 0; }));
  EXPECT_TRUE(profileEntry("local_recovery_pending_state_v1")) << "the notice changed the hold";
  test::closeBundle(x11_, bundle);
}

// The walk of a person from the notice to a completed recovery. The
// completion's local cleanup reads the candidate keys while the hold it
// clears still stands, and its sync step asks the start-up check again once
// the hold is gone; both refused in a real session before.
TEST_F(RecoveryNoticeBundleTest, FromTheNoticeTheStagedRecoveryIsResolvedAndCompletedWithHttpSync) {
  ASSERT_NO_FATAL_FAILURE(rekeyAndStage());
  ASSERT_NO_FATAL_FAILURE(promoteTheCandidateOnCompletion());
  Bundle bundle(test::bundleEnvironment(home_.path(), "walk.sock"), program_);
  std::unique_ptr<Accessibility> a11y;
  Window window = None;
  ASSERT_NO_FATAL_FAILURE(openPrivacyAndSync(bundle, "walk.sock", a11y, window));

  ASSERT_NO_FATAL_FAILURE(resolveAndComplete(*a11y, window));
  // The hold goes with the panels it hosted, the completion panel and its
  // result among them; the page then shows the outcome.
  ASSERT_TRUE(step("the completion ends", [&] {
    const std::optional<std::string> journal = profileEntry("personal_recovery_completion_journal_v1");
    return journal && OJson::parse(*journal).value("phase", "") == "completed";
  })) << a11y->describe() << recoveryLog() << supportCode(*a11y, window) << routesSeen()
      << profileEntry("personal_recovery_completion_journal_v1").value_or("no journal");
  EXPECT_FALSE(profileEntry("local_recovery_pending_state_v1")) << "the hold stands";
  const std::optional<std::string> journal = profileEntry("personal_recovery_completion_journal_v1");
  ASSERT_TRUE(journal);
  EXPECT_EQ(OJson::parse(*journal).value("phase", ""), "completed") << *journal;
  EXPECT_EQ(OJson::parse(*journal).value("sync_selection", ""), "http") << *journal;
  ASSERT_NO_FATAL_FAILURE(expectSettledWithHttpSync(*a11y, window));
  EXPECT_EQ(service_.count(test::FakeRecoveryService::Route::completion), 1u) << routesSeen();
  EXPECT_EQ(service_.count(test::FakeRecoveryService::Route::cleanup), 1u) << routesSeen();
  test::closeBundle(x11_, bundle);
}

// A completion killed once it has cleared the hold, while its first sync
// waits for the server: the restarted bundle has no pending notice left to
// resume it from, and the page's completion card finishes it.
TEST_F(RecoveryNoticeBundleTest, ACompletionKilledAfterClearingTheHoldIsFinishedFromTheRestartedBundle) {
  ASSERT_NO_FATAL_FAILURE(rekeyAndStage());
  ASSERT_NO_FATAL_FAILURE(promoteTheCandidateOnCompletion());
  constexpr char kHandshake[] = "/sync/handshake/";
  const std::size_t handshakes = backend_.countOf("POST", kHandshake);
  backend_.hangOnce("POST", kHandshake);
  {
    Bundle bundle(test::bundleEnvironment(home_.path(), "killed.sock"), program_);
    std::unique_ptr<Accessibility> a11y;
    Window window = None;
    ASSERT_NO_FATAL_FAILURE(openPrivacyAndSync(bundle, "killed.sock", a11y, window));
    ASSERT_NO_FATAL_FAILURE(resolveAndComplete(*a11y, window));
    ASSERT_TRUE(step("the completion's first sync reaches the server",
                     [&] { return backend_.countOf("POST", kHandshake) > handshakes; }))
        << recoveryLog() << routesSeen();
    a11y.reset();
    ASSERT_EQ(kill(bundle.pid(), SIGKILL), 0);
    ASSERT_EQ(bundle.waitForExit(), 128 + SIGKILL);
  }
  const std::optional<std::string> stopped = profileEntry("personal_recovery_completion_journal_v1");
  ASSERT_TRUE(stopped) << "no completion journal after the kill";
  EXPECT_EQ(OJson::parse(*stopped).value("phase", ""), "pendingCleared") << *stopped;
  EXPECT_FALSE(profileEntry("local_recovery_pending_state_v1")) << "the hold stands";

  Bundle bundle(test::bundleEnvironment(home_.path(), "resumed.sock"), program_);
  std::unique_ptr<Accessibility> a11y;
  Window window = None;
  ASSERT_NO_FATAL_FAILURE(openPrivacyAndSync(bundle, "resumed.sock", a11y, window, kCompletionReady));
  EXPECT_FALSE(labelShows(*a11y, "Local recovery pending")) << a11y->describe();
  ASSERT_NO_FATAL_FAILURE(
      test::clickInView(*a11y, kPushButton, "Reconnect and complete recovery", x11_.geometryOf(window)));
  ASSERT_TRUE(a11y->waitFor(kPushButton, "Continue forward")) << a11y->describe();
  ASSERT_NO_FATAL_FAILURE(test::clickOn(*a11y, kPushButton, "Continue forward"));
  ASSERT_TRUE(step("the completion ends", [&] { return labelShows(*a11y, "Personal recovery is complete."); }))
      << a11y->describe() << recoveryLog() << routesSeen();
  EXPECT_FALSE(labelShows(*a11y, kCompletionReady)) << "the card still offers the finished completion";
  const std::optional<std::string> journal = profileEntry("personal_recovery_completion_journal_v1");
  ASSERT_TRUE(journal);
  EXPECT_EQ(OJson::parse(*journal).value("phase", ""), "completed") << *journal;
  EXPECT_EQ(OJson::parse(*journal).value("sync_selection", ""), "http") << *journal;
  EXPECT_GT(backend_.countOf("POST", kHandshake), handshakes + 1);
  ASSERT_NO_FATAL_FAILURE(expectSettledWithHttpSync(*a11y, window));
  // The server's steps were done before the kill and are not asked again.
  EXPECT_EQ(service_.count(test::FakeRecoveryService::Route::completion), 1u) << routesSeen();
  EXPECT_EQ(service_.count(test::FakeRecoveryService::Route::cleanup), 1u) << routesSeen();
  test::closeBundle(x11_, bundle);
}

// Like scrollIntoView, for an object above the fold too: the wheel first
// turns up until it shows or the page's top does, then down to it.
std::optional<test::Node> reveal(Accessibility& a11y, unsigned role, const std::string& name,
                                 const std::array<int, 4>& window) {
  const auto matches = [&](const std::string& text) { return text == name; };
  const auto atTop = [&] {
    return a11y.find(kLabel, [](const std::string& text) { return text == "Local recovery pending"; }).has_value();
  };
  for (int turn = 0; turn < 24 && !a11y.find(role, matches) && !atTop(); ++turn) {
    if (!test::movePointer(window[0] + window[2] / 2, window[1] + window[3] * 3 / 4) ||
        !test::runXdotool({"click", "--repeat", "2", "--delay", "50", "4"})) {
      return std::nullopt;
    }
    // Scrolling is animated: the next look waits until two reads agree.
    std::optional<std::optional<std::array<int, 4>>> before;
    Accessibility::eventually([&] {
      std::optional<test::Node> top = a11y.find(kLabel, [](const std::string&) { return true; });
      std::optional<std::array<int, 4>> now = top ? a11y.extents(*top) : std::nullopt;
      const bool still = before.has_value() && *before == now;
      before = now;
      return still;
    });
  }
  return test::scrollIntoView(a11y, role, name, window);
}

// The keyring's list of local profiles is the device's, one profile per
// principal: a second device of the same account on the same keyring keeps
// a list of its own, which stands in the keyring only while it runs.
constexpr char kProfileRegistryKey[] = "quillvane_local_profile_registry_v1";

// Device B of the account: a data root of its own beside A's, on the same
// keyring and loopback backend, run by the session harness. Its keyring
// entries go with it, and the list of profiles is put back as A left it.
class SecondDevice {
 public:
  SecondDevice(fs::path root, std::string backendUrl) : root_(std::move(root)), url_(std::move(backendUrl)) {
    fs::create_directories(root_);
    registryBefore_ = test::keyringValue(kProfileRegistryKey);
  }
  ~SecondDevice() {
    test::clearKeyringEntriesOf(root_);
    if (const std::optional<std::string>& kept = registryOfA_ ? registryOfA_ : registryBefore_) {
      test::storeKeyringEntry(kProfileRegistryKey, *kept);
    }
  }
  SecondDevice(const SecondDevice&) = delete;
  SecondDevice& operator=(const SecondDevice&) = delete;

  // Seeded and re-keyed before A has a profile, so A's runs make their own.
  void setUpBeforeA() {
    const ProcessResult seeded = run({"--seed-personal-access", "--http-sync", "--seed-local-only-epochs", "3"});
    ASSERT_EQ(seeded.exit.exitCode, 0) << seeded.standardOutput << seeded.standardError;
    const std::vector<std::string> profile = test::linesStarting(seeded.standardOutput, "seeded profile=");
    ASSERT_EQ(profile.size(), 1u) << seeded.standardOutput;
    profileId_ = profile[0].substr(std::string("seeded profile=").size());
    const ProcessResult rekeyed = run({"--recovery", "rekey"});
    ASSERT_EQ(rekeyed.exit.exitCode, 0) << rekeyed.standardOutput << rekeyed.standardError;
    ASSERT_EQ(test::linesStarting(rekeyed.standardOutput, "hold state=local_history_committed").size(), 1u)
        << seeded.standardOutput << rekeyed.standardOutput;
  }
  // Once A has its profile: B's runs leave A's list in the keyring.
  void keepRegistryOfA() { registryOfA_ = test::keyringValue(kProfileRegistryKey); }

  // A run with B's own list of profiles in the keyring (none at first).
  ProcessResult run(std::vector<std::string> arguments) {
    if (registryOfB_) {
      test::storeKeyringEntry(kProfileRegistryKey, *registryOfB_);
    } else {
      test::clearKeyringEntry(kProfileRegistryKey);
    }
    ProcessResult result = test::runSignedInHarness(root_, url_, std::move(arguments));
    registryOfB_ = test::keyringValue(kProfileRegistryKey);
    if (registryOfA_) {
      test::storeKeyringEntry(kProfileRegistryKey, *registryOfA_);
    } else {
      test::clearKeyringEntry(kProfileRegistryKey);
    }
    return result;
  }

  std::optional<std::string> entry(const std::string& key) const { return test::keyringEntryEndingWith(root_, key); }
  const std::string& profileId() const { return profileId_; }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
  std::string url_;
  std::string profileId_;
  std::optional<std::string> registryBefore_;
  std::optional<std::string> registryOfA_;
  std::optional<std::string> registryOfB_;
};

// As the recovery inspection lists an operation of the hold `state`.
OJson operationEntryOf(const OJson& state, const std::string& phase) {
  OJson sourceIds = state["source_personal_dek_ids"];
  for (const OJson& id : state["source_record_dek_ids"]) {
    if (std::find(sourceIds.begin(), sourceIds.end(), id) == sourceIds.end()) sourceIds.push_back(id);
  }
  return {{"operation_id", state["operation_id"]},
          {"source_umk_key_id", state["source_umk_key_id"]},
          {"candidate_umk_key_id", state["candidate_umk_key_id"]},
          {"source_personal_dek_ids", sourceIds},
          {"candidate_personal_dek_id", state["candidate_personal_dek_id"]},
          {"state", phase},
          {"verified_steps", OJson::array()},
          {"blockers", OJson::array()}};
}

test::FakeRecoveryService::CompetingCandidate competitorOf(const OJson& state, std::string label) {
  return {state["operation_id"], state["source_umk_key_id"], state["candidate_umk_key_id"],
          state["candidate_personal_dek_id"], std::move(label), "Access Code"};
}

// The owners of a profile's private history and its local users: the
// account's aliases on that device.
std::set<std::string> aliasesIn(const fs::path& database) {
  std::set<std::string> aliases;
  test::privateHistoryWireRecords(database, kPrincipal, aliases);
  for (const sqlite::Row& row : test::readOnlyConnection(database).query("SELECT id FROM users")) {
    aliases.insert(test::textOfValue(row.values()[0]));
  }
  return aliases;
}

// What B's staging gives the server of B's candidate: its one recovery wrap
// of the candidate UMK (the Access Code its re-key made) and the candidate
// DEK wrapped by that UMK, as B keeps them and sends them. How many of
// each, UMK wraps and DEK wraps, were published.
std::pair<int, int> publishCandidateAccessOf(test::FakeBackend& backend, const SecondDevice& device,
                                             const OJson& state) {
  std::pair<int, int> published;
  const OJson recoveryWraps = OJson::parse(device.entry("epoch_recovery_wraps_v2").value_or("{}"));
  const OJson umkWraps = recoveryWraps.value("umk", OJson::object());
  for (const auto& [wrapId, wrap] : umkWraps.items()) {
    if (wrap.value("key_id", "") != state["candidate_umk_key_id"] || wrap.value("wrap_type", "") != "recovery") {
      continue;
    }
    backend.seedUmkWrap({{"wrap_id", wrap["wrap_id"]},
                         {"wrap_type", wrap["wrap_type"]},
                         {"key_id", wrap["key_id"]},
                         {"ciphertext", wrap["ciphertext"]},
                         {"metadata", wrap["metadata"]},
                         {"scope", "umk"},
                         {"user_id", kPrincipal}});
    ++published.first;
  }
  const OJson dekWraps = OJson::parse(device.entry("epoch_dek_wraps_v1").value_or("{}"));
  const OJson personalWraps = dekWraps.value("personal", OJson::object());
  for (const auto& [wrapId, wrap] : personalWraps.items()) {
    if (wrap.value("dek_id", "") != state["candidate_personal_dek_id"] ||
        wrap.value("access_key_id", "") != state["candidate_umk_key_id"]) {
      continue;
    }
    OJson metadata = OJson::object();
    const OJson kept = wrap.value("metadata", OJson::object());
    for (const auto& [key, value] : kept.items()) {
      if (key.rfind("uploaded_to_server", 0) != 0 && key != "last_upload_attempt_id") metadata[key] = value;
    }
    metadata["wrap_id"] = wrap["wrap_id"];
    backend.seedPersonalDekWrap({{"dek_id", wrap["dek_id"]},
                                 {"umk_key_id", wrap["access_key_id"]},
                                 {"wrap_id", wrap["wrap_id"]},
                                 {"ciphertext", wrap["ciphertext"]},
                                 {"metadata", metadata},
                                 {"user_id", kPrincipal}});
    ++published.second;
  }
  return published;
}

// Two devices of one account re-keyed at once: the server holds both
// candidates as one competing set. In A's bundle the person inspects them,
// B contributes its history from its own device meanwhile, the person
// refreshes, contributes A's, unlocks B's candidate with B's Access Code,
// reviews and has the server select A's operation.
TEST_F(RecoveryNoticeBundleTest, BsAccessCodeTypedIntoAsCandidatePanelSelectsOneRecoveryOperation) {
  SecondDevice deviceB(home_.path() / "device-b", backend_.baseUrl());
  ASSERT_NO_FATAL_FAILURE(deviceB.setUpBeforeA());
  // B's own account keys go: A re-keys an account as A knows it, and of B
  // the server keeps only its candidate's access (below).
  backend_.enablePortalKeys(kPrincipal);
  backend_.enablePersonalAuthority("9d8e7f6a-5b4c-4d3e-8f2a-1b0c9d8e7f6a");
  backend_.setDataAccessState("not_set_up");
  ASSERT_NO_FATAL_FAILURE(rekeyAndStage());
  deviceB.keepRegistryOfA();
  ASSERT_NE(deviceB.profileId(), profileId_);

  const OJson stateA = OJson::parse(profileEntry("local_recovery_pending_state_v1").value_or("{}"));
  const OJson stateB = OJson::parse(deviceB.entry("local_recovery_pending_state_v1").value_or("{}"));
  const OJson bundleB = OJson::parse(deviceB.entry("local_recovery_pending_key_bundle_v1").value_or("{}"));
  ASSERT_TRUE(stateB.contains("operation_id") && bundleB.contains("backup_unlock_secret")) << stateB.dump();
  const std::string operationB = stateB["operation_id"];
  const crypto::Bytes secretB = crypto::base64UrlDecode(bundleB["backup_unlock_secret"].get<std::string>());
  const std::string accessCodeB = FilesystemKeyStore::formatRecoveryCode(secretB);

  // The server: both operations in one competition, resolved and unheld,
  // A's source as the account's authority; every alias of both devices is
  // the account's.
  const fs::path databaseB = deviceB.root() / "profiles" / deviceB.profileId() / "local.sqlite";
  const std::set<std::string> aliasesA = aliasesIn(database_);
  std::set<std::string> aliases = aliasesIn(databaseB);
  aliases.insert(aliasesA.begin(), aliasesA.end());
  std::map<std::string, test::FakeBackend::IdentityAliasRow> bound;
  for (const std::string& alias : aliases) bound[alias] = {};
  backend_.enableIdentityOwnershipPreflight(kPrincipal, bound);
  test::FakeBackend::RecoveryInspectionState competing;
  competing.principal = kPrincipal;
  competing.umkLatestKeyId = stateA["source_umk_key_id"];
  competing.activeDekId = stateA.value("source_personal_dek_head_id", stateA["source_personal_dek_ids"][0]);
  competing.dekIds = stateA["source_personal_dek_ids"].get<std::vector<std::string>>();
  competing.recordDekIds = stateA["source_record_dek_ids"].get<std::vector<std::string>>();
  competing.historyDigest = stateA["source_pre_rekey"]["source_history_checkpoint"];
  competing.operationPresent = true;
  competing.operationStatus = "competing";
  competing.holdPresent = false;
  competing.operations = {operationEntryOf(stateA, "candidate_staged"), operationEntryOf(stateB, "conflicting")};
  backend_.enableRecoveryInspection(competing);
  service_.addCompetingSet(kPrincipal, std::vector<std::string>(aliases.begin(), aliases.end()),
                           {competitorOf(stateA, "Work laptop"), competitorOf(stateB, "Home desktop")});
  ASSERT_EQ(publishCandidateAccessOf(backend_, deviceB, stateB), std::make_pair(1, 1));
  // The server's history, A's candidate history, as each operation reads it.
  std::set<std::string> unused;
  const auto serveFor = [&](const std::string& operationId) {
    test::FakeBackend::HistorySnapshotScript snapshot;
    snapshot.operationId = operationId;
    snapshot.principal = kPrincipal;
    const std::set<std::string>& listed = operationId == operationId_ ? aliasesA : aliases;
    snapshot.aliases.assign(listed.begin(), listed.end());
    snapshot.records = test::privateHistoryWireRecords(database_, kPrincipal, unused);
    backend_.enableRecoveryHistorySnapshot(snapshot);
  };
  serveFor(operationId_);

  Bundle bundle(test::bundleEnvironment(home_.path(), "candidates.sock"), program_);
  std::unique_ptr<Accessibility> a11y;
  Window window = None;
  ASSERT_NO_FATAL_FAILURE(openPrivacyAndSync(bundle, "candidates.sock", a11y, window));
  const auto geometry = [&] { return x11_.geometryOf(window); };
  const auto failureShown = [&] {
    return labelText(*a11y, "Competing Personal recovery candidates could not be resolved.") + "\n" +
           a11y->describe() + recoveryLog();
  };

  // The page scrolls: an object outside the window is not showing until it
  // is scrolled into view, as a person scrolls to it.
  const auto inView = [&](unsigned role, const std::string& name) {
    return reveal(*a11y, role, name, geometry());
  };
  constexpr char kConfirm[] = "I confirm this device authority and every conflict choice.";
  constexpr char kMissing[] =
      "A missing candidate is not empty. Open its originating device to contribute its encrypted Personal history.";

  constexpr char kOwnRole[] = "This device can continue this candidate as authority";
  constexpr char kOtherRole[] = "History contributor only. Continue as authority from its originating device.";
  constexpr char kContributed[] = "Encrypted history available";
  constexpr char kRequired[] = "History contribution required";
  // A candidate's row, top to bottom, below its label: A's ends with its
  // role, B's with the label of its Access Code field.
  const auto rowOf = [&](const std::string& label, unsigned lastRole, const std::string& last) {
    std::vector<std::string> texts;
    if (!inView(kLabel, label) || !inView(lastRole, last)) return texts;
    bool inRow = false;
    for (const test::Node& node : a11y->read()) {
      if (node.role == kLabel && node.name == label) {
        inRow = true;
      } else if (inRow && node.role == kLabel) {
        texts.push_back(node.name);
      }
      if (inRow && node.role == lastRole && node.name == last) break;
    }
    return texts;
  };
  const auto rowOfA = [&] { return rowOf("Work laptop", kLabel, kOwnRole); };
  const auto rowOfB = [&] { return rowOf("Home desktop", test::kPasswordText, "Access Code"); };

  ASSERT_NO_FATAL_FAILURE(test::clickInView(*a11y, kPushButton, "Inspect candidates", geometry()));
  // The rows come in the server's order, by operation id.
  ASSERT_TRUE(step("the candidates are listed below the button", [&] {
    return labelShows(*a11y, "Work laptop") || labelShows(*a11y, "Home desktop");
  })) << failureShown();
  EXPECT_TRUE(buttonShows(*a11y, "Refresh candidates"));
  // Neither history is on the server yet; B's row alone asks for a secret.
  EXPECT_EQ(rowOfA(), (std::vector<std::string>{kRequired, kOwnRole})) << a11y->describe();
  EXPECT_EQ(rowOfB(), (std::vector<std::string>{kRequired, kOtherRole, "Access Code"})) << a11y->describe();
  EXPECT_TRUE(inView(kLabel, kMissing)) << a11y->describe();
  EXPECT_FALSE(buttonShows(*a11y, "Unlock and review all histories")) << "offered before every history is in";

  // Meanwhile B contributes from its own device, and the person refreshes.
  serveFor(operationB);
  const ProcessResult contributed = deviceB.run({"--recovery", "contribute"});
  serveFor(operationId_);
  ASSERT_EQ(test::linesStarting(contributed.standardOutput, "recovery step=contribute phase=none result=ok").size(), 1u)
      << contributed.standardOutput << contributed.standardError;
  // B's whole private history, as B holds it.
  const std::size_t recordsB = test::privateHistoryWireRecords(databaseB, kPrincipal, unused).size();
  ASSERT_GT(recordsB, 0u);
  ASSERT_EQ(test::linesStarting(contributed.standardOutput,
                                "contribution operation=" + operationB + " records=" + std::to_string(recordsB) + " ")
                .size(),
            1u)
      << contributed.standardOutput;
  ASSERT_FALSE(service_.candidatePages(operationB).empty());
  ASSERT_TRUE(service_.candidatePages(operationId_).empty());
  std::optional<test::Node> refresh = inView(kPushButton, "Refresh candidates");
  ASSERT_TRUE(refresh) << a11y->describe();
  const std::size_t authorizations = service_.candidateCount(test::FakeRecoveryService::CandidateRoute::authorization);
  ASSERT_NO_FATAL_FAILURE(test::clickOn(*a11y, *refresh));
  ASSERT_TRUE(step("the candidates are inspected again", [&] {
    return service_.candidateCount(test::FakeRecoveryService::CandidateRoute::authorization) > authorizations &&
           (labelShows(*a11y, "Work laptop") || labelShows(*a11y, "Home desktop"));
  })) << failureShown();
  EXPECT_TRUE(step("B's history is received", [&] {
    return rowOfB() == std::vector<std::string>{kContributed, kOtherRole, "Access Code"};
  })) << a11y->describe();
  EXPECT_EQ(rowOfA(), (std::vector<std::string>{kRequired, kOwnRole})) << a11y->describe();

  std::optional<test::Node> contribute = inView(kPushButton, "Contribute this device history");
  ASSERT_TRUE(contribute) << a11y->describe();
  ASSERT_NO_FATAL_FAILURE(test::clickOn(*a11y, *contribute));
  ASSERT_TRUE(step("A's history is received and the contribute button goes", [&] {
    return !service_.candidatePages(operationId_).empty() && !buttonShows(*a11y, "Contribute this device history") &&
           (buttonShows(*a11y, "Unlock and review all histories") || labelShows(*a11y, "Home desktop") ||
            labelShows(*a11y, "Work laptop"));
  })) << failureShown();
  EXPECT_TRUE(inView(kPushButton, "Unlock and review all histories")) << failureShown();
  EXPECT_FALSE(labelShows(*a11y, kMissing));
  EXPECT_EQ(rowOfA(), (std::vector<std::string>{kContributed, kOwnRole})) << a11y->describe();

  // B's row alone asks for its Access Code, obscured.
  std::optional<test::Node> field = inView(test::kPasswordText, "Access Code");
  ASSERT_TRUE(field) << a11y->describe();
  ASSERT_NO_FATAL_FAILURE(test::typeInto(*a11y, *field, accessCodeB));
  EXPECT_EQ(a11y->textOf(*field).find(accessCodeB.substr(0, 4)), std::string::npos) << "the code shows in clear";
  std::optional<test::Node> unlock = inView(kPushButton, "Unlock and review all histories");
  ASSERT_TRUE(unlock) << a11y->describe();
  ASSERT_NO_FATAL_FAILURE(test::clickOn(*a11y, *unlock));
  ASSERT_TRUE(step("the typed code is used and emptied", [&] { return a11y->textOf(*field).empty(); }))
      << failureShown();
  ASSERT_TRUE(step("the histories are unlocked and reviewed", [&] {
    return inView(kLabel, "Every candidate contributes history. To continue another candidate as authority, use its "
                          "originating device.")
        .has_value();
  })) << failureShown();
  std::optional<test::Node> authority = inView(kText, "Authority this device can continue");
  ASSERT_TRUE(authority) << a11y->describe();
  EXPECT_EQ(a11y->textOf(*authority), "Work laptop");
  EXPECT_TRUE(service_.candidateSelections().empty()) << "selected before confirmation";

  // The server holds A's history, and B's records are B's own: nothing
  // overlaps with another version, so there is no conflict to settle.
  EXPECT_TRUE(inView(kLabel, "All overlapping records are identical. Unique records and tombstones from every history "
                             "will be retained."))
      << a11y->describe();
  EXPECT_FALSE(a11y->find(kLabel, [](const std::string& name) { return name == "Conflicting Personal record"; }));
  std::optional<test::Node> finalize;
  ASSERT_TRUE(step("finalize is offered", [&] {
    return (finalize = inView(kPushButton, "Protect result and select candidate")).has_value();
  })) << a11y->describe();
  EXPECT_FALSE(a11y->sensitive(*finalize)) << "finalize is offered before the confirmation";
  std::optional<test::Node> confirm = inView(kCheckBox, kConfirm);
  ASSERT_TRUE(confirm) << a11y->describe();
  ASSERT_NO_FATAL_FAILURE(test::clickOn(*a11y, *confirm));
  ASSERT_TRUE(step("the confirmation enables finalize", [&] { return a11y->sensitive(*finalize); }))
      << a11y->describe();
  finalize = inView(kPushButton, "Protect result and select candidate");
  ASSERT_TRUE(finalize) << a11y->describe();
  ASSERT_NO_FATAL_FAILURE(test::clickOn(*a11y, *finalize));
  ASSERT_TRUE(step("the server selects one operation", [&] { return service_.selectedOperation().has_value(); }))
      << failureShown();
  EXPECT_TRUE(step("the panel says one recovery operation was selected", [&] {
    return inView(kLabel, "Candidate histories were preserved and one recovery operation was selected. Continue "
                          "recovery to apply it.")
        .has_value();
  })) << failureShown();

  // One selection of A's operation, naming both contributions.
  ASSERT_EQ(service_.candidateSelections().size(), 1u);
  EXPECT_EQ(service_.selectedOperation(), operationId_);
  const OJson selection = service_.candidateSelections()[0];
  EXPECT_EQ(selection["selected_operation_id"], operationId_);
  ASSERT_EQ(selection["contribution_receipts"].size(), 2u) << selection.dump();
  std::set<std::string> contributors;
  for (const OJson& receipt : selection["contribution_receipts"]) contributors.insert(receipt["operation_id"]);
  EXPECT_EQ(contributors, (std::set<std::string>{operationId_, operationB}));
  // A's hold keeps its own operation and the evidence of the selection.
  const OJson held = OJson::parse(profileEntry("local_recovery_pending_state_v1").value_or("{}"));
  EXPECT_EQ(held.value("operation_id", ""), operationId_);
  const OJson evidence =
      OJson::parse(profileEntry("personal_recovery_candidate_selection_evidence_v1").value_or("{}"));
  ASSERT_EQ(evidence.value("entries", OJson::array()).size(), 1u) << evidence.dump();
  EXPECT_EQ(evidence["entries"][0]["state"], "selected");
  EXPECT_EQ(evidence["entries"][0]["selected_pending_state"]["operation_id"], operationId_);
  EXPECT_EQ(evidence["entries"][0]["losing_pending_state"]["operation_id"], operationId_);
  // B's device is left as it was: its own hold, its own operation.
  EXPECT_EQ(OJson::parse(deviceB.entry("local_recovery_pending_state_v1").value_or("{}")).value("operation_id", ""),
            operationB);
  test::closeBundle(x11_, bundle);
}

}  // namespace
}  // namespace qv
