// Jira worklogs in the real bundle, signed in on the loopback backend with a
// Jira account connected before (its site file, preferences, integration
// user and token entry in the real keyring, and a UMK the worklog records
// are sealed under): an entry typed, started and stopped by keyboard is
// booked on its issue in the Atlassian stand-in; retitled in the task editor
// its worklog moves to the new issue; deleted there, its worklog goes too.
// Only the pointer and the keyboard act, through XTest (xdotool); the
// widgets are found through the accessibility bus.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

// The entry database's and the key manager's headers name enumerators that
// Xlib defines as macros; a batch may have the driver's Xlib before them.
#pragma push_macro("None")
#pragma push_macro("True")
#pragma push_macro("False")
#pragma push_macro("CurrentTime")
#pragma push_macro("Always")
#undef None
#undef True
#undef False
#undef CurrentTime
#undef Always
#include "base/async/run.h"
#include "base/ids/uuid.h"
#include "plugins/window_manager/testing/plugin_harness.h"
#include "quillvane/integrations/atlassian/authenticated_client.h"
#include "quillvane/integrations/atlassian/jira_config_models.h"
#include "quillvane/services/keys/epoch_key_manager.h"
#include "quillvane/services/keys/testing/key_manager_test_access.h"
#include "quillvane/services/profile/plugin_secure_storage.h"
#include "quillvane/services/profile/preference_store.h"
#include "quillvane/services/profile/profile_path_resolver.h"
#include "quillvane/services/profile/profile_preference_snapshot.h"
#include "quillvane/services/profile/profile_scoped_secure_storage.h"
#include "quillvane/services/profile/testing/secure_storage_plugin_loader.h"
#include "quillvane/utils/app_logger.h"
#include "quillvane_crypto/random_source.h"
#include "quillvane_schema/dao/users_dao.h"
#include "quillvane_schema/database/autotracking_native_config.h"
#include "quillvane_schema/database/database.h"
#include "testing/fakes/fake_atlassian.h"
#include "testing/fakes/fake_backend.h"
#include "testing/fakes/temp_dir.h"
#include "tracking_contracts/regular_expression.h"
#pragma pop_macro("Always")
#pragma pop_macro("CurrentTime")
#pragma pop_macro("False")
#pragma pop_macro("True")
#pragma pop_macro("None")

#include "quillvane/app/testing/bundle_driver.h"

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

constexpr char kEmail[] = "worklog@example.test";
constexpr char kPassword[] = "pw Worklog 4";
constexpr char kJiraAccount[] = "dev@example.test";
constexpr const char* kSite = test::FakeAtlassian::kDefaultSite;

bool matches(const char* pattern, const std::string& text) { return tracking::RegularExpression(pattern).search(text); }

// One worklog request of the stand-in, "<METHOD> <path> <body>", split.
struct WorklogCall {
  std::string method;
  std::string path;
  nlohmann::json body;
};
std::vector<WorklogCall> worklogCalls(const test::FakeAtlassian& jira) {
  std::vector<WorklogCall> calls;
  for (const std::string& line : jira.worklogRequests()) {
    const std::size_t method = line.find(' ');
    const std::size_t path = line.find(' ', method + 1);
    WorklogCall call{line.substr(0, method), line.substr(method + 1, path - method - 1), nullptr};
    if (path != std::string::npos) call.body = nlohmann::json::parse(line.substr(path + 1), nullptr, false);
    calls.push_back(std::move(call));
  }
  return calls;
}
std::string issuePath(const std::string& rest) { return test::FakeAtlassian::sitePath(kSite, "rest/api/3/issue/" + rest); }

class WorklogBundle : public ::testing::Test {
 protected:
  WorklogBundle() : principal_("acct-" + home_.path().filename().string()), backend_(principal_), jira_(kJiraAccount) {
    test::makeSocketsFolder(home_.path());
    backend_.setExtraAccessClaims({{"sub", principal_}});
    backend_.addAccount(kEmail, kPassword, {{"id", principal_}, {"first_name", "Wren"}, {"last_name", "Okafor"}});
  }
  void SetUp() override { copyBundle(); }

  // The bundle with its backend and Jira bases on the stand-ins.
  void copyBundle() {
    program_ = test::copyBundleConfigured(home_.path(), [&](nlohmann::json& config) {
      test::pointAtBackend(config, backend_);
      nlohmann::json& jira = config["integrations"]["jira"];
      jira["baseUrl"] = jira_.baseUrl();
      jira["authBaseUrl"] = jira_.baseUrl();
      jira["oauthProxyDomain"] = jira_.proxyDomain();
      jira["redirectUri"] = "http://127.0.0.1:" + std::to_string(test::freeLoopbackPort()) + "/callback";
    });
  }

  nlohmann::json snapshot(const std::string& socket) const {
    return nlohmann::json::parse(test::inspect(home_.path() / "sockets" / socket));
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
  void close() {
    test::closeBundle(x11_, *bundle_);
    a11y_.reset();
    bundle_.reset();
  }

  // From the signed-out tracker through the profile screen's sign-in to the
  // account's tracker; the account's profile id and entry database.
  void signIn(const std::string& socket, std::string& profileId, fs::path& database) {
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
    nlohmann::json state;
    ASSERT_TRUE(step("the snapshot shows the account's session", [&] {
      state = snapshot(socket);
      return state["session"].value("authenticated", false) && state["profile"].is_object();
    })) << state.dump();
    profileId = state["profile"]["id"].get<std::string>();
    database = state["paths"]["database"].get<std::string>();
  }

  // What connecting the Jira account left behind, written while the bundle
  // is closed: the site with project ABC, Jira switched on, the integration
  // user, a token entry the stand-in accepts, and the profile's UMK.
  void seedConnectedJira(const std::string& profileId, const fs::path& database) {
    const fs::path profile = database.parent_path();
    const fs::path dataRoot = profile.parent_path().parent_path();
    ASSERT_EQ(ProfilePathResolver(dataRoot).profileDirectory(profileId), profile);

    jira::JiraSiteFileData site;
    site.site.id = kSite;
    site.site.name = "Dev site";
    site.site.url = "https://dev-site.example.test";
    site.site.scopes = {"read:jira-work", "write:jira-work"};
    site.site.userEmail = kJiraAccount;
    jira::QuillvaneJiraProject abc;
    abc.id = "10000";
    abc.key = "ABC";
    abc.name = "Alpha Core";
    site.projects = {abc};
    const fs::path jiraFolder = profile / "jira";
    fs::create_directories(jiraFolder);
    fs::permissions(jiraFolder, fs::perms::owner_all, fs::perm_options::replace);
    const fs::path siteFile = jiraFolder / (std::string(kSite) + ".json");
    std::ofstream(siteFile, std::ios::trunc) << site.toJson().dump();
    fs::permissions(siteFile, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);

    // The profile's preferences, in its snapshot and in the live store.
    const fs::path snapshotFile = ProfilePathResolver(dataRoot).preferenceSnapshotFile(profileId);
    fs::create_directories(snapshotFile.parent_path());
    PreferenceMap values = readPreferenceSnapshot(snapshotFile, profileId);
    values["jira.enabled"] = true;
    values["jira.sites"] = std::vector<std::string>{kSite};
    writePreferenceSnapshot(snapshotFile, values);
    PreferenceStore live(PreferenceStore::fileIn(dataRoot));
    runTask(live.setBool("jira.enabled", true));
    runTask(live.setStringList("jira.sites", {kSite}));

    auto entries = schema::Database::withConfig(std::make_shared<const schema::AutotrackingNativeSqliteConfig>(database));
    schema::UserEntity user;
    user.email = kJiraAccount;
    user.type = schema::UserType::integration;
    runTask(entries->usersDao().addUser(user));
    runTask(entries->close());

    plugins::testing::PluginHarness harness{"SecureStoragePlugin", qv::test::secureStoragePluginRegistration(),
                                            plugins::testing::PluginHarness::Surface::Headless};
    auto keyring = std::make_shared<ProfileScopedSecureStorage>(profileId, std::make_shared<PluginSecureStorage>(harness.messenger()));
    runTask(keyring->write(std::string(jira::kJiraTokenKeyPrefix) + kJiraAccount, jira_.signedInTokenEntry().dump()));
    auto log = AppLogger::init(home_.file("seed.log"), LogLevel::trace);
    keys::EpochKeyManager keys(keyring, log, {});
    runTask(keys::EpochKeyManagerTestAccess(keys).persistDeviceWrap(crypto::SecureRandom::instance().nextKey(32),
                                                                  generateUuidV4(), "umk"));
  }

  // The list view, through the settings sheet's view selector.
  void openListView() {
    Accessibility& a11y = *a11y_;
    ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Settings"));
    ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, test::kToggleButton, "View: Timeline"));
    ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, test::kMenuItem, "List"));
    ASSERT_NO_FATAL_FAILURE(test::leaveFirstStartOffersForLater(a11y));
    ASSERT_TRUE(a11y.waitFor(kPushButton, "Start tracking")) << a11y.describe();
  }

  // Waits until the stand-in got `count` worklog requests.
  ::testing::AssertionResult worklogRequestsReach(std::size_t count) {
    return step("the stand-in gets " + std::to_string(count) + " worklog requests",
                [&] { return jira_.worklogRequests().size() >= count; });
  }

  fs::path logFile(const fs::path& database) const { return database.parent_path() / "quillvane.log"; }

  test::TempDir home_;
  std::string principal_;
  test::FakeBackend backend_;
  test::FakeAtlassian jira_;
  fs::path program_;
  X11Client x11_;
  std::unique_ptr<Bundle> bundle_;
  std::unique_ptr<Accessibility> a11y_;
  Window window_ = None;
};

TEST_F(WorklogBundle, AStoppedEntryIsBookedMovedWithItsTitleAndRemovedWithIt) {
  std::string profileId;
  fs::path database;
  ASSERT_NO_FATAL_FAILURE(start("signin.sock"));
  ASSERT_NO_FATAL_FAILURE(signIn("signin.sock", profileId, database));
  ASSERT_NO_FATAL_FAILURE(close());
  ASSERT_NO_FATAL_FAILURE(seedConnectedJira(profileId, database));

  ASSERT_NO_FATAL_FAILURE(start("tracker.sock"));
  EXPECT_EQ(snapshot("tracker.sock")["session"].value("authenticated", false), true);
  Accessibility& a11y = *a11y_;
  ASSERT_NO_FATAL_FAILURE(openListView());

  // 1. Typed and started with Enter; stopped with the keyboard once past a
  // minute (a shorter entry without a note is dropped on stop).
  std::optional<Node> input = a11y.waitFor(kText, [](const std::string&) { return true; });
  ASSERT_TRUE(input) << "the list view shows no title input in\n" << a11y.describe();
  ASSERT_NO_FATAL_FAILURE(test::typeInto(a11y, *input, "ABC-12@Fix login"));
  ASSERT_NO_FATAL_FAILURE(test::pressOn(a11y, *input, "Return"));
  ASSERT_TRUE(a11y.waitFor(kPushButton, "Stop tracking")) << "Enter started nothing in\n" << a11y.describe();
  EXPECT_TRUE(a11y.waitFor(kLabel, "ABC-12@Fix login")) << a11y.describe();
  ASSERT_TRUE(step("the entry runs past a minute", [&] {
    return a11y.find(kLabel, [](const std::string& text) { return matches("^1m ([1-9]|[1-5][0-9])s$", text); })
        .has_value();
  }, std::chrono::seconds(100))) << a11y.describe();
  EXPECT_TRUE(jira_.worklogRequests().empty()) << "a running entry was booked";
  // Tab by Tab from the title until the toggle holds the keyboard.
  std::optional<Node> stop = a11y.waitFor(kPushButton, "Stop tracking");
  ASSERT_TRUE(stop) << a11y.describe();
  bool reached = false;
  for (int tab = 0; tab < 8 && !reached; ++tab) {
    ASSERT_TRUE(test::runXdotool({"key", "Tab"}));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (!(reached = a11y.focused(*stop)) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ASSERT_TRUE(reached) << "Tab never reaches \"Stop tracking\" in\n" << a11y.describe();
  ASSERT_NO_FATAL_FAILURE(test::pressOn(a11y, *stop, "space"));
  ASSERT_TRUE(a11y.waitFor(kPushButton, "Start tracking")) << "Space did not stop the entry in\n" << a11y.describe();

  ASSERT_TRUE(worklogRequestsReach(1)) << test::contentOf(logFile(database));
  std::vector<WorklogCall> calls = worklogCalls(jira_);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "POST");
  EXPECT_EQ(calls[0].path, issuePath("ABC-12/worklog"));
  ASSERT_TRUE(calls[0].body.is_object()) << jira_.worklogRequests()[0];
  EXPECT_FALSE(calls[0].body.contains("comment")) << "an entry without a note books no comment";
  EXPECT_FALSE(calls[0].body.contains("id"));
  // Whole seconds, not minutes: what ran past the minute.
  const int spent = calls[0].body.value("timeSpentSeconds", 0);
  EXPECT_GE(spent, 61);
  EXPECT_LT(spent, 120);
  std::vector<test::FakeAtlassian::Worklog> booked = jira_.worklogs();
  ASSERT_EQ(booked.size(), 1u);
  EXPECT_EQ(booked[0].issue, "ABC-12");
  const std::string first = booked[0].id;

  // 2. Retitled in the task editor: the worklog leaves ABC-12 for ABC-13.
  std::optional<Node> times = a11y.waitFor(kLabel, [](const std::string& text) {
    return matches("^[0-9]{1,2}:[0-9]{2}( [AP]M)? - [0-9]{1,2}:[0-9]{2}( [AP]M)?$", text);
  });
  ASSERT_TRUE(times) << "no stopped tile in\n" << a11y.describe();
  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, *times));
  ASSERT_TRUE(a11y.waitFor(kLabel, "Edit activity")) << "the editor did not open in\n" << a11y.describe();
  std::optional<Node> title = a11y.waitForTextHolding("ABC-12@Fix login");
  ASSERT_TRUE(title) << a11y.describe();
  ASSERT_NO_FATAL_FAILURE(test::typeInto(a11y, *title, "ABC-13@Fix"));
  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Save"));
  ASSERT_TRUE(a11y.waitUntilGone(kLabel, [](const std::string& text) { return text == "Edit activity"; }))
      << "the editor stays open in\n" << a11y.describe();
  EXPECT_TRUE(a11y.waitFor(kLabel, "ABC-13@Fix")) << a11y.describe();

  ASSERT_TRUE(worklogRequestsReach(3)) << test::contentOf(logFile(database));
  calls = worklogCalls(jira_);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].method, "DELETE");
  EXPECT_EQ(calls[1].path, issuePath("ABC-12/worklog/" + first));
  EXPECT_EQ(calls[2].method, "POST");
  EXPECT_EQ(calls[2].path, issuePath("ABC-13/worklog"));
  EXPECT_EQ(calls[2].body.value("timeSpentSeconds", 0), spent);
  booked = jira_.worklogs();
  ASSERT_EQ(booked.size(), 1u);
  EXPECT_EQ(booked[0].issue, "ABC-13");
  const std::string second = booked[0].id;
  EXPECT_NE(second, first);

  // 3. Deleted in the task editor: its worklog is deleted in Jira.
  times = a11y.waitFor(kLabel, [](const std::string& text) {
    return matches("^[0-9]{1,2}:[0-9]{2}( [AP]M)? - [0-9]{1,2}:[0-9]{2}( [AP]M)?$", text);
  });
  ASSERT_TRUE(times) << a11y.describe();
  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, *times));
  ASSERT_TRUE(a11y.waitFor(kLabel, "Edit activity")) << a11y.describe();
  ASSERT_TRUE(a11y.waitForTextHolding("ABC-13@Fix")) << a11y.describe();
  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Delete"));
  ASSERT_TRUE(a11y.waitUntilGone(kLabel, [](const std::string& text) { return text == "Edit activity"; }))
      << a11y.describe();
  EXPECT_TRUE(a11y.waitUntilGone(kLabel, [](const std::string& text) { return text == "ABC-13@Fix"; }))
      << "the deleted entry stays in the list in\n" << a11y.describe();

  ASSERT_TRUE(worklogRequestsReach(4)) << test::contentOf(logFile(database));
  calls = worklogCalls(jira_);
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[3].method, "DELETE");
  EXPECT_EQ(calls[3].path, issuePath("ABC-13/worklog/" + second));
  EXPECT_TRUE(jira_.worklogs().empty());
  ASSERT_NO_FATAL_FAILURE(close());
}

}  // namespace
}  // namespace qv
