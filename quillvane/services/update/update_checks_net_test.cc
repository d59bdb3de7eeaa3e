#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/async/run.h"
#include "base/async/virtual_scheduler.h"
#include "quillvane/services/update/appcast_document.h"
#include "quillvane/services/update/feed_fetch.h"
#include "quillvane/services/update/linux_host_integration_upgrader.h"
#include "quillvane/services/update/quillvane_upgrader.h"
#include "quillvane/services/update/testing/appcast_feed.h"
#include "quillvane/services/update/update_url.h"
#include "testing/fakes/fake_http_server.h"
#include "testing/fakes/temp_dir.h"

namespace qv::update {
namespace {

using testing::HostElement;
using testing::appcast;
using testing::hostIntegrationElement;

struct Installed {
  bool captureEnabled = true;
  bool presetChanging = false;
  bool missing = false;
  bool appUpdate = false;
  std::optional<std::string> version = "1.2.3";
  std::optional<std::int64_t> protocol = 3;
};

class HostUpgraderTest : public ::testing::Test {
 protected:
  HostUpgraderTest() : preferences_(std::make_shared<PreferenceStore>(dir_.file("prefs.json"))) {}

  std::shared_ptr<LinuxHostIntegrationUpgrader> makeChecker(std::optional<std::string> override = std::nullopt,
                                                            std::string appVersion = "0.1.0") {
    auto store = std::make_shared<LinuxHostIntegrationAppcastStore>(http_, feedUrl(), override, appVersion);
    LinuxHostIntegrationInputs inputs;
    inputs.appUpdateAvailable = [this] { return installed_.appUpdate; };
    inputs.installedVersion = [this] { return installed_.version; };
    inputs.installedProtocol = [this] { return installed_.protocol; };
    inputs.integrationMissing = [this] { return installed_.missing; };
    inputs.captureActive = [this] { return installed_.captureEnabled && !installed_.presetChanging; };
    UrlOpener opener = [this](std::string url) -> Task<void> {
      opened_.push_back(url);
      co_return;
    };
    return std::make_shared<LinuxHostIntegrationUpgrader>(std::move(inputs), std::move(store), preferences_, clock_,
                                                          opener);
  }

  std::string feedUrl() const { return appcastUrlWithClientContext(server_.baseUrl() + "/appcast.xml"); }
  void serve(const std::string& body, int status = 200) {
    server_.on("GET", "/appcast.xml", [body, status](const auto&) { return test::FakeHttpResponse::text(status, body); });
  }
  void serveRelease(const HostElement& element) { serve(appcast(hostIntegrationElement(element))); }
  std::shared_ptr<LinuxHostIntegrationUpgrader> initialised(std::optional<std::string> override = std::nullopt) {
    auto checker = makeChecker(override);
    runTask(checker->initialize());
    return checker;
  }

  test::TempDir dir_;
  test::FakeHttpServer server_;
  std::shared_ptr<HttpClient> http_ = std::make_shared<HttpClient>();
  std::shared_ptr<PreferenceStore> preferences_;
  FakeClock clock_{Instant::fromSeconds(1767225600)};
  Installed installed_;
  std::vector<std::string> opened_;
};

struct FeedRuleCase {
  std::string name;
  std::string installedVersion;
  std::string releaseVersion;
  bool available;
  bool required;
};

class FeedRuleTest : public HostUpgraderTest, public ::testing::WithParamInterface<FeedRuleCase> {};

TEST_P(FeedRuleTest, ComparesTheServedReleaseWithTheInstalledOne) {
  installed_.version = GetParam().installedVersion;
  serveRelease(testing::host(GetParam().releaseVersion));
  auto checker = initialised();
  EXPECT_EQ(checker->isUpdateAvailable(), GetParam().available);
  EXPECT_EQ(checker->requiresAction(), GetParam().required);
  EXPECT_EQ(checker->shouldDisplayUpgrade(), GetParam().available);
}

INSTANTIATE_TEST_SUITE_P(Cases, FeedRuleTest,
                         ::testing::Values(FeedRuleCase{"Patch", "1.2.3", "1.2.4", true, false},
                                           FeedRuleCase{"Minor", "1.2.3", "1.3.0", true, true},
                                           FeedRuleCase{"FinalAfterBeta", "1.2.3-beta", "1.2.3", true, true},
                                           FeedRuleCase{"Same", "1.2.3", "1.2.3", false, false}),
                         [](const auto& info) { return info.param.name; });

TEST_F(HostUpgraderTest, FetchCarriesTheClientContext) {
  serveRelease(testing::host());
  initialised();
  ASSERT_EQ(server_.requestCount(), 1u);
  const auto request = server_.requests().front();
  EXPECT_EQ(request.params.find("platform")->second, "linux");
  EXPECT_EQ(request.params.find("distribution")->second, "direct");
}

TEST_F(HostUpgraderTest, UnusableFeedsOfferNothing) {
  const std::vector<std::string> feeds = {
      appcast(hostIntegrationElement(testing::host("1.3.0")) + hostIntegrationElement(testing::host("1.3.0"))),
      appcast(hostIntegrationElement(testing::host("1.3.0").withProtocol("0"))),
      appcast(hostIntegrationElement(testing::host("1.3.0").withActionUrl("http://docs.quillvane.example/i"))),
      appcast(hostIntegrationElement(testing::host("1.3.0").withMinimum("soon"))),
      appcast(hostIntegrationElement(testing::host("1.3.0").withMinimum("0.2.0"))),
      "not xml at all",
  };
  for (const std::string& feed : feeds) {
    serve(feed);
    auto checker = initialised();
    EXPECT_FALSE(checker->store().release()) << feed;
    EXPECT_FALSE(checker->isUpdateAvailable()) << feed;
    EXPECT_FALSE(checker->shouldDisplayUpgrade()) << feed;
  }
}

TEST_F(HostUpgraderTest, FailedFetchForgetsTheEarlierRelease) {
  serveRelease(testing::host("1.3.0"));
  auto checker = initialised();
  ASSERT_TRUE(checker->requiresAction());
  serve("gone", 503);
  runTask(checker->updateVersionInfo());
  EXPECT_FALSE(checker->store().release());
  EXPECT_FALSE(checker->requiresAction());
}

// A valid release padded past the size limit in a comment: a fetch that read
// it all would offer the release.
TEST_F(HostUpgraderTest, OversizedFeedIsCutOffWhileReceiving) {
  const std::string feed = appcast(hostIntegrationElement(testing::host("1.3.0")));
  const std::size_t rss = feed.find("<rss");
  serve(feed.substr(0, rss) + "<!--" + std::string(kMaxAppcastBytes, 'x') + "-->" + feed.substr(rss));
  EXPECT_THROW(runTask(fetchUpdateFeed(*http_, feedUrl())), HttpResponseTooLargeError);
  auto checker = initialised();
  EXPECT_FALSE(checker->store().release());
  EXPECT_THAT(checker->store().lastFailure().value_or(""), ::testing::HasSubstr("larger than"));

  serve(feed);
  EXPECT_TRUE(initialised()->store().release());
}

TEST_F(HostUpgraderTest, FeedWithEntityDeclarationsIsRefusedAndSaysWhy) {
  const std::string feed = appcast(hostIntegrationElement(testing::host("1.3.0").withNotes("&a;&a;&a;")));
  const std::size_t rss = feed.find("<rss");
  serve(feed.substr(0, rss) + "<!DOCTYPE rss [<!ENTITY a \"" + std::string(100000, 'x') + "\">]>" +
        feed.substr(rss));
  auto checker = initialised();
  EXPECT_FALSE(checker->store().release());
  EXPECT_THAT(checker->store().lastFailure().value_or(""), ::testing::HasSubstr("declares a document type"));
}

TEST_F(HostUpgraderTest, PlainHttpFeedOffTheMachineIsRefusedBeforeAnyRequest) {
  auto store = std::make_shared<LinuxHostIntegrationAppcastStore>(http_, "http://updates.quillvane.example/a.xml",
                                                                  std::nullopt, "0.1.0");
  const UpdateVersionInfo info = runTask(store->getVersionInfo());
  EXPECT_TRUE(info.empty());
  EXPECT_THAT(store->lastFailure().value_or(""), ::testing::HasSubstr("must be an https address"));
}

TEST_F(HostUpgraderTest, NothingWhileCaptureIsOffOrThePresetChanges) {
  serveRelease(testing::host("1.3.0"));
  auto checker = initialised();
  installed_.captureEnabled = false;
  EXPECT_FALSE(checker->isUpdateAvailable());
  EXPECT_FALSE(checker->requiresAction());
  installed_.captureEnabled = true;
  installed_.presetChanging = true;
  EXPECT_FALSE(checker->isUpdateAvailable());
  EXPECT_FALSE(checker->shouldDisplayUpgrade());
  // The ignore button's text follows the release, not capture.
  EXPECT_EQ(checker->messages().buttonTitleIgnore, "Turn off capture");
}

TEST_F(HostUpgraderTest, ApplicationUpdateSilencesTheNotice) {
  serveRelease(testing::host("1.3.0"));
  auto checker = initialised();
  installed_.appUpdate = true;
  EXPECT_TRUE(checker->isUpdateAvailable());
  EXPECT_FALSE(checker->hasCurrentUpdateToDisplay());
  EXPECT_FALSE(checker->shouldDisplayUpgrade());
}

TEST_F(HostUpgraderTest, ShownNoticeStaysAwayForThreeDays) {
  serveRelease(testing::host("1.2.4"));
  auto checker = initialised();
  ASSERT_TRUE(checker->shouldDisplayUpgrade());
  runTask(checker->saveLastAlerted());
  EXPECT_EQ(preferences_->getString(kLastVersionAlertedKey), "1.2.4");

  auto reloaded = initialised();
  clock_.advance(kRemindAfter - Duration(1));
  EXPECT_FALSE(reloaded->shouldDisplayUpgrade());
  clock_.advance(Duration(1));
  EXPECT_TRUE(reloaded->shouldDisplayUpgrade());
}

TEST_F(HostUpgraderTest, ThreeDayBoundaryOnVirtualTime) {
  VirtualScheduler scheduler;
  serveRelease(testing::host("1.2.4"));
  auto store = std::make_shared<LinuxHostIntegrationAppcastStore>(http_, feedUrl(), std::nullopt, "0.1.0");
  LinuxHostIntegrationInputs inputs{[] { return false; }, [] { return std::optional<std::string>("1.2.3"); },
                                    [] { return std::optional<std::int64_t>(3); }, [] { return false; },
                                    [] { return true; }};
  auto checker = std::make_shared<LinuxHostIntegrationUpgrader>(inputs, store, preferences_, scheduler.clock(),
                                                                UrlOpener{});
  runTaskVirtual(scheduler, checker->initialize());
  runTaskVirtual(scheduler, checker->saveLastAlerted());
  ScopedScheduler use(scheduler);
  scheduler.advance(std::chrono::microseconds(259199999999));
  EXPECT_FALSE(checker->shouldDisplayUpgrade());
  scheduler.advance(Duration(1));
  EXPECT_TRUE(checker->shouldDisplayUpgrade());
}

TEST_F(HostUpgraderTest, RequiredNoticeIgnoresTheThreeDaysAndIsNeverSkipped) {
  serveRelease(testing::host("1.3.0"));
  auto checker = initialised();
  runTask(checker->saveLastAlerted());
  EXPECT_FALSE(preferences_->containsKey(kLastTimeAlertedKey));
  EXPECT_FALSE(runTask(checker->saveIgnored()));
  EXPECT_FALSE(preferences_->containsKey(kUserIgnoredVersionKey));
  EXPECT_TRUE(checker->shouldDisplayUpgrade());
}

TEST_F(HostUpgraderTest, SkippedVersionSilencesUntilTheReleaseChanges) {
  serveRelease(testing::host("1.2.4"));
  auto checker = initialised();
  EXPECT_TRUE(runTask(checker->saveIgnored()));
  EXPECT_EQ(preferences_->getString(kUserIgnoredVersionKey), "1.2.4");
  EXPECT_FALSE(initialised()->shouldDisplayUpgrade());
  serveRelease(testing::host("1.2.5"));
  EXPECT_TRUE(initialised()->shouldDisplayUpgrade());
}

TEST_F(HostUpgraderTest, UnreadableSavedPreferencesAreIgnored) {
  runTask(preferences_->setString(kLastTimeAlertedKey, "yesterday"));
  runTask(preferences_->setString(kUserIgnoredVersionKey, "1.2"));
  serveRelease(testing::host("1.2.4"));
  EXPECT_TRUE(initialised()->shouldDisplayUpgrade());
}

TEST_F(HostUpgraderTest, NoticeTextsForAnOutdatedIntegration) {
  serveRelease(testing::host("1.2.4").withNotes("  Quicker start.  "));
  auto checker = initialised();
  EXPECT_EQ(checker->body(),
            "A newer Quillvane Linux desktop integration is available. Version 1.2.4 is available; you have 1.2.3.");
  const auto messages = checker->messages();
  EXPECT_EQ(messages.title, "Desktop integration update");
  EXPECT_EQ(messages.prompt, "Open the update instructions, update the integration, then return to Quillvane.");
  EXPECT_EQ(messages.releaseNotes, "What changed");
  EXPECT_EQ(messages.buttonTitleUpdate, "View update");
  EXPECT_EQ(messages.buttonTitleIgnore, "Skip this version");
  EXPECT_EQ(messages.buttonTitleLater, "Remind me in 3 days");
  EXPECT_EQ(checker->releaseNotes(), "Quicker start.");
}

TEST_F(HostUpgraderTest, NoticeTextsForAProtocolMismatchWithUnknownVersion) {
  installed_.version.reset();
  installed_.protocol = 2;
  serveRelease(testing::host("1.2.3"));
  auto checker = initialised();
  EXPECT_TRUE(checker->requiresAction());
  EXPECT_EQ(checker->body(),
            "The installed Linux desktop integration uses protocol 2, but this version of Quillvane requires protocol "
            "3. The installed version could not be identified.");
}

TEST_F(HostUpgraderTest, NoticeTextsForAMissingIntegration) {
  installed_.missing = true;
  installed_.version.reset();
  installed_.protocol.reset();
  serveRelease(testing::host());
  auto checker = initialised();
  EXPECT_TRUE(checker->requiresAction());
  const auto messages = checker->messages();
  EXPECT_EQ(messages.title, "Set up desktop integration");
  EXPECT_EQ(messages.buttonTitleUpdate, "View setup");
  EXPECT_EQ(messages.releaseNotes, "About this integration");
  EXPECT_EQ(messages.buttonTitleIgnore, "Turn off capture");
  EXPECT_THAT(checker->body(), ::testing::StartsWith("Automated tracking on this Wayland desktop needs"));
}

TEST_F(HostUpgraderTest, OpensTheOverrideOnlyWhenItIsSecure) {
  serveRelease(testing::host());
  runTask(initialised(std::string("https://mirror.quillvane.example/setup"))->sendUserToAppStore());
  runTask(initialised(std::string("http://mirror.quillvane.example/setup"))->sendUserToAppStore());
  EXPECT_THAT(opened_, ::testing::ElementsAre("https://mirror.quillvane.example/setup",
                                              "https://docs.quillvane.example/integration"));
}

class AppUpgraderTest : public HostUpgraderTest {
 protected:
  std::shared_ptr<QuillvaneUpgrader> app(const std::string& installed) {
    UrlOpener opener = [this](std::string url) -> Task<void> {
      opened_.push_back(url);
      co_return;
    };
    return std::make_shared<QuillvaneUpgrader>(http_, AppcastConfiguration(server_.baseUrl() + "/appcast.xml"),
                                               installed, opener);
  }
};

TEST_F(AppUpgraderTest, OffersTheNewestLinuxReleaseAboveTheInstalledVersion) {
  serve(appcast(testing::appItem("0.1.1", "https://quillvane.example/r/0.1.1") +
                testing::appItem("0.3.0", "https://quillvane.example/r/0.3.0") +
                testing::appItem("0.2.0", "https://quillvane.example/r/0.2.0") +
                "<item><enclosure url=\"https://quillvane.example/mac\" qv:version=\"9.0.0\" qv:os=\"macos\"/></item>" +
                testing::appItem("8.0.0", "http://quillvane.example/insecure")));
  auto checker = app("0.1.0");
  runTask(checker->initialize());
  ASSERT_TRUE(checker->isUpdateAvailable());
  EXPECT_EQ(checker->offeredRelease()->version.text(), "0.3.0");
  runTask(checker->sendUserToAppStore());
  EXPECT_THAT(opened_, ::testing::ElementsAre("https://quillvane.example/r/0.3.0"));
}

TEST_F(AppUpgraderTest, NothingWhenCurrentAndAFailedFetchThrows) {
  serve(appcast(testing::appItem("0.1.0", "https://quillvane.example/r/0.1.0")));
  auto current = app("0.1.0");
  runTask(current->initialize());
  EXPECT_FALSE(current->isUpdateAvailable());
  serve("down", 500);
  auto failing = app("0.0.1");
  EXPECT_THROW(runTask(failing->initialize()), UpdateFeedError);
  EXPECT_FALSE(failing->isUpdateAvailable());
}

}  // namespace
}  // namespace qv::update
