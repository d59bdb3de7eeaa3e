#include "quillvane/startup/startup_pipeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/completer.h"
#include "base/async/run.h"
#include "base/async/scheduler.h"
#include "base/async/sleep.h"
#include "base/async/test_support.h"
#include "base/async/virtual_scheduler.h"
#include "quillvane/platform/platform_exception.h"
#include "quillvane/services/secret_service/secret_service_errors.h"
#include "quillvane/startup/error_kinds.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

TEST(ParseLogLevelTest, TakesOnlyTheFirstLogLevelArgument) {
  struct Case {
    std::vector<std::string> arguments;
    std::optional<LogLevel> level;
  };
  const std::vector<Case> cases = {
      {{"--log-level=WARN"}, LogLevel::warning},
      {{"--log-level=warning"}, LogLevel::warning},
      {{"--log-level=Trace"}, LogLevel::trace},
      {{"--log-level=error", "--log-level=debug"}, LogLevel::error},
      {{"--log-level="}, std::nullopt},
      {{"--log-level=verbose"}, std::nullopt},
      {{"--log-level=verbose", "--log-level=debug"}, std::nullopt},
      {{"--log-level", "debug"}, std::nullopt},
      {{"--other", "--log-level=info"}, LogLevel::info},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseLogLevel(c.arguments), c.level) << (c.arguments.empty() ? "" : c.arguments.front());
  }
}

class RecordingStorage final : public SecureStorage {
 public:
  Task<std::optional<std::string>> read(std::string key) override {
    keys.push_back(key);
    co_await answer.future();
    co_return std::nullopt;
  }
  Task<void> write(std::string, std::string) override { co_return; }
  Task<void> remove(std::string) override { co_return; }
  Task<std::map<std::string, std::string>> readAll() override { co_return std::map<std::string, std::string>{}; }

  std::vector<std::string> keys;
  Completer<void> answer;
};

Task<void> nothing() { co_return; }

Task<void> probeInto(CredentialStorageProbe& probe, int& done) {
  co_await probe.probe();
  ++done;
}

TEST(CredentialStorageProbeTest, CallsDuringAReadShareItAndTheNextStartsAnew) {
  VirtualScheduler scheduler;
  ScopedScheduler use(scheduler);
  auto storage = std::make_shared<RecordingStorage>();
  CredentialStorageProbe probe(storage);
  int done = 0;
  testing::Spawned first(probeInto(probe, done));
  testing::Spawned second(probeInto(probe, done));
  scheduler.runUntilIdle();
  EXPECT_EQ(storage->keys, std::vector<std::string>{"quillvane_local_profile_registry_v1"});
  storage->answer.complete();
  scheduler.runUntilIdle();
  EXPECT_EQ(done, 2);

  storage->answer = Completer<void>();
  testing::Spawned third(probeInto(probe, done));
  scheduler.runUntilIdle();
  EXPECT_EQ(storage->keys.size(), 2u);
  storage->answer.complete();
  scheduler.runUntilIdle();
  EXPECT_EQ(done, 3);
}

// A keyring that answers every read with the given error.
class FailingStorage final : public SecureStorage {
 public:
  explicit FailingStorage(platform::PlatformException error) : error_(std::move(error)) {}
  Task<std::optional<std::string>> read(std::string) override { throw error_; }
  Task<void> write(std::string, std::string) override { co_return; }
  Task<void> remove(std::string) override { co_return; }
  Task<std::map<std::string, std::string>> readAll() override { co_return std::map<std::string, std::string>{}; }

 private:
  platform::PlatformException error_;
};

TEST(CredentialStorageProbeTest, AnAnswerThatCannotBeReadStillShowsTheKeyringWorks) {
  struct Case {
    std::string code;
    bool passes;
  };
  const Case rows[] = {{"CodecError", true}, {"InvalidResult", true}, {"StorageError", false}, {"KeyringLocked", false}};
  for (const Case& row : rows) {
    SCOPED_TRACE(row.code);
    CredentialStorageProbe probe(std::make_shared<FailingStorage>(platform::PlatformException(row.code, "x")));
    if (row.passes) {
      EXPECT_NO_THROW(runTask(probe.probe()));
    } else {
      EXPECT_THROW(runTask(probe.probe()), platform::PlatformException);
    }
  }
}

// The world start-up runs in: scripted credential steps and set-up, a
// recording window and screen double, diagnostics lines into one log.
class StartupPipelineTest : public ::testing::Test, public StartupScreens {
 protected:
  StartupPipelineTest() : use_(scheduler_) {}

  Task<void> initWindowManager() override {
    log_.push_back("initWindowManager");
    co_return;
  }
  void mountWaitingScreen() override { log_.push_back("mountWaitingScreen@" + now()); }
  void mountFailureScreen(StartupFailure failure, int attempt, std::function<void()> retry,
                          std::optional<std::string> detail) override {
    log_.push_back("mountFailureScreen " + std::string(toString(failure)) + " attempt=" + std::to_string(attempt) +
                   (retry ? " retry" : " noRetry") + (detail ? " detail=" + *detail : ""));
    retry_ = retry;
  }
  Task<void> showFailureWindow() override {
    log_.push_back("showFailureWindow");
    co_return;
  }
  Task<void> prepareApplication(std::optional<LogLevel>) override {
    log_.push_back("prepareApplication");
    co_return;
  }
  Task<void> showApplicationWindow() override {
    log_.push_back("showApplicationWindow");
    co_return;
  }
  Task<void> startTray() override {
    log_.push_back("startTray");
    co_return;
  }
  void mountApplication() override { log_.push_back("mountApplication"); }

  std::string now() const {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(scheduler_.now() - start_).count());
  }

  StartupAttempt attempt() {
    return [this](std::optional<LogLevel>, std::function<void()> onSetupStarted,
                  std::function<bool()> isCloseRequested) {
      ++attempts_;
      CredentialPhase credentials{[this](Duration) { return readiness(); }, [this] { return probe(); }};
      StartupCallbacks callbacks{[this](std::exception_ptr error) { diagnostics_.failure(error); },
                                 std::move(onSetupStarted), [this](StartupStage stage) { diagnostics_.enter(stage); },
                                 std::move(isCloseRequested), describeFailure_};
      return initializeForStartup([this] { return setup(); }, std::move(credentials), std::move(callbacks),
                                  environment_);
    };
  }

  Task<void> readiness() {
    co_await sleepFor(readinessTakes_);
    if (readinessFailures_ > 0) {
      --readinessFailures_;
      throw secret_service::LinuxSecretServiceUnlockCancelled();
    }
  }
  Task<void> probe() {
    co_await sleepFor(probeTakes_);
  }
  Task<void> setup() {
    log_.push_back("setup@" + now());
    co_await sleepFor(setupTakes_);
    if (setupFails_) throw StateError("broken set-up");
    log_.push_back("setupDone@" + now());
  }
  Task<void> shutdownAction() {
    log_.push_back("shutdown@" + now());
    co_return;
  }

  void start() { main_.emplace(pipeline_.main()); }
  bool contains(const std::string& entry) const { return std::find(log_.begin(), log_.end(), entry) != log_.end(); }
  std::vector<std::string> screenCalls() const {
    std::vector<std::string> calls;
    for (const auto& entry : log_) {
      if (!entry.starts_with("QuillvaneStartup")) calls.push_back(entry);
    }
    return calls;
  }
  std::vector<std::string> diagnosticsLines() const {
    std::vector<std::string> lines;
    for (const auto& entry : log_) {
      if (entry.starts_with("QuillvaneStartup")) lines.push_back(entry.substr(0, entry.find(" utc=")));
    }
    return lines;
  }

  VirtualScheduler scheduler_;
  ScopedScheduler use_;
  Instant start_ = scheduler_.now();
  FakeEnvironment environment_;
  std::vector<std::string> log_;
  StartupDiagnostics diagnostics_{[this](const std::string& line) { log_.push_back(line); }, scheduler_.clock(),
                                  scheduler_.clock()};
  ApplicationShutdown shutdown_{[this] { return shutdownAction(); }};
  StartupPipeline pipeline_{{"--log-level=debug"}, shutdown_, diagnostics_, *this, attempt()};
  std::optional<testing::Spawned> main_;
  std::function<void()> retry_;
  int attempts_ = 0;
  Duration readinessTakes_ = 10ms;
  Duration probeTakes_ = 10ms;
  Duration setupTakes_ = 10ms;
  int readinessFailures_ = 0;
  bool setupFails_ = false;
  std::function<std::optional<std::string>(std::exception_ptr)> describeFailure_;
};

TEST_F(StartupPipelineTest, FastStartMountsTheRootWithoutWaitingScreen) {
  start();
  scheduler_.advance(5s);
  ASSERT_TRUE(main_->done());
  EXPECT_EQ(pipeline_.logLevel(), LogLevel::debug);
  EXPECT_EQ(screenCalls(), (std::vector<std::string>{"initWindowManager", "setup@20", "setupDone@30",
                                                     "prepareApplication", "showApplicationWindow", "startTray",
                                                     "mountApplication"}));
  EXPECT_EQ(diagnosticsLines(), (std::vector<std::string>{
                                    "QuillvaneStartup milestone=windowManagerBegin surface=application",
                                    "QuillvaneStartup milestone=windowManagerComplete surface=application",
                                    "QuillvaneStartup stage=credentialPreflight outcome=entered",
                                    "QuillvaneStartup stage=credentialAccess outcome=entered",
                                    "QuillvaneStartup milestone=diComplete surface=application",
                                    "QuillvaneStartup milestone=windowSetupBegin surface=application",
                                    "QuillvaneStartup milestone=windowSetupComplete surface=application",
                                }));
}

TEST_F(StartupPipelineTest, SlowStartShowsTheWaitingScreenAfter400Milliseconds) {
  setupTakes_ = 2s;
  start();
  scheduler_.advance(5s);
  EXPECT_TRUE(contains("mountWaitingScreen@400"));
  EXPECT_TRUE(contains("mountApplication"));
}

TEST_F(StartupPipelineTest, CredentialFailureOffersRetryAndRetryStartsAgain) {
  readinessFailures_ = 2;
  start();
  scheduler_.advance(1s);
  ASSERT_TRUE(retry_);
  retry_();
  retry_();  // a second press of the same screen changes nothing
  scheduler_.advance(1s);
  ASSERT_TRUE(retry_);
  retry_();
  scheduler_.advance(1s);
  ASSERT_TRUE(main_->done());
  EXPECT_EQ(attempts_, 3);
  EXPECT_EQ(screenCalls(), (std::vector<std::string>{
                               "initWindowManager",
                               "mountFailureScreen credentialStorageCancelled attempt=0 retry",
                               "showFailureWindow",
                               "mountFailureScreen credentialStorageCancelled attempt=1 retry",
                               "setup@2020",
                               "setupDone@2030",
                               "prepareApplication",
                               "showApplicationWindow",
                               "startTray",
                               "mountApplication",
                           }));
  EXPECT_TRUE(contains("QuillvaneStartup stage=credentialPreflight outcome=failed category=initialization_failure "
                       "error=The desktop keyring unlock prompt was dismissed."));
}

TEST_F(StartupPipelineTest, SetupFailureOffersNoRetryAndEndsStartUp) {
  setupFails_ = true;
  start();
  scheduler_.advance(1s);
  ASSERT_TRUE(main_->done());
  EXPECT_FALSE(retry_);
  EXPECT_TRUE(contains("mountFailureScreen initialization attempt=0 noRetry"));
  EXPECT_EQ(diagnosticsLines().back(), "QuillvaneStartup milestone=windowSetupComplete surface=recovery");
  EXPECT_TRUE(contains("QuillvaneStartup stage=credentialAccess outcome=failed category=state_failure error=broken set-up"));
}

TEST_F(StartupPipelineTest, TheFailureScreenCarriesWhatFailed) {
  setupFails_ = true;
  describeFailure_ = [](std::exception_ptr error) -> std::optional<std::string> {
    try {
      std::rethrow_exception(error);
    } catch (const StateError& e) {
      return std::string("described: ") + e.what();
    } catch (...) {
      return std::nullopt;
    }
  };
  start();
  scheduler_.advance(1s);
  ASSERT_TRUE(main_->done());
  EXPECT_TRUE(contains("mountFailureScreen initialization attempt=0 noRetry detail=described: broken set-up"));
}

TEST_F(StartupPipelineTest, ADescriberThatThrowsLeavesTheScreenWithoutADetail) {
  setupFails_ = true;
  describeFailure_ = [](std::exception_ptr) -> std::optional<std::string> { throw std::runtime_error("no"); };
  start();
  scheduler_.advance(1s);
  ASSERT_TRUE(main_->done());
  EXPECT_TRUE(contains("mountFailureScreen initialization attempt=0 noRetry"));
}

TEST_F(StartupPipelineTest, CredentialBudgetIsSharedByReadinessAndProbe) {
  struct Case {
    Duration readiness;
    Duration probe;
    bool timesOut;
  };
  for (const Case& c : std::vector<Case>{{29900ms, 50ms, false}, {29900ms, 200ms, true}, {31s, 0ms, true},
                                         {30s, 0ms, true}}) {
    VirtualScheduler scheduler;
    ScopedScheduler use(scheduler);
    readinessTakes_ = c.readiness;
    probeTakes_ = c.probe;
    CredentialPhase credentials{[this](Duration) { return readiness(); }, [this] { return probe(); }};
    bool setupRan = false;
    auto setup = [&setupRan]() -> Task<void> {
      setupRan = true;
      return nothing();
    };
    std::optional<StartupFailure> outcome;
    auto run = [&]() -> Task<void> {
      const std::optional<StartupFailureReport> report = co_await initializeForStartup(setup, credentials, {}, environment_);
      if (report) outcome = report->failure;
    };
    testing::Spawned spawned(run());
    scheduler.advance(60s);
    ASSERT_TRUE(spawned.done());
    if (c.timesOut) {
      EXPECT_EQ(outcome, StartupFailure::credentialStorageTimeout);
      EXPECT_FALSE(setupRan);
    } else {
      EXPECT_EQ(outcome, std::nullopt);
      EXPECT_TRUE(setupRan);
    }
  }
}

TEST_F(StartupPipelineTest, CloseDuringPreflightAbandonsAtOnceAndNeverStartsTheSetup) {
  readinessTakes_ = 10s;
  start();
  scheduler_.advance(1s);
  bool closed = false;
  auto close = [&]() -> Task<void> { closed = co_await shutdown_.request(); };
  testing::Spawned closing(close());
  scheduler_.advance(1ms);
  EXPECT_TRUE(main_->done());
  EXPECT_TRUE(closed);
  scheduler_.advance(30s);
  EXPECT_EQ(screenCalls(), (std::vector<std::string>{"initWindowManager", "mountWaitingScreen@400", "shutdown@1000"}));
}

TEST_F(StartupPipelineTest, CloseDuringSetupWaitsForTheSetupAndMountsNoRoot) {
  setupTakes_ = 5s;
  start();
  scheduler_.advance(1s);
  auto close = [&]() -> Task<void> { co_await shutdown_.request(); };
  testing::Spawned closing(close());
  scheduler_.advance(10s);
  EXPECT_TRUE(main_->done());
  EXPECT_TRUE(closing.done());
  EXPECT_EQ(screenCalls(), (std::vector<std::string>{"initWindowManager", "setup@20", "mountWaitingScreen@400",
                                                     "setupDone@5020", "shutdown@5020"}));
}

TEST_F(StartupPipelineTest, CloseWinsOverARetryPressedAfterIt) {
  readinessFailures_ = 1;
  start();
  scheduler_.advance(1s);
  ASSERT_TRUE(retry_);
  shutdown_.markCloseRequested();
  retry_();
  scheduler_.advance(1s);
  EXPECT_TRUE(main_->done());
  EXPECT_EQ(attempts_, 1);
}

}  // namespace
}  // namespace qv
