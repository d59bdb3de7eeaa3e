#include "plugins/url_launcher/url_launcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "plugins/window_manager/testing/plugin_harness.h"

namespace qv::plugins::url_launcher {
namespace {

using engine::Value;
using testing::ApplicationEnd;
using testing::PluginHarness;

struct UrlCase {
  std::string url;
  bool launchable;
};

void PrintTo(const UrlCase& c, std::ostream* out) { *out << '"' << c.url << '"'; }

class LaunchableUrlTest : public ::testing::TestWithParam<UrlCase> {};

TEST_P(LaunchableUrlTest, OnlyAbsoluteWebAndMailUrlsPass) {
  const UrlCase& c = GetParam();
  if (c.launchable) {
    EXPECT_NO_THROW(checkLaunchableUrl(c.url));
  } else {
    EXPECT_THROW(checkLaunchableUrl(c.url), InvalidUrl);
  }
}

INSTANTIATE_TEST_SUITE_P(Urls, LaunchableUrlTest,
                         ::testing::Values(UrlCase{"https://example.com", true},
                                           UrlCase{"http://example.com/a/b?q=1#part", true},
                                           UrlCase{"HTTPS://Example.com/", true},
                                           UrlCase{"https://user@example.com:8443/x", true},
                                           UrlCase{"mailto:support@example.com?subject=Hi", true},
                                           UrlCase{"file:///etc/passwd", false},
                                           UrlCase{"javascript:alert(1)", false},
                                           UrlCase{"data:text/html,<b>hi</b>", false},
                                           UrlCase{"ftp://example.com/file", false},
                                           UrlCase{"/relative/path", false},
                                           UrlCase{"example.com", false},
                                           UrlCase{"//example.com/no-scheme", false},
                                           UrlCase{"https://", false},
                                           UrlCase{"http:/example.com", false},
                                           UrlCase{"https://exa mple.com", false},
                                           UrlCase{"https://example.com/\nfoo", false},
                                           UrlCase{"", false}));

TEST(LaunchableUrlTest, GivesTheSchemeInLowerCase) {
  EXPECT_EQ(checkLaunchableUrl("HTTPS://example.com"), "https");
  EXPECT_EQ(checkLaunchableUrl("mailto:a@example.com"), "mailto");
}

class RecordingOpener final : public UrlOpener {
 public:
  explicit RecordingOpener(std::vector<std::string>& opened, std::set<std::string> handled = {"https"},
                           std::optional<std::string> failure = std::nullopt)
      : opened_(opened), handled_(std::move(handled)), failure_(std::move(failure)) {}

  bool hasHandler(const std::string& scheme) override { return handled_.count(scheme) > 0; }
  void open(const std::string& url, GtkWindow*, Done done) override {
    opened_.push_back(url);
    done(failure_);
  }

 private:
  std::vector<std::string>& opened_;
  std::set<std::string> handled_;
  std::optional<std::string> failure_;
};

// Registers the plugin with a recording opener in place of the desktop's.
class UrlLauncherPluginTest : public ::testing::Test {
 protected:
  static std::unique_ptr<UrlOpener>& nextOpener() {
    static std::unique_ptr<UrlOpener> opener;
    return opener;
  }
  static void registerWithNextOpener(engine::PluginRegistrar* registrar) {
    registrar->addPlugin(std::make_unique<UrlLauncherPlugin>(*registrar, std::move(nextOpener())));
  }

  void start(std::unique_ptr<UrlOpener> opener) {
    nextOpener() = std::move(opener);
    harness_ = std::make_unique<PluginHarness>("UrlLauncherPlugin", registerWithNextOpener,
                                               PluginHarness::Surface::Headless);
    app_ = std::make_unique<ApplicationEnd>(harness_->messenger(), "quillvane/url_launcher");
  }

  void TearDown() override {
    app_.reset();
    harness_.reset();
  }

  std::vector<std::string> opened_;
  std::unique_ptr<PluginHarness> harness_;
  std::unique_ptr<ApplicationEnd> app_;
};

TEST_F(UrlLauncherPluginTest, LaunchOpensAnAllowedUrl) {
  start(std::make_unique<RecordingOpener>(opened_));

  EXPECT_TRUE(app_->call("launch", {{"url", "https://example.com/help"}}).ok());
  EXPECT_THAT(opened_, ::testing::ElementsAre("https://example.com/help"));
}

TEST_F(UrlLauncherPluginTest, LaunchRefusesOtherUrlsBeforeOpeningAnything) {
  start(std::make_unique<RecordingOpener>(opened_));

  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "help/index.html"}) {
    engine::MethodOutcome outcome = app_->call("launch", {{"url", url}});
    ASSERT_FALSE(outcome.ok()) << url;
    EXPECT_EQ(outcome.error().code, "InvalidUrl") << url;
    EXPECT_THAT(outcome.error().message, ::testing::HasSubstr("only absolute http, https and mailto URLs"));
  }
  EXPECT_TRUE(opened_.empty());
}

TEST_F(UrlLauncherPluginTest, AFailedLaunchIsReported) {
  start(std::make_unique<RecordingOpener>(opened_, std::set<std::string>{}, "no handler"));

  engine::MethodOutcome outcome = app_->call("launch", {{"url", "mailto:a@example.com"}});

  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().code, "LaunchFailed");
  EXPECT_THAT(outcome.error().message, ::testing::HasSubstr("no handler"));
}

TEST_F(UrlLauncherPluginTest, CanLaunchNeedsAnAllowedUrlAndAHandler) {
  start(std::make_unique<RecordingOpener>(opened_, std::set<std::string>{"https", "file"}));

  EXPECT_EQ(app_->value("canLaunch", {{"url", "https://example.com"}}), true);
  EXPECT_EQ(app_->value("canLaunch", {{"url", "http://example.com"}}), false);
  EXPECT_EQ(app_->value("canLaunch", {{"url", "file:///tmp"}}), false);
  EXPECT_TRUE(opened_.empty());
}

TEST_F(UrlLauncherPluginTest, CallsWithoutAUrlAreRefused) {
  start(std::make_unique<RecordingOpener>(opened_));

  EXPECT_EQ(app_->call("launch", {{"url", 42}}).error().code, "InvalidArgument");
  EXPECT_EQ(app_->call("canLaunch").error().code, "InvalidArgument");
  EXPECT_EQ(app_->call("closeWebView").error().code, "NotImplemented");
}

}  // namespace
}  // namespace qv::plugins::url_launcher
