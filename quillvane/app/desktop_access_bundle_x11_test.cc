// Team Access follows the account's workspaces when the real bundle's
// tracker opens, signed in on the loopback backend as the owner of a
// workspace that has no team key yet, with the UMK on this device (the
// session harness seeds and enrolls the profile on the bundle's own data
// root and keyring): the pass reads the enrollment and the lineage, the
// memberships, and uploads the workspace's first team key wrapped to the own
// key pair; the next start finds the key here and uploads nothing. With the
// memberships unreadable the failure is logged and the tracker still answers
// the pointer (xdotool through the accessibility bus).
#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/async/clock.h"
#include "quillvane/app/testing/bundle_driver.h"
#include "quillvane/app/testing/keyring_entries.h"
#include "quillvane/services/access/personal_access_backend_paths.h"
#include "quillvane/services/profile/preference_store.h"
#include "quillvane/tools/session_harness_test_support.h"
#include "testing/fakes/fake_backend.h"
#include "testing/fakes/temp_dir.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
namespace paths = access::paths;
using test::Accessibility;
using test::Bundle;
using test::kPushButton;
using test::step;
using test::X11Client;

// The harness signs in as this account.
constexpr char kPrincipal[] = "harness-user";
constexpr char kWorkspace[] = "5a6b7c8d-9e0f-4a1b-8c2d-3e4f5a6b7c8d";
constexpr char kTkWraps[] = "/portal/tk-wraps/";
constexpr char kLatestTk[] = "/portal/tk-wraps/latest-key-id/";
constexpr char kMembershipFailure[] = "[Desktop Access] Failed to fetch workspace memberships: ";

class DesktopAccessBundle : public ::testing::Test {
 protected:
  DesktopAccessBundle() : backend_(kPrincipal, SystemClock::instance().now().seconds()) {
    test::makeSocketsFolder(home_.path());
    backend_.answerRefreshWith(test::FakeBackend::RefreshAnswer::rotate);
    backend_.enablePortalKeys(kPrincipal);
    // The start-up authority gate asks the account's data-access state.
    backend_.enablePersonalAuthority("9d8e7f6a-5b4c-4d3e-8f2a-1b0c9d8e7f6a");
    backend_.setDataAccessState("not_set_up");
    backend_.enableSourceAuthorityEnrollment(kPrincipal, "virgin_bootstrap");
    backend_.enableUmkAuthorityLineage();
    backend_.addAccount("owner@example.test", "pw",
                        {{"id", kPrincipal},
                         {"workspaces",
                          {{{"workspace_id", kWorkspace},
                            {"workspace_name", "Atelier"},
                            {"role", "owner"},
                            {"status", "active"}}}}});
  }
  ~DesktopAccessBundle() override {
    test::clearKeyringEntriesOf(dataRoot());
  }

  void SetUp() override {
    program_ = test::copyBundleConfigured(home_.path(),
                                          [&](nlohmann::json& config) { test::pointAtBackend(config, backend_); });
  }

  fs::path dataRoot() const { return home_.path() / "home" / ".config" / "quillvane"; }

  // A signed-in profile with its UMK, an Access Code and the key pair on
  // the account, enrolled, as an onboarding leaves them.
  void seedSignedInProfile() {
    fs::create_directories(dataRoot());
    const ProcessResult seeded = test::runSessionHarness(
        {"--data-root", dataRoot().string(), "--backend-base-url", backend_.baseUrl(), "--device-keyring",
         "--remembered-session", "--seed-personal-access", "--enroll", "virgin"});
    ASSERT_EQ(seeded.exit.exitCode, 0) << seeded.standardOutput << seeded.standardError;
    ASSERT_EQ(test::linesStarting(seeded.standardOutput, "enrollment "),
              std::vector<std::string>{"enrollment status=enrolled attempted=true"})
        << seeded.standardOutput;
  }

  nlohmann::json snapshot(const std::string& socket) const {
    return nlohmann::json::parse(test::inspect(home_.path() / "sockets" / socket));
  }

  // Starts the bundle with trace lines in its log and waits for the tracker.
  void start(const std::string& socket) {
    bundle_ = std::make_unique<Bundle>(test::bundleEnvironment(home_.path(), socket), program_,
                                       std::vector<std::string>{"--log-level=trace"});
    ASSERT_TRUE(bundle_->waitForLine("QuillvaneStartup milestone=windowSetupComplete")) << bundle_->output();
    ASSERT_TRUE(test::waitForReadySnapshot(home_.path() / "sockets" / socket)) << bundle_->output();
    ASSERT_EQ(snapshot(socket)["session"].value("authenticated", false), true) << snapshot(socket).dump(2);
    a11y_ = std::make_unique<Accessibility>();
    ASSERT_TRUE(a11y_->attach(bundle_->pid())) << "the bundle never joined the accessibility bus";
    ASSERT_NO_FATAL_FAILURE(test::leaveFirstStartOffersForLater(*a11y_));
    window_ = x11_.waitForWindow(bundle_->pid());
    ASSERT_NE(window_, static_cast<Window>(None));
    ASSERT_TRUE(a11y_->waitFor(kPushButton, "Settings")) << a11y_->describe();
    log_ = fs::path(snapshot(socket)["paths"]["database"].get<std::string>()).parent_path() / "quillvane.log";
  }

  // The tracker answers the pointer: its settings sheet opens.
  void expectTrackerWorks() {
    ASSERT_NO_FATAL_FAILURE(test::clickOn(*a11y_, kPushButton, "Settings"));
    EXPECT_TRUE(a11y_->waitFor(kPushButton, "Export to CSV")) << "the sheet is not open in\n" << a11y_->describe();
  }

  // Where in the request log, from `from` on, the first `method path`
  // (with or without a query) stands; -1 when it is not there.
  std::ptrdiff_t positionOf(std::size_t from, const std::string& method, const std::string& path,
                            std::optional<bool> withQuery = std::nullopt) const {
    const auto requests = backend_.requests();
    for (std::size_t i = from; i < requests.size(); ++i) {
      const bool queried = !requests[i].query.empty();
      if (requests[i].method == method && requests[i].path == path && (!withQuery || *withQuery == queried)) {
        return static_cast<std::ptrdiff_t>(i);
      }
    }
    return -1;
  }
  std::size_t countSince(std::size_t from, const std::string& method, const std::string& path) const {
    const auto requests = backend_.requests();
    std::size_t count = 0;
    for (std::size_t i = from; i < requests.size(); ++i) {
      if (requests[i].method == method && requests[i].path == path) ++count;
    }
    return count;
  }

  std::optional<bool> lastHadWorkspace() const {
    return PreferenceStore(PreferenceStore::fileIn(dataRoot())).getBool("desktop_access_last_had_workspace");
  }

  test::TempDir home_;
  test::FakeBackend backend_;
  fs::path program_;
  X11Client x11_;
  std::unique_ptr<Bundle> bundle_;
  std::unique_ptr<Accessibility> a11y_;
  Window window_ = None;
  fs::path log_;
};

TEST_F(DesktopAccessBundle, TheOwnersFirstTeamKeyGoesUpWhenTheTrackerOpensAndOnlyOnce) {
  ASSERT_NO_FATAL_FAILURE(seedSignedInProfile());
  ASSERT_TRUE(backend_.storedTkWraps().empty());
  const std::size_t first = backend_.requests().size();
  ASSERT_NO_FATAL_FAILURE(start("first.sock"));

  ASSERT_TRUE(step("the pass uploads the workspace's team key", [&] { return positionOf(first, "POST", kTkWraps) >= 0; }))
      << test::contentOf(log_);
  const std::ptrdiff_t enrollment = positionOf(first, "GET", paths::kSourceAuthorityEnrollment, false);
  const std::ptrdiff_t lineage = positionOf(first, "GET", paths::kUmkAuthorityLineage, false);
  const std::ptrdiff_t upload = positionOf(first, "POST", kTkWraps);
  ASSERT_GE(enrollment, 0);
  EXPECT_GT(lineage, enrollment) << "the lineage runs once the enrollment read enrolled";
  EXPECT_GT(positionOf(static_cast<std::size_t>(lineage), "GET", "/me/"), lineage);
  EXPECT_LT(positionOf(static_cast<std::size_t>(lineage), "GET", "/me/"), upload);
  EXPECT_TRUE(backend_.lineageHead().has_value()) << "the lineage's checkpoint was committed";

  // The grant: the team key wrapped to the account's own key pair.
  const std::vector<nlohmann::ordered_json> wraps = backend_.storedTkWraps();
  ASSERT_EQ(wraps.size(), 1u);
  EXPECT_EQ(wraps[0]["workspace_id"], kWorkspace);
  EXPECT_EQ(wraps[0]["wrap_type"], "umk_keypair");
  EXPECT_EQ(wraps[0]["member_user_id"], kPrincipal);
  const std::vector<nlohmann::ordered_json> keypairs = backend_.storedUmkKeypairs();
  ASSERT_EQ(keypairs.size(), 1u);
  EXPECT_EQ(wraps[0]["metadata"]["umk_key_id"], keypairs[0]["umk_key_id"]);
  EXPECT_TRUE(step("the membership preference is kept", [&] { return lastHadWorkspace() == true; }));
  ASSERT_NO_FATAL_FAILURE(expectTrackerWorks());
  test::closeBundle(x11_, *bundle_);

  // The next start finds the team key here.
  const std::size_t second = backend_.requests().size();
  ASSERT_NO_FATAL_FAILURE(start("second.sock"));
  ASSERT_TRUE(step("the pass checks the workspace's latest team key", [&] {
    const std::ptrdiff_t me = positionOf(second, "GET", "/me/");
    return me >= 0 && positionOf(static_cast<std::size_t>(me), "GET", kLatestTk) >= 0;
  })) << test::contentOf(log_);
  EXPECT_EQ(countSince(second, "POST", kTkWraps), 0u);
  EXPECT_EQ(countSince(second, "POST", "/portal/umk-keypairs/"), 0u);
  EXPECT_EQ(backend_.storedTkWraps().size(), 1u);
  ASSERT_NO_FATAL_FAILURE(expectTrackerWorks());
  test::closeBundle(x11_, *bundle_);
}

TEST_F(DesktopAccessBundle, UnreadableMembershipsAreLoggedAndTheTrackerStillWorks) {
  ASSERT_NO_FATAL_FAILURE(seedSignedInProfile());
  backend_.always("GET", "/me/", test::FakeBackend::html(500, "<html>backend trace</html>"));
  ASSERT_NO_FATAL_FAILURE(start("broken.sock"));
  EXPECT_TRUE(step("the membership failure is logged",
                   [&] { return test::contentOf(log_).find(kMembershipFailure) != std::string::npos; }))
      << test::contentOf(log_);
  EXPECT_EQ(test::contentOf(log_).find("backend trace"), std::string::npos);
  EXPECT_TRUE(backend_.storedTkWraps().empty());
  EXPECT_EQ(lastHadWorkspace(), std::nullopt);
  ASSERT_NO_FATAL_FAILURE(expectTrackerWorks());
  test::closeBundle(x11_, *bundle_);
}

}  // namespace
}  // namespace qv
