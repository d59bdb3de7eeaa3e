// The runtime factory and the runtime over its facade: which desktops get a
// runtime, the capture policy and curation rules built from the privacy
// policy, the diagnostic writer's lines and levels, and the runtime's own
// rules (rejected policies, permissions, protocol versions).
#include "quillvane/services/autotracking/capture/default_runtime_factory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/async/run.h"
#include "base/time/iso8601.h"
#include "quillvane_autotracking/facade_test_support.h"
#include "testing/fakes/temp_dir.h"

namespace qv::autotracking {
namespace {

using namespace standin;

using ::testing::ElementsAre;
using tracking::CaptureAgentHealthState;

// Keeps every line a logger writes, with its level.
class RecordingSink final : public LogSink {
 public:
  void write(LogLevel level, std::string_view message) override { lines.emplace_back(level, std::string(message)); }
  std::vector<std::pair<LogLevel, std::string>> lines;
};

AutotrackingPrivacyRule rule(std::string id, AutotrackingPrivacyTarget target, std::string pattern,
                             AutotrackingPrivacyMatchKind kind = AutotrackingPrivacyMatchKind::literal) {
  AutotrackingPrivacyRule made;
  made.id = std::move(id);
  made.target = target;
  made.pattern = std::move(pattern);
  made.matchKind = kind;
  made.actions = {AutotrackingPrivacyAction::dropBeforeStorage, AutotrackingPrivacyAction::neverSuggest};
  return made;
}

class DefaultAutotrackingRuntimeFactoryTest : public ::testing::Test {
 protected:
  DefaultAutotrackingRuntimeFactoryTest() {
    sink = std::make_shared<RecordingSink>();
    logger = std::make_shared<AppLogger>(LogLevel::trace, sink);
  }

  std::shared_ptr<AutotrackingRuntime> create(std::map<std::string, std::string, std::less<>> variables,
                                              QuillvaneAutotrackingDesktopHosts hosts) {
    DefaultAutotrackingRuntimeFactory factory(std::make_shared<FakeEnvironment>(std::move(variables)),
                                              [logger = logger] { return logger; }, std::move(hosts));
    return factory.create([this] { return enabled; }, [this] { return policy; }, storage, tuning);
  }
  QuillvaneAutotrackingDesktopHosts gnomeHosts() {
    QuillvaneAutotrackingDesktopHosts hosts = QuillvaneAutotrackingDesktopHosts::builtIn();
    hosts.gnomeWayland = standIn.factory();
    return hosts;
  }
  std::shared_ptr<AutotrackingRuntime> gnomeRuntime() {
    return create({{"XDG_SESSION_TYPE", "wayland"}, {"XDG_CURRENT_DESKTOP", "GNOME"}}, gnomeHosts());
  }

  qv::test::TempDir temp;
  AutotrackingProfileStorage storage{temp.path() / "autotracking"};
  QuillvaneAutotrackingTuning tuning;
  AutotrackingPrivacyPolicy policy;
  bool enabled = true;
  StandInHostFactory standIn;
  std::shared_ptr<RecordingSink> sink;
  std::shared_ptr<AppLogger> logger;
};

// Capture off, the timeline of such a desktop still reviews what is stored;
// only building the capture host (capabilities, a start) is refused.
TEST_F(DefaultAutotrackingRuntimeFactoryTest, SessionsWithoutACaptureHostReviewButCannotCapture) {
  const std::vector<std::map<std::string, std::string, std::less<>>> unsupported = {
      {{"XDG_SESSION_TYPE", "wayland"}, {"XDG_CURRENT_DESKTOP", "Sway"}},
      {{"XDG_SESSION_TYPE", "tty"}},
      {},
  };
  constexpr char kRefusal[] =
      "Unsupported operation: This Linux session does not expose a supported app-only collector.";
  for (const auto& variables : unsupported) {
    SCOPED_TRACE(variables.empty() ? std::string("no session type") : variables.begin()->second);
    std::shared_ptr<AutotrackingRuntime> runtime = create(variables, QuillvaneAutotrackingDesktopHosts::builtIn());
    ASSERT_NE(runtime, nullptr);
    EXPECT_FALSE(std::filesystem::exists(storage.root())) << "a runtime touches no file when made";
    EXPECT_EQ(runtime->protocolVersion(), std::nullopt);

    std::filesystem::create_directories(storage.rawJournal().parent_path());
    std::filesystem::create_directories(storage.projection().parent_path());
    std::filesystem::create_directories(storage.screenshots());
    const Instant from = parseIso8601("2025-03-04T00:00:00.000Z");
    const QuillvaneAutotrackingReviewSnapshot review =
        runTask(runtime->materializeReview(from + std::chrono::hours(23), {}, from, from + std::chrono::hours(24)));
    EXPECT_TRUE(review.drafts.empty());

    for (const char* step : {"capabilities", "start"}) {
      SCOPED_TRACE(step);
      try {
        if (std::string(step) == "start") {
          runTask(runtime->start());
        } else {
          runtime->capabilities();
        }
        ADD_FAILURE() << "capture was offered";
      } catch (const UnsupportedOperationError& error) {
        EXPECT_STREQ(error.what(), kRefusal);
      }
    }
    runTask(runtime->dispose());
    std::filesystem::remove_all(storage.root());
  }
}

TEST_F(DefaultAutotrackingRuntimeFactoryTest, AnX11SessionGetsARuntimeThatBuildsNothingYet) {
  auto runtime = create({{"XDG_SESSION_TYPE", "x11"}}, QuillvaneAutotrackingDesktopHosts::builtIn());
  auto* plugin = dynamic_cast<PluginAutotrackingRuntime*>(runtime.get());
  ASSERT_NE(plugin, nullptr);
  EXPECT_FALSE(plugin->facade().hasHost());
  EXPECT_EQ(runtime->integrationState(), QuillvaneAutotrackingHostIntegrationState::notRequired);
  EXPECT_EQ(runtime->protocolVersion(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(storage.root()));
}

TEST_F(DefaultAutotrackingRuntimeFactoryTest, ProtocolVersionNeverBuildsTheHostWhileCapabilitiesDo) {
  standIn.host->helper = tracking::CaptureRuntimeHelperStatus{"gnome-host-integration", 4, std::nullopt, std::nullopt};
  standIn.integrationState = "installable";
  auto runtime = gnomeRuntime();
  EXPECT_EQ(runtime->protocolVersion(), std::nullopt);
  EXPECT_EQ(runtime->integrationState(), QuillvaneAutotrackingHostIntegrationState::notRequired);
  EXPECT_EQ(*standIn.builds, 0);
  runtime->capabilities();
  EXPECT_EQ(*standIn.builds, 1);
  EXPECT_EQ(runtime->protocolVersion(), 4);
  EXPECT_EQ(runtime->hostIntegrationVersion(), std::nullopt);
  EXPECT_EQ(runtime->integrationState(), QuillvaneAutotrackingHostIntegrationState::installable);
  tracking::CaptureAgentHello hello;
  hello.agentVersion = "2.1.0";
  standIn.host->helper->hello = hello;
  EXPECT_EQ(runtime->hostIntegrationVersion(), "2.1.0");
}

TEST_F(DefaultAutotrackingRuntimeFactoryTest, PermissionIsNotRequiredBeforeAndAfterStart) {
  auto runtime = gnomeRuntime();
  EXPECT_EQ(runTask(runtime->readPermissionState()), QuillvaneAutotrackingPermissionReadiness::notRequired);
  runTask(runtime->start());
  EXPECT_EQ(standIn.host->starts, 1);
  EXPECT_EQ(runTask(runtime->readPermissionState()), QuillvaneAutotrackingPermissionReadiness::notRequired);
}

TEST_F(DefaultAutotrackingRuntimeFactoryTest, ARejectedPolicyIsAStateErrorWithTheHostsReason) {
  auto runtime = gnomeRuntime();
  runTask(runtime->applyPolicy());
  const std::vector<std::pair<std::optional<std::string>, std::string>> rejections = {
      {"runtime is not running", "runtime is not running"}, {std::nullopt, "The capture policy was rejected."}};
  for (const auto& [reason, message] : rejections) {
    standIn.host->outcome = {tracking::CapturePolicyApplicationState::rejected, reason};
    try {
      runTask(runtime->applyPolicy());
      ADD_FAILURE() << "no error";
    } catch (const tracking::StateError& error) {
      EXPECT_EQ(error.what(), message);
    }
  }
}

TEST_F(DefaultAutotrackingRuntimeFactoryTest, TheSnapshotFollowsTheCurrentPolicyAndTheTuningGivenAtCreation) {
  QuillvaneAutotrackingTuning::Fields fields;
  fields.screenshotSettleDelay = std::chrono::milliseconds(350);
  fields.screenshotMinInterval = std::chrono::seconds(45);
  fields.screenshotRefreshInterval = std::chrono::minutes(5);
  tuning = QuillvaneAutotrackingTuning(fields);
  AutotrackingPrivacyRule disabled = rule("off", AutotrackingPrivacyTarget::appName, "Off");
  disabled.enabled = false;
  AutotrackingPrivacyRule curation = rule("cur", AutotrackingPrivacyTarget::url, "news");
  curation.activityCurationOperation = QuillvaneAutotrackingActivityCurationOperation::countAsBreak;
  policy.rules = {rule("a", AutotrackingPrivacyTarget::windowTitle, "bank", AutotrackingPrivacyMatchKind::regexp),
                  disabled, curation, rule("b", AutotrackingPrivacyTarget::collectorKey, "linux.x11"),
                  rule("bad", AutotrackingPrivacyTarget::appName, "(", AutotrackingPrivacyMatchKind::regexp)};
  policy.captureWindowTitles = false;
  auto runtime = gnomeRuntime();
  auto& facade = dynamic_cast<PluginAutotrackingRuntime&>(*runtime).facade();
  const Instant generated = Instant::fromSeconds(1'767'225'600);
  const auto snapshot = facade.configuration().buildPolicySnapshot(generated, generated + std::chrono::hours(1));
  EXPECT_EQ(snapshot.snapshotVersion, "quillvane-desktop-v1");
  EXPECT_EQ(snapshot.appVersion, "unknown");
  EXPECT_EQ(snapshot.generatedAt, generated);
  EXPECT_EQ(snapshot.captureEventDepth, tracking::CaptureEventDepth::cueOnly);
  EXPECT_FALSE(snapshot.screenshotEnabled);
  EXPECT_EQ(snapshot.screenshotMode, tracking::ScreenshotMode::disabled);
  EXPECT_EQ(snapshot.screenshotSettleDelayMs, 350);
  EXPECT_EQ(snapshot.screenshotMinIntervalMs, 45000);
  EXPECT_EQ(snapshot.screenshotRefreshIntervalMs, 300000);
  ASSERT_EQ(snapshot.privacyRules.size(), 3u);
  EXPECT_EQ(snapshot.privacyRules[0].target, tracking::PrivacyRuleTarget::windowTitle);
  EXPECT_TRUE(snapshot.privacyRules[0].pattern.isRegularExpression());
  EXPECT_TRUE(snapshot.privacyRules[0].pattern.occursIn("my bank"));
  EXPECT_FALSE(snapshot.privacyRules[0].pattern.occursIn("my Bank"));
  EXPECT_EQ(snapshot.privacyRules[0].actions,
            (tracking::PrivacyActionSet{tracking::PrivacyRuleAction::dropBeforeJournal,
                                        tracking::PrivacyRuleAction::neverShowInSuggestions}));
  EXPECT_EQ(snapshot.privacyRules[1].target, tracking::PrivacyRuleTarget::collectorKey);
  // A dropping rule whose expression does not compile drops every app name
  // until it is edited: the empty literal, which the policy file can hold.
  EXPECT_EQ(snapshot.privacyRules[2].target, tracking::PrivacyRuleTarget::appName);
  EXPECT_FALSE(snapshot.privacyRules[2].pattern.isRegularExpression());
  EXPECT_EQ(snapshot.privacyRules[2].pattern.source(), "");
  EXPECT_EQ(tracking::PrivacyRule::fromJson(snapshot.privacyRules[2].toJson()), snapshot.privacyRules[2]);
  EXPECT_EQ(snapshot.storageRoot, storage.root().string());
  EXPECT_EQ(snapshot.rawJournalPath, storage.rawJournal().string());
  EXPECT_EQ(snapshot.screenshotCacheRoot, (storage.root() / "screenshots").string());
  EXPECT_EQ(snapshot.screenshotIndexPath, storage.screenshotIndex().string());
  EXPECT_EQ(facade.configuration().policySnapshotFile, storage.policy());
  EXPECT_EQ(facade.configuration().screenshotDirectory, storage.screenshots());

  // Read again at every use; the review tuning never reaches capture.
  policy.captureWindowTitles = true;
  policy.captureScreenshots = true;
  QuillvaneAutotrackingTuning::Fields review;
  review.reviewPresetId = QuillvaneAutotrackingReviewPresetId::precise;
  review.reviewClusterMode = QuillvaneAutotrackingReviewClusterMode::singleObject;
  review.screenshotMinInterval = std::chrono::seconds(5);
  runtime->applyReviewTuning(QuillvaneAutotrackingTuning(review));
  const auto later = facade.configuration().buildPolicySnapshot(generated, generated + std::chrono::hours(1));
  EXPECT_EQ(later.captureEventDepth, tracking::CaptureEventDepth::full);
  EXPECT_TRUE(later.screenshotEnabled);
  EXPECT_EQ(later.screenshotMode, tracking::ScreenshotMode::activeWindow);
  EXPECT_EQ(later.screenshotMinIntervalMs, 45000);
  EXPECT_EQ(later.toJson()["screenshotRefreshIntervalMs"], 300000);

  tuning = QuillvaneAutotrackingTuning();
  auto withoutRefresh = gnomeRuntime();
  const auto plain = dynamic_cast<PluginAutotrackingRuntime&>(*withoutRefresh)
                         .facade()
                         .configuration()
                         .buildPolicySnapshot(generated, generated + std::chrono::hours(1));
  EXPECT_FALSE(plain.toJson().contains("screenshotRefreshIntervalMs"));
}

TEST_F(DefaultAutotrackingRuntimeFactoryTest, CurationRulesComeFromTheRulesWithAnOperationOnSupportedTargets) {
  AutotrackingPrivacyRule byUrl = rule("url", AutotrackingPrivacyTarget::url, "news\\\\.", AutotrackingPrivacyMatchKind::regexp);
  byUrl.activityCurationOperation = QuillvaneAutotrackingActivityCurationOperation::countTimeOnly;
  byUrl.enabled = false;
  byUrl.priority = 7;
  AutotrackingPrivacyRule byAppId = rule("app", AutotrackingPrivacyTarget::appId, "org.news");
  byAppId.activityCurationOperation = QuillvaneAutotrackingActivityCurationOperation::excludeEntirely;
  AutotrackingPrivacyRule byName = rule("name", AutotrackingPrivacyTarget::appName, "Player");
  byName.activityCurationOperation = QuillvaneAutotrackingActivityCurationOperation::countAsBreak;
  policy.rules = {byUrl, byAppId, rule("plain", AutotrackingPrivacyTarget::windowTitle, "x"), byName};
  auto runtime = gnomeRuntime();
  const auto rules = dynamic_cast<PluginAutotrackingRuntime&>(*runtime).facade().configuration().activityCurationRules();
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0].id(), "url");
  EXPECT_EQ(rules[0].target(), QuillvaneAutotrackingActivityCurationMatchTarget::url);
  EXPECT_EQ(rules[0].pattern(), "news\\\\.");
  EXPECT_TRUE(rules[0].isRegularExpression());
  EXPECT_FALSE(rules[0].enabled());
  EXPECT_EQ(rules[0].priority(), 7);
  EXPECT_EQ(rules[0].operation(), QuillvaneAutotrackingActivityCurationOperation::countTimeOnly);
  EXPECT_EQ(rules[1].id(), "name");
  EXPECT_EQ(rules[1].target(), QuillvaneAutotrackingActivityCurationMatchTarget::application);
  EXPECT_FALSE(rules[1].isRegularExpression());
}

TEST_F(DefaultAutotrackingRuntimeFactoryTest, TheDiagnosticWriterLogsAllButInfoEventsAtTraceOrAsWarnings) {
  using Level = QuillvaneAutotrackingDiagnosticLevel;
  const auto provider = [logger = logger] { return logger; };
  writeAutotrackingDiagnostic(provider, {Level::debug, "policy.refresh", {{"mode", std::string("appOnly")}, {"outcome", std::string("partial")}}});
  writeAutotrackingDiagnostic(provider, {Level::info, "runtime.stopped", {{"outcome", std::string("failed")}}});
  writeAutotrackingDiagnostic(provider, {Level::trace, "materialization.cost", {{"ms", std::int64_t{3}}}});
  writeAutotrackingDiagnostic(provider, {Level::trace, "capture.pipeline_progress", {{"observed", std::int64_t{12}}, {"leaseHeld", true}}});
  writeAutotrackingDiagnostic(provider, {Level::debug, "review.ready", {}});
  writeAutotrackingDiagnostic(provider, {Level::debug, "policy.refresh", {{"outcome", std::string("failed")}}});
  EXPECT_THAT(sink->lines,
              ElementsAre(std::pair{LogLevel::warning, std::string("Automated tracking event=policy.refresh mode=appOnly outcome=partial")},
                          std::pair{LogLevel::trace, std::string("Automated tracking event=capture.pipeline_progress observed=12 leaseHeld=true")},
                          std::pair{LogLevel::trace, std::string("Automated tracking event=review.ready")},
                          std::pair{LogLevel::warning, std::string("Automated tracking event=policy.refresh outcome=failed")}));
  // A logger that cannot be had, or that throws, is swallowed.
  writeAutotrackingDiagnostic([]() -> std::shared_ptr<AppLogger> { throw std::runtime_error("no logger"); },
                              {Level::debug, "x", {}});
}

TEST_F(DefaultAutotrackingRuntimeFactoryTest, TheFacadesDiagnosticsReachTheSessionLogger) {
  enabled = false;
  auto runtime = gnomeRuntime();
  runTask(runtime->start());
  ASSERT_FALSE(sink->lines.empty());
  EXPECT_EQ(sink->lines[0], (std::pair{LogLevel::trace, std::string("Automated tracking event=runtime.health_summary mode=appOnly "
                                                                     "health=blocked reason=consent_disabled leaseHeld=false observed=0 "
                                                                     "appended=0 duplicates=0 screenshotCacheWrites=0")}));
  for (const auto& [level, line] : sink->lines) EXPECT_EQ(line.find("runtime.blocked"), std::string::npos) << line;
}

}  // namespace
}  // namespace qv::autotracking
