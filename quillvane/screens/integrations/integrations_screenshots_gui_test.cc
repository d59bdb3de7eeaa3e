// The integrations page as drawn at the window's size in both themes, saved
// as <build>/screenshots/integrations-<state>-<theme>.png, over the real Jira
// state holder and Multica service on the loopback stand-ins, with what a
// person sees checked on each: the texts, their order, and that the rows
// line up inside the window.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "quillvane/bloc/account_test_support.h"
#include "quillvane/di/service_container.h"
#include "quillvane/integrations/atlassian/atlassian_auth_service.h"
#include "quillvane/integrations/atlassian/testing/jira_world.h"
#include "quillvane/integrations/integration_service.h"
#include "quillvane/integrations/multica/testing/multica_world.h"
#include "quillvane/screens/integrations/integrations_page.h"
#include "quillvane/theme/app_frame.h"
#include "quillvane/theme/material_theme.h"
#include "quillvane/widgets/testing/gui_test_support.h"

namespace qv {
namespace {

using jira::JiraIntegrationAPIWrapper;
using jira::JiraIntegrationConfig;
using qv::test::FakeAtlassian;
using qv::test::FakeMultica;

constexpr int kWidth = 396;
constexpr int kHeight = 720;
constexpr const char* kSite = FakeAtlassian::kDefaultSite;

std::string themeName(ThemeMode mode) { return mode == ThemeMode::dark ? "dark" : "light"; }

std::array<int, 4> boxIn(Gtk::Widget& widget, Gtk::Widget& root) {
  int x = 0;
  int y = 0;
  widget.translate_coordinates(root, 0, 0, x, y);
  return {x, y, widget.get_allocated_width(), widget.get_allocated_height()};
}

// The shown widget of that name; none inside a hidden one.
Gtk::Widget* find(Gtk::Widget& root, const std::string& name) {
  if (!root.get_visible()) return nullptr;
  if (root.get_name() == name) return &root;
  if (auto* container = dynamic_cast<Gtk::Container*>(&root)) {
    for (Gtk::Widget* child : container->get_children()) {
      if (Gtk::Widget* found = find(*child, name)) return found;
    }
  }
  return nullptr;
}

// The texts of the shown labels, top to bottom as the tree holds them.
void collectTexts(Gtk::Widget& root, std::vector<std::string>& texts) {
  if (!root.get_visible()) return;
  if (auto* label = dynamic_cast<Gtk::Label*>(&root)) texts.push_back(label->get_text());
  if (auto* container = dynamic_cast<Gtk::Container*>(&root)) {
    for (Gtk::Widget* child : container->get_children()) collectTexts(*child, texts);
  }
}
std::vector<std::string> textsOf(Gtk::Widget& root) {
  std::vector<std::string> texts;
  collectTexts(root, texts);
  return texts;
}
bool shows(Gtk::Widget& root, const std::string& text) {
  std::vector<std::string> texts = textsOf(root);
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}
// Whether `first` is shown above `second`.
bool before(Gtk::Widget& root, const std::string& first, const std::string& second) {
  std::vector<std::string> texts = textsOf(root);
  auto a = std::find(texts.begin(), texts.end(), first);
  auto b = std::find(texts.begin(), texts.end(), second);
  return a != texts.end() && b != texts.end() && a < b;
}

void click(Gtk::Widget& root, const std::string& name) {
  auto* button = dynamic_cast<Gtk::Button*>(find(root, name));
  ASSERT_NE(button, nullptr) << name;
  button->clicked();
}

void expectInside(Gtk::Widget& widget, Gtk::Widget& root, const std::string& what) {
  const auto box = boxIn(widget, root);
  EXPECT_GT(box[2], 0) << what << " is drawn";
  EXPECT_GE(box[0], 4) << what;
  EXPECT_LE(box[0] + box[2], kWidth - 4) << what;
}

class QuietIntegrationService final : public IntegrationService {
 public:
  Task<void> sync() override { co_return; }
};

class IntegrationsScreenshots : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { qv::testing::initGtkForTests(); }

  IntegrationsScreenshots() {
    ServiceContainer::instance().registerInstance<AppLogger>(jira.log);
    ServiceContainer::instance().registerInstance<jira::AtlassianAuthService>(
        std::make_shared<jira::DefaultAtlassianAuthService>(JiraIntegrationAPIWrapper::currentSession()));
    ServiceContainer::instance().registerInstance<IntegrationService>(std::make_shared<QuietIntegrationService>());
  }
  ~IntegrationsScreenshots() override {
    multicaService->dispose();
    ServiceContainer::instance().clear();
  }

  std::unique_ptr<IntegrationsPage> newPage() {
    IntegrationsPage::Options options;
    options.bloc = bloc;
    options.multica = multicaService;
    return std::make_unique<IntegrationsPage>(options);
  }

  // The page in the themed frame at the window's size, once `ready` holds:
  // checks, then saves.
  void capture(const std::string& name, const std::function<void(IntegrationsPage&)>& prepare,
               const std::function<bool(IntegrationsPage&)>& ready, const std::function<void(IntegrationsPage&)>& check,
               const std::function<void(IntegrationsPage&)>& after = {}) {
    std::map<ThemeMode, guint32> corners;
    for (ThemeMode mode : {ThemeMode::light, ThemeMode::dark}) {
      auto page = newPage();
      MaterialTheme material;
      AppFrame frame("Quillvane", material.light(), material.dark(), mode);
      frame.add(*page);
      Gtk::OffscreenWindow window;
      window.set_size_request(kWidth, kHeight);
      window.add(frame);
      window.show_all();
      ASSERT_TRUE(qv::testing::runUntil([&] { return page->get_allocated_height() == kHeight; }));
      if (prepare) prepare(*page);
      ASSERT_TRUE(qv::testing::runUntil([&] { return ready(*page); }, std::chrono::seconds(30)))
          << name << " never showed:\n" << ::testing::PrintToString(textsOf(*page));
      qv::testing::pumpEvents();
      qv::testing::waitForFrames(*page, 4);
      check(*page);
      Glib::RefPtr<Gdk::Pixbuf> pixels = window.get_pixbuf();
      ASSERT_TRUE(pixels);
      EXPECT_EQ(pixels->get_width(), kWidth);
      EXPECT_EQ(pixels->get_height(), kHeight);
      const guint8* p = pixels->get_pixels() + (kHeight - 6) * pixels->get_rowstride() + 6 * pixels->get_n_channels();
      corners[mode] = (p[0] << 16) | (p[1] << 8) | p[2];
      const auto file =
          qv::testing::screenshotDirectory() / ("integrations-" + name + "-" + themeName(mode) + ".png");
      pixels->save(file.string(), "png");
      EXPECT_TRUE(std::filesystem::exists(file)) << file;
      if (after) after(*page);
      frame.remove();
      window.remove();
      page.reset();
      qv::testing::pumpEvents();
    }
    EXPECT_NE(corners[ThemeMode::light], corners[ThemeMode::dark]) << "the themes differ";
  }

  void jiraOn() { runTask(bloc->toggleIntegration(true)); }
  void connected() {
    jiraOn();
    runTask(bloc->connectUserViaOAuth([](const std::string&) {}));
  }

  jira::test::JiraWorld jira;
  multica::test::MulticaWorld multica;
  qv::test::TempEntryDatabase database;
  std::shared_ptr<IntegrationDataRepository> repository = std::make_shared<IntegrationDataRepository>();
  std::shared_ptr<jira::JiraBloc> bloc = std::make_shared<jira::JiraBloc>(database.get(), repository);
  std::shared_ptr<multica::MulticaIntegrationService> multicaService =
      std::make_shared<multica::MulticaIntegrationService>(multica.repository, multica.store, multica.log);
};

TEST_F(IntegrationsScreenshots, JiraOffShowsTheHeaderAndTheNoticeAboveMultica) {
  capture(
      "jira-off", {}, [](IntegrationsPage& page) { return shows(page, jira::kJiraDisabledText); },
      [](IntegrationsPage& page) {
        EXPECT_TRUE(before(page, "Jira Integration", jira::kJiraDisabledText));
        EXPECT_TRUE(before(page, jira::kJiraDisabledText, "Multica Integration"));
        EXPECT_FALSE(shows(page, "Jira Integration Users"));
        Gtk::Widget* toggle = find(page, "Enable Jira integration");
        ASSERT_NE(toggle, nullptr);
        expectInside(*toggle, page, "the Jira switch");
        EXPECT_FALSE(dynamic_cast<Gtk::Switch*>(toggle)->get_active());
        Gtk::Widget* notice = find(page, jira::kJiraDisabledText);
        ASSERT_NE(notice, nullptr);
        EXPECT_EQ(boxIn(*notice, page)[0], boxIn(*find(page, "multica-enabled")->get_parent(), page)[0])
            << "the sections line up";
      });
}

TEST_F(IntegrationsScreenshots, JiraOnWithoutAUserAsksForOneInRed) {
  jiraOn();
  capture(
      "jira-no-user", {},
      [](IntegrationsPage& page) { return shows(page, jira::kJiraNoValidUserText) && shows(page, "Connect Jira Account"); },
      [](IntegrationsPage& page) {
        Gtk::Widget* notice = find(page, jira::kJiraNoValidUserText);
        ASSERT_NE(notice, nullptr);
        EXPECT_TRUE(notice->get_style_context()->has_class("qv-error-text"));
        expectInside(*notice, page, "the notice");
        EXPECT_FALSE(shows(page, "Jira Sites"));
        Gtk::Widget* connect = find(page, "Connect Jira Account");
        ASSERT_NE(connect, nullptr);
        EXPECT_TRUE(connect->get_sensitive());
        EXPECT_GT(boxIn(*connect, page)[2], kWidth / 2) << "the button spans the section";
      });
}

TEST_F(IntegrationsScreenshots, AConnectionInProgressShowsItsStageWithTheButtonDisabled) {
  jiraOn();
  // The browser never answers: the connection waits at its first stage.
  jira.browser.setScript([](jira::test::ScriptedBrowser&, std::string) -> Task<void> { co_return; });
  jira.host.callbackTimeout = std::chrono::seconds(2);
  JiraIntegrationAPIWrapper::installHost(jira.host);
  capture(
      "jira-connecting",
      [](IntegrationsPage& page) { click(page, "Connect Jira Account"); },
      [](IntegrationsPage& page) { return shows(page, jira::kJiraConnectingText); },
      [](IntegrationsPage& page) {
        EXPECT_TRUE(before(page, "Jira Integration Users", jira::kJiraConnectingText));
        EXPECT_FALSE(find(page, "Connect Jira Account")->get_sensitive());
        expectInside(*find(page, jira::kJiraConnectingText), page, "the progress row");
      },
      // The sign-in gives up, so the next one has the loopback port.
      [](IntegrationsPage& page) {
        EXPECT_TRUE(qv::testing::runUntil([&] { return !page.jira()->accounts().connecting(); }));
      });
}

TEST_F(IntegrationsScreenshots, ASignedInAccountShowsItsCardTheSitesAndTheProjects) {
  jira.fake.setProjects(kSite, {{"1", "ZZ", "beta", {{"10", "Task"}}}, {"2", "AB", "Alpha", {{"10", "Task"}}}});
  connected();
  capture(
      "jira-sites",
      [](IntegrationsPage& page) {
        page.jira()->sites().setSitesExpanded(true);
        page.jira()->sites().setProjectsExpanded(kSite, true);
      },
      [](IntegrationsPage& page) { return shows(page, "Jira Sites") && shows(page, "Alpha"); },
      [](IntegrationsPage& page) {
        EXPECT_TRUE(before(page, "Jira Integration Users", "Jira Account"));
        EXPECT_TRUE(before(page, "Jira Account", "dev@example.test"));
        EXPECT_TRUE(before(page, "Jira Sites", "Assigned to me"));
        EXPECT_TRUE(before(page, "Alpha", "beta")) << "projects by name";
        EXPECT_FALSE(shows(page, jira::kJiraNoValidUserText));
        EXPECT_FALSE(shows(page, jira::kJiraIncompleteText));
        Gtk::Widget* card = find(page, "Jira account dev@example.test");
        ASSERT_NE(card, nullptr);
        expectInside(*card, page, "the account card");
        Gtk::Widget* remove = find(page, "Delete dev@example.test");
        ASSERT_NE(remove, nullptr);
        EXPECT_TRUE(remove->get_sensitive());
        const auto cardBox = boxIn(*card, page);
        const auto removeBox = boxIn(*remove, page);
        EXPECT_GT(removeBox[0] + removeBox[2], cardBox[0] + cardBox[2] - 24) << "delete sits at the card's end";
        Gtk::Widget* alpha = find(page, "Alpha");
        Gtk::Widget* beta = find(page, "beta");
        ASSERT_TRUE(alpha && beta);
        EXPECT_EQ(boxIn(*alpha, page)[0], boxIn(*beta, page)[0]) << "the project checkboxes line up";
        EXPECT_LE(boxIn(*alpha, page)[0] + boxIn(*alpha, page)[2], kWidth - 4);
      });
}

TEST_F(IntegrationsScreenshots, AForbiddenProjectListShowsTheStatusWithRetry) {
  // An account whose site is known but whose projects were never fetched.
  runTask(bloc->addIntegrationUser(jira.fake.account()));
  JiraIntegrationAPIWrapper::initAuthenticatedClient(jira.fake.account());
  Task<void> refresh = JiraIntegrationAPIWrapper::updateSitesConfig(jira.fake.account());
  runTask(jira::runInteractively(std::move(refresh)));
  JiraIntegrationConfig on = *JiraIntegrationAPIWrapper::jiraConfig();
  on.enabled = true;
  runTask(JiraIntegrationAPIWrapper::setJiraConfig(on));
  jira.fake.failPath(FakeAtlassian::sitePath(kSite, "rest/api/3/project/search"), 403);
  capture(
      "jira-projects-error", [](IntegrationsPage& page) { page.jira()->sites().setSitesExpanded(true); },
      [](IntegrationsPage& page) { return shows(page, "Could not load Jira projects (HTTP 403)"); },
      [](IntegrationsPage& page) {
        EXPECT_TRUE(shows(page, jira::kJiraIncompleteText)) << "the account is incomplete without projects";
        EXPECT_TRUE(shows(page, "Retry"));
        Gtk::Widget* line = find(page, "Could not load Jira projects (HTTP 403)");
        expectInside(*line, page, "the failure line");
        Gtk::Widget* remove = find(page, "Delete dev@example.test");
        ASSERT_NE(remove, nullptr);
        EXPECT_TRUE(remove->get_sensitive()) << "an incomplete account can be removed";
      });
}

TEST_F(IntegrationsScreenshots, MulticaOffShowsOnlyItsHeaderLine) {
  runTask(multicaService->setEnabled(false));
  capture(
      "multica-off", {},
      [](IntegrationsPage& page) { return shows(page, multica::kMulticaDisabledText); },
      [](IntegrationsPage& page) {
        EXPECT_TRUE(before(page, "Multica Integration", multica::kMulticaDisabledText));
        EXPECT_EQ(find(page, "multica-server-url"), nullptr);
        EXPECT_EQ(find(page, "multica-save"), nullptr);
        auto* toggle = dynamic_cast<Gtk::Switch*>(find(page, "multica-enabled"));
        ASSERT_NE(toggle, nullptr);
        EXPECT_FALSE(toggle->get_active());
        expectInside(*toggle, page, "the Multica switch");
      });
}

TEST_F(IntegrationsScreenshots, DiscoveredWorkspacesShowTheirCardAndSettings) {
  runTask(multicaService->discoverAndConfigure(FakeMultica::kToken, multica.fake.baseUrl()));
  runTask(bloc->toggleIntegration(false));
  capture(
      "multica-discovered",
      [](IntegrationsPage& page) {
        page.multica()->controller().setWorkspaceExpanded(FakeMultica::kEngId, true);
        page.multica()->controller().setStatusesExpanded(FakeMultica::kEngId, true);
      },
      [](IntegrationsPage& page) { return shows(page, "Multica workspaces") && shows(page, "To do"); },
      [this](IntegrationsPage& page) {
        EXPECT_TRUE(shows(page, "Rediscover workspaces"));
        EXPECT_TRUE(before(page, "Multica workspaces", "Eng"));
        EXPECT_TRUE(before(page, "Eng", "eng"));
        EXPECT_TRUE(before(page, "Workspace Eng", "Assigned to me"));
        EXPECT_TRUE(shows(page, "All statuses"));
        auto* url = dynamic_cast<Gtk::Entry*>(find(page, "multica-server-url"));
        auto* token = dynamic_cast<Gtk::Entry*>(find(page, "multica-personal-access-token"));
        ASSERT_TRUE(url && token);
        EXPECT_FALSE(token->get_visibility()) << "the token stays hidden";
        EXPECT_EQ(url->get_text(), multica.fake.baseUrl()) << "the stored server fills the field";
        EXPECT_EQ(token->get_text(), FakeMultica::kToken);
        for (const char* key : {"multica-save", "multica-refresh", "multica-disconnect"}) {
          Gtk::Widget* button = find(page, key);
          ASSERT_NE(button, nullptr) << key;
          expectInside(*button, page, key);
        }
        const auto refresh = boxIn(*find(page, "multica-refresh"), page);
        const auto disconnect = boxIn(*find(page, "multica-disconnect"), page);
        EXPECT_EQ(refresh[1], disconnect[1]) << "one row of two buttons";
        EXPECT_EQ(refresh[2], disconnect[2]);
        const std::string ws = FakeMultica::kEngId;
        EXPECT_NE(find(page, "multica-workspace-enabled-" + ws), nullptr);
        EXPECT_NE(find(page, "multica-status-" + ws + "-todo"), nullptr);
      });
}

TEST_F(IntegrationsScreenshots, MulticaErrorsShowInTheErrorColour) {
  multica.fake.setUserId(std::nullopt);
  runTask(multicaService->discoverAndConfigure(FakeMultica::kToken, multica.fake.baseUrl()));
  capture(
      "multica-errors",
      [](IntegrationsPage& page) {
        page.multica()->controller().setServerUrl("ftp://multica.example.com/path");
        page.multica()->controller().setToken(FakeMultica::kToken);
        click(page, "multica-save");
        page.multica()->controller().setWorkspaceExpanded(FakeMultica::kEngId, true);
      },
      [](IntegrationsPage& page) { return page.multica()->controller().error().has_value() && shows(page, multica::kMulticaNoIdentity); },
      [](IntegrationsPage& page) {
        const std::string error = *page.multica()->controller().error();
        Gtk::Widget* line = find(page, error);
        ASSERT_NE(line, nullptr) << error;
        EXPECT_TRUE(line->get_style_context()->has_class("qv-error-text"));
        expectInside(*line, page, "the error line");
        EXPECT_TRUE(before(page, error, "Rediscover workspaces"));
        EXPECT_FALSE(find(page, "multica-assigned-to-me-" + std::string(FakeMultica::kEngId))->get_sensitive());
      });
}

}  // namespace
}  // namespace qv
