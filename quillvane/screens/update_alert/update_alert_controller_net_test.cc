#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <glib.h>

#include <cstdlib>
#include <sstream>

#include "base/async/run.h"
#include "base/async/virtual_scheduler.h"
#include "quillvane/screens/update_alert/update_alert_controller.h"
#include "quillvane/services/update/testing/appcast_feed.h"
#include "testing/fakes/fake_http_server.h"
#include "testing/fakes/temp_dir.h"

namespace qv::update {
namespace {

using testing::HostElement;

class RecordingPresenter final : public UpdateAlertPresenter {
 public:
  void showAppUpdateDialog() override { ++appDialogs; }
  void showHostNotice() override { ++hostNotices; }
  void closeHostNotice() override { ++hostCloses; }
  void showSnackBar(const std::string& message, Duration duration) override {
    snackBars.push_back(message);
    snackBarDuration = duration;
  }
  int appDialogs = 0;
  int hostNotices = 0;
  int hostCloses = 0;
  std::vector<std::string> snackBars;
  Duration snackBarDuration{0};
};

HostRuntimeState outdatedRuntime() {
  HostRuntimeState state;
  state.explicitlyEnabled = true;
  state.integration = IntegrationState::incompatible;
  state.installedVersion = "1.2.3";
  state.installedProtocol = 3;
  return state;
}

class UpdateAlertControllerTest : public ::testing::Test {
 protected:
  UpdateAlertControllerTest() : use_(scheduler_), runtime_(outdatedRuntime()) {}
  ~UpdateAlertControllerTest() override {
    if (controller_) controller_->dispose();
  }

  void serve(const std::string& hostRelease, const std::string& appItems = "") {
    const std::string body = testing::appcast(appItems + hostRelease);
    server_.on("GET", "/appcast.xml", [body](const auto&) { return test::FakeHttpResponse::text(200, body); });
  }
  void serveHost(const std::string& version) { serve(testing::hostIntegrationElement(testing::host(version))); }

  void start() {
    UpdateAlertOptions options;
    options.http = http_;
    options.preferences = std::make_shared<PreferenceStore>(dir_.file("prefs.json"));
    options.clock = &scheduler_.clock();
    options.installedAppVersion = "0.1.0";
    options.openUrl = [this](std::string url) -> Task<void> {
      opened_.push_back(url);
      co_return;
    };
    options.disableCapture = [this]() -> Task<void> {
      ++disable_calls_;
      if (disable_fails_) throw std::runtime_error("coordinator busy");
      HostRuntimeState state = runtime_.uiState();
      state.explicitlyEnabled = false;
      runtime_.uiStateNotifier().setValue(state);
      co_return;
    };
    options.writeRunSummary = [this](const std::string& line) { summaries_.push_back(line); };
    options.warn = [this](const std::string& line) { warnings_.push_back(line); };
    options.hostIntegrationActionUrlOverride = override_;
    controller_ = QuillvaneUpdateAlertController::create(AppcastConfiguration(server_.baseUrl() + "/appcast.xml"),
                                                         runtime_, std::move(options));
    controller_->setPresenter(&presenter_);
    controller_->start();
    settle();
    ASSERT_TRUE(controller_->initialised());
  }

  // Runs every ready continuation, waiting for loopback answers, without
  // moving virtual time.
  void settle() {
    do {
      scheduler_.runUntilIdle();
    } while (scheduler_.waitForExpectedPosts());
    scheduler_.runUntilIdle();
  }

  void setRuntime(const std::function<void(HostRuntimeState&)>& change) {
    HostRuntimeState state = runtime_.uiState();
    change(state);
    runtime_.uiStateNotifier().setValue(state);
  }

  VirtualScheduler scheduler_;
  ScopedScheduler use_;
  test::TempDir dir_;
  test::FakeHttpServer server_;
  std::shared_ptr<HttpClient> http_ = std::make_shared<HttpClient>();
  NotifierHostRuntimeSource runtime_;
  RecordingPresenter presenter_;
  std::shared_ptr<QuillvaneUpdateAlertController> controller_;
  std::vector<std::string> opened_;
  std::vector<std::string> summaries_;
  std::vector<std::string> warnings_;
  std::optional<std::string> override_;
  int disable_calls_ = 0;
  bool disable_fails_ = false;
};

TEST_F(UpdateAlertControllerTest, RequiredUpdateOffersTurnOffCaptureAndNoLater) {
  serveHost("1.3.0");
  start();
  ASSERT_TRUE(controller_->hostNoticeShowing());
  EXPECT_EQ(presenter_.hostNotices, 1);
  const HostNoticeContent notice = controller_->hostNotice();
  EXPECT_EQ(notice.title, "Desktop integration update");
  EXPECT_EQ(notice.ignoreLabel, "Turn off capture");
  EXPECT_FALSE(notice.laterLabel);
}

TEST_F(UpdateAlertControllerTest, TurnOffCaptureSwitchesCaptureOffRecordsNoSkipAndCloses) {
  serveHost("1.3.0");
  start();
  controller_->onHostIgnorePressed();
  settle();
  EXPECT_EQ(disable_calls_, 1);
  EXPECT_FALSE(controller_->hostNoticeShowing());
  EXPECT_FALSE(runtime_.uiState().explicitlyEnabled);
  PreferenceStore reread(dir_.file("prefs.json"));
  EXPECT_FALSE(reread.containsKey(kUserIgnoredVersionKey));
  EXPECT_FALSE(reread.containsKey(kLastTimeAlertedKey));
}

TEST_F(UpdateAlertControllerTest, FailedSwitchOffShowsTheSnackBarAndFetchesAgain) {
  serveHost("1.3.0");
  disable_fails_ = true;
  start();
  const std::size_t fetches = server_.requestCount();
  controller_->onHostIgnorePressed();
  settle();
  EXPECT_THAT(presenter_.snackBars, ::testing::ElementsAre("Could not turn off automated capture. Try again."));
  EXPECT_EQ(presenter_.snackBarDuration, std::chrono::seconds(4));
  EXPECT_EQ(server_.requestCount(), fetches + 1);
}

TEST_F(UpdateAlertControllerTest, UpdateOfARequiredReleaseOpensTheActionAndFetchesAgainAfterHalfASecond) {
  serveHost("1.3.0");
  start();
  const std::size_t fetches = server_.requestCount();
  controller_->onHostUpdatePressed();
  settle();
  EXPECT_THAT(opened_, ::testing::ElementsAre("https://docs.quillvane.example/integration"));
  EXPECT_FALSE(controller_->hostNoticeShowing());
  scheduler_.advance(std::chrono::milliseconds(499));
  settle();
  EXPECT_EQ(server_.requestCount(), fetches);
  scheduler_.advance(std::chrono::milliseconds(1));
  settle();
  EXPECT_EQ(server_.requestCount(), fetches + 1);
}

TEST_F(UpdateAlertControllerTest, InsecureActionOverrideIsRefusedWithAWarning) {
  serveHost("1.3.0");
  override_ = "http://mirror.quillvane.example/setup";
  start();
  EXPECT_THAT(warnings_, ::testing::ElementsAre(::testing::HasSubstr("it must use https")));
  controller_->onHostUpdatePressed();
  settle();
  EXPECT_THAT(opened_, ::testing::ElementsAre("https://docs.quillvane.example/integration"));
  // The fetch again that a required update asks for, so no task is left waiting.
  scheduler_.advance(kRequiredUpdateRefetchDelay);
  settle();
}

TEST_F(UpdateAlertControllerTest, OptionalUpdateOffersLaterAndSkipRecordsTheVersion) {
  serveHost("1.2.4");
  start();
  ASSERT_TRUE(controller_->hostNoticeShowing());
  const HostNoticeContent notice = controller_->hostNotice();
  EXPECT_EQ(notice.ignoreLabel, "Skip this version");
  EXPECT_EQ(notice.laterLabel, "Remind me in 3 days");
  controller_->onHostIgnorePressed();
  settle();
  EXPECT_EQ(disable_calls_, 0);
  EXPECT_EQ(PreferenceStore(dir_.file("prefs.json")).getString(kUserIgnoredVersionKey), "1.2.4");
  EXPECT_FALSE(controller_->hostNoticeShowing());
}

TEST_F(UpdateAlertControllerTest, ApplicationUpdateTakesPrecedence) {
  serve(testing::hostIntegrationElement(testing::host("1.3.0")),
        testing::appItem("0.2.0", "https://quillvane.example/r/0.2.0"));
  start();
  EXPECT_EQ(presenter_.appDialogs, 1);
  EXPECT_FALSE(controller_->hostNoticeShowing());
  EXPECT_EQ(presenter_.hostNotices, 0);
  setRuntime([](HostRuntimeState& s) { s.installedVersion = "1.2.0"; });
  settle();
  EXPECT_EQ(presenter_.hostNotices, 0);
}

TEST_F(UpdateAlertControllerTest, OneFetchServesBothChecks) {
  serve(testing::hostIntegrationElement(testing::host("1.3.0")),
        testing::appItem("0.2.0", "https://quillvane.example/r/0.2.0"));
  start();
  EXPECT_EQ(server_.requestCount(), 1u);
  EXPECT_TRUE(controller_->applicationChecker().isUpdateAvailable());
  EXPECT_TRUE(controller_->hostChecker().store().release());
}

TEST_F(UpdateAlertControllerTest, RefusedFeedIsLoggedAndOffersNothing) {
  const std::string feed = testing::appcast(testing::hostIntegrationElement(testing::host("1.3.0")));
  const std::size_t rss = feed.find("<rss");
  const std::string hostile = feed.substr(0, rss) + "<!DOCTYPE rss [<!ENTITY a \"aaaa\">]>" + feed.substr(rss);
  server_.on("GET", "/appcast.xml", [hostile](const auto&) { return test::FakeHttpResponse::text(200, hostile); });
  start();
  EXPECT_FALSE(controller_->hostNoticeShowing());
  EXPECT_FALSE(controller_->applicationChecker().isUpdateAvailable());
  ASSERT_FALSE(warnings_.empty());
  EXPECT_THAT(warnings_.front(), ::testing::HasSubstr("declares a document type"));
}

TEST_F(UpdateAlertControllerTest, SwitchingCaptureOffClosesTheOpenNotice) {
  serveHost("1.2.4");
  start();
  ASSERT_TRUE(controller_->hostNoticeShowing());
  setRuntime([](HostRuntimeState& s) { s.explicitlyEnabled = false; });
  EXPECT_FALSE(controller_->hostNoticeShowing());
  EXPECT_EQ(presenter_.hostCloses, 1);
  // The fetch the change started ends before the test does.
  settle();
}

TEST_F(UpdateAlertControllerTest, PresetChangeReevaluatesWithoutWaitingForTheFeed) {
  serveHost("1.2.4");
  start();
  ASSERT_TRUE(controller_->hostNoticeShowing());
  runtime_.presetChangeNotifier().setValue(true);
  EXPECT_FALSE(controller_->hostNoticeShowing());
}

TEST_F(UpdateAlertControllerTest, NoticeOpensLiveWhenTheIntegrationGoesMissing) {
  serveHost("1.2.3");
  start();
  EXPECT_FALSE(controller_->hostNoticeShowing());
  setRuntime([](HostRuntimeState& s) {
    s.integration = IntegrationState::missing;
    s.installedVersion.reset();
    s.installedProtocol.reset();
  });
  settle();
  ASSERT_TRUE(controller_->hostNoticeShowing());
  EXPECT_EQ(controller_->hostNotice().title, "Set up desktop integration");
  EXPECT_EQ(controller_->hostNotice().updateLabel, "View setup");
}

TEST_F(UpdateAlertControllerTest, NothingAfterDisposal) {
  serveHost("1.2.3");
  start();
  controller_->dispose();
  setRuntime([](HostRuntimeState& s) { s.integration = IntegrationState::missing; });
  settle();
  EXPECT_EQ(presenter_.hostNotices, 0);
}

TEST(RunSummaryTest, FormatsEveryField) {
  RunSummary summary;
  summary.appCheck = CheckResult::ready;
  summary.appUpdateAvailable = false;
  summary.hostCheck = CheckResult::ready;
  summary.hostUpdateAvailable = true;
  summary.hostActionRequired = true;
  summary.runtime = outdatedRuntime();
  EXPECT_EQ(formatRunSummary(summary),
            "upgrader: run_summary appCheck=ready appUpdateAvailable=false hostCheck=ready hostUpdateAvailable=true "
            "hostActionRequired=true captureEnabled=true integration=incompatible installedHostVersion=1.2.3 "
            "installedProtocol=3");
  summary.appCheck = CheckResult::failed;
  summary.hostCheck = CheckResult::failed;
  summary.runtime.installedVersion = "v1";
  summary.runtime.installedProtocol.reset();
  EXPECT_EQ(formatRunSummary(summary),
            "upgrader: run_summary appCheck=failed appUpdateAvailable=unknown hostCheck=failed "
            "hostUpdateAvailable=unknown hostActionRequired=unknown captureEnabled=true integration=incompatible "
            "installedHostVersion=invalid installedProtocol=unknown");
}

constexpr char kChildVariable[] = "QV_UPDATE_RUN_SUMMARY_CHILD";

// Runs only inside the child that RunSummaryTest starts: two alerts in one
// process, their feed unreachable, writing to the real standard output.
TEST(UpdateAlertRunSummaryChild, TwoAlertsInOneProcess) {
  if (std::getenv(kChildVariable) == nullptr) GTEST_SKIP() << "runs as a child process only";
  NotifierHostRuntimeSource runtime(outdatedRuntime());
  test::TempDir dir;
  for (int i = 0; i < 2; ++i) {
    UpdateAlertOptions options;
    options.preferences = std::make_shared<PreferenceStore>(dir.file("prefs.json"));
    options.installedAppVersion = "0.1.0";
    auto controller =
        QuillvaneUpdateAlertController::create(AppcastConfiguration("http://127.0.0.1:1/appcast.xml"), runtime, options);
    runTask(controller->initialize());
  }
}

TEST(RunSummaryTest, StandardOutputGetsExactlyOneLinePerProcess) {
  gchar* argv[] = {const_cast<gchar*>("/proc/self/exe"),
                   const_cast<gchar*>("--gtest_filter=UpdateAlertRunSummaryChild.TwoAlertsInOneProcess"), nullptr};
  gchar** envp = g_environ_setenv(g_get_environ(), kChildVariable, "1", TRUE);
  // The child runs one case whatever shard of the suite started it.
  envp = g_environ_unsetenv(envp, "GTEST_TOTAL_SHARDS");
  envp = g_environ_unsetenv(envp, "GTEST_SHARD_INDEX");
  gchar* out = nullptr;
  gint status = 0;
  GError* error = nullptr;
  ASSERT_TRUE(g_spawn_sync(nullptr, argv, envp, G_SPAWN_DEFAULT, nullptr, nullptr, &out, nullptr, &status, &error))
      << (error ? error->message : "");
  g_strfreev(envp);
  std::istringstream lines(out == nullptr ? "" : out);
  g_free(out);
  EXPECT_TRUE(g_spawn_check_wait_status(status, nullptr));

  std::vector<std::string> summaries;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("upgrader: run_summary ", 0) == 0) summaries.push_back(line);
  }
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_THAT(summaries[0], ::testing::HasSubstr("appCheck=failed appUpdateAvailable=unknown hostCheck=ready "
                                                 "hostUpdateAvailable=false hostActionRequired=false"));
}

}  // namespace
}  // namespace qv::update
