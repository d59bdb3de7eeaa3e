// Signing in and out in the real bundle, a copy of it whose configuration
// points the three backend bases at the loopback fake, with the session's
// keyring: the profile screen of a fresh profile, a wrong password, an
// unverified account taken through the verification code to a signed-in
// profile that a restart keeps, and the sign-out that leaves no token in the
// keyring. Only the pointer and the keyboard act, through XTest (xdotool);
// the widgets are found through the accessibility bus.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quillvane/app/testing/bundle_driver.h"
#include "testing/fakes/fake_backend.h"
#include "testing/fakes/temp_dir.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::Accessibility;
using test::Bundle;
using test::inspect;
using test::kLabel;
using test::kPushButton;
using test::kText;
using test::Node;
using test::runXdotool;
using test::waitForReadySnapshot;
using test::X11Client;

// AtspiRole of a text field that hides what it holds.
constexpr unsigned kPasswordText = 40;

constexpr char kEmail[] = "ann@example.test";
constexpr char kPassword[] = "pw Secret 42";

std::string output(const std::string& command) {
  std::string text;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char chunk[4096];
    for (size_t count; (count = fread(chunk, 1, sizeof chunk, pipe)) > 0;) text.append(chunk, count);
    pclose(pipe);
  }
  return text;
}

// The keys the keyring holds under the application's schema.
std::vector<std::string> keyringKeys() {
  std::vector<std::string> keys;
  const std::string listing = output("secret-tool search --all xdg:schema app.quillvane.Tracker.secrets 2>&1");
  constexpr std::string_view kPrefix = "attribute.key = ";
  std::size_t at = 0;
  while ((at = listing.find(kPrefix, at)) != std::string::npos) {
    at += kPrefix.size();
    keys.push_back(listing.substr(at, listing.find('\n', at) - at));
  }
  return keys;
}

class AccountBundle : public ::testing::Test {
 protected:
  AccountBundle() {
    fs::create_directories(home_.path() / "sockets");
    fs::permissions(home_.path() / "sockets", fs::perms::owner_all, fs::perm_options::replace);
    copyBundle();
  }

  // The bundle with its configuration's three bases on the fake backend.
  void copyBundle() {
    const fs::path original = qv::testing::buildDirectory() / "bundle";
    const fs::path copy = home_.path() / "bundle";
    fs::create_directories(copy);
    fs::copy(original, copy, fs::copy_options::recursive | fs::copy_options::skip_symlinks);
    const fs::path common = copy / "data" / "assets" / "config" / "common.json";
    nlohmann::json config = nlohmann::json::parse(test::contentOf(common));
    config["backendAccountBaseUrl"] = backend_.accountBaseUrl();
    config["backendPortalBaseUrl"] = backend_.portalBaseUrl();
    config["backendSyncBaseUrl"] = backend_.syncBaseUrl();
    std::ofstream(common, std::ios::trunc) << config.dump(2);
    program_ = copy / "quillvane";
  }

  std::map<std::string, std::string> environment(const std::string& socket) const {
    return {{"HOME", (home_.path() / "home").string()},
            {"XDG_DATA_HOME", (home_.path() / "data").string()},
            {"XDG_CONFIG_HOME", (home_.path() / "config").string()},
            {"XDG_CACHE_HOME", (home_.path() / "cache").string()},
            {"GDK_BACKEND", "x11"},
            {"NO_AT_BRIDGE", "0"},
            {"QUILLVANE_QA_INSPECTION_SOCKET", (home_.path() / "sockets" / socket).string()}};
  }
  nlohmann::json snapshot(const std::string& socket) const {
    return nlohmann::json::parse(inspect(home_.path() / "sockets" / socket));
  }

  struct Running {
    std::unique_ptr<Bundle> bundle;
    std::unique_ptr<Accessibility> a11y;
    Window window = None;
  };
  void start(Running& running, const std::string& socket) {
    running.bundle = std::make_unique<Bundle>(environment(socket), program_);
    ASSERT_TRUE(running.bundle->waitForLine("QuillvaneStartup milestone=windowSetupComplete"))
        << running.bundle->output();
    ASSERT_TRUE(waitForReadySnapshot(home_.path() / "sockets" / socket)) << running.bundle->output();
    running.a11y = std::make_unique<Accessibility>();
    ASSERT_TRUE(running.a11y->attach(running.bundle->pid()));
    running.window = x11_.waitForWindow(running.bundle->pid());
    ASSERT_NE(running.window, static_cast<Window>(None));
  }
  void close(Running& running) {
    x11_.requestClose(running.window);
    EXPECT_EQ(running.bundle->waitForExit(), 0) << running.bundle->output();
  }

  // Clicks into a field and types over what it holds.
  static void typeInto(Accessibility& a11y, const std::string& field, const std::string& text,
                       unsigned role = kText) {
    ASSERT_NO_FATAL_FAILURE(clickOn(a11y, role, field));
    ASSERT_TRUE(runXdotool({"key", "ctrl+a", "BackSpace"}));
    ASSERT_TRUE(runXdotool({"type", "--delay", "30", text}));
  }
  static void waitForLabel(Accessibility& a11y, const std::string& text) {
    ASSERT_TRUE(a11y.waitFor(kLabel, text)) << "no \"" << text << "\" in\n" << a11y.describe();
  }
  static void waitForLabelStarting(Accessibility& a11y, const std::string& prefix) {
    ASSERT_TRUE(a11y.waitFor(kLabel, [&](const std::string& text) { return text.starts_with(prefix); }))
        << "no \"" << prefix << "...\" in\n" << a11y.describe();
  }
  // The profile screen from the tracker's settings sheet.
  void openProfile(Running& running) {
    Accessibility& a11y = *running.a11y;
    ASSERT_NO_FATAL_FAILURE(clickOn(a11y, kPushButton, "Settings"));
    ASSERT_NO_FATAL_FAILURE(clickOn(a11y, kPushButton, "Profile"));
  }
  // From the profile screen of a signed-out session to the sign-in screen.
  void openSignInFromProfile(Running& running) {
    ASSERT_NO_FATAL_FAILURE(openProfile(running));
    ASSERT_NO_FATAL_FAILURE(waitForLabel(*running.a11y, "Signed out"));
    ASSERT_NO_FATAL_FAILURE(clickOn(*running.a11y, kPushButton, "Sign in"));
  }
  void signIn(Accessibility& a11y, const std::string& email, const std::string& password) {
    ASSERT_NO_FATAL_FAILURE(typeInto(a11y, "Email", email));
    ASSERT_NO_FATAL_FAILURE(typeInto(a11y, "Password", password, kPasswordText));
    ASSERT_TRUE(runXdotool({"key", "Return"}));
  }

  test::FakeBackend backend_{"acct-ann"};
  test::TempDir home_;
  fs::path program_;
  X11Client x11_;
};

TEST_F(AccountBundle, AnUnverifiedAccountIsVerifiedSignedInKeptAcrossARestartAndSignedOut) {
  backend_.addAccount(kEmail, kPassword,
                      {{"id", "acct-ann"}, {"email_verified", false}, {"first_name", "Ann"}, {"last_name", "Lee"}});
  std::string profileId;
  {
    Running running;
    ASSERT_NO_FATAL_FAILURE(start(running, "first.sock"));
    Accessibility& a11y = *running.a11y;
    ASSERT_NO_FATAL_FAILURE(openSignInFromProfile(running));
    ASSERT_NO_FATAL_FAILURE(signIn(a11y, kEmail, "not the password"));
    ASSERT_NO_FATAL_FAILURE(waitForLabel(a11y, "Invalid email or password."));
    ASSERT_NO_FATAL_FAILURE(typeInto(a11y, "Password", kPassword, kPasswordText));
    ASSERT_TRUE(runXdotool({"key", "Return"}));

    ASSERT_NO_FATAL_FAILURE(waitForLabel(a11y, std::string("We've sent a 6-digit verification code to ") + kEmail));
    ASSERT_NO_FATAL_FAILURE(typeInto(a11y, "6-digit verification code", "ab" + backend_.verificationCodeFor(kEmail)));
    ASSERT_NO_FATAL_FAILURE(clickOn(a11y, kPushButton, "Verify Email"));
    ASSERT_TRUE(a11y.waitFor(kPushButton, "Settings")) << "the account's tracker does not open in\n" << a11y.describe();
    EXPECT_TRUE(backend_.isVerified(kEmail));
    ASSERT_NO_FATAL_FAILURE(openProfile(running));
    ASSERT_NO_FATAL_FAILURE(waitForLabel(a11y, "Ann Lee"));
    ASSERT_NO_FATAL_FAILURE(waitForLabel(a11y, kEmail));
    profileId = snapshot("first.sock")["profile"]["id"].get<std::string>();
    close(running);
  }
  const std::string accessKey = "profile/" + profileId + "/access_token";
  const std::string refreshKey = "profile/" + profileId + "/refresh_token";
  const auto holds = [](const std::vector<std::string>& keys, const std::string& key) {
    return std::find(keys.begin(), keys.end(), key) != keys.end();
  };
  EXPECT_TRUE(holds(keyringKeys(), accessKey)) << "the sign-in's tokens are in the keyring";
  EXPECT_TRUE(holds(keyringKeys(), refreshKey));
  {
    Running running;
    ASSERT_NO_FATAL_FAILURE(start(running, "second.sock"));
    Accessibility& a11y = *running.a11y;
    ASSERT_NO_FATAL_FAILURE(openProfile(running));
    ASSERT_NO_FATAL_FAILURE(waitForLabel(a11y, "Ann Lee"));
    ASSERT_NO_FATAL_FAILURE(clickOn(a11y, kPushButton, "Logout"));
    std::optional<Node> confirm = a11y.waitFor(kPushButton, "Log Out");
    ASSERT_TRUE(confirm) << "no confirmation in\n" << a11y.describe();
    ASSERT_NO_FATAL_FAILURE(clickOn(a11y, *confirm));
    // The signed-out session's screens: the sign-in screen, or the local
    // profile's tracker whose profile screen offers the sign-in.
    std::optional<Node> next = a11y.waitFor(kPushButton, [](const std::string& name) {
      return name == "Sign In" || name == "Settings";
    });
    ASSERT_TRUE(next) << "nothing after the sign-out in\n" << a11y.describe();
    if (next->name == "Settings") {
      ASSERT_NO_FATAL_FAILURE(openSignInFromProfile(running));
      EXPECT_TRUE(a11y.waitFor(kPushButton, "Sign In")) << "no sign-in screen in\n" << a11y.describe();
    }
    EXPECT_EQ(snapshot("second.sock")["session"].value("authenticated", true), false);
    EXPECT_FALSE(holds(keyringKeys(), accessKey));
    EXPECT_FALSE(holds(keyringKeys(), refreshKey));
    close(running);
  }
}

}  // namespace
}  // namespace qv
