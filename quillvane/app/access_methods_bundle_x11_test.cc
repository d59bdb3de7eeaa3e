// Managing access methods in the real bundle on "Data access", signed in on
// the loopback backend with HTTP sync on, the profile set up with one Access
// Code by the session harness on the bundle's own data root and keyring: a
// new Access Code is added, shown once and copied; "Verify" with the copied
// code pasted back verifies it on this device; "Revoke this method" on the
// older code takes it off the page, the account and this device. (A shared
// folder and HTTP sync are never on together; the folder's side is the
// in-process tests'.) Only the pointer and the keyboard act (xdotool); the widgets are
// found through the accessibility bus.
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
#include "quillvane/tools/session_harness_test_support.h"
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

// The harness signs in as this account.
constexpr char kPrincipal[] = "harness-user";

bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

class AccessMethodsBundleTest : public ::testing::Test {
 protected:
  AccessMethodsBundleTest() : backend_(kPrincipal, SystemClock::instance().now().seconds()) {
    test::makeSocketsFolder(home_.path());
    backend_.answerRefreshWith(test::FakeBackend::RefreshAnswer::rotate);
    backend_.enablePortalKeys(kPrincipal);
    // The start-up authority gate asks the account's data-access state.
    backend_.enablePersonalAuthority("9d8e7f6a-5b4c-4d3e-8f2a-1b0c9d8e7f6a");
    backend_.setDataAccessState("not_set_up");
    backend_.enableSourceAuthorityEnrollment(kPrincipal, "virgin_bootstrap");
    backend_.enableUmkAuthorityLineage();
    backend_.addAccount("owner@example.test", "pw", {{"id", kPrincipal}, {"workspaces", nlohmann::json::array()}});
  }
  ~AccessMethodsBundleTest() override {
    bundle_.reset();
    test::clearKeyringEntriesOf(dataRoot());
  }
  void SetUp() override {
    program_ = test::copyBundleConfigured(home_.path(),
                                          [&](nlohmann::json& config) { test::pointAtBackend(config, backend_); });
  }

  fs::path dataRoot() const { return home_.path() / "home" / ".config" / "quillvane"; }

  // A signed-in profile whose Personal Access was set up with one Access
  // Code, saved here and on the account; its wrap id.
  std::string seedSetUpProfile() {
    fs::create_directories(dataRoot());
    const ProcessResult seeded = test::runSessionHarness(
        {"--data-root", dataRoot().string(), "--backend-base-url", backend_.baseUrl(), "--device-keyring",
         "--remembered-session", "--http-sync", "--seed-personal-access", "--enroll", "virgin"});
    EXPECT_EQ(seeded.exit.exitCode, 0) << seeded.standardOutput << seeded.standardError;
    const std::vector<std::string> lines = test::linesStarting(seeded.standardOutput, "seeded access ");
    EXPECT_EQ(lines.size(), 1u) << seeded.standardOutput;
    if (lines.size() != 1) return {};
    return lines[0].substr(std::string("seeded access ").size(), 36);
  }

  bool onAccount(const std::string& wrapId) const {
    for (const nlohmann::ordered_json& wrap : backend_.storedUmkWraps()) {
      if (wrap.value("wrap_id", "") == wrapId) return true;
    }
    return false;
  }
  void start(const std::string& socket) {
    bundle_ = std::make_unique<Bundle>(test::bundleEnvironment(home_.path(), socket), program_);
    ASSERT_TRUE(bundle_->waitForLine("QuillvaneStartup milestone=windowSetupComplete")) << bundle_->output();
    ASSERT_TRUE(test::waitForReadySnapshot(home_.path() / "sockets" / socket)) << bundle_->output();
    const nlohmann::json state = nlohmann::json::parse(test::inspect(home_.path() / "sockets" / socket));
    ASSERT_EQ(state["session"].value("authenticated", false), true) << state.dump(2);
    log_ = fs::path(state["paths"]["database"].get<std::string>()).parent_path() / "quillvane.log";
    a11y_ = std::make_unique<Accessibility>();
    ASSERT_TRUE(a11y_->attach(bundle_->pid())) << "the bundle never joined the accessibility bus";
    ASSERT_NO_FATAL_FAILURE(test::leaveFirstStartOffersForLater(*a11y_));
    window_ = x11_.waitForWindow(bundle_->pid());
    ASSERT_NE(window_, static_cast<Window>(None));
    ASSERT_TRUE(a11y_->waitFor(kPushButton, "Settings")) << a11y_->describe();
  }

  // Settings, Profile, then the profile's "Data access".
  void openDataAccess() {
    Accessibility& a11y = *a11y_;
    ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Settings"));
    ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Profile"));
    ASSERT_NO_FATAL_FAILURE(test::clickInView(a11y, kPushButton, "Data access", x11_.geometryOf(window_)));
    ASSERT_TRUE(step("the page shows its access methods",
                     [&] { return labelShows("Access methods unlock the same Personal Access."); }))
        << a11y.describe() << test::contentOf(log_);
    EXPECT_TRUE(a11y.find(test::kHeading, [](const std::string& name) { return name == "Access methods"; }))
        << a11y.describe();
  }

  bool labelShows(const std::string& text) {
    return a11y_->find(kLabel, [&](const std::string& name) { return name == text; }).has_value();
  }
  // The page's button whose name starts with `prefix`, scrolled into view and clicked.
  void clickStartingWith(const std::string& prefix) {
    std::optional<Node> found;
    ASSERT_TRUE(step("a button \"" + prefix + "…\" shows", [&] {
      found = a11y_->find(kPushButton, [&](const std::string& name) { return startsWith(name, prefix); });
      return found.has_value();
    })) << a11y_->describe();
    ASSERT_NO_FATAL_FAILURE(test::clickInView(*a11y_, kPushButton, found->name, x11_.geometryOf(window_)));
  }
  // The snack bar's message once it shows, and then until it has gone: it
  // lies over what is under it while it shows.
  void sawMessage(const std::string& text) {
    ASSERT_TRUE(step("the page says \"" + text + "\"", [&] { return labelShows(text); }, std::chrono::seconds(90)))
        << a11y_->describe() << test::contentOf(log_);
    ASSERT_TRUE(a11y_->waitUntilGone(kLabel, [&](const std::string& name) { return name == text; }))
        << a11y_->describe();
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

TEST_F(AccessMethodsBundleTest, ANewCodeIsAddedCopiedVerifiedAndTheOlderOneRevokedFromTheAccount) {
  const std::string older = seedSetUpProfile();
  ASSERT_EQ(older.size(), 36u);
  ASSERT_TRUE(onAccount(older));
  ASSERT_NO_FATAL_FAILURE(start("methods.sock"));
  ASSERT_NO_FATAL_FAILURE(openDataAccess());
  Accessibility& a11y = *a11y_;
  ASSERT_TRUE(step("the set-up code shows on the account", [&] {
    return labelShows("Account: Saved \u00B7 verification needed");
  })) << test::inspect(home_.path() / "sockets" / "methods.sock") << test::contentOf(log_);

  // Add: an Access Code, labelled; the code shows once and is copied.
  ASSERT_NO_FATAL_FAILURE(test::clickInView(a11y, kPushButton, "Add access method", x11_.geometryOf(window_)));
  ASSERT_TRUE(a11y.waitFor(kLabel, "This wraps the current Personal Access. It does not generate new Personal Access "
                                   "or change record encryption."))
      << a11y.describe();
  ASSERT_NO_FATAL_FAILURE(test::typeInto(a11y, kText, "Optional label", "Desk drawer"));
  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Add method"));
  ASSERT_TRUE(a11y.waitFor(kLabel, "Save this code NOW - it will NOT be shown again!")) << a11y.describe();
  std::string code;
  ASSERT_TRUE(step("the new code shows", [&] {
    std::optional<Node> shown = a11y.find(kLabel, [](const std::string& name) { return name == "Access code"; });
    code = shown ? a11y.textOf(*shown) : "";
    return code.size() == 64;
  })) << a11y.describe();
  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Copy"));
  ASSERT_NO_FATAL_FAILURE(sawMessage("Access code copied to clipboard"));
  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "I have saved my access code"));

  // The verification offered at once is left for the card's own button.
  ASSERT_TRUE(a11y.waitFor(kLabel, "Verify exact access method")) << a11y.describe();
  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Cancel"));
  ASSERT_TRUE(a11y.waitUntilGone(kLabel, [](const std::string& name) { return name == "Verify exact access method"; }))
      << a11y.describe();

  // Verify: the copied code pasted back, through this device.
  ASSERT_NO_FATAL_FAILURE(clickStartingWith("Verify Access Code \u201CDesk drawer\u201D"));
  ASSERT_TRUE(a11y.waitFor(kLabel, "Verify through")) << "held here, on the account and in the folder\n"
                                                      << a11y.describe();
  std::optional<Node> field = a11y.waitFor(kText, "Access Code");
  ASSERT_TRUE(field) << a11y.describe();
  ASSERT_NO_FATAL_FAILURE(test::pressOn(a11y, *field, "ctrl+v"));
  ASSERT_TRUE(step("the pasted code is the one shown", [&] { return test::holdsText(a11y, *field, code); }))
      << a11y.textOf(*field);
  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Verify exact method"));
  ASSERT_NO_FATAL_FAILURE(sawMessage("This exact access method is unlock verified."));
  EXPECT_TRUE(step("the card shows it verified here", [&] { return labelShows("This device: Unlock verified"); }))
      << a11y.describe();

  // Revoke the older code: gone from the page, the account and the folder.
  std::string newer;
  for (const nlohmann::ordered_json& wrap : backend_.storedUmkWraps()) {
    if (wrap.value("wrap_id", "") != older && wrap.value("wrap_type", "") == "recovery") newer = wrap["wrap_id"];
  }
  ASSERT_FALSE(newer.empty()) << "the new code is on the account";
  ASSERT_NO_FATAL_FAILURE(clickStartingWith("Revoke Access Code, created "));
  ASSERT_TRUE(a11y.waitFor(kLabel, "Revoke access method?")) << a11y.describe();
  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Revoke this method"));
  ASSERT_NO_FATAL_FAILURE(sawMessage("Access method revoked. http: removed, local: removed"));
  EXPECT_TRUE(a11y.waitUntilGone(kPushButton,
                                 [](const std::string& name) { return startsWith(name, "Revoke Access Code, created "); }))
      << a11y.describe();
  EXPECT_TRUE(a11y.find(kPushButton, [](const std::string& name) {
    return startsWith(name, "Revoke Access Code \u201CDesk drawer\u201D");
  })) << a11y.describe();
  EXPECT_FALSE(onAccount(older));
  EXPECT_TRUE(onAccount(newer));
  EXPECT_NE(test::contentOf(log_).find("[Access methods] inventory current=1 historical=0"), std::string::npos)
      << test::contentOf(log_);
  test::closeBundle(x11_, *bundle_);
}

}  // namespace
}  // namespace qv
