// The integrations page in the real bundle, as a person meets it: a copy of
// the bundle whose Jira configuration points at the Atlassian stand-in on
// loopback, a private desktop whose web-link handler is a real child
// (curl following the consent page's redirect, as a browser would), the
// real keyring and the Multica stand-in. The settings sheet opens the page;
// Jira is switched on, an account connected, a project of its site unticked
// (its site file changes on disk), Multica workspaces discovered; after a
// restart the page shows the same. The issue-type and Multica filter boxes
// change what is stored; a site file that cannot be written shows the snack
// bar and keeps the box as stored.
#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quillvane/app/testing/bundle_driver.h"
#include "testing/fakes/fake_atlassian.h"
// Xlib's Status macro would rename the stand-in's status type.
#pragma push_macro("Status")
#undef Status
#include "testing/fakes/fake_multica.h"
#pragma pop_macro("Status")
#include "testing/fakes/temp_dir.h"
#include "testing/test_paths.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::Accessibility;
using test::Bundle;
using test::kLabel;
using test::kPasswordText;
using test::kPushButton;
using test::kText;
using test::kToggleButton;
using test::Node;
using test::runXdotool;
using test::X11Client;
using qv::test::FakeAtlassian;
using qv::test::FakeMultica;

// AT-SPI's role of a check box.
constexpr unsigned kCheckBox = 7;
constexpr char kAccount[] = "dev@example.test";
constexpr char kSiteName[] = "Dev site";
constexpr char kProject[] = "Alpha Core";

int freePort() { return qv::test::freeLoopbackPort(); }

class IntegrationsBundle : public ::testing::Test {
 protected:
  IntegrationsBundle() {
    test::makeSocketsFolder(home_.path());
    copyBundle();
    installBrowser();
  }

  // The bundle with its Jira configuration on the stand-in.
  void copyBundle() {
    const fs::path original = qv::testing::buildDirectory() / "bundle";
    const fs::path copy = home_.path() / "bundle";
    fs::create_directories(copy);
    fs::copy(original, copy, fs::copy_options::recursive | fs::copy_options::skip_symlinks);
    const fs::path common = copy / "data" / "assets" / "config" / "common.json";
    nlohmann::json config = nlohmann::json::parse(test::contentOf(common));
    nlohmann::json& jira = config["integrations"]["jira"];
    jira["baseUrl"] = atlassian_.baseUrl();
    jira["authBaseUrl"] = atlassian_.baseUrl();
    jira["oauthProxyDomain"] = atlassian_.proxyDomain();
    jira["oauthProxyTokenPath"] = FakeAtlassian::kTokenPath;
    jira["oauthProxyRefreshPath"] = FakeAtlassian::kRefreshPath;
    jira["redirectUri"] = "http://127.0.0.1:" + std::to_string(freePort()) + "/callback";
    // Nothing listens there: the feedback prompt's requests stay on this machine.
    config["reachoutBaseUrl"] = "http://127.0.0.1:9";
    std::ofstream(common, std::ios::trunc) << config.dump(2);
    program_ = copy / "quillvane";
  }

  // The private desktop's handler of web links: it fetches the consent page
  // and follows its redirect to the loopback receiver, as a browser does
  // once the person agrees.
  void installBrowser() {
    const fs::path applications = home_.path() / "data" / "applications";
    fs::create_directories(applications);
    std::ofstream(applications / "qv-test-browser.desktop")
        << "[Desktop Entry]\nType=Application\nName=Test browser\n"
        << "Exec=/usr/bin/curl --silent --location --max-time 60 --output /dev/null %u\n"
        << "MimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n";
    fs::create_directories(home_.path() / "config");
    std::ofstream(home_.path() / "config" / "mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/http=qv-test-browser.desktop\n"
        << "x-scheme-handler/https=qv-test-browser.desktop\n";
  }

  struct Running {
    std::unique_ptr<Bundle> bundle;
    std::unique_ptr<Accessibility> a11y;
    Window window = None;
    fs::path profile;
  };
  void start(Running& running, const std::string& socket) {
    running.bundle = std::make_unique<Bundle>(test::bundleEnvironment(home_.path(), socket), program_);
    running.profile = test::openedProfile(*running.bundle, home_.path(), socket);
    running.a11y = std::make_unique<Accessibility>();
    ASSERT_TRUE(running.a11y->attach(running.bundle->pid())) << "the bundle never joined the accessibility bus";
    ASSERT_NO_FATAL_FAILURE(test::leaveFirstStartOffersForLater(*running.a11y));
    running.window = x11_.waitForWindow(running.bundle->pid());
    ASSERT_NE(running.window, static_cast<Window>(None));
    ASSERT_TRUE(runXdotool({"windowfocus", "--sync", std::to_string(running.window)}));
  }

  // Presses an entry of the settings sheet, turning the wheel over the sheet
  // until the entry is inside the window.
  void openIntegrations(Running& running) {
    Accessibility& a11y = *running.a11y;
    ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Settings"));
    const std::array<int, 4> frame = x11_.geometryOf(running.window);
    const int windowBottom = frame[1] + frame[3];
    auto entry = a11y.waitFor(kPushButton, "Export to CSV");
    ASSERT_TRUE(entry) << "the sheet is not open in\n" << a11y.describe();
    for (int attempt = 0; attempt < 12; ++attempt) {
      std::optional<Node> target = a11y.find(kPushButton, [](const std::string& text) { return text == "Integrations"; });
      std::optional<std::array<int, 4>> box = target ? a11y.extents(*target) : std::nullopt;
      if (box && (*box)[1] >= 0 && (*box)[1] + (*box)[3] < windowBottom - 4) {
        ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, *target));
        ASSERT_TRUE(a11y.waitFor(kToggleButton, "Enable Jira integration")) << a11y.describe();
        return;
      }
      std::optional<std::array<int, 4>> over = a11y.extents(*entry);
      ASSERT_TRUE(over) << a11y.lastError();
      ASSERT_TRUE(test::movePointer((*over)[0] + (*over)[2] / 2, std::min((*over)[1] + (*over)[3] / 2, windowBottom - 20)));
      ASSERT_TRUE(runXdotool({"click", "--repeat", "3", "--delay", "50", "5"}));
      ASSERT_TRUE(test::step("the sheet scrolled", [&] {
        std::optional<std::array<int, 4>> now = a11y.extents(*entry);
        return !now || now != over;
      }));
    }
    FAIL() << "no \"Integrations\" in the sheet";
  }
  void clickInView(Running& running, unsigned role, const std::string& name) {
    ASSERT_NO_FATAL_FAILURE(test::clickInView(*running.a11y, role, name, x11_.geometryOf(running.window)));
  }
  void waitForLabel(Accessibility& a11y, const std::string& text) {
    ASSERT_TRUE(a11y.waitFor(kLabel, text)) << "no \"" << text << "\" in\n" << a11y.describe();
  }
  std::optional<Node> checkBox(Accessibility& a11y, const std::string& name) { return a11y.waitFor(kCheckBox, name); }
  // The session's log lines of the integrations, for a failure's message.
  static std::string logOf(const fs::path& profile) {
    std::string lines;
    for (const auto& entry : fs::directory_iterator(profile)) {
      if (entry.path().extension() != ".log") continue;
      std::istringstream in(test::contentOf(entry.path()));
      for (std::string line; std::getline(in, line);) {
        if (line.find("MULTICA") != std::string::npos || line.find("rror") != std::string::npos) lines += line + "\n";
      }
    }
    return lines;
  }
  void close(Running& running) {
    x11_.requestClose(running.window);
    EXPECT_EQ(running.bundle->waitForExit(), 0) << running.bundle->output();
  }
  // Switches Jira on, connects the account and opens its site's projects.
  void connectAndOpenProjects(Running& running) {
    Accessibility& a11y = *running.a11y;
    ASSERT_NO_FATAL_FAILURE(openIntegrations(running));
    ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kToggleButton, "Enable Jira integration"));
    ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Connect Jira Account"));
    ASSERT_NO_FATAL_FAILURE(waitForLabel(a11y, "Jira Sites"));
    ASSERT_NO_FATAL_FAILURE(clickInView(running, kPushButton, std::string("Site ") + kSiteName));
    ASSERT_NO_FATAL_FAILURE(clickInView(running, kPushButton, "Configure projects"));
    ASSERT_TRUE(checkBox(a11y, kProject)) << a11y.describe();
  }
  fs::path siteFileOf(const Running& running) const {
    return running.profile / "jira" / (std::string(FakeAtlassian::kDefaultSite) + ".json");
  }
  // Every "enabled" the site file holds for the issue type `name`.
  static std::vector<bool> issueTypeFlags(const nlohmann::json& node, const std::string& name) {
    std::vector<bool> flags;
    if (node.is_object() && node.contains("subtask") && node.value("name", "") == name && node.contains("enabled")) {
      flags.push_back(node["enabled"].get<bool>());
    }
    if (node.is_structured()) {
      for (const auto& child : node) {
        std::vector<bool> more = issueTypeFlags(child, name);
        flags.insert(flags.end(), more.begin(), more.end());
      }
    }
    return flags;
  }
  // The workspace's set-up as the profile's preferences hold it on disk.
  std::optional<nlohmann::json> storedWorkspace(const std::string& id) const {
    for (const auto& entry : fs::recursive_directory_iterator(home_.path())) {
      if (entry.path().filename() != "shared_preferences.json") continue;
      nlohmann::json file = nlohmann::json::parse(test::contentOf(entry.path()), nullptr, false);
      if (!file.is_object() || !file.contains("multica.configuration_v2")) continue;
      const nlohmann::json& value = file["multica.configuration_v2"];
      if (!value.is_string()) continue;
      nlohmann::json document = nlohmann::json::parse(value.get<std::string>(), nullptr, false);
      if (!document.is_object() || !document.contains("workspaces")) continue;
      for (const auto& workspace : document["workspaces"]) {
        if (workspace.value("id", "") == id) return workspace;
      }
    }
    return std::nullopt;
  }
  // Waits until the stored workspace satisfies `holds`.
  template <class Check>
  ::testing::AssertionResult storedWorkspaceHolds(const std::string& what, const std::string& id, Check holds) {
    return test::step(what, [&] {
      std::optional<nlohmann::json> workspace = storedWorkspace(id);
      return workspace && holds(*workspace);
    });
  }
  std::string storedText(const std::string& id) const {
    std::optional<nlohmann::json> workspace = storedWorkspace(id);
    return workspace ? workspace->dump() : std::string("no stored workspace ") + id;
  }
  bool boxTicked(Running& running, const std::string& name) {
    std::optional<Node> box = running.a11y->find(kCheckBox, [&](const std::string& each) { return each == name; });
    return box && box->checked;
  }

  FakeAtlassian atlassian_;
  FakeMultica multica_;
  test::TempDir home_;
  fs::path program_;
  X11Client x11_;
};

TEST_F(IntegrationsBundle, JiraAndMulticaAreSetUpThroughThePageAndShownAgainAfterARestart) {
  fs::path siteFile;
  const std::string workspaceBox = std::string("multica-workspace-enabled-") + FakeMultica::kEngId;
  {
    Running running;
    ASSERT_NO_FATAL_FAILURE(start(running, "first.sock"));
    Accessibility& a11y = *running.a11y;
    ASSERT_NO_FATAL_FAILURE(openIntegrations(running));
    ASSERT_NO_FATAL_FAILURE(waitForLabel(a11y, "Jira integration is currently disabled."));
    EXPECT_FALSE(a11y.find(kPushButton, [](const std::string& name) { return name == "Connect Jira Account"; }));

    ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kToggleButton, "Enable Jira integration"));
    ASSERT_NO_FATAL_FAILURE(waitForLabel(a11y, "Please add at least one valid Jira user to enable integration."));
    EXPECT_FALSE(a11y.find(kLabel, [](const std::string& name) { return name == "Jira Sites"; }));

    // The desktop's link handler signs in: no code stands in for the browser.
    ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Connect Jira Account"));
    ASSERT_NO_FATAL_FAILURE(waitForLabel(a11y, "Jira Sites"));
    ASSERT_NO_FATAL_FAILURE(waitForLabel(a11y, kAccount));
    EXPECT_TRUE(a11y.waitUntilGone(kLabel, [](const std::string& name) {
      return name == "Please add at least one valid Jira user to enable integration.";
    })) << a11y.describe();
    std::optional<Node> site = checkBox(a11y, kSiteName);
    ASSERT_TRUE(site) << a11y.describe();
    EXPECT_TRUE(site->checked);

    siteFile = running.profile / "jira" / (std::string(FakeAtlassian::kDefaultSite) + ".json");
    ASSERT_TRUE(fs::exists(siteFile)) << siteFile;
    const std::string stored = test::contentOf(siteFile);
    ASSERT_NO_FATAL_FAILURE(clickInView(running, kPushButton, std::string("Site ") + kSiteName));
    ASSERT_NO_FATAL_FAILURE(clickInView(running, kPushButton, "Configure projects"));
    std::optional<Node> project = checkBox(a11y, kProject);
    ASSERT_TRUE(project) << a11y.describe();
    ASSERT_TRUE(project->checked);
    ASSERT_NO_FATAL_FAILURE(clickInView(running, kCheckBox, kProject));
    ASSERT_TRUE(test::step("the site file changes", [&] { return test::contentOf(siteFile) != stored; }));
    const nlohmann::json file = nlohmann::json::parse(test::contentOf(siteFile));
    ASSERT_EQ(file["projects"].size(), 1u) << file.dump();
    EXPECT_EQ(file["projects"][0]["enabled"], false) << file.dump();
    ASSERT_TRUE(test::step("the box shows it", [&] {
      std::optional<Node> now = a11y.find(kCheckBox, [](const std::string& name) { return name == kProject; });
      return now && !now->checked;
    }));
    ASSERT_NO_FATAL_FAILURE(waitForLabel(a11y, "Jira configuration is incomplete"));

    std::optional<Node> url = test::scrollIntoView(a11y, kText, "multica-server-url", x11_.geometryOf(running.window));
    ASSERT_TRUE(url) << a11y.describe();
    ASSERT_NO_FATAL_FAILURE(test::typeInto(a11y, *url, multica_.baseUrl()));
    std::optional<Node> token =
        test::scrollIntoView(a11y, kPasswordText, "multica-personal-access-token", x11_.geometryOf(running.window));
    ASSERT_TRUE(token) << a11y.describe();
    ASSERT_NO_FATAL_FAILURE(test::typeInto(a11y, *token, FakeMultica::kToken));
    ASSERT_NO_FATAL_FAILURE(clickInView(running, kPushButton, "multica-save"));
    // The card grows below the button, past the window's edge.
    std::optional<Node> workspace =
        test::scrollIntoView(a11y, kCheckBox, workspaceBox, x11_.geometryOf(running.window));
    ASSERT_TRUE(workspace) << a11y.describe() << logOf(running.profile)
                           << test::saveStepScreenshot("no Multica workspaces");
    EXPECT_TRUE(a11y.find(kLabel, [](const std::string& name) { return name == "Multica workspaces"; }))
        << a11y.describe();
    EXPECT_TRUE(workspace->checked);
    EXPECT_TRUE(test::scrollIntoView(a11y, kPushButton, "multica-refresh", x11_.geometryOf(running.window)))
        << a11y.describe();
    ASSERT_NO_FATAL_FAILURE(close(running));
  }
  {
    Running running;
    ASSERT_NO_FATAL_FAILURE(start(running, "second.sock"));
    Accessibility& a11y = *running.a11y;
    ASSERT_NO_FATAL_FAILURE(openIntegrations(running));
    ASSERT_NO_FATAL_FAILURE(waitForLabel(a11y, kAccount));
    ASSERT_NO_FATAL_FAILURE(waitForLabel(a11y, "Jira Sites"));
    std::optional<Node> toggle = a11y.waitFor(kToggleButton, "Enable Jira integration");
    ASSERT_TRUE(toggle);
    EXPECT_TRUE(toggle->checked);
    ASSERT_NO_FATAL_FAILURE(waitForLabel(a11y, "Jira configuration is incomplete"));
    ASSERT_NO_FATAL_FAILURE(clickInView(running, kPushButton, std::string("Site ") + kSiteName));
    ASSERT_NO_FATAL_FAILURE(clickInView(running, kPushButton, "Configure projects"));
    std::optional<Node> project = checkBox(a11y, kProject);
    ASSERT_TRUE(project) << a11y.describe();
    EXPECT_FALSE(project->checked) << "the unticked project stays unticked";
    // Top to bottom: what is above the window's edge does not show.
    std::optional<Node> url = test::scrollIntoView(a11y, kText, "multica-server-url", x11_.geometryOf(running.window));
    ASSERT_TRUE(url) << a11y.describe();
    EXPECT_TRUE(test::step("the stored server shows", [&] { return a11y.textOf(*url) == multica_.baseUrl(); }))
        << a11y.textOf(*url);
    std::optional<Node> workspace = test::scrollIntoView(a11y, kCheckBox, workspaceBox, x11_.geometryOf(running.window));
    ASSERT_TRUE(workspace) << a11y.describe();
    EXPECT_TRUE(workspace->checked);
    ASSERT_NO_FATAL_FAILURE(close(running));
  }
}

TEST_F(IntegrationsBundle, TheProjectsMenuRetryDeleteRefreshAndDisconnectWorkFromThePointer) {
  Running running;
  ASSERT_NO_FATAL_FAILURE(start(running, "menu.sock"));
  Accessibility& a11y = *running.a11y;
  ASSERT_NO_FATAL_FAILURE(openIntegrations(running));
  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kToggleButton, "Enable Jira integration"));
  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Connect Jira Account"));
  ASSERT_NO_FATAL_FAILURE(waitForLabel(a11y, "Jira Sites"));
  ASSERT_NO_FATAL_FAILURE(clickInView(running, kPushButton, std::string("Site ") + kSiteName));
  ASSERT_NO_FATAL_FAILURE(clickInView(running, kPushButton, "Configure projects"));
  ASSERT_TRUE(checkBox(a11y, kProject)) << a11y.describe();

  ASSERT_NO_FATAL_FAILURE(clickInView(running, kToggleButton, "Project actions"));
  std::optional<Node> deselect = a11y.waitFor(test::kMenuItem, "Deselect all");
  ASSERT_TRUE(deselect) << a11y.describe();
  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, *deselect));
  ASSERT_TRUE(test::step("every project is unticked", [&] {
    std::optional<Node> box = a11y.find(kCheckBox, [](const std::string& name) { return name == kProject; });
    return box && !box->checked;
  }));
  ASSERT_NO_FATAL_FAILURE(waitForLabel(a11y, "Jira configuration is incomplete"));

  // Retry brings the account's projects back.
  ASSERT_NO_FATAL_FAILURE(clickInView(running, kPushButton, std::string("Retry ") + kAccount));
  EXPECT_TRUE(a11y.waitUntilGone(kLabel, [](const std::string& name) { return name == "Jira configuration is incomplete"; }))
      << a11y.describe();
  // Delete stays off while the account reloads.
  ASSERT_TRUE(a11y.waitUntilGone(kLabel, [](const std::string& name) { return name == "Reloading integrations..."; }))
      << a11y.describe();

  // A deletion asks nothing; without an account Jira's state is gone.
  ASSERT_NO_FATAL_FAILURE(clickInView(running, kPushButton, std::string("Delete ") + kAccount));
  EXPECT_TRUE(a11y.waitUntilGone(kLabel, [](const std::string& name) { return name == kAccount; })) << a11y.describe();
  EXPECT_TRUE(a11y.waitUntilGone(kLabel, [](const std::string& name) { return name == "Jira Sites"; })) << a11y.describe();

  std::optional<Node> url = test::scrollIntoView(a11y, kText, "multica-server-url", x11_.geometryOf(running.window));
  ASSERT_TRUE(url) << a11y.describe();
  ASSERT_NO_FATAL_FAILURE(test::typeInto(a11y, *url, multica_.baseUrl()));
  std::optional<Node> token =
      test::scrollIntoView(a11y, kPasswordText, "multica-personal-access-token", x11_.geometryOf(running.window));
  ASSERT_TRUE(token) << a11y.describe();
  ASSERT_NO_FATAL_FAILURE(test::typeInto(a11y, *token, FakeMultica::kToken));
  ASSERT_NO_FATAL_FAILURE(clickInView(running, kPushButton, "multica-save"));
  const std::size_t before = multica_.requestCount();
  ASSERT_NO_FATAL_FAILURE(clickInView(running, kPushButton, "multica-refresh"));
  ASSERT_TRUE(test::step("the refresh asks the server", [&] { return multica_.requestCount() > before; }));
  ASSERT_NO_FATAL_FAILURE(clickInView(running, kPushButton, "multica-disconnect"));
  std::optional<Node> emptied = test::scrollIntoView(a11y, kText, "multica-server-url", x11_.geometryOf(running.window));
  ASSERT_TRUE(emptied) << a11y.describe();
  EXPECT_TRUE(test::step("both fields are emptied", [&] {
    std::optional<Node> secret = a11y.find(kPasswordText, [](const std::string& name) {
      return name == "multica-personal-access-token";
    });
    return a11y.textOf(*emptied).empty() && secret && a11y.textOf(*secret).empty();
  }));
  EXPECT_FALSE(a11y.find(kPushButton, [](const std::string& name) { return name == "multica-disconnect"; }));
  ASSERT_NO_FATAL_FAILURE(close(running));
}

TEST_F(IntegrationsBundle, IssueTypeAndMulticaFilterBoxesChangeWhatIsStored) {
  const std::string id = FakeMultica::kEngId;
  Running running;
  ASSERT_NO_FATAL_FAILURE(start(running, "boxes.sock"));
  Accessibility& a11y = *running.a11y;
  ASSERT_NO_FATAL_FAILURE(connectAndOpenProjects(running));

  // The project's issue types load when it is opened.
  const std::string typeBox = std::string(kProject) + " Task";
  ASSERT_NO_FATAL_FAILURE(clickInView(running, kPushButton, std::string("Project ") + kProject));
  std::optional<Node> type = checkBox(a11y, typeBox);
  ASSERT_TRUE(type) << a11y.describe();
  const bool wasTicked = type->checked;
  const fs::path siteFile = siteFileOf(running);
  ASSERT_TRUE(test::step("the issue types are stored", [&] {
    return !issueTypeFlags(nlohmann::json::parse(test::contentOf(siteFile), nullptr, false), "Task").empty();
  })) << test::contentOf(siteFile);
  const std::string stored = test::contentOf(siteFile);
  ASSERT_NO_FATAL_FAILURE(clickInView(running, kCheckBox, typeBox));
  ASSERT_TRUE(test::step("the site file changes", [&] { return test::contentOf(siteFile) != stored; }));
  const std::vector<bool> flags = issueTypeFlags(nlohmann::json::parse(test::contentOf(siteFile)), "Task");
  ASSERT_FALSE(flags.empty()) << test::contentOf(siteFile);
  for (bool flag : flags) EXPECT_EQ(flag, !wasTicked) << test::contentOf(siteFile);
  ASSERT_TRUE(test::step("the box shows it", [&] { return boxTicked(running, typeBox) == !wasTicked; }));

  std::optional<Node> url = test::scrollIntoView(a11y, kText, "multica-server-url", x11_.geometryOf(running.window));
  ASSERT_TRUE(url) << a11y.describe();
  ASSERT_NO_FATAL_FAILURE(test::typeInto(a11y, *url, multica_.baseUrl()));
  std::optional<Node> token =
      test::scrollIntoView(a11y, kPasswordText, "multica-personal-access-token", x11_.geometryOf(running.window));
  ASSERT_TRUE(token) << a11y.describe();
  ASSERT_NO_FATAL_FAILURE(test::typeInto(a11y, *token, FakeMultica::kToken));
  ASSERT_NO_FATAL_FAILURE(clickInView(running, kPushButton, "multica-save"));
  ASSERT_TRUE(storedWorkspaceHolds("the workspace is stored", id, [](const nlohmann::json& workspace) {
    return workspace.value("assignment_filter", "") == "all" && workspace.value("status_filter", "") == "all";
  })) << storedText(id) << logOf(running.profile);

  ASSERT_NO_FATAL_FAILURE(clickInView(running, kPushButton, "multica-workspace-config-" + id));
  const std::string assigned = "multica-assigned-to-me-" + id;
  const std::string inProgress = "multica-status-filter-" + id;
  ASSERT_TRUE(test::scrollIntoView(a11y, kCheckBox, assigned, x11_.geometryOf(running.window))) << a11y.describe();
  EXPECT_FALSE(boxTicked(running, assigned));
  ASSERT_NO_FATAL_FAILURE(clickInView(running, kCheckBox, assigned));
  ASSERT_TRUE(storedWorkspaceHolds("only my issues are stored", id, [](const nlohmann::json& workspace) {
    return workspace.value("assignment_filter", "") == "assignedToMe";
  })) << storedText(id);

  EXPECT_FALSE(boxTicked(running, inProgress));
  ASSERT_NO_FATAL_FAILURE(clickInView(running, kCheckBox, inProgress));
  ASSERT_TRUE(storedWorkspaceHolds("issues in progress are stored", id, [](const nlohmann::json& workspace) {
    return workspace.value("status_filter", "") == "inProgress" &&
           workspace.value("assignment_filter", "") == "assignedToMe";
  })) << storedText(id);

  // A chosen status replaces the in-progress filter.
  ASSERT_NO_FATAL_FAILURE(clickInView(running, kPushButton, "multica-statuses-" + id));
  const std::string done = "multica-status-" + id + "-done";
  ASSERT_TRUE(test::scrollIntoView(a11y, kCheckBox, done, x11_.geometryOf(running.window))) << a11y.describe();
  EXPECT_FALSE(boxTicked(running, done));
  ASSERT_NO_FATAL_FAILURE(clickInView(running, kCheckBox, done));
  ASSERT_TRUE(storedWorkspaceHolds("the chosen status is stored", id, [](const nlohmann::json& workspace) {
    return workspace.value("status_filter", "") == "selected" &&
           workspace.value("selected_status_keys", nlohmann::json::array()) == nlohmann::json::array({"done"});
  })) << storedText(id);
  // The page is drawn again from what is stored: the in-progress box goes.
  ASSERT_TRUE(test::step("the page shows the chosen status", [&] {
    return !boxTicked(running, inProgress) && boxTicked(running, done);
  })) << a11y.describe();

  // Unticking the last status leaves every status.
  ASSERT_NO_FATAL_FAILURE(clickInView(running, kCheckBox, done));
  ASSERT_TRUE(storedWorkspaceHolds("every status is stored", id, [](const nlohmann::json& workspace) {
    return workspace.value("status_filter", "") == "all" &&
           workspace.value("selected_status_keys", nlohmann::json::array()).empty();
  })) << storedText(id);
  EXPECT_TRUE(test::step("the page shows every status", [&] {
    return !boxTicked(running, inProgress) && !boxTicked(running, done);
  })) << a11y.describe();
  ASSERT_NO_FATAL_FAILURE(close(running));
}

// A site file that cannot be written: the box stays as stored and the page
// says why.
TEST_F(IntegrationsBundle, ARefusedProjectChangeShowsTheSnackBarAndKeepsTheBox) {
  Running running;
  ASSERT_NO_FATAL_FAILURE(start(running, "refused.sock"));
  Accessibility& a11y = *running.a11y;
  ASSERT_NO_FATAL_FAILURE(connectAndOpenProjects(running));
  ASSERT_TRUE(boxTicked(running, kProject));
  const fs::path siteFile = siteFileOf(running);
  ASSERT_TRUE(fs::exists(siteFile)) << siteFile;
  const std::string stored = test::contentOf(siteFile);
  // The tests run as root, so no permission refuses the write; a folder in
  // the file's place does.
  fs::remove(siteFile);
  fs::create_directories(siteFile / "in-the-way");

  ASSERT_NO_FATAL_FAILURE(clickInView(running, kCheckBox, kProject));
  EXPECT_TRUE(test::step("the snack bar shows", [&] {
    return a11y.find(kLabel, [](const std::string& name) { return name == "Could not change the Jira setting."; })
        .has_value();
  })) << a11y.describe();
  EXPECT_TRUE(test::step("the box snaps back", [&] { return boxTicked(running, kProject); })) << a11y.describe();
  EXPECT_FALSE(a11y.find(kLabel, [](const std::string& name) { return name == "Jira configuration is incomplete"; }))
      << a11y.describe();

  fs::remove_all(siteFile);
  std::ofstream(siteFile) << stored;
  ASSERT_NO_FATAL_FAILURE(clickInView(running, kCheckBox, kProject));
  ASSERT_TRUE(test::step("the site file changes", [&] { return test::contentOf(siteFile) != stored; }));
  EXPECT_EQ(nlohmann::json::parse(test::contentOf(siteFile))["projects"][0]["enabled"], false);
  ASSERT_NO_FATAL_FAILURE(close(running));
}

}  // namespace
}  // namespace qv
