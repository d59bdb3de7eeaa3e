#include "quillvane/startup/startup_diagnostics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "base/async/clock.h"
#include "quillvane/startup/error_kinds.h"
#include "quillvane/startup/startup_frame_diagnostics.h"

namespace qv {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr Instant kStart = Instant::fromSeconds(1735689600);  // 2025-01-01T00:00:00Z

class StartupDiagnosticsTest : public ::testing::Test {
 protected:
  std::vector<std::string> lines_;
  FakeClock utc_{kStart};
  FakeClock stopwatch_{Instant::fromSeconds(100)};
  StartupDiagnostics diagnostics_{[this](const std::string& line) { lines_.push_back(line); }, utc_, stopwatch_};
};

TEST_F(StartupDiagnosticsTest, EnteredLineNamesEachStageExactly) {
  const std::vector<std::pair<StartupStage, std::string>> stages = {
      {StartupStage::credentialPreflight, "credentialPreflight"},
      {StartupStage::credentialAccess, "credentialAccess"},
      {StartupStage::applicationConfiguration, "applicationConfiguration"},
      {StartupStage::profileBootstrap, "profileBootstrap"},
      {StartupStage::profileRegistry, "profileRegistry"},
      {StartupStage::profileSelection, "profileSelection"},
      {StartupStage::preferenceHydration, "preferenceHydration"},
      {StartupStage::databases, "databases"},
      {StartupStage::sessionServices, "sessionServices"},
      {StartupStage::ready, "ready"},
      {StartupStage::shutdown, "shutdown"},
  };
  for (const auto& [stage, name] : stages) {
    lines_.clear();
    diagnostics_.enter(stage);
    EXPECT_THAT(lines_, ElementsAre("QuillvaneStartup stage=" + name + " outcome=entered"));
    EXPECT_EQ(diagnostics_.currentStage(), stage);
  }
}

TEST_F(StartupDiagnosticsTest, EnteringAStageTwiceWritesTwoLines) {
  diagnostics_.enter(StartupStage::profileSelection);
  diagnostics_.enter(StartupStage::profileSelection);
  EXPECT_THAT(lines_, ElementsAre("QuillvaneStartup stage=profileSelection outcome=entered",
                                  "QuillvaneStartup stage=profileSelection outcome=entered"));
}

TEST_F(StartupDiagnosticsTest, FailureNamesTheCurrentStageAndCategory) {
  diagnostics_.failure(std::make_exception_ptr(std::runtime_error("early")));
  diagnostics_.enter(StartupStage::databases);
  diagnostics_.failure(std::make_exception_ptr(StateError("Device app configuration is not initialized.")));
  EXPECT_THAT(lines_,
              ElementsAre("QuillvaneStartup stage=credentialPreflight outcome=failed category=initialization_failure "
                          "error=early",
                          "QuillvaneStartup stage=databases outcome=entered",
                          "QuillvaneStartup stage=databases outcome=failed category=state_failure "
                          "error=Device app configuration is not initialized."));
}

TEST_F(StartupDiagnosticsTest, FailedShutdownWritesEnteredThenFailed) {
  diagnostics_.enter(StartupStage::ready);
  lines_.clear();
  diagnostics_.enter(StartupStage::shutdown);
  diagnostics_.failure(std::make_exception_ptr(std::runtime_error("teardown")));
  EXPECT_THAT(lines_, ElementsAre("QuillvaneStartup stage=shutdown outcome=entered",
                                  "QuillvaneStartup stage=shutdown outcome=failed category=initialization_failure "
                                  "error=teardown"));
}

TEST_F(StartupDiagnosticsTest, MilestoneLineCarriesUtcTimeAndTruncatedElapsedMilliseconds) {
  utc_.set(kStart + std::chrono::milliseconds(1234));
  stopwatch_.advance(std::chrono::microseconds(1999));
  diagnostics_.milestone(StartupMilestone::windowManagerBegin);
  EXPECT_THAT(lines_, ElementsAre("QuillvaneStartup milestone=windowManagerBegin surface=application "
                                  "utc=2025-01-01T00:00:01.234Z elapsed_ms=1"));
}

TEST_F(StartupDiagnosticsTest, EachMilestoneAndSurfacePairIsWrittenOnce) {
  diagnostics_.milestone(StartupMilestone::runApp, StartupSurface::waiting);
  diagnostics_.milestone(StartupMilestone::runApp, StartupSurface::waiting);
  stopwatch_.advance(std::chrono::milliseconds(40));
  diagnostics_.milestone(StartupMilestone::runApp, StartupSurface::application);
  diagnostics_.milestone(StartupMilestone::runApp);
  diagnostics_.milestone(StartupMilestone::firstPostFrame, StartupSurface::recovery);
  EXPECT_THAT(lines_, ElementsAre("QuillvaneStartup milestone=runApp surface=waiting "
                                  "utc=2025-01-01T00:00:00.000Z elapsed_ms=0",
                                  "QuillvaneStartup milestone=runApp surface=application "
                                  "utc=2025-01-01T00:00:00.000Z elapsed_ms=40",
                                  "QuillvaneStartup milestone=firstPostFrame surface=recovery "
                                  "utc=2025-01-01T00:00:00.000Z elapsed_ms=40"));
}

TEST_F(StartupDiagnosticsTest, MilestoneNamesAreWrittenExactly) {
  const std::vector<std::pair<StartupMilestone, std::string>> milestones = {
      {StartupMilestone::windowManagerBegin, "windowManagerBegin"},
      {StartupMilestone::windowManagerComplete, "windowManagerComplete"},
      {StartupMilestone::diComplete, "diComplete"},
      {StartupMilestone::windowSetupBegin, "windowSetupBegin"},
      {StartupMilestone::windowSetupComplete, "windowSetupComplete"},
      {StartupMilestone::runApp, "runApp"},
      {StartupMilestone::firstPostFrame, "firstPostFrame"},
      {StartupMilestone::firstRasterized, "firstRasterized"},
  };
  for (const auto& [milestone, name] : milestones) {
    lines_.clear();
    diagnostics_.milestone(milestone, StartupSurface::recovery);
    EXPECT_THAT(lines_, ElementsAre("QuillvaneStartup milestone=" + name +
                                    " surface=recovery utc=2025-01-01T00:00:00.000Z elapsed_ms=0"));
  }
}

TEST_F(StartupDiagnosticsTest, EachObservationAndValuePairIsWrittenOnce) {
  diagnostics_.recordProfile(StartupProfileObservation::selectedRegistered, false);
  diagnostics_.recordProfile(StartupProfileObservation::selectedRegistered, true);
  diagnostics_.recordProfile(StartupProfileObservation::selectedRegistered, false);
  diagnostics_.recordProfile(StartupProfileObservation::selectedRegistered, true);
  EXPECT_THAT(lines_, ElementsAre("QuillvaneStartup profile=selectedRegistered value=false",
                                  "QuillvaneStartup profile=selectedRegistered value=true"));
}

TEST_F(StartupDiagnosticsTest, ObservationNamesAreWrittenExactly) {
  const std::vector<std::pair<StartupProfileObservation, std::string>> observations = {
      {StartupProfileObservation::bootstrapReturned, "bootstrapReturned"},
      {StartupProfileObservation::registryHasBootstrap, "registryHasBootstrap"},
      {StartupProfileObservation::returnedBootstrapRegistered, "returnedBootstrapRegistered"},
      {StartupProfileObservation::selectedIsReturnedBootstrap, "selectedIsReturnedBootstrap"},
      {StartupProfileObservation::activationAttempted, "activationAttempted"},
      {StartupProfileObservation::activationRegistryHasBootstrap, "activationRegistryHasBootstrap"},
      {StartupProfileObservation::selectedRegistered, "selectedRegistered"},
      {StartupProfileObservation::activationReturned, "activationReturned"},
  };
  for (const auto& [observation, name] : observations) {
    lines_.clear();
    diagnostics_.recordProfile(observation, true);
    EXPECT_THAT(lines_, ElementsAre("QuillvaneStartup profile=" + name + " value=true"));
  }
}

TEST(StartupDiagnosticsSink, ThrowingSinkNeverReachesTheCaller) {
  FakeClock clock(kStart);
  StartupDiagnostics diagnostics([](const std::string&) { throw std::runtime_error("stderr closed"); }, clock, clock);
  EXPECT_NO_THROW({
    diagnostics.enter(StartupStage::databases);
    diagnostics.failure(std::make_exception_ptr(std::runtime_error("x")));
    diagnostics.milestone(StartupMilestone::runApp);
    diagnostics.recordProfile(StartupProfileObservation::activationReturned, true);
  });
  EXPECT_EQ(diagnostics.currentStage(), StartupStage::databases);
}

class ThrowingClock final : public Clock {
 public:
  Instant now() const override {
    if (broken) throw std::runtime_error("no clock");
    return kStart;
  }
  bool broken = false;
};

TEST(StartupDiagnosticsSink, MilestoneThatCannotBeFormedIsDroppedSilently) {
  std::vector<std::string> lines;
  ThrowingClock clock;
  StartupDiagnostics diagnostics([&](const std::string& line) { lines.push_back(line); }, clock, clock);
  clock.broken = true;
  EXPECT_NO_THROW(diagnostics.milestone(StartupMilestone::diComplete));
  diagnostics.recordProfile(StartupProfileObservation::bootstrapReturned, true);
  EXPECT_THAT(lines, ElementsAre("QuillvaneStartup profile=bootstrapReturned value=true"));
}

TEST(StartupUtcFormat, UsesMillisecondsAndMicrosecondsOnlyWhenPresent) {
  const std::vector<std::pair<Instant, std::string>> cases = {
      {kStart, "2025-01-01T00:00:00.000Z"},
      {kStart + std::chrono::microseconds(5001), "2025-01-01T00:00:00.005001Z"},
      {kStart + std::chrono::microseconds(123456), "2025-01-01T00:00:00.123456Z"},
      {kStart + std::chrono::milliseconds(59'999), "2025-01-01T00:00:59.999Z"},
      {Instant::fromSeconds(253402300800), "+010000-01-01T00:00:00.000Z"},
      {Instant::fromSeconds(-62167219200 - 86400) + std::chrono::microseconds(1500),
       "-000001-12-31T00:00:00.001500Z"},
  };
  for (const auto& [at, text] : cases) EXPECT_EQ(formatStartupUtc(at), text);
}

TEST(ObserveStartupProfile, ForwardsToTheObserverAndSwallowsItsErrors) {
  std::vector<std::pair<StartupProfileObservation, bool>> seen;
  observeStartupProfile([&](StartupProfileObservation o, bool v) { seen.emplace_back(o, v); },
                        StartupProfileObservation::activationAttempted, true);
  EXPECT_NO_THROW(observeStartupProfile([](StartupProfileObservation, bool) { throw std::runtime_error("x"); },
                                        StartupProfileObservation::activationAttempted, false));
  EXPECT_NO_THROW(observeStartupProfile({}, StartupProfileObservation::activationAttempted, false));
  EXPECT_THAT(seen, ElementsAre(std::pair{StartupProfileObservation::activationAttempted, true}));
}

// Frame hooks driven by hand: frames are "drawn" when the test says so.
class ManualFrames final : public StartupFrameEvents {
 public:
  void addPostFrameCallback(std::function<void()> callback) override { postFrame.push_back(std::move(callback)); }
  void whenFirstFrameRasterized(std::function<void()> done, std::function<void(std::exception_ptr)>) override {
    rasterized.push_back(std::move(done));
  }
  void drawFrame() {
    auto callbacks = std::move(postFrame);
    postFrame.clear();
    for (auto& callback : callbacks) callback();
    auto first = std::move(rasterized);
    rasterized.clear();
    for (auto& callback : first) callback();
  }

  std::vector<std::function<void()>> postFrame;
  std::vector<std::function<void()>> rasterized;
};

TEST_F(StartupDiagnosticsTest, OnlyTheFirstMountWatchesForTheFirstRasterizedFrame) {
  ManualFrames frames;
  std::vector<std::string> order;
  runAppWithStartupDiagnostics(frames, [&] { order.push_back("mount waiting after " + std::to_string(lines_.size())); },
                               diagnostics_, StartupSurface::waiting);
  frames.drawFrame();
  runAppWithStartupDiagnostics(frames, [&] { order.push_back("mount application"); }, diagnostics_);
  EXPECT_THAT(frames.rasterized, IsEmpty());
  frames.drawFrame();

  EXPECT_THAT(order, ElementsAre("mount waiting after 1", "mount application"));
  const std::string tail = " utc=2025-01-01T00:00:00.000Z elapsed_ms=0";
  EXPECT_THAT(lines_, ElementsAre("QuillvaneStartup milestone=runApp surface=waiting" + tail,
                                  "QuillvaneStartup milestone=firstPostFrame surface=waiting" + tail,
                                  "QuillvaneStartup milestone=firstRasterized surface=waiting" + tail,
                                  "QuillvaneStartup milestone=runApp surface=application" + tail,
                                  "QuillvaneStartup milestone=firstPostFrame surface=application" + tail));
}

}  // namespace
}  // namespace qv
