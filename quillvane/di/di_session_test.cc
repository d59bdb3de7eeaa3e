#include "quillvane/di/di_session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include "base/async/combinators.h"
#include "base/async/sleep.h"
#include "quillvane/di/di_test_world.h"
#include "quillvane/local_meta_db/meta_database.h"
#include "quillvane/services/access/personal_access_setup_staging_coordinator.h"
#include "quillvane/services/access/personal_dek_activation_coordinator.h"
#include "quillvane/services/epochs/epoch_worklog_privacy_service.h"
#include "quillvane/services/epochs/protection/epoch_migration_service.h"
#include "quillvane/services/keys/prefetch/dek_prefetch_service.h"
#include "quillvane/services/profile/data_root_lock.h"
#include "quillvane/services/profile/journals/personal_access_reconciliation_journal.h"
#include "quillvane/services/profile/journals/personal_access_setup_staging_journal.h"
#include "quillvane/services/profile/journals/personal_authority_reconstruction_journal.h"
#include "quillvane/services/profile/journals/personal_dek_activation_journal.h"
#include "quillvane/services/profile/local_recovery_pending_exception.h"
#include "quillvane/services/profile/recovery_hold/local_recovery_pending_state_store.h"
#include "quillvane/services/profile/recovery_hold/testing/recovery_hold_fixture.h"
#include "quillvane/services/recovery/personal_recovery_history_resolution_service.h"
#include "quillvane/services/recovery/personal_recovery_rollback_artifact_store.h"
#include "quillvane/services/recovery/personal_recovery_rollback_orchestrator.h"
#include "quillvane/services/recovery/personal_resolved_history_artifact_store.h"
#include "quillvane/startup/error_kinds.h"
#include "quillvane/utils/app_logger.h"
#include "quillvane_crypto/records/key_manager_errors.h"
#include "quillvane_schema/dao/epochs_dao.h"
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

std::string diSessionReadFile(const std::filesystem::path& file) {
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
  const std::string log = diSessionReadFile(configuration->logFilePath());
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

std::vector<std::string> listing(const std::filesystem::path& root) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    names.push_back(entry.path().lexically_relative(root).string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

struct EntryCounts {
  int folders = 0;
  int files = 0;
};

// Expects every folder under `root` to be 0700 and every file 0600.
EntryCounts expectOwnerOnly(const std::filesystem::path& root) {
  EntryCounts counts;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    struct stat info {};
    EXPECT_EQ(::lstat(entry.path().c_str(), &info), 0) << entry.path();
    if (S_ISDIR(info.st_mode)) {
      ++counts.folders;
      EXPECT_EQ(info.st_mode & 07777, 0700u) << entry.path();
    } else {
      ++counts.files;
      EXPECT_EQ(info.st_mode & 07777, 0600u) << entry.path();
    }
  }
  return counts;
}

std::vector<std::string> profileFolders(const std::filesystem::path& root) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(root / "profiles")) {
    if (entry.is_directory()) names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Everything a first start makes under the data folder, with a umask that
// would leave files world-writable.
TEST_F(DiSessionTest, FirstStartMakesOnlyOwnerOnlyFoldersAndFiles) {
  const mode_t previous = ::umask(0);
  setUp();
  world_.run(Di::find<schema::Database>()->ensureOpen());
  world_.run(Di::find<MetaDatabase>()->ensureOpen());
  world_.run(Di::shutdownApplication());
  ::umask(previous);
  const EntryCounts counts = expectOwnerOnly(world_.dataRoot());
  EXPECT_GE(counts.folders, 2) << "profiles and the profile's own folder";
  EXPECT_GE(counts.files, 4) << "databases, log, preferences";
}

// The lock held by the test stands for another process on the data folder:
// flock refuses a second holder even within one process.
TEST_F(DiSessionTest, SetUpOnADataFolderInUseStopsBeforeChangingAnything) {
  auto other = DataRootLock::acquire(world_.dataRoot());
  const auto before = listing(world_.dataRoot());
  std::vector<StartupStage> stages;
  DiSetupOptions options;
  options.onStartupStage = [&stages](StartupStage stage) { stages.push_back(stage); };
  EXPECT_THROW(setUp(std::move(options)), DataRootInUseError);
  EXPECT_THAT(stages, ElementsAre(StartupStage::applicationConfiguration));
  EXPECT_EQ(listing(world_.dataRoot()), before);
  EXPECT_FALSE(world_.run(world_.profiles().load()).bootstrapProfileId().has_value());

  other.reset();
  Di::container().clear();
  setUp();
  EXPECT_TRUE(Di::activeProfileId().has_value());
}

Task<std::vector<bool>> openWhileTheFrameIsDrawn(std::shared_ptr<schema::Database> database,
                                                 std::function<void()>* pendingFrame, bool drawFrame) {
  std::vector<bool> open;
  co_await sleepFor(std::chrono::milliseconds(100));
  open.push_back(database->isOpen());
  if (drawFrame && *pendingFrame) (*pendingFrame)();
  co_await sleepFor(std::chrono::milliseconds(50));
  open.push_back(database->isOpen());
  co_await sleepFor(std::chrono::milliseconds(250));
  open.push_back(database->isOpen());
  co_return open;
}

Task<std::vector<bool>> detachReturningNothing() {
  co_await Di::detachActiveProfile();
  co_return std::vector<bool>{};
}

TEST_F(DiSessionTest, TransitionWaitsForTheFrameOrAQuarterSecondBeforeTearingDown) {
  for (const bool drawFrame : {true, false}) {
    setUp();
    Di::markApplicationUiMounted();
    std::function<void()> pendingFrame;
    Di::host().waitForEndOfFrame =
        endOfFrameWaiter([&pendingFrame](std::function<void()> callback) { pendingFrame = std::move(callback); });
    auto database = Di::find<schema::Database>();
    world_.run(database->ensureOpen());
    std::vector<Task<std::vector<bool>>> both;
    both.push_back(detachReturningNothing());
    both.push_back(openWhileTheFrameIsDrawn(database, &pendingFrame, drawFrame));
    const auto results = world_.run(whenAll(std::move(both)));
    // Still open while the frame is drawn; closed once it ended, or once the
    // quarter second passed without a frame.
    if (drawFrame) {
      EXPECT_THAT(results[1], ElementsAre(true, false, false));
    } else {
      EXPECT_THAT(results[1], ElementsAre(true, true, false));
    }
    EXPECT_FALSE(database->isOpen());
    Di::host().waitForEndOfFrame = nullptr;
    world_.run(Di::shutdownApplication());
    Di::resetForTesting();
  }
}

Task<bool> refusedAsClosing(Task<void> transition) {
  try {
    co_await std::move(transition);
  } catch (const SessionClosingError&) {
    co_return true;
  }
  co_return false;
}

TEST_F(DiSessionTest, TransitionQueuedBehindTheShutdownIsRefused) {
  setUp();
  auto database = Di::find<schema::Database>();
  world_.run(database->ensureOpen());
  world_.delayConfiguration(std::chrono::seconds(1));
  std::vector<Task<bool>> both;
  both.push_back(refusedAsClosing(Di::shutdownApplication()));
  both.push_back(refusedAsClosing(Di::detachActiveProfile()));
  const auto refused = world_.run(whenAll(std::move(both)));

  EXPECT_THAT(refused, ElementsAre(false, true));
  EXPECT_TRUE(Di::isSessionTransitioning());
  EXPECT_FALSE(database->isOpen());
  // Nothing was rebuilt after the shutdown: no database is open or registered.
  EXPECT_EQ(Di::find<schema::Database>(), nullptr);
  EXPECT_TRUE(world_.run(refusedAsClosing(Di::setup(DiSetupOptions{}))));
  world_.run(Di::recoverFailedSession());
  EXPECT_EQ(Di::find<schema::Database>(), nullptr);
}

// A sign-in that holds the gate while its answer is awaited; the recovery
// asked meanwhile must not undo it.
Task<ProfileActivationResult> signInAfterAWait(std::string access) {
  auto guard = co_await DiSession::state().transitionGate.acquire();
  co_await sleepFor(std::chrono::seconds(1));
  co_return co_await DiSession::activateAfterAuthentication(std::move(access), std::string("r2"));
}

TEST_F(DiSessionTest, RecoveryAskedWhileASignInWaitsLeavesTheMendedSessionAlone) {
  setUp();
  world_.failConfigurationWith(std::make_exception_ptr(StateError("configuration vanished")));
  EXPECT_THROW(world_.run(Di::activateAfterAuthentication(world_.validToken("alice"), std::string("r1"))),
               StateError);
  ASSERT_TRUE(Di::sessionTransitionFailure());
  world_.failConfigurationWith(nullptr);

  const std::string access = world_.validToken("alice");
  auto recovery = [] () -> Task<ProfileActivationResult> {
    co_await Di::recoverFailedSession();
    co_return ProfileActivationResult{};
  };
  std::vector<Task<ProfileActivationResult>> both;
  both.push_back(signInAfterAWait(access));
  both.push_back(recovery());
  const auto results = world_.run(whenAll(std::move(both)));

  ASSERT_TRUE(results[0].profileId.has_value());
  EXPECT_EQ(Di::sessionTransitionFailure(), std::nullopt);
  EXPECT_TRUE(Di::isAuthenticated());
  EXPECT_TRUE(Di::hasAttachedProfile());
  EXPECT_EQ(world_.token(*results[0].profileId, "access_token"), access);
  EXPECT_EQ(world_.token(*results[0].profileId, "refresh_token"), "r2");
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

TEST_F(DiSessionTest, TheAutotrackingCoordinatorFollowsTheSessionsProfile) {
  const auto coordinator = Di::autotracking();
  setUp();
  EXPECT_EQ(Di::find<autotracking::AutotrackingProfileRuntimeCoordinator>(), coordinator);
  EXPECT_NE(Di::find<epochs::EpochWorklogPrivacyService>(), nullptr);
  EXPECT_EQ(coordinator->state().value()->profileId, bootstrapId());
  // A fresh profile opens on the timeline with capture off.
  EXPECT_EQ(coordinator->state().value()->view, autotracking::TrackingView::timeline);
  EXPECT_EQ(coordinator->state().value()->lifecycle, autotracking::AutotrackingLifecycleState::disabled);
  world_.run(coordinator->setTrackingView(autotracking::TrackingView::list));

  world_.run(Di::detachActiveProfile());
  EXPECT_EQ(Di::autotracking(), coordinator);
  EXPECT_EQ(coordinator->state().value()->view, autotracking::TrackingView::list);

  world_.run(Di::shutdownApplication());
  EXPECT_EQ(coordinator->state().value()->profileId, std::nullopt);
  EXPECT_EQ(coordinator->state().value()->view, autotracking::TrackingView::list);
}

TEST_F(DiSessionTest, TheChosenTrackingViewIsKeptAcrossARestart) {
  setUp();
  world_.run(Di::autotracking()->setTrackingView(autotracking::TrackingView::list));
  world_.run(Di::shutdownApplication());
  // A new process on the same data folder.
  Di::resetForTesting();
  setUp();
  EXPECT_EQ(Di::autotracking()->state().value()->view, autotracking::TrackingView::list);
  EXPECT_EQ(Di::autotracking()->state().value()->lifecycle, autotracking::AutotrackingLifecycleState::disabled);
}

TEST_F(DiSessionTest, OnlyASignedInSessionRunsTheDataKeyPrefetchWorker) {
  setUp();
  world_.completePersonalAccessSetup("alice");
  const auto loggedOut = Di::find<keys::DekPrefetchService>();
  ASSERT_NE(loggedOut, nullptr);
  EXPECT_FALSE(loggedOut->isWorkerStarted());

  world_.run(Di::activateAfterAuthentication(world_.validToken("alice"), std::string("r1")));
  const auto signedIn = Di::find<keys::DekPrefetchService>();
  ASSERT_NE(signedIn, nullptr);
  EXPECT_NE(signedIn, loggedOut);
  EXPECT_TRUE(signedIn->isWorkerStarted());

  world_.run(Di::detachActiveProfile());
  EXPECT_FALSE(signedIn->isWorkerStarted());
}

TEST_F(DiSessionTest, OnlyASessionWithACanonicalPrincipalHasTheReconciliationJournalStore) {
  setUp();
  EXPECT_EQ(Di::find<journals::PersonalAccessReconciliationJournalStore>(), nullptr);

  world_.run(Di::activateAfterAuthentication(world_.validToken("alice"), std::string("r1")));
  const auto store = Di::find<journals::PersonalAccessReconciliationJournalStore>();
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->canonicalPrincipalId(), "alice");
  EXPECT_EQ(std::optional<std::string>(store->profileId()), Di::activeProfileId());
  // The keys are profile-bound in the session's storage.
  EXPECT_TRUE(world_.run(store->readSuppressedContentKeyIds()).empty());
  world_.run(store->updateSuppressedContentKeyIds({}, {"dek-1"}));
  EXPECT_EQ(world_.run(store->readSuppressedContentKeyIds()), std::set<std::string>{"dek-1"});
}

TEST_F(DiSessionTest, TheArtifactStoresAreThereForEverySessionTheResolutionOnlySignedIn) {
  setUp();
  const auto loggedOut = Di::find<recovery::PersonalResolvedHistoryArtifactStore>();
  ASSERT_NE(loggedOut, nullptr);
  EXPECT_NE(Di::find<recovery::PersonalRecoveryRollbackArtifactStore>(), nullptr);
  EXPECT_EQ(Di::find<recovery::PersonalRecoveryHistoryResolutionController>(), nullptr);

  world_.run(Di::activateAfterAuthentication(world_.validToken("alice"), std::string("r1")));
  EXPECT_NE(Di::find<recovery::PersonalRecoveryHistoryResolutionController>(), nullptr);
  const auto store = Di::find<recovery::PersonalResolvedHistoryArtifactStore>();
  ASSERT_NE(store, nullptr);
  EXPECT_NE(store, loggedOut);
  // Rooted in the attached profile's own recovery folder.
  const std::string operation = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
  const std::filesystem::path file = store->fileFor(recovery::PersonalResolvedHistoryKind::plain, operation);
  EXPECT_EQ(file.parent_path().parent_path().filename(), "recovery");
  EXPECT_NE(file.string().find(*Di::activeProfileId()), std::string::npos);
  const auto rollback = Di::find<recovery::PersonalRecoveryRollbackArtifactStore>();
  ASSERT_NE(rollback, nullptr);
  EXPECT_EQ(rollback->fileFor(operation).parent_path(), file.parent_path());
}

TEST_F(DiSessionTest, TheRollbackIsThereForASignedInSessionAndReadsItsHold) {
  setUp();
  EXPECT_EQ(Di::find<recovery::PersonalRecoveryRollbackOrchestrator>(), nullptr);
  world_.run(Di::activateAfterAuthentication(world_.validToken("alice"), std::string("r1")));
  const auto rollback = Di::find<recovery::PersonalRecoveryRollbackOrchestrator>();
  ASSERT_NE(rollback, nullptr);
  EXPECT_FALSE(world_.run(rollback->readJournal()));
  // Without a pending recovery there is nothing to roll back.
  try {
    world_.run(rollback->preview());
    ADD_FAILURE() << "a preview without a hold";
  } catch (const recovery::PersonalRecoveryRollbackException& error) {
    EXPECT_EQ(error.code(), "rollback_not_eligible");
  }
}

TEST_F(DiSessionTest, AccessJournalStoresFollowTheSessionsAccount) {
  setUp();
  EXPECT_EQ(Di::find<journals::PersonalAccessSetupStagingJournalStore>(), nullptr);
  EXPECT_EQ(Di::find<journals::PersonalAuthorityReconstructionJournalStore>(), nullptr);
  const auto local = Di::find<journals::PersonalDekActivationJournalStore>();
  ASSERT_NE(local, nullptr) << "every session has the activation journal";
  EXPECT_EQ(std::optional<std::string>(local->profileId()), Di::activeProfileId());

  world_.run(Di::activateAfterAuthentication(world_.validToken("alice"), std::string("r1")));
  const auto staging = Di::find<journals::PersonalAccessSetupStagingJournalStore>();
  ASSERT_NE(staging, nullptr);
  EXPECT_EQ(staging->canonicalPrincipalId(), "alice");
  EXPECT_EQ(std::optional<std::string>(staging->profileId()), Di::activeProfileId());
  const auto reconstruction = Di::find<journals::PersonalAuthorityReconstructionJournalStore>();
  ASSERT_NE(reconstruction, nullptr);
  EXPECT_EQ(std::optional<std::string>(reconstruction->profileId()), Di::activeProfileId());
  const auto activation = Di::find<journals::PersonalDekActivationJournalStore>();
  ASSERT_NE(activation, nullptr);
  EXPECT_EQ(std::optional<std::string>(activation->profileId()), Di::activeProfileId());
  // Their keys are profile-bound in the session's storage.
  EXPECT_FALSE(world_.run(staging->read()).has_value());
  EXPECT_FALSE(world_.run(reconstruction->read()).has_value());
  EXPECT_FALSE(world_.run(activation->read()).has_value());
  world_.run(staging->write(staging->first(nlohmann::ordered_json{{"request_id", "r"}})));
  EXPECT_TRUE(world_.run(staging->read()).has_value());
  world_.run(staging->clear());
}

TEST_F(DiSessionTest, OnlyASignedInSessionStagesSetUpsAndResumesActivations) {
  setUp();
  EXPECT_EQ(Di::find<PersonalAccessSetupStagingCoordinator>(), nullptr);
  EXPECT_EQ(Di::find<PersonalDekActivationCoordinator>(), nullptr);

  world_.run(Di::activateAfterAuthentication(world_.validToken("alice"), std::string("r1")));
  const auto staging = Di::find<PersonalAccessSetupStagingCoordinator>();
  ASSERT_NE(staging, nullptr);
  EXPECT_EQ(staging->canonicalPrincipalId(), "alice");
  const auto activation = Di::find<PersonalDekActivationCoordinator>();
  ASSERT_NE(activation, nullptr);
  // The start found nothing pending and left nothing behind.
  EXPECT_EQ(world_.run(activation->pendingSelectionRequest()), std::nullopt);
}

// The Epoch store and the migration ask for completed personal access set-up
// under one rule: not in a local profile, which has no account to set up,
// always in a signed-in one.
TEST_F(DiSessionTest, TheMigrationAsksForPersonalAccessSetUpExactlyWhenTheEpochStoreDoes) {
  setUp();
  schema::EpochEntity epoch;
  epoch.title = "Plaintext draft";
  epoch.start = Instant::fromSeconds(1735689600);
  epoch.visibility = "private";

  world_.run(Di::activateAfterAuthentication(world_.validToken("alice"), std::string("r1")));
  ASSERT_TRUE(Di::isAuthenticated());
  world_.run(Di::find<schema::Database>()->epochsDao().addEpoch(epoch));
  auto signedIn = Di::find<epochs::EpochMigrationService>();
  ASSERT_NE(signedIn, nullptr);
  EXPECT_THROW(world_.run(signedIn->start()), crypto::PersonalAccessSetupIncomplete);

  world_.run(Di::detachActiveProfile());
  ASSERT_FALSE(Di::isAuthenticated());
  world_.run(Di::find<schema::Database>()->epochsDao().addEpoch(epoch));
  auto local = Di::find<epochs::EpochMigrationService>();
  ASSERT_NE(local, nullptr);
  try {
    EXPECT_TRUE(world_.run(local->start()));
  } catch (const std::exception& e) {
    ADD_FAILURE() << "a local profile has no set-up to wait for: " << e.what();
  }
  // The migration runs to its end, so nothing of it is left waiting.
  world_.run(sleepFor(std::chrono::seconds(5)));
  EXPECT_FALSE(local->state().isRunning);
  EXPECT_EQ(world_.run(local->countPlaintextEpochs()), 0);
}

// The session's hold is the one its personal writers ask: while it stands,
// the migration of a local profile waits; cleared, it runs.
TEST_F(DiSessionTest, TheSessionsRecoveryHoldStopsThePersonalMigrationUntilCleared) {
  setUp();
  auto hold = Di::find<recovery_hold::LocalRecoveryPendingStateStore>();
  ASSERT_NE(hold, nullptr);
  const std::string profile = hold->profileId();
  world_.run(hold->writeStaging(recovery_hold::test::stagingBundle(profile), recovery_hold::test::stagingState(profile)));
  schema::EpochEntity epoch;
  epoch.title = "Plaintext draft";
  epoch.start = Instant::fromSeconds(1735689600);
  epoch.visibility = "private";
  world_.run(Di::find<schema::Database>()->epochsDao().addEpoch(epoch));
  auto migration = Di::find<epochs::EpochMigrationService>();
  ASSERT_NE(migration, nullptr);
  EXPECT_THROW(world_.run(migration->start()), LocalRecoveryPendingException);

  world_.run(hold->clearAfterCompletion(recovery_hold::test::kOperationId));
  EXPECT_TRUE(world_.run(migration->start()));
  world_.run(sleepFor(std::chrono::seconds(5)));
  EXPECT_EQ(world_.run(migration->countPlaintextEpochs()), 0);
}

TEST(DiSessionDatabaseTest, MeaningfulLocalStateIsAssumedWhenThereIsNoDatabase) {
  DiTestWorld world;
  EXPECT_TRUE(world.run(DiSession::hasMeaningfulLocalRuntimeState(nullptr)));
}

TEST_F(DiSessionTest, AnEmptyEntryDatabaseHoldsNoMeaningfulLocalState) {
  setUp();
  EXPECT_FALSE(world_.run(DiSession::hasMeaningfulLocalRuntimeState(Di::find<schema::Database>())));
}

// The signed-out session's own Epochs, with no user linked to the account,
// are neither handed over nor hidden: the sign-in waits for the person's
// choice, and continuing without them opens a clean profile beside them.
TEST_F(DiSessionTest, LocalEpochsAndAnUnlinkedAccountWaitForTheOwnershipChoice) {
  setUp();
  const std::string local = bootstrapId();
  auto database = Di::find<schema::Database>();
  ASSERT_NE(database, nullptr);
  schema::EpochEntity epoch;
  epoch.title = "Local draft";
  epoch.userId = "local-user";
  epoch.start = Instant::fromSeconds(1735689600);
  world_.run(database->epochsDao().addEpoch(epoch));
  EXPECT_TRUE(world_.run(DiSession::hasMeaningfulLocalRuntimeState(database)));

  const std::string token = world_.validToken("alice");
  const ProfileActivationResult asked = world_.run(Di::activateAfterAuthentication(token, std::string("r1")));
  EXPECT_EQ(asked, ProfileActivationResult::adoptionRequired(local));
  const LocalProfileRegistry waiting = world_.run(world_.profiles().load());
  EXPECT_FALSE(waiting.profileIdFor("alice")) << "the local data was given to the account unasked";
  EXPECT_EQ(waiting.bootstrapProfileId(), local);
  EXPECT_FALSE(Di::isAuthenticated());

  const ProfileActivationResult kept = world_.run(Di::continueWithoutAdoption(token));
  ASSERT_EQ(kept.state, ProfileActivationState::attached);
  ASSERT_TRUE(kept.profileId);
  EXPECT_NE(*kept.profileId, local);
  EXPECT_EQ(Di::activeProfileId(), kept.profileId);
  auto clean = Di::find<schema::Database>();
  ASSERT_NE(clean, nullptr);
  EXPECT_FALSE(world_.run(DiSession::hasMeaningfulLocalRuntimeState(clean))) << "the clean profile holds Epochs";
  const LocalProfileRegistry after = world_.run(world_.profiles().load());
  EXPECT_EQ(after.profileIdFor("alice"), kept.profileId);
  EXPECT_EQ(after.bootstrapProfileId(), local) << "the local profile stays the default one";
}

// Adopting hands the local profile itself to the account: no second
// profile, no keyring item of another one, and nothing readable by others
// even under a umask that would allow it.
TEST_F(DiSessionTest, AdoptingTheLocalEpochsLeavesOneOwnerOnlyProfile) {
  const mode_t previous = ::umask(0);
  setUp();
  const std::string local = bootstrapId();
  schema::EpochEntity epoch;
  epoch.title = "Local draft";
  epoch.userId = "local-user";
  epoch.start = Instant::fromSeconds(1735689600);
  world_.run(Di::find<schema::Database>()->epochsDao().addEpoch(epoch));

  const std::string token = world_.validToken("alice");
  ASSERT_EQ(world_.run(Di::activateAfterAuthentication(token, std::string("r1"))),
            ProfileActivationResult::adoptionRequired(local));
  const ProfileActivationResult adopted = world_.run(Di::adoptAfterExplicitConsent(token));
  EXPECT_EQ(adopted, ProfileActivationResult::attached(local));
  EXPECT_TRUE(Di::isAuthenticated());
  EXPECT_EQ(world_.run(world_.profiles().load()).profileIdFor("alice"), local);
  EXPECT_EQ(world_.token(local, "access_token"), token);
  world_.run(Di::shutdownApplication());
  ::umask(previous);

  EXPECT_THAT(profileFolders(world_.dataRoot()), ElementsAre(local));
  for (const auto& [key, value] : world_.device().entries()) {
    if (key.starts_with("profile/")) {
      EXPECT_TRUE(key.starts_with("profile/" + local + "/")) << key;
    }
  }
  expectOwnerOnly(world_.dataRoot());
}

}  // namespace
}  // namespace qv
