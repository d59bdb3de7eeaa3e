// The recovery panels of the pending-recovery notice in the real bundle, over
// a local re-key and an identity repair the session harness made on the
// bundle's own data root, with the session's real keyring and the loopback
// backend. Only the pointer acts, through XTest; the widgets are found
// through the accessibility bus.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/async/clock.h"
#include "quillvane/app/testing/store_rows.h"
#include "quillvane/app/testing/bundle_driver.h"
#include "quillvane/tools/session_harness_test_support.h"
#include "quillvane/tools/session_keyring_cleared.h"
#include "testing/fakes/fake_backend.h"
#include "testing/fakes/temp_dir.h"
#include "testing/spawned_program.h"
#include "testing/test_paths.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::Accessibility;
using test::Bundle;
using test::FakeHttpResponse;
using test::kLabel;
using test::kMenuItem;
using test::kPushButton;
using test::kToggleButton;
using test::step;
using test::X11Client;

// The harness signs in as this account.
constexpr char kPrincipal[] = "harness-user";
constexpr char kVerified[] = "Identity ownership is server-verified. Recovery and Personal sync remain pending.";
constexpr char kNoneEligible[] = "No local identity is eligible for automatic repair.";

constexpr char kSchema[] = "app.quillvane.Tracker.secrets";

// The secret of the one keyring entry whose key ends with `suffix`.
std::optional<std::string> keyringSecretEndingWith(const std::string& suffix) {
  const std::string command = "secret-tool search --all --unlock xdg:schema " + std::string(kSchema) + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string output;
  char buffer[4096];
  for (std::size_t read; (read = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, read);
  pclose(pipe);
  std::istringstream lines(output);
  std::optional<std::string> secret;
  std::optional<std::string> found;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("[", 0) == 0) secret.reset();
    if (line.rfind("secret = ", 0) == 0) secret = line.substr(9);
    const std::string key = "attribute.key = ";
    if (line.rfind(key, 0) == 0 && line.size() >= suffix.size() &&
        line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0) {
      found = secret;
    }
  }
  return found;
}

class RecoveryPanels : public ::testing::Test {
 protected:
  RecoveryPanels() : backend_(kPrincipal, SystemClock::instance().now().seconds()) {
    test::makeSocketsFolder(home_.path());
    test::prepareHarnessAccount(backend_, kPrincipal);
  }

  void SetUp() override {
    program_ = test::copyBundleConfigured(home_.path(),
                                          [&](nlohmann::json& config) { test::pointAtBackend(config, backend_); });
    fs::create_directories(dataRoot());
  }

  fs::path dataRoot() const { return home_.path() / "home" / ".config" / "quillvane"; }
  std::vector<std::string> common() const {
    return {"--data-root",     dataRoot().string(), "--backend-base-url", backend_.baseUrl(),
            "--device-keyring", "--remembered-session"};
  }
  ProcessResult harness(std::vector<std::string> arguments) const {
    std::vector<std::string> argv = common();
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return test::runSessionHarness(std::move(argv));
  }
  static bool labelShows(Accessibility& a11y, const std::string& text) {
    return a11y.find(kLabel, [&](const std::string& name) { return name == text; }).has_value();
  }

  // From the tracker to "Privacy and Sync", as a person goes there.
  void openPrivacyAndSync(Accessibility& a11y, Window window) {
    ASSERT_NO_FATAL_FAILURE(test::leaveFirstStartOffersForLater(a11y));
    ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Settings"));
    ASSERT_TRUE(a11y.waitFor(kPushButton, "Export to CSV")) << "the sheet is not open in\n" << a11y.describe();
    ASSERT_NO_FATAL_FAILURE(test::clickInView(a11y, kPushButton, "Privacy and Sync", x11_.geometryOf(window)));
    ASSERT_TRUE(step("the page opens with the recovery notice", [&] {
      return labelShows(a11y, "Privacy and Sync") && labelShows(a11y, "Local recovery pending");
    })) << a11y.describe();
  }

  // From the tracker, past the first start's offers, to "Privacy and Sync".
  void startAndOpenPrivacyAndSync(Bundle& bundle, Accessibility& a11y, Window& window) {
    ASSERT_TRUE(bundle.waitForLine("QuillvaneStartup milestone=windowSetupComplete")) << bundle.output();
    ASSERT_TRUE(a11y.attach(bundle.pid())) << "the bundle never joined the accessibility bus";
    window = x11_.waitForWindow(bundle.pid());
    ASSERT_NE(window, static_cast<Window>(None));
    ASSERT_NO_FATAL_FAILURE(test::leaveFirstStartOffersForLater(a11y));
    ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Settings"));
    ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kToggleButton, "View: Timeline"));
    ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kMenuItem, "List"));
    ASSERT_TRUE(a11y.waitFor(kPushButton, "Start tracking")) << a11y.describe();
    ASSERT_NO_FATAL_FAILURE(openPrivacyAndSync(a11y, window));
  }

  // The server as the re-key's hold left it, every local alias bound.
  void serverAgreesWithTheHold() {
    const std::optional<std::string> stateText = keyringSecretEndingWith("local_recovery_pending_state_v1");
    ASSERT_TRUE(stateText.has_value());
    const nlohmann::ordered_json state = nlohmann::ordered_json::parse(*stateText);
    std::map<std::string, test::FakeBackend::IdentityAliasRow> rows;
    for (const auto& entry : fs::recursive_directory_iterator(dataRoot())) {
      if (entry.path().filename() != "local.sqlite") continue;
      for (const test::StoreRow& row : test::storeRows(entry.path(), "SELECT id FROM users")) rows[row.at(0)] = {};
    }
    backend_.enableIdentityOwnershipPreflight(kPrincipal, rows);
    test::FakeBackend::RecoveryInspectionState server;
    server.principal = kPrincipal;
    server.umkLatestKeyId = state["source_umk_key_id"];
    server.activeDekId = state["source_personal_dek_ids"][0];
    server.dekIds = state["source_personal_dek_ids"].get<std::vector<std::string>>();
    server.recordDekIds = state["source_record_dek_ids"].get<std::vector<std::string>>();
    server.historyDigest = state.contains("source_pre_rekey") ? state["source_pre_rekey"]["source_history_checkpoint"]
                                                               : state["source_history_checkpoint"];
    backend_.enableRecoveryInspection(server);
    backend_.enableRecoveryOperations();
  }

  std::string labelText(Accessibility& a11y, const std::string& name) {
    std::optional<test::Node> node = a11y.find(kLabel, [&](const std::string& text) { return text == name; });
    return node ? a11y.textOf(*node) : std::string("(no \"" + name + "\")");
  }

  static bool stageButtonIdle(Accessibility& a11y) {
    return a11y.find(kPushButton, [](const std::string& name) { return name == "Stage existing candidate"; })
        .has_value();
  }

  qv::test::SessionKeyringCleared keyring_;
  test::TempDir home_;
  test::FakeBackend backend_;
  fs::path program_;
  X11Client x11_;
};

TEST_F(RecoveryPanels, AnIdentityRepairKilledMidWayShowsItsOutcomeUnaskedWhenTheNoticeOpens) {
  backend_.enableSourceAuthorityEnrollment(kPrincipal, "virgin_bootstrap");
  backend_.enableSourcePackageAttestation(kPrincipal);
  backend_.enableIdentityOwnershipPreflight(kPrincipal);
  backend_.enableIdentityOwnershipMutations(kPrincipal);
  const ProcessResult enrolled = harness({"--seed-personal-access", "--enroll", "virgin"});
  ASSERT_EQ(enrolled.exit.exitCode, 0) << enrolled.standardOutput << enrolled.standardError;
  const ProcessResult rekeyed = harness({"--http-sync", "--rekey"});
  ASSERT_EQ(rekeyed.exit.exitCode, 0) << rekeyed.standardOutput << rekeyed.standardError;

  // The device's first alias is unassigned on the server: the harness's
  // repair of it is killed once its commit reached the server.
  const ProcessResult probe = harness({"--identity-repair", "nobody"});
  ASSERT_EQ(probe.exit.exitCode, 0) << probe.standardOutput << probe.standardError;
  const auto preflights = backend_.requestsTo("POST", test::FakeBackend::kIdentityPreflightPath);
  ASSERT_EQ(preflights.size(), 1u);
  const nlohmann::json candidates = nlohmann::json::parse(preflights[0].body)["alias_candidates"];
  ASSERT_FALSE(candidates.empty());
  const std::string alias = candidates[0].get<std::string>();
  backend_.setIdentityAlias(alias, test::FakeBackend::IdentityAliasRow{.assignment = "unassigned"});
  backend_.holdIdentityCommits(true);
  {
    std::vector<std::string> argv = {(testing::buildDirectory() / "tools" / "session_harness").string()};
    for (const std::string& argument : common()) argv.push_back(argument);
    argv.insert(argv.end(), {"--identity-repair", alias});
    testing::SpawnedProgram repair(testing::SpawnOptions{argv, {{"TZ", "UTC"}}});
    ASSERT_TRUE(backend_.waitForIdentityCommit(std::chrono::minutes(2))) << repair.output();
    ::kill(repair.pid(), SIGKILL);
    EXPECT_EQ(repair.waitForExit(std::chrono::minutes(1)), 128 + SIGKILL) << repair.output();
  }
  backend_.holdIdentityCommits(false);
  ASSERT_EQ(backend_.identityAliasRowsChanged(), 0u);
  const std::string mutations = test::FakeBackend::kIdentityMutationsPath;

  Bundle bundle(test::bundleEnvironment(home_.path(), "recovery.sock"), program_);
  Accessibility a11y;
  Window window = None;
  ASSERT_NO_FATAL_FAILURE(startAndOpenPrivacyAndSync(bundle, a11y, window));

  // Nothing pressed: the panel resumed the journaled repair.
  EXPECT_TRUE(step("the resumed repair's outcome shows", [&] { return labelShows(a11y, kVerified); }))
      << a11y.describe();
  EXPECT_EQ(backend_.identityAliasRowsChanged(), 1u);
  const auto commits = backend_.requestsTo("POST", mutations + "commits/");
  ASSERT_EQ(commits.size(), 2u);
  EXPECT_EQ(commits[0].body, commits[1].body) << "the journaled commit resent unchanged";
  EXPECT_EQ(backend_.countOf("POST", mutations + "challenges/"), 1u);
  EXPECT_EQ(backend_.countOf("POST", mutations + "verifications/"), 1u);

  // The alias is bound now: a check asks the server again and offers nothing.
  const auto preflightsBefore = backend_.countOf("POST", test::FakeBackend::kIdentityPreflightPath);
  ASSERT_NO_FATAL_FAILURE(test::clickInView(a11y, kPushButton, "Check identity repair", x11_.geometryOf(window)));
  EXPECT_TRUE(step("the check finds nothing eligible", [&] { return labelShows(a11y, kNoneEligible); }))
      << a11y.describe();
  EXPECT_EQ(backend_.countOf("POST", test::FakeBackend::kIdentityPreflightPath), preflightsBefore + 1);
  EXPECT_FALSE(a11y.find(kPushButton, [](const std::string& name) { return name.rfind("Review \u201C", 0) == 0; }));
  test::closeBundle(x11_, bundle);
}

TEST_F(RecoveryPanels, InspectingAnAgreeingServerOffersTheStagingWhichReachesTheServer) {
  const ProcessResult rekeyed = harness({"--seed-personal-access", "--http-sync", "--rekey"});
  ASSERT_EQ(rekeyed.exit.exitCode, 0) << rekeyed.standardOutput << rekeyed.standardError;
  ASSERT_NO_FATAL_FAILURE(serverAgreesWithTheHold());

  Bundle bundle(test::bundleEnvironment(home_.path(), "recovery.sock"), program_);
  Accessibility a11y;
  Window window = None;
  ASSERT_NO_FATAL_FAILURE(startAndOpenPrivacyAndSync(bundle, a11y, window));
  EXPECT_FALSE(a11y.find(kPushButton, [](const std::string& name) { return name == "Stage existing candidate"; }))
      << "staging offered before an inspection";

  // The local-only completion's readiness reads the inspection once as the
  // notice opens; the press adds exactly one more.
  ASSERT_TRUE(step("the local-only readiness read the inspection", [&] {
    return backend_.countOf("GET", test::FakeBackend::kRecoveryInspectionPath) >= 1;
  }));
  const std::size_t inspectionsBefore = backend_.countOf("GET", test::FakeBackend::kRecoveryInspectionPath);
  ASSERT_NO_FATAL_FAILURE(test::clickInView(a11y, kPushButton, "Inspect server safely", x11_.geometryOf(window)));
  ASSERT_TRUE(step("the inspection's outcome shows", [&] {
    return a11y.find(kLabel, [](const std::string& name) { return name == "Inspection outcome"; }).has_value();
  })) << a11y.describe();
  EXPECT_EQ(labelText(a11y, "Inspection outcome").rfind("Outcome: compatible\n", 0), 0u)
      << labelText(a11y, "Inspection outcome");
  EXPECT_TRUE(labelShows(a11y, "Inspection is read-only. Sync remains blocked.")) << a11y.describe();
  EXPECT_EQ(backend_.countOf("GET", test::FakeBackend::kRecoveryInspectionPath), inspectionsBefore + 1);
  EXPECT_TRUE(backend_.recoveryOperationStages().empty()) << "an inspection staged something";

  ASSERT_NO_FATAL_FAILURE(
      test::clickInView(a11y, kPushButton, "Stage existing candidate", x11_.geometryOf(window)));
  // The server saw the stages and the button is idle again; the operation's
  // block, below the fold, is then wheeled into view.
  ASSERT_TRUE(step("the staging ends", [&] {
    return backend_.recoveryOperationStages().size() >= 5 && stageButtonIdle(a11y);
  })) << a11y.describe();
  std::optional<test::Node> block = test::scrollIntoView(a11y, kLabel, "Operation state", x11_.geometryOf(window));
  ASSERT_TRUE(block) << a11y.describe();
  EXPECT_EQ(a11y.textOf(*block).rfind("Operation state: candidate_staged\n", 0), 0u) << a11y.textOf(*block);
  const std::size_t stages = backend_.recoveryOperationStages().size();
  EXPECT_GE(stages, 5u);
  EXPECT_EQ(backend_.countOf("POST", test::FakeBackend::kRecoveryOperationsPath), 1u);

  // Staged again, the staging's own inspection now fails: the panel says so
  // with the fail-closed card, and nothing more reaches the server.
  backend_.always("GET", test::FakeBackend::kRecoveryInspectionPath, FakeHttpResponse::text(503, "busy"));
  const std::size_t inspections = backend_.countOf("GET", test::FakeBackend::kRecoveryInspectionPath);
  ASSERT_NO_FATAL_FAILURE(
      test::clickInView(a11y, kPushButton, "Stage existing candidate", x11_.geometryOf(window)));
  // The message and its card come in above the comparison, under the
  // inspection button.
  ASSERT_TRUE(step("the refused staging says so", [&] {
    return backend_.countOf("GET", test::FakeBackend::kRecoveryInspectionPath) > inspections &&
           labelShows(a11y, "Personal recovery candidate staging could not continue.");
  })) << a11y.describe();
  std::optional<test::Node> code = test::scrollIntoView(a11y, kLabel, "Support code", x11_.geometryOf(window));
  ASSERT_TRUE(code) << a11y.describe();
  EXPECT_NE(a11y.textOf(*code).find("desktop.personal_recovery.operation.unknown"), std::string::npos)
      << a11y.textOf(*code);
  EXPECT_EQ(backend_.recoveryOperationStages().size(), stages);
  test::closeBundle(x11_, bundle);
}

}  // namespace
}  // namespace qv
