// The root's tracker route inside the update alert under Xvfb, with the feed
// on a loopback server: a required desktop-integration release opens the
// notice over the root, "Turn off capture" reaches the session's capture
// switch, and an unreachable feed leaves the tracker alone.
#include "quillvane/app/update_alert_mount.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "quillvane/app/capture_switch.h"
#include "quillvane/app/my_app.h"
#include "quillvane/app/placeholder_page.h"
#include "quillvane/di/di.h"
#include "quillvane/services/update/testing/appcast_feed.h"
#include "quillvane/widgets/testing/gui_test_support.h"
#include "testing/fakes/fake_http_server.h"
#include "testing/fakes/temp_dir.h"

namespace qv {
namespace {

constexpr int kIgnoreResponse = 1;

class AttachedSession final : public RootSession {
 public:
  ValueNotifier<int>& generation() override { return generation_; }
  bool isTransitioning() override { return false; }
  std::optional<std::string> transitionFailure() override { return std::nullopt; }
  bool hasAttachedProfile() override { return true; }
  Task<void> recoverFailedSession() override { co_return; }

  ValueNotifier<int> generation_{0};
};

class RecordingCaptureSwitch final : public CaptureSwitch {
 public:
  Task<void> setCaptureEnabled(bool enabled) override {
    calls.push_back(enabled);
    co_return;
  }
  std::vector<bool> calls;
};

update::HostRuntimeState outdatedIntegration() {
  update::HostRuntimeState state;
  state.explicitlyEnabled = true;
  state.integration = update::IntegrationState::incompatible;
  state.installedVersion = "1.2.3";
  state.installedProtocol = 3;
  return state;
}

class UpdateAlertMountTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::initGtkForTests(); }
  void SetUp() override { Di::resetForTesting(); }
  void TearDown() override {
    if (tracker() && tracker()->alert().hostNoticeDialog()) tracker()->alert().hostNoticeDialog()->hide();
    app_.reset();
    Di::resetForTesting();
  }

  void serveRequiredHostRelease() {
    const std::string body = update::testing::appcast(update::testing::hostIntegrationElement(update::testing::host("1.3.0")));
    server_.on("GET", "/appcast.xml", [body](const auto&) { return test::FakeHttpResponse::text(200, body); });
  }

  void open(const std::string& appcastUrl) {
    runtime_.uiStateNotifier().setValue(outdatedIntegration());
    UpdateAlertSources sources;
    sources.appcastUrl = appcastUrl;
    sources.preferences = preferences_;
    sources.runtime = &runtime_;
    sources.openUrl = [](std::string) -> Task<void> { co_return; };
    sources.writeRunSummary = [this](const std::string& line) { summaries_.push_back(line); };
    MyApp::Options options;
    options.preferences = preferences_;
    options.updateAlert = makeUpdateAlertFactory(std::move(sources));
    app_ = std::make_unique<MyApp>(std::move(options), navigation_, shutdown_, session_);
    window_.add(*app_);
    window_.showAndWait();
    ASSERT_NE(tracker(), nullptr) << "the tracker route is the alerted page";
    ASSERT_TRUE(testing::runUntil([this] { return tracker()->alert().controller().initialised(); }));
    testing::pumpEvents();
  }

  UpdateAlertedPage* tracker() {
    return app_ && app_->navigator() ? dynamic_cast<UpdateAlertedPage*>(app_->navigator()->currentPage()) : nullptr;
  }

  test::TempDir directory_;
  std::shared_ptr<PreferenceStore> preferences_ =
      std::make_shared<PreferenceStore>(PreferenceStore::fileIn(directory_.path()));
  test::FakeHttpServer server_;
  update::NotifierHostRuntimeSource runtime_;
  std::vector<std::string> summaries_;
  AttachedSession session_;
  NavigationService navigation_;
  ApplicationShutdown shutdown_{[]() -> Task<void> { co_return; }};
  testing::TestWindow window_;
  std::unique_ptr<MyApp> app_;
};

// First in the file: the run summary is written once per process.
TEST_F(UpdateAlertMountTest, UnreachableFeedShowsNoDialogAndWritesTheRunSummary) {
  const std::string closed = server_.baseUrl() + "/appcast.xml";
  server_.stop();
  open(closed);
  EXPECT_EQ(tracker()->alert().hostNoticeDialog(), nullptr);
  EXPECT_EQ(tracker()->alert().appUpdateDialog(), nullptr);
  auto* page = dynamic_cast<PlaceholderPage*>(&tracker()->page());
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->screenName(), "Tracker");
  ASSERT_EQ(summaries_.size(), 1u);
  EXPECT_TRUE(summaries_[0].starts_with("upgrader: run_summary appCheck=failed appUpdateAvailable=unknown "))
      << summaries_[0];
}

TEST_F(UpdateAlertMountTest, RequiredHostReleaseShowsTheNoticeOverTheRoot) {
  serveRequiredHostRelease();
  open(server_.baseUrl() + "/appcast.xml");
  Gtk::Dialog* dialog = tracker()->alert().hostNoticeDialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_TRUE(dialog->get_visible());
  EXPECT_TRUE(dialog->get_modal());
  EXPECT_EQ(dialog->get_transient_for(), &window_);
}

TEST_F(UpdateAlertMountTest, TurnOffCaptureReachesTheSessionSwitchWhenPressed) {
  serveRequiredHostRelease();
  open(server_.baseUrl() + "/appcast.xml");
  // Registered after the alert was built: the switch is looked up at the press.
  auto capture = std::make_shared<RecordingCaptureSwitch>();
  Di::container().registerInstance<CaptureSwitch>(capture);
  Gtk::Dialog* dialog = tracker()->alert().hostNoticeDialog();
  ASSERT_NE(dialog, nullptr);
  auto* turn_off = dynamic_cast<Gtk::Button*>(dialog->get_widget_for_response(kIgnoreResponse));
  ASSERT_NE(turn_off, nullptr);
  EXPECT_EQ(std::string(turn_off->get_label()), "Turn off capture");
  turn_off->clicked();
  ASSERT_TRUE(testing::runUntil([&] { return !capture->calls.empty(); }));
  EXPECT_EQ(capture->calls, std::vector<bool>{false});
}

TEST_F(UpdateAlertMountTest, TurnOffCaptureWithoutASwitchKeepsTheRootStanding) {
  serveRequiredHostRelease();
  open(server_.baseUrl() + "/appcast.xml");
  Gtk::Dialog* dialog = tracker()->alert().hostNoticeDialog();
  ASSERT_NE(dialog, nullptr);
  dynamic_cast<Gtk::Button*>(dialog->get_widget_for_response(kIgnoreResponse))->clicked();
  testing::pumpEvents();
  ASSERT_NE(tracker(), nullptr);
  EXPECT_TRUE(runtime_.uiState().explicitlyEnabled);
}

TEST_F(UpdateAlertMountTest, EveryGenerationGetsItsOwnAlert) {
  serveRequiredHostRelease();
  open(server_.baseUrl() + "/appcast.xml");
  tracker()->alert().hostNoticeDialog()->hide();
  std::weak_ptr<update::QuillvaneUpdateAlertController> first = tracker()->alert().controller().weak_from_this();
  session_.generation_.setValue(1);
  testing::pumpEvents();
  ASSERT_NE(tracker(), nullptr);
  EXPECT_TRUE(first.expired()) << "the previous generation's alert is disposed with its screens";
  EXPECT_TRUE(testing::runUntil([this] { return tracker()->alert().hostNoticeDialog() != nullptr; }));
}

}  // namespace
}  // namespace qv
