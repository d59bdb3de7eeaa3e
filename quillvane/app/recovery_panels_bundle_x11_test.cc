// The recovery panels of the pending-recovery notice in the real bundle, over
// a local re-key and an identity repair the session harness made on the
// bundle's own data root, with the session's real keyring and the loopback
// backend. Only the pointer acts, through XTest; the widgets are found
// through the accessibility bus.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/async/clock.h"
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

class RecoveryPanels : public ::testing::Test {
 protected:
  RecoveryPanels() : backend_(kPrincipal, SystemClock::instance().now().seconds()) {
    test::makeSocketsFolder(home_.path());
    backend_.answerRefreshWith(test::FakeBackend::RefreshAnswer::rotate);
    backend_.enablePortalKeys(kPrincipal);
    backend_.enablePersonalAuthority("9d8e7f6a-5b4c-4d3e-8f2a-1b0c9d8e7f6a");
    backend_.setDataAccessState("not_set_up");
    backend_.enableSourceAuthorityEnrollment(kPrincipal, "virgin_bootstrap");
    backend_.enableSourcePackageAttestation(kPrincipal);
    backend_.enableIdentityOwnershipPreflight(kPrincipal);
    backend_.enableIdentityOwnershipMutations(kPrincipal);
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

  qv::test::SessionKeyringCleared keyring_;
  test::TempDir home_;
  test::FakeBackend backend_;
  fs::path program_;
  X11Client x11_;
};

TEST_F(RecoveryPanels, AnIdentityRepairKilledMidWayShowsItsOutcomeUnaskedWhenTheNoticeOpens) {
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
  ASSERT_TRUE(bundle.waitForLine("QuillvaneStartup milestone=windowSetupComplete")) << bundle.output();
  Accessibility a11y;
  ASSERT_TRUE(a11y.attach(bundle.pid())) << "the bundle never joined the accessibility bus";
  Window window = x11_.waitForWindow(bundle.pid());
  ASSERT_NE(window, static_cast<Window>(None));
  ASSERT_NO_FATAL_FAILURE(test::leaveFirstStartOffersForLater(a11y));
  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Settings"));
  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kToggleButton, "View: Timeline"));
  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kMenuItem, "List"));
  ASSERT_TRUE(a11y.waitFor(kPushButton, "Start tracking")) << a11y.describe();
  ASSERT_NO_FATAL_FAILURE(openPrivacyAndSync(a11y, window));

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

}  // namespace
}  // namespace qv
