// The integration service and the orchestrator over a real entry database
// file, the key manager on the real keyring and the Atlassian stand-in on
// loopback: the refresh pass and its timer, the repair, the hand-overs and
// their waits, disposal; the orchestrator's start test and repair timing.
#include "quillvane/integrations/integration_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/async/completer.h"
#include "base/async/detach.h"
#include "base/async/sleep.h"
#include "base/async/virtual_scheduler.h"
#include "base/time/iso8601.h"
#include "quillvane/bloc/account_test_support.h"
#include "quillvane/di/service_container.h"
#include "quillvane/integrations/atlassian/access_token_response.h"
#include "quillvane/integrations/atlassian/atlassian_auth_service.h"
#include "quillvane/integrations/atlassian/jira_bloc.h"
#include "quillvane/integrations/atlassian/testing/jira_world.h"
#include "quillvane/integrations/atlassian/testing/worklog_keys.h"
#include "quillvane/integrations/integration_orchestrator.h"
#include "quillvane/services/autotracking/review/native_publication_gate.h"
#include "quillvane/services/epochs/epoch_worklog_privacy_service.h"
#include "quillvane/services/workspaces/workspace_metadata.h"
#include "quillvane_schema/dao/epoch_worklog_sync_dao.h"
#include "quillvane_schema/dao/epochs_dao.h"
#include "testing/fakes/virtual_run.h"

namespace qv::integration_service_test {
namespace {

using jira::runInteractively;
using jira::test::JiraWorld;
using jira::test::WorklogKeys;
using qv::test::FakeAtlassian;
using schema::EpochEntity;
using Wrapper = jira::JiraIntegrationAPIWrapper;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr char kAccount[] = "dev@example.test";
constexpr const char* kSite = FakeAtlassian::kDefaultSite;
const Instant kStart = parseIso8601("2024-03-05T14:07:00.000Z");

// Runs the loop until `condition` holds (20 s at most).
void waitUntil(const std::function<bool()>& condition) {
  for (int turn = 0; turn < 2000 && !condition(); ++turn) runTask(sleepFor(std::chrono::milliseconds(10)));
  ASSERT_TRUE(condition()) << "the awaited condition never held";
}

class IntegrationWorld : public ::testing::Test {
 protected:
  IntegrationWorld() {
    ServiceContainer::instance().registerInstance<AppLogger>(world.log);
    ServiceContainer::instance().registerInstance(privacy);
    bloc = std::make_shared<jira::JiraBloc>(database.get(), repository);
  }
  ~IntegrationWorld() override {
    if (service) service->dispose();
    ServiceContainer::instance().clear();
  }

  std::shared_ptr<IntegrationService> makeService(Scheduler& scheduler = Scheduler::current()) {
    service = std::make_shared<IntegrationService>(bloc, repository, nullptr, world.log, nullptr, scheduler);
    return service;
  }

  // The account connected, its sites and projects stored, Jira on.
  void signIn() {
    runTask(bloc->addIntegrationUser(kAccount));
    Wrapper::initAuthenticatedClient(kAccount);
    runTask(runInteractively(Wrapper::updateSitesConfig(kAccount)));
    setEnabled(true);
    runTask(Wrapper::updateProjectConfig(kSite));
    ASSERT_TRUE(bloc->isConfigValid());
  }
  void setEnabled(bool enabled) {
    jira::JiraIntegrationConfig config = *Wrapper::jiraConfig();
    config.enabled = enabled;
    runTask(Wrapper::setJiraConfig(config));
  }

  EpochEntity saved(const std::string& title, std::int64_t seconds) {
    EpochEntity epoch;
    epoch.start = kStart;
    epoch.end = kStart + std::chrono::seconds(seconds);
    epoch.title = title;
    epoch.userId = "u1";
    return runTask(database.get()->epochsDao().addEpoch(epoch));
  }
  std::optional<schema::EpochWorklogSyncEntity> recordOf(const EpochEntity& epoch) {
    return runTask(database.get()->epochWorklogSyncDao().getWorklogByEpochId(*epoch.id));
  }
  bool published(const EpochEntity& epoch) {
    auto record = recordOf(epoch);
    return record && record->syncTimestamp.has_value();
  }
  std::vector<std::string> jiraEntries() {
    std::vector<std::string> entries;
    for (const std::string& entry : repository->data()) {
      if (repository->exactJiraIdentifier(entry)) entries.push_back(entry);
    }
    return entries;
  }
  std::string log() { return world.logText(); }

  JiraWorld world;
  qv::test::TempEntryDatabase database;
  WorklogKeys keys{world.device, true};
  std::shared_ptr<epochs::EpochWorklogPrivacyService> privacy =
      std::make_shared<epochs::EpochWorklogPrivacyService>(keys.manager);
  std::shared_ptr<IntegrationDataRepository> repository = std::make_shared<IntegrationDataRepository>();
  std::shared_ptr<jira::JiraBloc> bloc;
  std::shared_ptr<IntegrationService> service;
};

using IntegrationService = IntegrationWorld;

TEST_F(IntegrationService, OnlyDeferredInitStartsTheRefreshTimerAndEachTickRunsAPass) {
  signIn();
  VirtualScheduler timers;
  makeService(timers);
  EXPECT_FALSE(service->hasPeriodicTimer()) << "a local session calls no deferredInit";
  runTask(service->sync());
  // The stand-in notes the search before its answer reaches the client.
  waitUntil([&] { return world.fake.searches().size() == 1 && !jiraEntries().empty(); });
  EXPECT_THAT(jiraEntries(), ElementsAre("ABC-1@Login"));

  runTask(service->deferredInit());
  EXPECT_TRUE(service->hasPeriodicTimer());
  waitUntil([&] { return world.fake.searches().size() == 2; });
  timers.advance(std::chrono::seconds(599));
  timers.runUntilIdle();
  runTask(sleepFor(std::chrono::milliseconds(50)));
  EXPECT_EQ(world.fake.searches().size(), 2u);
  timers.advance(std::chrono::seconds(1));
  timers.runUntilIdle();
  waitUntil([&] { return world.fake.searches().size() == 3; });

  service->dispose();
  EXPECT_FALSE(service->hasPeriodicTimer());
  timers.advance(std::chrono::seconds(600));
  timers.runUntilIdle();
  runTask(sleepFor(std::chrono::milliseconds(50)));
  EXPECT_EQ(world.fake.searches().size(), 3u);
}

TEST_F(IntegrationService, WithJiraOffAPassClearsItsEntriesAndTheHandOversDoNothing) {
  signIn();
  setEnabled(false);
  repository->updateJira({"ABC-1@Login"});
  makeService();
  runTask(service->fetchTasksFromJira());
  EXPECT_THAT(jiraEntries(), IsEmpty());
  EXPECT_THAT(log(), HasSubstr("[INTEGRATION] Jira integration is disabled"));

  const EpochEntity epoch = saved("ABC-2@off", 120);
  runTask(service->syncEpochsToJira({epoch}));
  EXPECT_FALSE(recordOf(epoch));
}

TEST_F(IntegrationService, AnIncompleteConfigurationIsRepairedAndTheIssuesComeInTheSamePass) {
  signIn();
  jira::JiraIntegrationConfig broken = *Wrapper::jiraConfig();
  broken.projects.clear();
  broken.statuses.clear();
  runTask(Wrapper::setJiraConfig(broken));
  ASSERT_FALSE(bloc->isConfigValid());
  makeService();
  runTask(service->fetchTasksFromJira());
  EXPECT_THAT(log(), HasSubstr("[INTEGRATION] Jira config repair succeeded for dev@example.test"));
  EXPECT_THAT(jiraEntries(), ElementsAre("ABC-1@Login"));
}

TEST_F(IntegrationService, AHandOverQueuesAndPublishesAndTheRemovalDeletesTheWorklog) {
  signIn();
  makeService();
  const EpochEntity epoch = saved("ABC-3@Hand over", 61);
  runTask(service->syncEpochsToJira({epoch}));
  EXPECT_THAT(log(), HasSubstr("[INTEGRATION] Queuing 1 epochs for Jira sync"));
  waitUntil([&] { return published(epoch); });
  const schema::EpochWorklogSyncEntity record = *recordOf(epoch);

  runTask(database.get()->epochsDao().remove(epoch));
  service->deleteJiraWorklog(epoch, record);
  runTask(database.get()->epochWorklogSyncDao().removeEpochWorklogSync(record));
  waitUntil([&] { return world.fake.worklogs().empty(); });
  waitUntil([&] { return log().find("[INTEGRATION] Jira worklog deletion completed successfully") != std::string::npos; });
}

TEST_F(IntegrationService, DisposingDuringAWaitWritesNothing) {
  signIn();
  makeService();
  Completer<std::vector<WorkspaceMetadata>> answer;
  service->attachProjectKeyRefresh(qv::IntegrationService::WorkspaceReader([&] { return answer.future(); }));
  repository->updateProjectKeys({"KEEP@"});
  bool done = false;
  detach([](std::shared_ptr<qv::IntegrationService> s, bool& flag) -> Task<void> {
    co_await s->fetchProjectKeysForAutocomplete();
    flag = true;
  }(service, done));
  service->dispose();
  answer.complete({});
  waitUntil([&] { return done; });
  EXPECT_THAT(repository->data(), ElementsAre("KEEP@")) << "an empty list after dispose would have cleared it";
}

// The 300 s wait runs on the service's scheduler while Jira is really slow
// on loopback: the wait ends with the warning, the publication runs on.
TEST_F(IntegrationService, APublicationPastItsWaitLogsTheTimeOutAndStillPublishes) {
  signIn();
  VirtualScheduler timers;
  makeService(timers);
  const EpochEntity epoch = saved("ABC-4@Slow Jira", 61);
  world.fake.holdWorklogs();
  runTask(service->syncEpochsToJira({epoch}));
  waitUntil([&] { return world.fake.heldWorklogs() == 1; });
  const Instant asked = timers.now();
  ASSERT_EQ(timers.nextTimerDue(), std::optional<Instant>(asked + std::chrono::seconds(300)));

  timers.advance(std::chrono::seconds(299));
  EXPECT_THAT(log(), Not(HasSubstr("[INTEGRATION] Queued worklog sync timed out")));
  timers.advance(std::chrono::seconds(1));
  waitUntil([&] { return log().find("[INTEGRATION] Queued worklog sync timed out: ") != std::string::npos; });
  EXPECT_FALSE(published(epoch)) << "the wait ended, not the publication";

  world.fake.releaseWorklogs();
  waitUntil([&] { return published(epoch); });
  ASSERT_EQ(world.fake.worklogs().size(), 1u);
  EXPECT_EQ(world.fake.worklogs().front().issue, "ABC-4");
  EXPECT_EQ(world.fake.worklogs().front().body["timeSpentSeconds"], 61);
  EXPECT_THAT(log(), Not(HasSubstr("[INTEGRATION] Successfully synced queued worklog records")));
  EXPECT_THAT(log(), Not(HasSubstr("[INTEGRATION] Failed to sync queued worklog records")));
}

TEST_F(IntegrationService, APublicationWithinItsWaitEndsTheWaitAndLeavesNoTimer) {
  signIn();
  VirtualScheduler timers;
  makeService(timers);
  const EpochEntity epoch = saved("ABC-5@Quick Jira", 61);
  runTask(service->syncEpochsToJira({epoch}));
  waitUntil([&] { return log().find("[INTEGRATION] Successfully synced queued worklog records") != std::string::npos; });
  EXPECT_TRUE(published(epoch));
  EXPECT_EQ(timers.pendingTimerCount(), 0u) << "the 300 s limit outlived its wait";
  timers.advance(std::chrono::seconds(300));
  EXPECT_THAT(log(), Not(HasSubstr("timed out")));
}

// The orchestrator ----------------------------------------------------------------

AuthState signedIn(const std::string& email) {
  AuthAuthenticated state;
  state.id = "id-" + email;
  state.email = email;
  state.accessToken = "token";
  return state;
}

// The authentication states as the account's state holder publishes them.
class AuthStates final : public AuthStateSource {
 public:
  explicit AuthStates(AuthState initial) : states_(std::move(initial)) {}
  const AuthState& state() const override { return states_.value(); }
  BehaviorStream<AuthState>& states() override { return states_; }
  void signIn(const std::string& email) { states_.add(signedIn(email)); }

 private:
  BehaviorStream<AuthState> states_;
};

class IntegrationOrchestrator : public IntegrationWorld {
 protected:
  std::size_t count(const std::string& part) {
    const std::string text = log();
    std::size_t found = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
    return found;
  }
};

TEST_F(IntegrationOrchestrator, TheSameAccountWithAValidConfigurationStartsNothingAndAnotherDoes) {
  signIn();
  makeService();
  AuthStates auth(signedIn("me@quillvane.test"));
  auto orchestrator = qv::IntegrationOrchestrator::create(auth, bloc, service, qv::IntegrationOrchestrator::sessionRetryDelays(),
                                                          qv::IntegrationOrchestrator::kSessionInitialDelay, world.log);
  waitUntil([&] { return count("[ORCH] Initializing Jira for me@quillvane.test") == 1 && !orchestrator->isRunning(); });
  auth.signIn("me@quillvane.test");
  EXPECT_FALSE(orchestrator->isRunning());
  runTask(sleepFor(std::chrono::milliseconds(50)));
  EXPECT_EQ(count("[ORCH] Initializing Jira for"), 1u);

  auth.signIn("second@quillvane.test");
  waitUntil([&] { return count("[ORCH] Initializing Jira for second@quillvane.test") == 1; });
  runTask(orchestrator->dispose());
}

TEST_F(IntegrationOrchestrator, AnIncompleteAccountIsRetriedOnItsTimersUntilDisposed) {
  signIn();
  // A second connected account whose site has no projects yet; its refresh
  // keeps failing (its token is refused).
  constexpr char kOther[] = "other@example.test";
  runTask(bloc->addIntegrationUser(kOther));
  runTask(world.storage->write(world.tokenKey(kOther),
                               jira::AccessTokenResponse{"refused", "refused", 4102444800}.toString()));
  jira::JiraIntegrationConfig config = *Wrapper::jiraConfig();
  jira::JiraSite site;
  site.id = "b2c3d4e5-0000-4000-8000-000000000002";
  site.name = "Other site";
  site.enabled = true;
  site.userEmail = kOther;
  config.sites.put(site);
  runTask(Wrapper::setJiraConfig(config));
  ASSERT_FALSE(bloc->isConfigValid(std::string(kOther)));
  makeService();

  AuthStates auth(signedIn(kAccount));
  const std::vector<Duration> delays = {std::chrono::milliseconds(20), std::chrono::milliseconds(40)};
  auto orchestrator = qv::IntegrationOrchestrator::create(auth, bloc, service, delays, std::chrono::milliseconds(30),
                                                          world.log);
  waitUntil([&] { return count("[ORCH] Delaying sites/projects refresh for other@example.test") == 1; });
  EXPECT_EQ(count("[ORCH] Delaying sites/projects refresh for dev@example.test"), 0u) << "the signed-in account is left out";
  const std::string attempt = "[ORCH] Repair attempt ";
  waitUntil([&] { return count(attempt + "3 ") == 1; });
  EXPECT_EQ(count(attempt + "1 "), 1u);
  EXPECT_EQ(count(attempt + "2 "), 1u);
  EXPECT_TRUE(orchestrator->hasPendingRepair(kOther) || count(attempt + "4 ") == 1);

  runTask(orchestrator->dispose());
  EXPECT_FALSE(orchestrator->hasPendingRepair(kOther));
  const std::size_t attempts = count(attempt);
  runTask(sleepFor(std::chrono::milliseconds(300)));
  EXPECT_LE(count(attempt), attempts + 1) << "at most the attempt already running ends";
  const std::size_t settled = count(attempt);
  runTask(sleepFor(std::chrono::milliseconds(200)));
  EXPECT_EQ(count(attempt), settled);
}

// The session's delays on virtual time, with the account's refresh really
// refused on loopback: the attempts come 12, 22, 42 and 87 s after the
// start, then every 45 s; dispose leaves no timer.
TEST_F(IntegrationOrchestrator, RepairsComeAtTheSessionDelaysThenEvery45Seconds) {
  signIn();
  constexpr char kOther[] = "other@example.test";
  runTask(bloc->addIntegrationUser(kOther));
  runTask(world.storage->write(world.tokenKey(kOther),
                               jira::AccessTokenResponse{"refused", "refused", 4102444800}.toString()));
  jira::JiraIntegrationConfig config = *Wrapper::jiraConfig();
  jira::JiraSite site;
  site.id = "b2c3d4e5-0000-4000-8000-000000000002";
  site.name = "Other site";
  site.enabled = true;
  site.userEmail = kOther;
  config.sites.put(site);
  runTask(Wrapper::setJiraConfig(config));
  makeService();

  VirtualScheduler timers;
  const Instant start = timers.now();
  AuthStates auth(signedIn(kAccount));
  auto orchestrator = qv::IntegrationOrchestrator::create(auth, bloc, service, qv::IntegrationOrchestrator::sessionRetryDelays(),
                                                          qv::IntegrationOrchestrator::kSessionInitialDelay, world.log, timers);
  timers.runUntilIdle();
  waitUntil([&] { return count("[ORCH] Delaying sites/projects refresh for other@example.test by 10s") == 1; });

  const std::string attempt = "[ORCH] Repair attempt ";
  std::vector<std::int64_t> attemptsAt;
  while (timers.now() < start + std::chrono::seconds(180)) {
    const std::size_t before = count(attempt);
    timers.advance(std::chrono::seconds(1));
    const std::int64_t at = timers.now().seconds() - start.seconds();
    // An attempt that started ends on loopback and arms the next one.
    waitUntil([&] { return at < 10 || orchestrator->hasPendingRepair(kOther); });
    if (count(attempt) > before) attemptsAt.push_back(at);
  }
  EXPECT_THAT(attemptsAt, ElementsAre(12, 22, 42, 87, 132, 177));
  EXPECT_EQ(count(attempt + "6 "), 1u);

  runTask(orchestrator->dispose());
  EXPECT_FALSE(orchestrator->hasPendingRepair(kOther));
  EXPECT_EQ(timers.pendingTimerCount(), 0u);
  const std::size_t settled = count(attempt);
  timers.advance(std::chrono::minutes(10));
  EXPECT_EQ(count(attempt), settled);
}

}  // namespace
}  // namespace qv::integration_service_test
