#include "quillvane/di/di_session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>

#include "base/async/combinators.h"
#include "quillvane/di/di_test_world.h"
#include "quillvane/local_meta_db/meta_database.h"
#include "quillvane/startup/error_kinds.h"
#include "quillvane/utils/app_logger.h"
#include "quillvane_schema/database/database.h"

namespace qv {
namespace {

using test::DiTestWorld;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// How many of this process's open files are `file`.
int openDescriptorsOf(const std::filesystem::path& file) {
  int count = 0;
  std::error_code error;
  const auto target = std::filesystem::weakly_canonical(file, error);
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    std::error_code ignored;
    if (std::filesystem::read_symlink(entry.path(), ignored) == target) ++count;
  }
  return count;
}

std::string readFile(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class DiSessionTest : public ::testing::Test {
 protected:
  void setUp(DiSetupOptions options = {}) { world_.run(Di::setup(std::move(options))); }

  // Every value the generation took, and whether a transition ran then.
  struct Step {
    int generation;
    bool transitioning;
    friend bool operator==(const Step&, const Step&) = default;
  };
  void recordGenerations() {
    listening_ = Di::sessionGeneration().addListener(
        [this] { steps_.push_back({Di::sessionGeneration().value(), Di::isSessionTransitioning()}); });
  }
  std::vector<bool> transitioningSteps() const {
    std::vector<bool> flags;
    for (const auto& step : steps_) flags.push_back(step.transitioning);
    return flags;
  }

  std::string bootstrapId() { return *world_.run(world_.profiles().load()).bootstrapProfileId(); }

  DiTestWorld world_;
  std::vector<Step> steps_;
  Subscription listening_;
};

TEST_F(DiSessionTest, SetUpReportsTheEightStagesInOrderAndAttachesTheBootstrapProfileLoggedOut) {
  std::vector<StartupStage> stages;
  DiSetupOptions options;
  options.onStartupStage = [&stages](StartupStage stage) { stages.push_back(stage); };
  setUp(std::move(options));

  EXPECT_THAT(stages, ElementsAre(StartupStage::applicationConfiguration, StartupStage::profileBootstrap,
                                  StartupStage::profileRegistry, StartupStage::profileSelection,
                                  StartupStage::preferenceHydration, StartupStage::databases,
                                  StartupStage::sessionServices, StartupStage::ready));
  EXPECT_EQ(Di::activeProfileId(), bootstrapId());
  EXPECT_TRUE(Di::hasAttachedProfile());
  EXPECT_FALSE(Di::isAuthenticated());
  EXPECT_EQ(Di::sessionPhase(), "ready");
  EXPECT_EQ(Di::sessionGeneration().value(), 0);
  EXPECT_EQ(world_.run(world_.profiles().load()).activeProfileId(), bootstrapId());
  EXPECT_NE(Di::find<schema::Database>(), nullptr);
  EXPECT_NE(Di::find<MetaDatabase>(), nullptr);
  EXPECT_EQ(Di::find<NavigationService>(), Di::find<NavigationService>());
}

TEST_F(DiSessionTest, SessionLoggerStartsTheProfileLogWithTheAttachedLine) {
  setUp();
  const auto configuration = Di::find<AppConfig>();
  ASSERT_NE(configuration, nullptr);
  Di::find<AppLogger>()->flush();
  const std::string log = readFile(configuration->logFilePath());
  EXPECT_THAT(log, HasSubstr("[I] [DI] Session attached: profile_id=" + bootstrapId() +
                             " authenticated=false db=" + configuration->dbFilePath().string()));
  EXPECT_THAT(log, HasSubstr("[DI] Loading local integration settings"));
}

TEST_F(DiSessionTest, ProfileObservationsAreReported) {
  std::map<StartupProfileObservation, bool> seen;
  DiSetupOptions options;
  options.onStartupProfileObservation = [&seen](StartupProfileObservation o, bool v) { seen[o] = v; };
  setUp(std::move(options));
  EXPECT_TRUE(seen.at(StartupProfileObservation::bootstrapReturned));
  EXPECT_TRUE(seen.at(StartupProfileObservation::registryHasBootstrap));
  EXPECT_TRUE(seen.at(StartupProfileObservation::returnedBootstrapRegistered));
  EXPECT_TRUE(seen.at(StartupProfileObservation::selectedIsReturnedBootstrap));
  EXPECT_TRUE(seen.contains(StartupProfileObservation::activationAttempted));
}

struct FailingStageCase {
  const char* name;
  std::function<void(DiTestWorld&)> breakIt;
  std::vector<StartupStage> reached;
};

class SetUpFailureTest : public DiSessionTest, public ::testing::WithParamInterface<FailingStageCase> {};

TEST_P(SetUpFailureTest, StopsAtTheStageThatFailed) {
  GetParam().breakIt(world_);
  std::vector<StartupStage> stages;
  DiSetupOptions options;
  options.onStartupStage = [&stages](StartupStage stage) { stages.push_back(stage); };
  EXPECT_ANY_THROW(setUp(std::move(options)));
  EXPECT_EQ(stages, GetParam().reached);
  EXPECT_FALSE(Di::hasAttachedProfile());
}

INSTANTIATE_TEST_SUITE_P(
    Stages, SetUpFailureTest,
    ::testing::Values(
        FailingStageCase{"Configuration",
                         [](DiTestWorld& world) {
                           world.failConfigurationWith(std::make_exception_ptr(FormatError("broken asset")));
                         },
                         {StartupStage::applicationConfiguration}},
        FailingStageCase{"Keyring",
                         [](DiTestWorld& world) {
                           world.device().failWith(std::make_exception_ptr(std::runtime_error("keyring locked")));
                         },
                         {StartupStage::applicationConfiguration, StartupStage::profileBootstrap}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DiSessionTest, StageCallbacksAreNotCalledByRebuilds) {
  std::vector<StartupStage> stages;
  DiSetupOptions options;
  options.onStartupStage = [&stages](StartupStage stage) { stages.push_back(stage); };
  setUp(std::move(options));
  stages.clear();
  world_.run(Di::detachActiveProfile());
  EXPECT_TRUE(stages.empty());
}

TEST_F(DiSessionTest, TeardownWithAFailingStepStillClosesBothDatabasesAndEmptiesTheContainer) {
  setUp();
  auto database = Di::find<schema::Database>();
  auto metaDatabase = Di::find<MetaDatabase>();
  world_.run(database->ensureOpen());
  world_.run(metaDatabase->ensureOpen());
  const auto configuration = Di::find<AppConfig>();
  ASSERT_GT(openDescriptorsOf(configuration->dbFilePath()), 0);
  ASSERT_GT(openDescriptorsOf(configuration->metaDbFilePath()), 0);

  auto steps = DiSession::teardownSteps();
  steps.front() = []() -> Task<void> { throw std::runtime_error("Jira session refused to detach"); };
  steps.insert(steps.begin() + 3, []() -> Task<void> { throw std::runtime_error("a later step failed"); });
  world_.run(DiSession::teardownSession(std::move(steps)));

  EXPECT_EQ(openDescriptorsOf(configuration->dbFilePath()), 0);
  EXPECT_EQ(openDescriptorsOf(configuration->metaDbFilePath()), 0);
  EXPECT_FALSE(database->isOpen());
  EXPECT_EQ(Di::find<schema::Database>(), nullptr);
  EXPECT_EQ(Di::find<NavigationService>(), nullptr);
  // Nothing is left registered, so the next set-up succeeds.
  EXPECT_NO_THROW(setUp());
}

TEST_F(DiSessionTest, TeardownAfterAFailedSetUpClearsWhatItRegistered) {
  world_.device().failWith(std::make_exception_ptr(std::runtime_error("keyring locked")));
  EXPECT_ANY_THROW(setUp());
  ASSERT_NE(Di::find<NavigationService>(), nullptr);
  world_.device().clearFailure();
  world_.run(DiSession::teardownSession());
  EXPECT_EQ(Di::find<NavigationService>(), nullptr);
  EXPECT_NO_THROW(setUp());
}

TEST_F(DiSessionTest, SignOutRebuildsLoggedOutInTwoGenerationSteps) {
  setUp();
  const auto profile = Di::activeProfileId();
  auto oldDatabase = Di::find<schema::Database>();
  world_.run(oldDatabase->ensureOpen());
  recordGenerations();
  world_.run(Di::detachActiveProfile());
  EXPECT_THAT(transitioningSteps(), ElementsAre(true, false));
  EXPECT_EQ(Di::sessionGeneration().value(), 2);
  EXPECT_EQ(Di::activeProfileId(), profile);
  EXPECT_FALSE(Di::isAuthenticated());
  EXPECT_EQ(Di::sessionTransitionFailure(), std::nullopt);
  EXPECT_FALSE(oldDatabase->isOpen());
  auto database = Di::find<schema::Database>();
  ASSERT_NE(database, nullptr);
  world_.run(database->ensureOpen());
  EXPECT_TRUE(database->isOpen());
}

TEST_F(DiSessionTest, TwoTransitionsStartedTogetherRunOneAfterTheOther) {
  setUp();
  recordGenerations();
  world_.delayConfiguration(std::chrono::seconds(1));
  std::vector<Task<void>> both;
  both.push_back(Di::detachActiveProfile());
  both.push_back(Di::detachActiveProfile());
  world_.run(whenAll(std::move(both)));

  // Begin, end, begin, end: the second began only after the first ended.
  EXPECT_THAT(transitioningSteps(), ElementsAre(true, false, true, false));
  EXPECT_EQ(Di::sessionTransitionFailure(), std::nullopt);
  EXPECT_EQ(Di::sessionPhase(), "ready");
}

TEST_F(DiSessionTest, SignInOnAFreshInstallAttachesTheBootstrapProfileSignedInInThreeSteps) {
  setUp();
  recordGenerations();
  const std::string access = world_.validToken("alice");
  const auto result = world_.run(Di::activateAfterAuthentication(access, std::string("r1")));

  EXPECT_EQ(result.state, ProfileActivationState::attached);
  ASSERT_TRUE(result.profileId.has_value());
  EXPECT_THAT(transitioningSteps(), ElementsAre(true, true, false));
  EXPECT_EQ(Di::sessionGeneration().value(), 3);
  EXPECT_TRUE(Di::isAuthenticated());
  EXPECT_TRUE(Di::hasAttachedProfile());
  EXPECT_EQ(Di::activeProfileId(), result.profileId);
  EXPECT_EQ(Di::pendingAuthenticationAccessToken(), std::nullopt);
  EXPECT_EQ(world_.token(*result.profileId, "access_token"), access);
  EXPECT_EQ(world_.token(*result.profileId, "refresh_token"), "r1");
}

TEST_F(DiSessionTest, FailedSignInIsRecordedAndRecoveryReturnsLoggedOutWithoutTokens) {
  setUp();
  world_.failConfigurationWith(std::make_exception_ptr(StateError("configuration vanished")));
  EXPECT_THROW(world_.run(Di::activateAfterAuthentication(world_.validToken("alice"), std::string("r1"))),
               StateError);
  EXPECT_EQ(Di::sessionTransitionFailure(), "initializing account services: StateError");
  EXPECT_FALSE(Di::isSessionTransitioning());
  const auto previous = Di::activeProfileId();
  ASSERT_TRUE(previous.has_value());

  world_.failConfigurationWith(nullptr);
  recordGenerations();
  world_.run(Di::recoverFailedSession());

  EXPECT_THAT(transitioningSteps(), ElementsAre(true, false, false));
  EXPECT_EQ(Di::sessionTransitionFailure(), std::nullopt);
  EXPECT_FALSE(Di::hasAttachedProfile());
  EXPECT_FALSE(Di::isAuthenticated());
  EXPECT_EQ(world_.token(*previous, "access_token"), std::nullopt);
  EXPECT_EQ(world_.token(*previous, "refresh_token"), std::nullopt);
}

TEST_F(DiSessionTest, ShutdownTearsDownAndStaysTransitioning) {
  setUp();
  auto database = Di::find<schema::Database>();
  world_.run(database->ensureOpen());
  world_.run(Di::shutdownApplication());
  EXPECT_TRUE(Di::isSessionTransitioning());
  EXPECT_FALSE(database->isOpen());
  EXPECT_EQ(Di::find<schema::Database>(), nullptr);
}

TEST(DiSessionDatabaseTest, MeaningfulLocalStateIsAssumedWhenThereIsNoDatabase) {
  DiTestWorld world;
  EXPECT_TRUE(world.run(DiSession::hasMeaningfulLocalRuntimeState(nullptr)));
}

TEST_F(DiSessionTest, AnEmptyEntryDatabaseHoldsNoMeaningfulLocalState) {
  setUp();
  EXPECT_FALSE(world_.run(DiSession::hasMeaningfulLocalRuntimeState(Di::find<schema::Database>())));
}

}  // namespace
}  // namespace qv
