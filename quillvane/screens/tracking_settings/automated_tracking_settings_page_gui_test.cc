// "Automated capture settings" under Xvfb over the session's real
// coordinator and a profile's real preference file, worked with the
// pointer: the switches save the policy, controls follow the profile and
// the busy flag, retry shows only where it helps, the clear-data
// confirmation keeps or clears the profile's files, and a failing action
// shows the page's sentence and gives the controls back. With an API
// service the contribution section shares through the fake backend over
// loopback.
#include "quillvane/screens/tracking_settings/automated_tracking_settings_page.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>

#include "base/async/completer.h"
#include "base/async/run.h"
#include "base/http/http_client.h"
#include "quillvane/screens/tracking_settings/pattern_contribution_dialogs.h"
#include "quillvane/services/api/quillvane_api_service.h"
#include "quillvane/services/api/testing/recording_log_sink.h"
#include "quillvane/services/api/testing/signed_in_settings.h"
#include "quillvane/services/autotracking/capture/errors.h"
#include "quillvane_autotracking/pattern_contribution_projection.h"
#include "testing/fakes/fake_backend.h"
#include "testing/fakes/in_memory_secure_storage.h"
#include "quillvane/screens/integrations/autotracking_privacy_rules_page.h"
#include "quillvane/screens/integrations/testing/privacy_gui_driver.h"
#include "quillvane/screens/integrations/testing/privacy_screen_world.h"

namespace qv::autotracking::test {
namespace {

namespace fs = std::filesystem;
using Page = AutomatedTrackingSettingsPage;

// A capture runtime that starts without a desktop and answers the
// contribution projection, recording the window it was asked for.
class ContributionReadyRuntime final : public AutotrackingRuntime {
 public:
  Task<void> start() override { co_return; }
  Task<void> stop() override {
    if (failStop) throw std::runtime_error("capture did not stop");
    co_return;
  }
  Task<void> gracefulShutdown() override { co_return; }
  Task<void> dispose() override { co_return; }
  Task<void> applyPolicy() override { co_return; }
  EventStream<tracking::CaptureRuntimeHealthProbe>& healthChanges() override { return health; }
  tracking::CaptureCapabilities capabilities() override { return {}; }
  std::optional<std::int64_t> protocolVersion() const override { return std::nullopt; }
  std::optional<std::string> hostIntegrationVersion() const override { return std::nullopt; }
  QuillvaneAutotrackingHostIntegrationState integrationState() const override {
    return QuillvaneAutotrackingHostIntegrationState::notRequired;
  }
  Task<QuillvaneAutotrackingPermissionReadiness> readPermissionState() override {
    co_return QuillvaneAutotrackingPermissionReadiness::notRequired;
  }
  void applyReviewTuning(const QuillvaneAutotrackingTuning&) override {}
  Task<std::shared_ptr<const PatternContributionProjection>> materializePatternContribution(Instant asOf,
                                                                                            Instant from,
                                                                                            Instant to) override {
    windows.push_back({asOf, from, to});
    if (whileBuilding) whileBuilding();
    co_return std::make_shared<const PatternContributionProjection>();
  }

  EventStream<tracking::CaptureRuntimeHealthProbe> health;
  bool failStop = false;
  // Runs while the projection is being built.
  std::function<void()> whileBuilding;
  std::vector<std::array<Instant, 3>> windows;
};

class ContributionReadyRuntimeFactory final : public AutotrackingRuntimeFactory {
 public:
  std::shared_ptr<AutotrackingRuntime> create(std::function<bool()>, std::function<AutotrackingPrivacyPolicy()>,
                                              AutotrackingProfileStorage, QuillvaneAutotrackingTuning) override {
    return runtime;
  }
  std::shared_ptr<ContributionReadyRuntime> runtime = std::make_shared<ContributionReadyRuntime>();
};

class SettingsPageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { qv::testing::initGtkForTests(); }
  void TearDown() override {
    contributionFactory_->runtime->failStop = false;
    if (contributionCoordinator_) runTask(contributionCoordinator_->setCaptureEnabled(false));
    if (page_ && page_->confirmation()) page_->confirmation()->response(Gtk::RESPONSE_DELETE_EVENT);
    qv::testing::pumpEvents();
    if (window_.get_child() != nullptr) window_.remove();
    page_.reset();
    qv::testing::pumpEvents();
  }

  // The capture switch's callback as the tracker page gives it: through the
  // coordinator, answering when the test lets it.
  Task<void> switchCapture(bool on) {
    captureRequests.push_back(on);
    if (holdCapture) {
      Task<void> held = holdCapture->future();
      co_await std::move(held);
    }
    if (failCapture) throw std::runtime_error("refused");
    co_await world_.coordinator->setCaptureEnabled(on);
  }

  Page& show() {
    Page::Options options;
    std::shared_ptr<AutotrackingProfileRuntimeCoordinator> coordinator =
        contributionCoordinator_ ? contributionCoordinator_ : world_.coordinator;
    options.coordinator = [coordinator] { return coordinator; };
    options.pushPage = [this](FullScreenPageBuilder builder) { pushed.push_back(builder()); };
    std::shared_ptr<QuillvaneApiService> api = api_;
    options.apiService = [api] { return api; };
    page_ = std::make_unique<Page>([this] { ++replays; }, [] { return AutotrackingPrivacySuggestions{}; },
                                   [this](bool on) { return switchCapture(on); }, std::move(options));
    window_.set_default_size(420, 1400);
    window_.add(*page_);
    window_.showAndWait();
    settle();
    return *page_;
  }

  void settle() {
    qv::testing::pumpEvents();
    qv::testing::waitForFrames(*page_, 2);
    qv::testing::pumpEvents();
  }

  Gtk::Widget* find(const std::string& name) { return page_->find(name); }
  bool sensitive(const std::string& name) {
    Gtk::Widget* widget = find(name);
    return widget != nullptr && widget->is_sensitive();
  }
  std::string text(const std::string& name) {
    auto* label = dynamic_cast<Gtk::Label*>(find(name));
    return label ? std::string(label->get_text()) : std::string("<none>");
  }
  void clickOn(const std::string& name) {
    clickNamed(*page_, name);
    settle();
  }
  bool waitFor(const std::function<bool()>& done) {
    const bool reached = qv::testing::runUntil(done);
    settle();
    return reached;
  }
  std::vector<std::string> allTexts() {
    std::vector<std::string> texts;
    std::function<void(Gtk::Widget&)> walk = [&](Gtk::Widget& widget) {
      if (auto* label = dynamic_cast<Gtk::Label*>(&widget)) texts.push_back(label->get_text());
      if (auto* container = dynamic_cast<Gtk::Container*>(&widget)) {
        for (Gtk::Widget* child : container->get_children()) walk(*child);
      }
    };
    walk(page_->scaffold());
    return texts;
  }
  bool shows(const std::string& wanted) {
    for (const std::string& shown : allTexts()) {
      if (shown == wanted) return true;
    }
    return false;
  }

  // A signed-in session's API service against the fake backend.
  void signIn() {
    auto secrets = std::make_shared<qv::test::InMemorySecureStorage>();
    runTask(secrets->write("access_token", qv::test::FakeBackend::mintAccessToken(
                                               "alice", SystemClock::instance().now().seconds() + 3600)));
    runTask(secrets->write("refresh_token", "r1"));
    auto logger = std::make_shared<AppLogger>(LogLevel::trace, std::make_shared<qv::test::RecordingSink>());
    api_ = std::make_shared<QuillvaneApiService>(qv::test::signedInApiSettings(backend_), secrets, logger,
                                                 sendThrough(std::make_shared<HttpClient>()));
  }

  // A coordinator of its own over the world's preferences whose capture
  // starts and answers the contribution projection.
  void useContributionReadyCapture() {
    auto store = std::make_shared<PrivacyScreenWorld::Store>([prefs = world_.preferences] { return prefs; });
    std::shared_ptr<AppLogger> log = world_.logger;
    contributionCoordinator_ = std::make_shared<AutotrackingProfileRuntimeCoordinator>(
        store, store, [] { return QuillvaneAutotrackingPresetConfiguration::defaults(); }, contributionFactory_,
        SystemClock::instance(), [log] { return log; });
    runTask(contributionCoordinator_->switchProfile("p2", world_.dir.file("profiles") / "p2"));
    runTask(contributionCoordinator_->setCaptureEnabled(true));
  }

  PatternContributionConfirmationDialog* confirmationShown() {
    for (Gtk::Window* window : Gtk::Window::list_toplevels()) {
      if (window->get_name() == PatternContributionConfirmationDialog::kName && window->get_mapped()) {
        return dynamic_cast<PatternContributionConfirmationDialog*>(window);
      }
    }
    return nullptr;
  }

  // Opens the section, presses "Share data" and answers the confirmation.
  void shareThroughTheSection(bool expectConfirmation) {
    auto* section = dynamic_cast<Gtk::Expander*>(find("pattern-contribution-section"));
    ASSERT_NE(section, nullptr);
    // The title row reacts to a press the pointer entered for.
    const double x = section->get_allocated_width() / 2.0;
    const double y = section->get_allocated_height() / 2.0;
    qv::testing::sendPointer(*section, GDK_ENTER_NOTIFY, x, y);
    click(*section);
    settle();
    ASSERT_TRUE(section->get_expanded());
    clickOn("share-pattern-data");
    if (!expectConfirmation) return;
    ASSERT_TRUE(waitFor([&] { return confirmationShown() != nullptr; }));
    qv::testing::waitForFrames(*confirmationShown(), 2);
    click(confirmationShown()->confirmButton());
  }

  PrivacyScreenWorld world_;
  qv::test::FakeBackend backend_{"alice"};
  std::shared_ptr<QuillvaneApiService> api_;
  std::shared_ptr<ContributionReadyRuntimeFactory> contributionFactory_ =
      std::make_shared<ContributionReadyRuntimeFactory>();
  std::shared_ptr<AutotrackingProfileRuntimeCoordinator> contributionCoordinator_;
  qv::testing::TestWindow window_;
  std::unique_ptr<Page> page_;
  std::vector<std::unique_ptr<Gtk::Widget>> pushed;
  std::vector<bool> captureRequests;
  std::optional<Completer<void>> holdCapture;
  bool failCapture = false;
  int replays = 0;
};

TEST_F(SettingsPageTest, ShowsTheOffStateInFiveSectionsAndTheSwitchesSaveThePolicy) {
  show();
  for (const char* title : {"Capture", "Privacy", "Capability and permissions", "Local data and retention",
                            "Recovery and guidance"}) {
    EXPECT_TRUE(shows(title)) << title;
  }
  EXPECT_TRUE(shows("Off for this profile. List and Timeline remain available."));
  EXPECT_EQ(text("automated-tracking-status"), "Status: Off");
  EXPECT_TRUE(shows("View: Timeline"));
  EXPECT_TRUE(shows("Off for this profile. Enabling base capture does not enable screenshots."));
  EXPECT_TRUE(shows("Available capture: Not reported"));
  EXPECT_EQ(find("autotracking-retry"), nullptr) << "no retry while capture is off";
  EXPECT_EQ(find("pattern-contribution-section"), nullptr) << "no API service in this session";

  clickOn("autotracking-window-title-consent");
  ASSERT_TRUE(waitFor([&] { return !world_.storedPolicy().value("captureWindowTitles", true); }));
  clickOn("autotracking-screenshot-consent");
  ASSERT_TRUE(waitFor([&] { return world_.storedPolicy().value("captureScreenshots", false); }));
  EXPECT_FALSE(world_.storedPolicy().value("captureWindowTitles", true)) << "the other switch stays as it was";
  EXPECT_TRUE(waitFor(
      [&] { return shows("Consented for this profile; screenshots start only when capture is enabled."); }));
}

TEST_F(SettingsPageTest, WithoutAProfileOnlyReplayTakesInput) {
  runTask(world_.coordinator->detach(AutotrackingCaptureGapReason::profileChanged));
  show();
  for (const char* name : {"automated-capture-settings-toggle", "autotracking-window-title-consent",
                           "autotracking-screenshot-consent", "manage-privacy-rules",
                           "clear-local-automated-tracking-data"}) {
    EXPECT_FALSE(sensitive(name)) << name;
  }
  EXPECT_TRUE(sensitive("replay-tracker-onboarding"));
  EXPECT_EQ(text("automated-tracking-status"), "Status: Unavailable");
  EXPECT_EQ(text("automated-tracking-health-message"), "No active local profile.");
  clickOn("replay-tracker-onboarding");
  EXPECT_EQ(replays, 1);
}

TEST_F(SettingsPageTest, WhileBusyOnlyPrivacyRulesStayUsableAndCaptureOnOffersRetry) {
  show();
  holdCapture.emplace();
  clickOn("automated-capture-settings-toggle");
  ASSERT_EQ(captureRequests, std::vector<bool>{true});
  ASSERT_TRUE(page_->runner().busy());
  for (const char* name : {"automated-capture-settings-toggle", "autotracking-window-title-consent",
                           "autotracking-screenshot-consent", "clear-local-automated-tracking-data"}) {
    EXPECT_FALSE(sensitive(name)) << name;
  }
  EXPECT_TRUE(sensitive("manage-privacy-rules"));
  clickOn("manage-privacy-rules");
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_NE(dynamic_cast<AutotrackingPrivacyRulesPage*>(pushed.front().get()), nullptr);

  holdCapture->complete();
  // No desktop here: switched on, capture is unavailable and retry is offered.
  ASSERT_TRUE(waitFor([&] { return !page_->runner().busy() && find("autotracking-retry") != nullptr; }));
  EXPECT_EQ(text("automated-tracking-status"), "Status: Unavailable");
  EXPECT_NE(text("automated-tracking-health-message"), "<none>");
  EXPECT_TRUE(sensitive("autotracking-retry"));
  EXPECT_TRUE(shows("Runs while Quillvane is open, even when minimized or in the system tray."));
  clickOn("autotracking-retry");
  EXPECT_TRUE(waitFor([&] { return !page_->runner().busy(); }));
  EXPECT_FALSE(find("automated-tracking-operation-error")) << "a refused start is a state, not a failed action";
}

TEST_F(SettingsPageTest, ClearingLocalDataAsksFirstAndCancelKeepsEveryFile) {
  show();
  const fs::path storage = *world_.coordinator->state().value()->storageRoot;
  fs::create_directories(storage / "review");
  { std::ofstream(storage / "review" / "state.sqlite") << "x"; }

  clickOn("clear-local-automated-tracking-data");
  ASSERT_TRUE(waitFor([&] { return page_->confirmation() != nullptr && page_->confirmation()->get_mapped(); }));
  Gtk::Dialog& dialog = *page_->confirmation();
  EXPECT_EQ(dialog.get_title(), "Clear automated tracking data?");
  clickNamed(dialog, "clear-local-data-cancel");
  ASSERT_TRUE(waitFor([&] { return page_->confirmation() == nullptr; }));
  EXPECT_FALSE(page_->runner().busy());
  EXPECT_TRUE(fs::exists(storage / "review" / "state.sqlite"));

  clickOn("clear-local-automated-tracking-data");
  ASSERT_TRUE(waitFor([&] { return page_->confirmation() != nullptr && page_->confirmation()->get_mapped(); }));
  page_->confirmation()->response(Gtk::RESPONSE_DELETE_EVENT);
  ASSERT_TRUE(waitFor([&] { return page_->confirmation() == nullptr; }));
  EXPECT_TRUE(fs::exists(storage / "review" / "state.sqlite")) << "dismissed, nothing is cleared";

  clickOn("clear-local-automated-tracking-data");
  ASSERT_TRUE(waitFor([&] { return page_->confirmation() != nullptr && page_->confirmation()->get_mapped(); }));
  clickNamed(*page_->confirmation(), "clear-local-data-confirm");
  ASSERT_TRUE(waitFor([&] { return !fs::exists(storage / "review"); }));
  EXPECT_TRUE(waitFor([&] { return !page_->runner().busy(); }));
}

TEST_F(SettingsPageTest, AFailingActionShowsThePageSentenceAndGivesTheControlsBack) {
  show();
  failCapture = true;
  clickOn("automated-capture-settings-toggle");
  ASSERT_TRUE(waitFor([&] { return find("automated-tracking-operation-error") != nullptr; }));
  EXPECT_EQ(text("automated-tracking-operation-error"),
            "The action failed. No readiness was assumed; check the status and try again.");
  EXPECT_TRUE(sensitive("automated-capture-settings-toggle"));
  EXPECT_TRUE(sensitive("clear-local-automated-tracking-data"));
  auto* toggle = dynamic_cast<Gtk::Switch*>(find("automated-capture-settings-toggle"));
  ASSERT_NE(toggle, nullptr);
  EXPECT_FALSE(toggle->get_active()) << "the switch shows the coordinator's state";

  failCapture = false;
  clickOn("autotracking-window-title-consent");
  EXPECT_TRUE(waitFor([&] { return find("automated-tracking-operation-error") == nullptr; }))
      << "the next action clears the error";
}

// Capture that cannot be stopped fails the reset before anything is cleared.
TEST_F(SettingsPageTest, AFailingResetShowsThePageSentenceKeepsTheFilesAndGivesTheControlsBack) {
  useContributionReadyCapture();
  show();
  const fs::path storage = *contributionCoordinator_->state().value()->storageRoot;
  fs::create_directories(storage);
  { std::ofstream(storage / "marker") << "kept"; }
  contributionFactory_->runtime->failStop = true;

  clickOn("clear-local-automated-tracking-data");
  ASSERT_TRUE(waitFor([&] { return page_->confirmation() != nullptr && page_->confirmation()->get_mapped(); }));
  clickNamed(*page_->confirmation(), "clear-local-data-confirm");
  ASSERT_TRUE(waitFor([&] { return find("automated-tracking-operation-error") != nullptr; }));
  EXPECT_EQ(text("automated-tracking-operation-error"),
            "The action failed. No readiness was assumed; check the status and try again.");
  EXPECT_FALSE(page_->runner().busy());
  for (const char* name : {"automated-capture-settings-toggle", "autotracking-window-title-consent",
                           "autotracking-screenshot-consent", "clear-local-automated-tracking-data"}) {
    EXPECT_TRUE(sensitive(name)) << name;
  }
  EXPECT_TRUE(fs::exists(storage / "marker")) << "nothing was cleared";
}

TEST_F(SettingsPageTest, WithAnApiServiceASharedContributionReachesTheBackend) {
  backend_.always("POST", "/pattern-contributions/",
                  qv::test::FakeHttpResponse::json(
                      201, {{"status", "accepted"}, {"receipt_id", "0123456789abcdef0123456789abcdef"}}));
  signIn();
  useContributionReadyCapture();
  show();
  auto* section = dynamic_cast<Gtk::Expander*>(find("pattern-contribution-section"));
  ASSERT_NE(section, nullptr);
  EXPECT_FALSE(section->get_expanded()) << "collapsed at first";
  EXPECT_TRUE(shows("Optional pattern contribution"));
  Gtk::Widget* info = find("pattern-contribution-info");
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->get_tooltip_text(),
            "Help improve activity grouping by sharing activity patterns and your review decisions. You can preview "
            "the data before confirming. Nothing is shared automatically.");
  EXPECT_EQ(backend_.countOf("POST", "/pattern-contributions/"), 0u) << "nothing is sent on its own";

  shareThroughTheSection(true);
  ASSERT_TRUE(waitFor([&] { return shows("Shared successfully. Receipt 0123456789abcdef0123456789abcdef."); }));
  const auto posts = backend_.requestsTo("POST", "/pattern-contributions/");
  ASSERT_EQ(posts.size(), 1u);
  const nlohmann::json document = nlohmann::json::parse(posts[0].body);
  EXPECT_EQ(document.value("schema_version", ""), "quillvane.pattern_contribution.v1");
  EXPECT_EQ(document.value("submission_id", "").size(), 32u);
  EXPECT_TRUE(document.at("reviews").empty()) << "no review decisions in this profile";
  const auto& windows = contributionFactory_->runtime->windows;
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0][0], windows[0][2]) << "as of the end of the window";
  EXPECT_EQ(windows[0][2] - windows[0][1], std::chrono::hours(24 * 7)) << "the panel's seven days";
  EXPECT_TRUE(fs::exists(*contributionCoordinator_->state().value()->storageRoot / "review" / "state.sqlite"))
      << "the review decisions come from the profile's review store";

  // A redraw of the page (here: a policy change) keeps the panel and its result.
  clickOn("autotracking-window-title-consent");
  ASSERT_TRUE(waitFor([&] { return !world_.storedPolicy().value("captureWindowTitles", true); }));
  EXPECT_TRUE(dynamic_cast<Gtk::Expander*>(find("pattern-contribution-section"))->get_expanded());
  EXPECT_TRUE(shows("Shared successfully. Receipt 0123456789abcdef0123456789abcdef."));
}

TEST_F(SettingsPageTest, WithoutAnActiveProfileNothingIsPreparedOrSent) {
  signIn();
  runTask(world_.coordinator->detach(AutotrackingCaptureGapReason::profileChanged));
  show();
  ASSERT_NE(find("pattern-contribution-section"), nullptr) << "the section follows the API service, not the profile";
  shareThroughTheSection(false);
  ASSERT_TRUE(waitFor([&] { return shows("No shareable data could be prepared."); }));
  EXPECT_EQ(confirmationShown(), nullptr);
  EXPECT_EQ(backend_.countOf("POST", "/pattern-contributions/"), 0u);
  EXPECT_THROW(runTask(page_->buildContribution(Instant::fromSeconds(1'800'000'000),
                                                Instant::fromSeconds(1'800'086'400))),
               AutotrackingStateError);
}

// The coordinator's own steps cannot drop the profile between the
// projection and the page's read of the state (the projection step holds
// the coordinator's chain and the page resumes before the next step), so
// the state without a profile directory is published while the projection
// is built.
TEST_F(SettingsPageTest, AProfileGoneWhileTheProjectionWasBuiltFailsWithNoActiveLocalProfile) {
  useContributionReadyCapture();
  std::weak_ptr<AutotrackingProfileRuntimeCoordinator> held = contributionCoordinator_;
  contributionFactory_->runtime->whileBuilding = [held] {
    std::shared_ptr<AutotrackingProfileRuntimeCoordinator> coordinator = held.lock();
    if (!coordinator) return;
    AutotrackingUiState gone = *coordinator->state().value();
    gone.storageRoot.reset();
    coordinator->state().setValue(std::make_shared<const AutotrackingUiState>(std::move(gone)));
  };
  show();
  const fs::path storage = world_.dir.file("profiles") / "p2" / "autotracking";
  try {
    runTask(page_->buildContribution(Instant::fromSeconds(1'800'000'000), Instant::fromSeconds(1'800'086'400)));
    ADD_FAILURE() << "a draft was built without a profile directory";
  } catch (const AutotrackingStateError& error) {
    EXPECT_STREQ(error.what(), "No active local profile.");
  }
  EXPECT_EQ(contributionFactory_->runtime->windows.size(), 1u) << "the projection was asked for once";
  EXPECT_FALSE(fs::exists(storage / "review" / "state.sqlite")) << "no review store was opened";
}

}  // namespace
}  // namespace qv::autotracking::test
