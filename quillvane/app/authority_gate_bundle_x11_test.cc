// The start-up authority gate in the real bundle, signed in on the loopback
// backend: a conflicting answer to the Personal DEK lookup pauses sync with
// its notice first on the "Privacy and Sync" page, and once the backend
// answers again "Try again" clears the notice and lets the runtime start.
// Only the pointer and the keyboard act, through XTest (xdotool); the
// widgets are found through the accessibility bus.
#include <algorithm>
#include <cstdlib>
#include <array>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quillvane/app/testing/bundle_driver.h"
#include "quillvane/app/testing/store_rows.h"
#include "quillvane/services/access/personal_access_backend_paths.h"
#include "testing/fakes/fake_backend.h"
#include "testing/fakes/temp_dir.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::Accessibility;
using test::Bundle;
using test::kLabel;
using test::kPushButton;
using test::kText;
using test::Node;
using test::step;
using test::X11Client;

constexpr char kEmail[] = "gate@example.test";
constexpr char kPassword[] = "pw Gate 7";
constexpr char kDekId[] = "9d8e7f6a-5b4c-4d3e-8f2a-1b0c9d8e7f6a";
constexpr char kUmkKeyId[] = "3c2b1a09-8f7e-4d6c-9b5a-4e3d2c1b0a98";
constexpr char kConflictTitle[] = "Sync is paused by an account problem";
// The profile's keyring entry where a verified authority is remembered.
constexpr char kVerifiedKey[] = "personal_authority_verified_v1";
constexpr char kCheckTitle[] = "We couldn\u2019t check your data protection setup";
constexpr char kConflictLine[] =
    "[AUTHORITY RECONSTRUCTION] The server reported a conflict while checking Personal authority (active personal "
    "DEK lookup: HTTP 409).";

class AuthorityGateBundle : public ::testing::Test {
 protected:
  AuthorityGateBundle() : principal_("acct-" + home_.path().filename().string()), backend_(principal_) {
    test::makeSocketsFolder(home_.path());
    // Every case shares the session's keyring: an account of its own opens
    // a profile of its own.
    backend_.setExtraAccessClaims({{"sub", principal_}});
    backend_.addAccount(kEmail, kPassword, {{"id", principal_}, {"first_name", "Gia"}, {"last_name", "Tran"}});
    backend_.enablePortalKeys(principal_);
    backend_.enablePersonalAuthority(kDekId, 7);
    backend_.seedUmkWrap({{"wrap_id", "5f0c1d2e-3a4b-4c5d-8e6f-7a8b9c0d1e2f"},
                          {"wrap_type", "recovery"},
                          {"key_id", kUmkKeyId},
                          {"scope", "umk"},
                          {"user_id", principal_},
                          {"ciphertext", "c2VhbGVk"},
                          {"metadata", {{"alg", "aes-gcm"}, {"v", 1}}}});
    backend_.setActivePersonalDek(kDekId, 7);
    backend_.setDataAccessState("existing");
    backend_.enableSyncService();
  }
  void SetUp() override { copyBundle(); }

  // The bundle with its configuration's bases on the fake backend.
  void copyBundle() {
    program_ = test::copyBundleConfigured(home_.path(),
                                          [&](nlohmann::json& config) { test::pointAtBackend(config, backend_); });
  }

  nlohmann::json snapshot(const std::string& socket) const {
    return nlohmann::json::parse(test::inspect(home_.path() / "sockets" / socket));
  }
  static bool labelShows(Accessibility& a11y, const std::string& text) {
    return a11y.find(kLabel, [&](const std::string& name) { return name == text; }).has_value();
  }

  void start(const std::string& socket) {
    bundle_ = std::make_unique<Bundle>(test::bundleEnvironment(home_.path(), socket), program_);
    ASSERT_TRUE(bundle_->waitForLine("QuillvaneStartup milestone=windowSetupComplete")) << bundle_->output();
    ASSERT_TRUE(test::waitForReadySnapshot(home_.path() / "sockets" / socket)) << bundle_->output();
    a11y_ = std::make_unique<Accessibility>();
    ASSERT_TRUE(a11y_->attach(bundle_->pid())) << "the bundle never joined the accessibility bus";
    ASSERT_NO_FATAL_FAILURE(test::leaveFirstStartOffersForLater(*a11y_));
    window_ = x11_.waitForWindow(bundle_->pid());
    ASSERT_NE(window_, static_cast<Window>(None));
  }

  // From the signed-out tracker through the profile screen's sign-in to the
  // account's tracker.
  void signIn() {
    Accessibility& a11y = *a11y_;
    ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Settings"));
    ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Profile"));
    ASSERT_TRUE(a11y.waitFor(kLabel, "Signed out")) << a11y.describe();
    ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Sign in"));
    ASSERT_NO_FATAL_FAILURE(test::typeInto(a11y, kText, "Email", kEmail));
    ASSERT_NO_FATAL_FAILURE(test::typeInto(a11y, test::kPasswordText, "Password", kPassword));
    std::optional<Node> password = a11y.waitFor(test::kPasswordText, "Password");
    ASSERT_TRUE(password) << a11y.describe();
    ASSERT_NO_FATAL_FAILURE(test::pressOn(a11y, *password, "Return"));
    ASSERT_TRUE(a11y.waitFor(kPushButton, "Settings")) << "the account's tracker does not open in\n"
                                                       << a11y.describe();
    ASSERT_NO_FATAL_FAILURE(test::leaveFirstStartOffersForLater(a11y));
  }

  // Settings, then the sheet's "Privacy and Sync" entry, wheeled into view.
  void openPrivacyAndSync() {
    Accessibility& a11y = *a11y_;
    ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Settings"));
    ASSERT_TRUE(a11y.waitFor(kPushButton, "Export to CSV")) << "the sheet is not open in\n" << a11y.describe();
    ASSERT_NO_FATAL_FAILURE(test::clickInView(a11y, kPushButton, "Privacy and Sync", x11_.geometryOf(window_)));
    ASSERT_TRUE(step("the page titled \"Privacy and Sync\" opens", [&] {
      return labelShows(a11y, "Privacy and Sync") && labelShows(a11y, "Shared Folder Sync");
    })) << a11y.describe();
  }

  fs::path logFile(const std::string& socket) const {
    return fs::path(snapshot(socket)["paths"]["database"].get<std::string>()).parent_path() / "quillvane.log";
  }

  test::TempDir home_;
  std::string principal_;
  test::FakeBackend backend_;
  fs::path program_;
  X11Client x11_;
  std::unique_ptr<Bundle> bundle_;
  std::unique_ptr<Accessibility> a11y_;
  Window window_ = None;
};

TEST_F(AuthorityGateBundle, ADekLookupConflictPausesSyncUntilTryAgainFindsTheAccountMended) {
  // The gate's lookup at sign-in meets the conflict; the next one finds the
  // pointer again.
  backend_.script("GET", access::paths::kActivePersonalDekWrap, test::FakeBackend::apiError(409, "pointer_conflict"));
  ASSERT_NO_FATAL_FAILURE(start("gate.sock"));
  ASSERT_NO_FATAL_FAILURE(signIn());
  Accessibility& a11y = *a11y_;
  ASSERT_NO_FATAL_FAILURE(openPrivacyAndSync());
  ASSERT_TRUE(step("the conflict's notice shows", [&] { return labelShows(a11y, kConflictTitle); }))
      << a11y.describe();
  EXPECT_EQ(backend_.countOf("GET", access::paths::kActivePersonalDekWrap), 1u);
  const fs::path log = logFile("gate.sock");
  EXPECT_TRUE(step("the conflict is logged",
                   [&] { return test::contentOf(log).find(kConflictLine) != std::string::npos; }))
      << test::contentOf(log);
  const std::size_t before = backend_.requests().size();

  ASSERT_NO_FATAL_FAILURE(test::clickInView(a11y, kPushButton, "Try again", x11_.geometryOf(window_)));
  ASSERT_TRUE(a11y.waitUntilGone(kLabel, [](const std::string& text) { return text == kConflictTitle; }))
      << a11y.describe();
  EXPECT_FALSE(labelShows(a11y, kCheckTitle)) << a11y.describe();
  // The press asked the backend again, both pointers, and nothing else
  // brought the notice down.
  std::vector<std::string> asked;
  const std::vector<test::FakeHttpRequest> all = backend_.requests();
  for (std::size_t i = before; i < all.size(); ++i) asked.push_back(all[i].method + " " + all[i].path);
  const auto askedFor = [&](const std::string& path) {
    return std::find(asked.begin(), asked.end(), "GET " + path) != asked.end();
  };
  EXPECT_TRUE(askedFor(access::paths::kLatestUmkKeyId));
  EXPECT_TRUE(askedFor(access::paths::kActivePersonalDekWrap));
  EXPECT_EQ(backend_.countOf("GET", access::paths::kActivePersonalDekWrap), 2u);
  EXPECT_EQ(backend_.countOf("POST", access::paths::kReconstructionPreflights), 0u) << "the pointers stood: nothing to rebuild";
  test::closeBundle(x11_, *bundle_);
}


// The Epochs of an entry database, deleted ones left out; -1 when it cannot
// be read.
int epochCount(const fs::path& database) {
  return static_cast<int>(
      test::storeNumber(database, "SELECT count(*) FROM epochs WHERE coalesce(is_deleted, 0) = 0").value_or(-1));
}

// Whether the keyring holds `key` under the application's schema.
bool keyringHolds(const std::string& key) {
  const std::string command =
      "secret-tool lookup xdg:schema app.quillvane.Tracker.secrets key '" + key + "' >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

TEST_F(AuthorityGateBundle, OfflineAfterAVerifiedStartTheCheckWaitsAndAPrivateStartStillRecords) {
  fs::path database;
  {
    ASSERT_NO_FATAL_FAILURE(start("online.sock"));
    ASSERT_NO_FATAL_FAILURE(signIn());
    const nlohmann::json state = snapshot("online.sock");
    database = state["paths"]["database"].get<std::string>();
    const std::string verified = "profile/" + state["profile"]["id"].get<std::string>() + "/" +
                                 kVerifiedKey;
    EXPECT_TRUE(step("the gate remembers the verified authority", [&] { return keyringHolds(verified); }));
    ASSERT_NO_FATAL_FAILURE(openPrivacyAndSync());
    EXPECT_FALSE(labelShows(*a11y_, kCheckTitle)) << a11y_->describe();
    EXPECT_FALSE(labelShows(*a11y_, kConflictTitle)) << a11y_->describe();
    test::closeBundle(x11_, *bundle_);
  }
  ASSERT_FALSE(database.empty());
  backend_.stop();

  ASSERT_NO_FATAL_FAILURE(start("offline.sock"));
  Accessibility& a11y = *a11y_;
  EXPECT_EQ(snapshot("offline.sock")["session"].value("authenticated", false), true);
  ASSERT_NO_FATAL_FAILURE(openPrivacyAndSync());
  ASSERT_TRUE(step("the unfinished check's notice shows", [&] { return labelShows(a11y, kCheckTitle); }))
      << a11y.describe();
  EXPECT_TRUE(a11y.find(kPushButton, [](const std::string& name) { return name == "Try again"; }));
  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Back"));
  ASSERT_TRUE(step("Back returns to the tracker", [&] { return !labelShows(a11y, "Shared Folder Sync"); }))
      << a11y.describe();

  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Settings"));
  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, test::kToggleButton, "View: Timeline"));
  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, test::kMenuItem, "List"));
  ASSERT_NO_FATAL_FAILURE(test::leaveFirstStartOffersForLater(a11y));
  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Start tracking"));
  ASSERT_TRUE(a11y.waitFor(kPushButton, "Stop tracking")) << "tracking did not start in\n" << a11y.describe();
  EXPECT_TRUE(step("the private Epoch is stored", [&] { return epochCount(database) == 1; }));
  EXPECT_TRUE(backend_.syncUploads().empty());
  EXPECT_EQ(backend_.countOf("POST", "/sync/uploads/"), 0u);
  test::closeBundle(x11_, *bundle_);
}

}  // namespace
}  // namespace qv
