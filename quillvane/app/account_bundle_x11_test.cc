// Signing in and out in the real bundle, a copy of it whose configuration
// points the three backend bases at the loopback fake, with the session's
// keyring: the profile screen of a fresh profile, a wrong password, an
// unverified account taken through the verification code to a signed-in
// profile that a restart keeps, and the sign-out that leaves no token in the
// keyring. Only the pointer and the keyboard act, through XTest (xdotool);
// the widgets are found through the accessibility bus.
#include <array>
#include <atomic>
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
#include <sys/stat.h>

#include "quillvane/app/testing/bundle_driver.h"
#include "quillvane/app/testing/store_rows.h"
#include "testing/fakes/fake_backend.h"
#include "testing/fakes/fake_http_server.h"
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
using test::kPasswordText;
// AtspiRole of a heading.
constexpr unsigned kAccountBundleHeading = 83;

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

// The Epochs of an entry database, deleted ones left out; -1 when it cannot
// be read.
int epochCount(const fs::path& database) {
  return static_cast<int>(
      test::storeNumber(database, "SELECT count(*) FROM epochs WHERE coalesce(is_deleted, 0) = 0").value_or(-1));
}

class AccountBundle : public ::testing::Test {
 protected:
  AccountBundle() {
    fs::create_directories(home_.path() / "sockets");
    fs::permissions(home_.path() / "sockets", fs::perms::owner_all, fs::perm_options::replace);
  }
  void SetUp() override { copyBundle(); }
  // Whatever the flow, the data folder stays the owner's alone.
  void TearDown() override {
    if (!fs::exists(dataRoot())) return;
    for (const auto& entry : fs::recursive_directory_iterator(dataRoot())) {
      struct stat info {};
      ASSERT_EQ(::lstat(entry.path().c_str(), &info), 0) << entry.path();
      EXPECT_EQ(info.st_mode & 07777, S_ISDIR(info.st_mode) ? 0700u : 0600u) << entry.path();
    }
  }

  // The bundle with its configuration's three bases on the fake backend.
  void copyBundle() {
    program_ = test::copyBundleConfigured(home_.path(), [&](nlohmann::json& config) {
      test::pointAtBackend(config, backend_);
      configure(config);
    });
  }

  virtual void configure(nlohmann::json&) {}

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
    ASSERT_NO_FATAL_FAILURE(test::leaveFirstStartOffersForLater(*running.a11y));
    running.window = x11_.waitForWindow(running.bundle->pid());
    ASSERT_NE(running.window, static_cast<Window>(None));
  }
  void close(Running& running) {
    x11_.requestClose(running.window);
    EXPECT_EQ(running.bundle->waitForExit(), 0) << running.bundle->output();
  }

  // Clicks into a field, types over what it holds and reads it back.
  static void typeInto(Accessibility& a11y, const std::string& field, const std::string& text,
                       unsigned role = kText) {
    ASSERT_NO_FATAL_FAILURE(test::typeInto(a11y, role, field, text));
  }
  // The same into a field that keeps only some of what is typed: it shows `shown`.
  static void typeFiltered(Accessibility& a11y, const std::string& field, const std::string& text,
                           const std::string& shown) {
    ASSERT_NO_FATAL_FAILURE(test::typeInto(a11y, kText, field, text, shown));
  }
  // Enter in the field that holds the focus after typing into it.
  static void submitFrom(Accessibility& a11y, const std::string& field, unsigned role = kText) {
    std::optional<Node> node = a11y.waitFor(role, field);
    ASSERT_TRUE(node) << "no \"" << field << "\" in\n" << a11y.describe();
    ASSERT_NO_FATAL_FAILURE(test::pressOn(a11y, *node, "Return"));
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
    ASSERT_NO_FATAL_FAILURE(submitFrom(a11y, "Password", kPasswordText));
  }

  // An account the keyring's profile registry has not met: every case of
  // the test session shares the keyring, and an account another case signed
  // in to opens its own profile without asking.
  std::string addUnlinkedAccount() {
    const std::string principal = "acct-" + home_.path().filename().string();
    backend_.setExtraAccessClaims({{"sub", principal}});
    backend_.addAccount(kEmail, kPassword, {{"id", principal}, {"first_name", "Ann"}, {"last_name", "Lee"}});
    return principal;
  }
  // An Epoch of the signed-out profile, started from the list view's title
  // input; waits until `database` holds it.
  void trackLocally(Accessibility& a11y, const fs::path& database) {
    ASSERT_NO_FATAL_FAILURE(clickOn(a11y, kPushButton, "Settings"));
    ASSERT_NO_FATAL_FAILURE(clickOn(a11y, test::kToggleButton, "View: Timeline"));
    ASSERT_NO_FATAL_FAILURE(clickOn(a11y, test::kMenuItem, "List"));
    // The list view introduces itself on its first showing.
    ASSERT_NO_FATAL_FAILURE(test::leaveFirstStartOffersForLater(a11y));
    std::optional<Node> input = a11y.waitFor(kText, [](const std::string&) { return true; });
    ASSERT_TRUE(input) << "no title input in\n" << a11y.describe();
    ASSERT_NO_FATAL_FAILURE(test::typeInto(a11y, *input, "Local draft"));
    ASSERT_NO_FATAL_FAILURE(test::pressOn(a11y, *input, "Return"));
    ASSERT_TRUE(a11y.waitFor(kPushButton, "Stop tracking")) << "tracking did not start in\n" << a11y.describe();
    ASSERT_TRUE(Accessibility::eventually([&] { return epochCount(database) >= 1; }))
        << "the local Epoch is not stored";
  }
  // With an Epoch tracked in the signed-out profile, signs in to the
  // unlinked account up to the ownership choice. The local profile's id and
  // entry database.
  struct LocalProfile {
    std::string id;
    fs::path database;
  };
  void reachTheOwnershipChoice(Running& running, const std::string& socket, LocalProfile& local) {
    Accessibility& a11y = *running.a11y;
    const nlohmann::json before = snapshot(socket);
    local.database = before["paths"]["database"].get<std::string>();
    local.id = before["profile"]["id"].get<std::string>();
    ASSERT_NO_FATAL_FAILURE(trackLocally(a11y, local.database));
    ASSERT_NO_FATAL_FAILURE(openSignInFromProfile(running));
    ASSERT_NO_FATAL_FAILURE(signIn(a11y, kEmail, kPassword));
    ASSERT_TRUE(a11y.waitFor(kAccountBundleHeading, "Confirm local data ownership")) << "no adoption choice in\n"
                                                                        << a11y.describe();
  }
  // After the choice: the account's tracker, then its profile screen with
  // the account's name; the inspection snapshot then.
  void openTheAccountsProfile(Running& running, const std::string& socket, nlohmann::json& after) {
    Accessibility& a11y = *running.a11y;
    ASSERT_TRUE(a11y.waitFor(kPushButton, "Settings")) << "the account's tracker does not open in\n"
                                                       << a11y.describe();
    ASSERT_NO_FATAL_FAILURE(test::leaveFirstStartOffersForLater(a11y));
    ASSERT_NO_FATAL_FAILURE(openProfile(running));
    ASSERT_NO_FATAL_FAILURE(waitForLabel(a11y, "Ann Lee"));
    after = snapshot(socket);
    EXPECT_EQ(after["session"].value("authenticated", false), true);
  }
  fs::path dataRoot() const { return home_.path() / "home" / ".config" / "quillvane"; }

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
    ASSERT_NO_FATAL_FAILURE(submitFrom(a11y, "Password", kPasswordText));

    ASSERT_NO_FATAL_FAILURE(waitForLabel(a11y, std::string("We've sent a 6-digit verification code to ") + kEmail));
    // The new session's tracker offers the capture set-up over this screen.
    ASSERT_NO_FATAL_FAILURE(test::leaveFirstStartOffersForLater(a11y));
    ASSERT_NO_FATAL_FAILURE(typeFiltered(a11y, "6-digit verification code", "ab" + backend_.verificationCodeFor(kEmail),
                                         backend_.verificationCodeFor(kEmail)));
    ASSERT_NO_FATAL_FAILURE(clickOn(a11y, kPushButton, "Verify Email"));
    ASSERT_TRUE(a11y.waitFor(kPushButton, "Settings")) << "the account's tracker does not open in\n" << a11y.describe();
    ASSERT_NO_FATAL_FAILURE(test::leaveFirstStartOffersForLater(a11y));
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
      // The local session's tracker offers its set-up again.
      ASSERT_NO_FATAL_FAILURE(test::leaveFirstStartOffersForLater(a11y));
      ASSERT_NO_FATAL_FAILURE(openSignInFromProfile(running));
      EXPECT_TRUE(a11y.waitFor(kPushButton, "Sign In")) << "no sign-in screen in\n" << a11y.describe();
    }
    EXPECT_EQ(snapshot("second.sock")["session"].value("authenticated", true), false);
    EXPECT_FALSE(holds(keyringKeys(), accessKey));
    EXPECT_FALSE(holds(keyringKeys(), refreshKey));
    close(running);
  }
}

TEST_F(AccountBundle, LocalEpochsAndAnUnlinkedAccountAskForOwnershipAndContinuingKeepsThemApart) {
  addUnlinkedAccount();
  Running running;
  ASSERT_NO_FATAL_FAILURE(start(running, "adopt.sock"));
  LocalProfile local;
  ASSERT_NO_FATAL_FAILURE(reachTheOwnershipChoice(running, "adopt.sock", local));
  ASSERT_NO_FATAL_FAILURE(clickOn(*running.a11y, kPushButton, "Continue without adopting"));

  // The account's own clean profile: its tracker, its name on the profile
  // screen, no Epoch of the local one.
  nlohmann::json after;
  ASSERT_NO_FATAL_FAILURE(openTheAccountsProfile(running, "adopt.sock", after));
  const std::string accountProfile = after["profile"]["id"].get<std::string>();
  EXPECT_NE(accountProfile, local.id) << "the local profile was not adopted";
  const fs::path accountDatabase = after["paths"]["database"].get<std::string>();
  EXPECT_NE(accountDatabase, local.database);
  EXPECT_EQ(epochCount(accountDatabase), 0) << "the clean profile holds no Epoch";
  EXPECT_GE(epochCount(local.database), 1) << "the Epochs stay in the old profile";
  close(running);
}

// The owner of the local Epochs adopts them: the account opens the local
// profile itself, with its Epoch, and the data folder holds that one profile
// (and, as after every case here, nothing that others may read), even from
// a start under umask 0.
TEST_F(AccountBundle, AdoptingTheLocalEpochsAtSignInKeepsOneOwnerOnlyProfile) {
  addUnlinkedAccount();
  Running running;
  const mode_t previous = ::umask(0);
  start(running, "adopt.sock");
  ::umask(previous);
  ASSERT_FALSE(HasFatalFailure());
  LocalProfile local;
  ASSERT_NO_FATAL_FAILURE(reachTheOwnershipChoice(running, "adopt.sock", local));
  ASSERT_NO_FATAL_FAILURE(clickOn(*running.a11y, kPushButton, "Adopt local data"));

  nlohmann::json after;
  ASSERT_NO_FATAL_FAILURE(openTheAccountsProfile(running, "adopt.sock", after));
  EXPECT_EQ(after["profile"]["id"].get<std::string>(), local.id) << "the local profile was not adopted";
  EXPECT_GE(epochCount(local.database), 1);
  close(running);

  std::vector<std::string> profiles;
  for (const auto& entry : fs::directory_iterator(dataRoot() / "profiles")) {
    profiles.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(profiles, std::vector<std::string>{local.id});
}

// The forms are filled from the keyboard alone: each opens with its e-mail
// field focused, and Tab goes from one field to the next.
TEST_F(AccountBundle, TheSignInAndRegistrationFormsAreFilledFromTheKeyboard) {
  Running running;
  ASSERT_NO_FATAL_FAILURE(start(running, "keys.sock"));
  Accessibility& a11y = *running.a11y;
  ASSERT_NO_FATAL_FAILURE(openSignInFromProfile(running));
  ASSERT_TRUE(a11y.waitFor(kAccountBundleHeading, "Welcome Back")) << a11y.describe();
  ASSERT_TRUE(runXdotool({"type", "--delay", "30", kEmail}));
  const auto holds = [&](const std::string& field, const std::string& text) {
    return Accessibility::eventually([&] {
      std::optional<Node> node = a11y.find(kText, [&](const std::string& name) { return name == field; });
      return node && a11y.textOf(*node) == text;
    });
  };
  EXPECT_TRUE(holds("Email", kEmail)) << "the sign-in screen's e-mail field had no focus";

  ASSERT_NO_FATAL_FAILURE(clickOn(a11y, kPushButton, "Create Account"));
  ASSERT_NO_FATAL_FAILURE(waitForLabel(a11y, "Join Quillvane to start tracking your productivity"));
  const std::array<std::pair<const char*, const char*>, 4> fields = {
      {{"Email", "nia@example.test"}, {"Username", "nia_o"}, {"First Name", "Nia"}, {"Last Name", "Ode"}}};
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) {
      ASSERT_TRUE(runXdotool({"key", "Tab"}));
    }
    ASSERT_TRUE(runXdotool({"type", "--delay", "30", fields[i].second}));
    EXPECT_TRUE(holds(fields[i].first, fields[i].second)) << fields[i].first << " did not take its text";
  }
  close(running);
}

// The bundle with a campaign service of its own and a desktop whose https
// and mailto handler is a script that records every address it is given.
class AccountScreensBundle : public AccountBundle {
 protected:
  AccountScreensBundle() {
    campaigns_.on("GET", "/api/eligible", [this](const test::FakeHttpRequest&) {
      if (!offering_) return test::FakeHttpResponse::json(200, {{"eligible", false}});
      return test::FakeHttpResponse::json(
          200, {{"eligible", true},
                {"campaign",
                 {{"slug", "desktop-1"}, {"title", "How is Quillvane?"}, {"url", "https://forms.example.test/q1"}}}});
    });
    const fs::path data = home_.path() / "data";
    const fs::path config = home_.path() / "config";
    fs::create_directories(data / "applications");
    fs::create_directories(config);
    const fs::path script = home_.path() / "browser.sh";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened_.string() << "'\n";
    fs::permissions(script, fs::perms::owner_all);
    std::ofstream(data / "applications" / "qv-test-browser.desktop")
        << "[Desktop Entry]\nType=Application\nName=Test browser\nNoDisplay=true\nExec=" << script.string()
        << " %u\nMimeType=x-scheme-handler/https;x-scheme-handler/mailto;\n";
    std::ofstream(config / "mimeapps.list") << "[Default Applications]\nx-scheme-handler/https=qv-test-browser.desktop\n"
                                               "x-scheme-handler/mailto=qv-test-browser.desktop\n";
  }
  void configure(nlohmann::json& config) override {
    config["reachoutBaseUrl"] = campaigns_.baseUrl();
    config["supportMail"] = "support@quillvane.example.test";
  }
  std::vector<std::string> opened() const {
    std::vector<std::string> lines;
    std::ifstream in(opened_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  bool wasOpened(const std::string& url) const {
    return Accessibility::eventually([&] {
      const auto lines = opened();
      return std::find(lines.begin(), lines.end(), url) != lines.end();
    });
  }

  // Session transitions count as launches too: a test that is not about the
  // prompt keeps the campaign closed.
  std::atomic<bool> offering_{true};
  test::FakeHttpServer campaigns_;
  fs::path opened_ = home_.path() / "opened.txt";
};

TEST_F(AccountScreensBundle, ARegisteredAccountIsVerifiedAndItsNamesEdited) {
  constexpr char kNew[] = "nia@example.test";
  constexpr char kNewPassword[] = "pass word 7";
  offering_ = false;
  Running running;
  ASSERT_NO_FATAL_FAILURE(start(running, "register.sock"));
  Accessibility& a11y = *running.a11y;
  ASSERT_NO_FATAL_FAILURE(openSignInFromProfile(running));
  ASSERT_NO_FATAL_FAILURE(clickOn(a11y, kPushButton, "Create Account"));
  ASSERT_NO_FATAL_FAILURE(waitForLabel(a11y, "Join Quillvane to start tracking your productivity"));
  ASSERT_NO_FATAL_FAILURE(typeInto(a11y, "Email", kNew));
  ASSERT_NO_FATAL_FAILURE(typeInto(a11y, "Username", "nia"));
  ASSERT_NO_FATAL_FAILURE(typeInto(a11y, "First Name", "Nia"));
  ASSERT_NO_FATAL_FAILURE(typeInto(a11y, "Last Name", "Ode"));
  ASSERT_NO_FATAL_FAILURE(typeInto(a11y, "Password", kNewPassword, kPasswordText));
  ASSERT_NO_FATAL_FAILURE(typeInto(a11y, "Confirm Password", kNewPassword, kPasswordText));
  ASSERT_NO_FATAL_FAILURE(submitFrom(a11y, "Confirm Password", kPasswordText));
  ASSERT_NO_FATAL_FAILURE(waitForLabel(a11y, "Username must be at least 4 characters"));
  EXPECT_EQ(backend_.countOf("POST", "/register/"), 0u) << "an invalid form is not sent";
  ASSERT_NO_FATAL_FAILURE(typeInto(a11y, "Username", "nia_o"));
  ASSERT_NO_FATAL_FAILURE(clickOn(a11y, kPushButton, "Create Account"));

  ASSERT_NO_FATAL_FAILURE(waitForLabel(a11y, std::string("We've sent a 6-digit verification code to ") + kNew));
  // The new session's tracker offers the capture set-up over this screen.
  ASSERT_NO_FATAL_FAILURE(test::leaveFirstStartOffersForLater(a11y));
  ASSERT_NO_FATAL_FAILURE(typeInto(a11y, "6-digit verification code", backend_.verificationCodeFor(kNew)));
  ASSERT_NO_FATAL_FAILURE(clickOn(a11y, kPushButton, "Verify Email"));
  ASSERT_TRUE(a11y.waitFor(kPushButton, "Settings")) << "the account's tracker does not open in\n" << a11y.describe();
  ASSERT_NO_FATAL_FAILURE(test::leaveFirstStartOffersForLater(a11y));
  EXPECT_TRUE(backend_.isVerified(kNew));

  ASSERT_NO_FATAL_FAILURE(openProfile(running));
  ASSERT_NO_FATAL_FAILURE(waitForLabel(a11y, "Nia Ode"));
  ASSERT_NO_FATAL_FAILURE(clickOn(a11y, kPushButton, "Edit Profile"));
  ASSERT_NO_FATAL_FAILURE(waitForLabel(a11y, "Update your personal information"));
  ASSERT_NO_FATAL_FAILURE(typeInto(a11y, "First Name", "Nina"));
  ASSERT_NO_FATAL_FAILURE(typeInto(a11y, "Last Name", "Odell"));
  ASSERT_NO_FATAL_FAILURE(clickOn(a11y, kPushButton, "Save Changes"));
  ASSERT_NO_FATAL_FAILURE(waitForLabel(a11y, "Nina Odell"));
  ASSERT_EQ(backend_.countOf("PUT", "/user/profile/"), 1u);
  const nlohmann::json sent = nlohmann::json::parse(backend_.requestsTo("PUT", "/user/profile/").front().body);
  EXPECT_EQ(sent, (nlohmann::json{{"first_name", "Nina"}, {"last_name", "Odell"}, {"username", "nia_o"}}));
  close(running);
}

TEST_F(AccountScreensBundle, TheThirdStartPromptsTheCampaignAndAboutOpensTheSupportAddress) {
  for (int launch = 1; launch <= 2; ++launch) {
    Running running;
    ASSERT_NO_FATAL_FAILURE(start(running, "launch" + std::to_string(launch) + ".sock"));
    ASSERT_TRUE(running.a11y->waitFor(kPushButton, "Settings"));
    // Past the 3 s after the first frame.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    close(running);
  }
  EXPECT_EQ(campaigns_.requestCount(), 0u) << "the first two starts ask nothing";
  Running running;
  ASSERT_NO_FATAL_FAILURE(start(running, "launch3.sock"));
  Accessibility& a11y = *running.a11y;
  ASSERT_TRUE(a11y.waitFor(kAccountBundleHeading, "How is Quillvane?")) << "no campaign dialog in\n" << a11y.describe();
  EXPECT_EQ(campaigns_.requestCount(), 1u);
  ASSERT_NO_FATAL_FAILURE(clickOn(a11y, kPushButton, "Share your experience"));
  EXPECT_TRUE(wasOpened("https://forms.example.test/q1")) << "opened: " << opened().size();
  EXPECT_TRUE(a11y.waitUntilGone(kPushButton, [](const std::string& name) { return name == "Share your experience"; }));

  // "About" is the sheet's last entry and the support row sits low on the
  // page: both are below the fold until the wheel brings them up.
  const std::array<int, 4> frame = x11_.geometryOf(running.window);
  ASSERT_NO_FATAL_FAILURE(clickOn(a11y, kPushButton, "Settings"));
  ASSERT_NO_FATAL_FAILURE(test::clickInView(a11y, kPushButton, "About", frame));
  std::optional<Node> entry = test::scrollIntoView(a11y, kPushButton, "How is Quillvane?", frame);
  ASSERT_TRUE(entry) << "no feedback entry in\n" << a11y.describe();
  EXPECT_EQ(a11y.descriptionOf(*entry), "You have already opened this feedback form on this device.");
  ASSERT_NO_FATAL_FAILURE(test::clickInView(a11y, kPushButton, "support@quillvane.example.test", frame));
  EXPECT_TRUE(wasOpened("mailto:support@quillvane.example.test"));
  close(running);
}

// A recovery rollback journaled and not completed locks the signed-in
// profile's personal changes: Start is refused with the lock's message in
// the log, and the start-up's orphaned-key repair and migration resume stay
// off; once the journal reads completed, the next press records.
class RollbackLockBundleTest : public AccountBundle {
 protected:
  // The account never set up data access, so the start-up authority gate
  // lets personal changes through and the rollback is what refuses them.
  RollbackLockBundleTest() {
    backend_.enablePersonalAuthority("9d8e7f6a-5b4c-4d3e-8f2a-1b0c9d8e7f6a");
    backend_.setDataAccessState("not_set_up");
  }
  ~RollbackLockBundleTest() override {
    if (!journalKey_.empty()) std::system(("secret-tool clear xdg:schema app.quillvane.Tracker.secrets key '" +
                                           journalKey_ + "'").c_str());
  }
  bool storeJournal(const std::string& text) {
    const std::string command = "secret-tool store --label='Quillvane test' xdg:schema "
                                "app.quillvane.Tracker.secrets key '" + journalKey_ + "'";
    FILE* pipe = popen(command.c_str(), "w");
    if (pipe == nullptr) return false;
    std::fwrite(text.data(), 1, text.size(), pipe);
    return pclose(pipe) == 0;
  }
  // Start pressed on the list view.
  static void trackFromTheList(Accessibility& a11y) {
    ASSERT_NO_FATAL_FAILURE(clickOn(a11y, kPushButton, "Settings"));
    ASSERT_NO_FATAL_FAILURE(clickOn(a11y, test::kToggleButton, "View: Timeline"));
    ASSERT_NO_FATAL_FAILURE(clickOn(a11y, test::kMenuItem, "List"));
    ASSERT_NO_FATAL_FAILURE(test::leaveFirstStartOffersForLater(a11y));
    ASSERT_TRUE(a11y.waitFor(kPushButton, "Start tracking")) << a11y.describe();
    ASSERT_NO_FATAL_FAILURE(clickOn(a11y, kPushButton, "Start tracking"));
  }
  std::string journalKey_;
};

// The journal of one rollback in `phase`, in the stored canonical form.
std::string rollbackJournalText(const std::string& profileId, const std::string& phase) {
  const std::string operation = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
  const std::string a(64, 'a'), b(64, 'b'), c(64, 'c');
  const nlohmann::json binding{{"operation_id", operation},
                               {"canonical_principal_id", "principal-1"},
                               {"recognized_local_owner_aliases", {"alias-a"}},
                               {"source_backup_id", "backup-1"},
                               {"source_artifact_sha256", a},
                               {"source_umk_key_id", "11111111-1111-4111-8111-111111111111"},
                               {"source_personal_dek_id", "22222222-2222-4222-8222-222222222222"},
                               {"candidate_umk_key_id", "33333333-3333-4333-8333-333333333333"},
                               {"candidate_personal_dek_id", "44444444-4444-4444-8444-444444444444"},
                               {"candidate_history_checkpoint", b},
                               {"server_manifest_id", "local-only"},
                               {"server_history_checkpoint", c}};
  const nlohmann::json receipt{
      {"contract", "personal_recovery_rollback_artifact_receipt.v1"},
      {"operation_id", operation},
      {"canonical_principal_id", "principal-1"},
      {"source_umk_key_id", binding["source_umk_key_id"]},
      {"source_personal_dek_id", binding["source_personal_dek_id"]},
      {"candidate_umk_key_id", binding["candidate_umk_key_id"]},
      {"candidate_personal_dek_id", binding["candidate_personal_dek_id"]},
      {"server_manifest_id", "local-only"},
      {"server_history_checkpoint",
       {{"contract", "personal_history_checkpoint.v1"}, {"status", "available"}, {"digest", c},
        {"record_count", 0}, {"tombstone_count", 0}}},
      {"artifact_sha256", a},
      {"plaintext_manifest_sha256", a},
      {"encrypted_envelope_digest", a},
      {"resolution_mode", "direct_source"},
      {"record_count", 0},
      {"tombstone_count", 0}};
  const nlohmann::json adoption{
      {"contract", "personal_recovery_rollback_local_adoption.v1"},
      {"source_umk_key_id", binding["source_umk_key_id"]},
      {"source_personal_dek_id", binding["source_personal_dek_id"]},
      {"encrypted_envelope_digest", a},
      {"record_count", 0},
      {"tombstone_count", 0},
      {"post_write_checkpoint",
       {{"contract", "personal_history_checkpoint.v1"}, {"status", "available"}, {"digest", b},
        {"record_count", 0}, {"tombstone_count", 0}}}};
  const bool done = phase == "completed";
  // nlohmann::json keeps its members sorted: the canonical text.
  return nlohmann::json{
      {"contract", "personal_recovery_rollback_journal.v1"},
      {"profile_id", profileId},
      {"binding", binding},
      {"phase", phase},
      {"observation_version", a},
      {"artifact_receipt", receipt},
      {"candidate_backup_identity",
       {{"contract", "candidate_before_rollback_reference.v1"},
        {"backup_id", "55555555-5555-4555-8555-555555555555"},
        {"operation_id", operation},
        {"candidate_history_checkpoint", b},
        {"artifact_sha256", a}}},
      {"hold_generation", "local-only"},
      {"local_adoption", done ? adoption : nlohmann::json()},
      {"portal_receipt", done ? nlohmann::json{{"contract", "personal_recovery_local_only_rollback_receipt.v1"},
                                               {"operation_id", operation},
                                               {"local_adoption", adoption}}
                              : nlohmann::json()},
      {"upload_rebaseline", nullptr},
      {"sync_selection", "disabled"}}
      .dump();
}

TEST_F(RollbackLockBundleTest, AnUnfinishedRollbackRefusesStartUntilItIsCompleted) {
  addUnlinkedAccount();
  std::string profileId;
  fs::path database;
  {
    Running running;
    ASSERT_NO_FATAL_FAILURE(start(running, "first.sock"));
    Accessibility& a11y = *running.a11y;
    ASSERT_NO_FATAL_FAILURE(openSignInFromProfile(running));
    ASSERT_NO_FATAL_FAILURE(signIn(a11y, kEmail, kPassword));
    nlohmann::json after;
    ASSERT_NO_FATAL_FAILURE(openTheAccountsProfile(running, "first.sock", after));
    profileId = after["profile"]["id"].get<std::string>();
    database = after["paths"]["database"].get<std::string>();
    close(running);
  }
  ASSERT_FALSE(profileId.empty());
  journalKey_ = "profile/" + profileId + "/personal_recovery_rollback_journal_v1";
  ASSERT_TRUE(storeJournal(rollbackJournalText(profileId, "hold_prepared")));

  Running running;
  ASSERT_NO_FATAL_FAILURE(start(running, "second.sock"));
  Accessibility& a11y = *running.a11y;
  EXPECT_EQ(snapshot("second.sock")["session"].value("authenticated", false), true);
  ASSERT_NO_FATAL_FAILURE(trackFromTheList(a11y));
  const fs::path log = database.parent_path() / "quillvane.log";
  const std::string refusal =
      "[TRACKER] Starting tracking failed: Personal changes are unavailable while recovery rollback is active.";
  EXPECT_TRUE(test::step("the refusal is logged", [&] { return test::contentOf(log).find(refusal) != std::string::npos; }))
      << test::contentOf(log);
  EXPECT_TRUE(a11y.find(kPushButton, [](const std::string& name) { return name == "Start tracking"; }))
      << a11y.describe();
  EXPECT_EQ(epochCount(database), 0) << "an entry was stored while the rollback stands";
  const std::string text = test::contentOf(log);
  EXPECT_EQ(text.find("[CRYPTO REPAIR]"), std::string::npos) << text;
  EXPECT_EQ(text.find("[MIGRATION] Startup auto-resume triggered"), std::string::npos) << text;

  // The rollback completes: once the refusal's notice is gone, the next
  // press records.
  ASSERT_TRUE(storeJournal(rollbackJournalText(profileId, "completed")));
  ASSERT_TRUE(a11y.waitUntilGone(kLabel, [](const std::string& text) {
    return text == "Could not start tracking. Try again.";
  })) << a11y.describe();
  ASSERT_NO_FATAL_FAILURE(clickOn(a11y, kPushButton, "Start tracking"));
  EXPECT_TRUE(test::step("Start records once the rollback is completed",
                         [&] { return a11y.find(kPushButton, [](const std::string& name) {
                                          return name == "Stop tracking";
                                        }).has_value(); }))
      << a11y.describe();
  EXPECT_TRUE(test::step("the entry is stored", [&] { return epochCount(database) == 1; }));
  close(running);
}

}  // namespace
}  // namespace qv
