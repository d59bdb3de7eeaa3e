// The update alert on a real page under Xvfb: the desktop-integration notice
// opens as a modal dialog over the page, follows the capture runtime, and a
// failed switch-off shows on the page's snack bar.
#include "quillvane/screens/update_alert/quillvane_update_alert.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quillvane/services/update/testing/appcast_feed.h"
#include "quillvane/theme/app_frame.h"
#include "quillvane/theme/material_theme.h"
#include "quillvane/widgets/base_scaffold.h"
#include "quillvane/widgets/testing/gui_test_support.h"
#include "testing/fakes/fake_http_server.h"
#include "testing/fakes/temp_dir.h"

namespace qv::update {
namespace {

constexpr int kIgnoreResponse = 1;
constexpr int kLaterResponse = 2;
constexpr int kUpdateResponse = 3;

std::vector<std::string> labelsIn(Gtk::Widget& widget) {
  std::vector<std::string> texts;
  if (auto* label = dynamic_cast<Gtk::Label*>(&widget)) texts.push_back(label->get_text());
  if (auto* container = dynamic_cast<Gtk::Container*>(&widget)) {
    for (Gtk::Widget* child : container->get_children()) {
      auto inner = labelsIn(*child);
      texts.insert(texts.end(), inner.begin(), inner.end());
    }
  }
  return texts;
}

std::string buttonLabel(Gtk::Dialog& dialog, int response) {
  auto* button = dynamic_cast<Gtk::Button*>(dialog.get_widget_for_response(response));
  return button == nullptr ? std::string() : std::string(button->get_label());
}

class UpdateAlertViewTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { qv::testing::initGtkForTests(); }

  void serveHost(const std::string& version) {
    const std::string body = testing::appcast(
        testing::hostIntegrationElement(testing::host(version).withNotes("Reads window titles on GNOME 48.")));
    server_.on("GET", "/appcast.xml", [body](const auto&) { return test::FakeHttpResponse::text(200, body); });
  }

  void mount(HostRuntimeState state) {
    runtime_.uiStateNotifier().setValue(std::move(state));
    UpdateAlertOptions options;
    options.preferences = std::make_shared<PreferenceStore>(dir_.file("prefs.json"));
    options.installedAppVersion = "0.1.0";
    options.openUrl = [](std::string) -> Task<void> { co_return; };
    options.disableCapture = [this]() -> Task<void> {
      if (disable_fails_) throw std::runtime_error("coordinator busy");
      HostRuntimeState next = runtime_.uiState();
      next.explicitlyEnabled = false;
      runtime_.uiStateNotifier().setValue(next);
      co_return;
    };
    options.writeRunSummary = [](const std::string&) {};
    auto controller = QuillvaneUpdateAlertController::create(
        AppcastConfiguration(server_.baseUrl() + "/appcast.xml"), runtime_, std::move(options));
    alert_ = wrapInUpdateAlert(controller, page_);
    scaffold_ = std::make_unique<BaseScaffold>("Tracker", std::vector<Gtk::Widget*>{alert_}, BaseScaffold::Options{});
    frame_.add(*scaffold_);
    window_.add(frame_);
    window_.showAndWait();
    ASSERT_TRUE(qv::testing::runUntil([this] { return alert_->controller().initialised(); }));
    qv::testing::pumpEvents();
  }

  HostRuntimeState outdated() {
    HostRuntimeState state;
    state.explicitlyEnabled = true;
    state.integration = IntegrationState::incompatible;
    state.installedVersion = "1.2.3";
    state.installedProtocol = 3;
    return state;
  }

  void TearDown() override {
    if (alert_ && alert_->hostNoticeDialog()) alert_->hostNoticeDialog()->hide();
  }

  test::TempDir dir_;
  test::FakeHttpServer server_;
  NotifierHostRuntimeSource runtime_;
  bool disable_fails_ = false;
  qv::testing::TestWindow window_;
  AppFrame frame_{"test", MaterialTheme().light(), MaterialTheme().dark(), ThemeMode::light};
  Gtk::Label page_{"Tracker page"};
  QuillvaneUpdateAlert* alert_ = nullptr;
  std::unique_ptr<BaseScaffold> scaffold_;
};

TEST_F(UpdateAlertViewTest, RequiredUpdateShowsTurnOffCaptureAndNoLater) {
  serveHost("1.3.0");
  mount(outdated());
  Gtk::Dialog* dialog = alert_->hostNoticeDialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_TRUE(dialog->get_visible());
  EXPECT_TRUE(dialog->get_modal());
  EXPECT_EQ(dialog->get_transient_for(), &window_);
  EXPECT_EQ(buttonLabel(*dialog, kIgnoreResponse), "Turn off capture");
  EXPECT_EQ(dialog->get_widget_for_response(kLaterResponse), nullptr);
  EXPECT_EQ(buttonLabel(*dialog, kUpdateResponse), "View update");
  EXPECT_THAT(labelsIn(*dialog->get_content_area()),
              ::testing::IsSupersetOf({"Desktop integration update",
                                       "A newer Quillvane Linux desktop integration is available. Version 1.3.0 is "
                                       "available; you have 1.2.3.",
                                       "What changed", "Reads window titles on GNOME 48.",
                                       "Open the update instructions, update the integration, then return to "
                                       "Quillvane."}));
}

TEST_F(UpdateAlertViewTest, TurnOffCaptureClosesTheNoticeByItself) {
  serveHost("1.3.0");
  mount(outdated());
  ASSERT_NE(alert_->hostNoticeDialog(), nullptr);
  dynamic_cast<Gtk::Button*>(alert_->hostNoticeDialog()->get_widget_for_response(kIgnoreResponse))->clicked();
  ASSERT_TRUE(qv::testing::runUntil([this] { return alert_->hostNoticeDialog() == nullptr; }));
  EXPECT_FALSE(runtime_.uiState().explicitlyEnabled);
}

TEST_F(UpdateAlertViewTest, OptionalUpdateOffersLater) {
  serveHost("1.2.4");
  mount(outdated());
  Gtk::Dialog* dialog = alert_->hostNoticeDialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(buttonLabel(*dialog, kIgnoreResponse), "Skip this version");
  EXPECT_EQ(buttonLabel(*dialog, kLaterResponse), "Remind me in 3 days");
  dynamic_cast<Gtk::Button*>(dialog->get_widget_for_response(kLaterResponse))->clicked();
  EXPECT_EQ(alert_->hostNoticeDialog(), nullptr);
}

TEST_F(UpdateAlertViewTest, HostNoticeFollowsTheRuntimeLive) {
  serveHost("1.2.3");
  mount(outdated());
  EXPECT_EQ(alert_->hostNoticeDialog(), nullptr);
  HostRuntimeState missing = outdated();
  missing.integration = IntegrationState::missing;
  missing.installedVersion.reset();
  missing.installedProtocol.reset();
  runtime_.uiStateNotifier().setValue(missing);
  ASSERT_TRUE(qv::testing::runUntil([this] { return alert_->hostNoticeDialog() != nullptr; }));
  EXPECT_EQ(buttonLabel(*alert_->hostNoticeDialog(), kUpdateResponse), "View setup");
  EXPECT_EQ(buttonLabel(*alert_->hostNoticeDialog(), kIgnoreResponse), "Turn off capture");

  HostRuntimeState off = missing;
  off.explicitlyEnabled = false;
  runtime_.uiStateNotifier().setValue(off);
  EXPECT_EQ(alert_->hostNoticeDialog(), nullptr);
}

TEST_F(UpdateAlertViewTest, FailedSwitchOffShowsTheSnackBar) {
  serveHost("1.3.0");
  disable_fails_ = true;
  mount(outdated());
  ASSERT_NE(alert_->hostNoticeDialog(), nullptr);
  dynamic_cast<Gtk::Button*>(alert_->hostNoticeDialog()->get_widget_for_response(kIgnoreResponse))->clicked();
  SnackBarHost& host = scaffold_->snackBarHost();
  ASSERT_TRUE(qv::testing::runUntil([&host] { return host.get_reveal_child(); }));
  EXPECT_EQ(host.messageLabel().get_text(), "Could not turn off automated capture. Try again.");
}

}  // namespace
}  // namespace qv::update
