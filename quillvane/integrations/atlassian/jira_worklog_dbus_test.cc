// The Jira worklog queue over a real entry database file, a key manager on
// the real keyring and the Atlassian stand-in on loopback: which issue a
// title names, the records the saves queue, the documents Jira gets, the
// change of issue, Jira's refusals, locked keys, pending autotracking
// operations and the native-operation refusal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/async/scheduler.h"
#include "base/ids/uuid.h"
#include "base/time/iso8601.h"
#include "quillvane/bloc/account_test_support.h"
#include "quillvane/di/service_container.h"
#include "quillvane/integrations/atlassian/atlassian_auth_service.h"
#include "quillvane/integrations/atlassian/jira_bloc.h"
#include "quillvane/integrations/atlassian/testing/jira_world.h"
#include "quillvane/integrations/atlassian/testing/worklog_keys.h"
#include "quillvane/services/autotracking/review/native_publication_gate.h"
#include "quillvane/services/epochs/epoch_worklog_privacy_service.h"
#include "quillvane/services/keys/testing/key_manager_world.h"
#include "quillvane_crypto/random_source.h"
#include "quillvane_schema/dao/epoch_worklog_sync_dao.h"
#include "quillvane_schema/dao/epochs_dao.h"
#include "quillvane_schema/database/database.h"

namespace qv::jira_worklog_test {
namespace {

using jira::runInteractively;
using jira::test::JiraWorld;
using jira::test::WorklogKeys;
using qv::test::FakeAtlassian;
using schema::EpochEntity;
using schema::EpochWorklogSyncEntity;
using Wrapper = jira::JiraIntegrationAPIWrapper;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;

constexpr char kAccount[] = "dev@example.test";
constexpr const char* kSite = FakeAtlassian::kDefaultSite;
const Instant kStart = parseIso8601("2024-03-05T14:07:00.000Z");

std::string worklogPath(const std::string& key, const std::string& id = "") {
  return FakeAtlassian::sitePath(kSite, "rest/api/3/issue/" + key + "/worklog" + (id.empty() ? "" : "/" + id));
}

class JiraWorklog : public ::testing::Test {
 protected:
  JiraWorklog() {
    ServiceContainer::instance().registerInstance<AppLogger>(world.log);
    ServiceContainer::instance().registerInstance(privacy);
    bloc = std::make_shared<jira::JiraBloc>(database.get(), repository);
  }
  ~JiraWorklog() override { ServiceContainer::instance().clear(); }

  // Connected account with site ABC, Jira on.
  void signIn() {
    Wrapper::initAuthenticatedClient(kAccount);
    runTask(runInteractively(Wrapper::updateSitesConfig(kAccount)));
    jira::JiraIntegrationConfig on = *Wrapper::jiraConfig();
    on.enabled = true;
    runTask(Wrapper::setJiraConfig(on));
    runTask(Wrapper::updateProjectConfig(kSite));
    ASSERT_TRUE(bloc->isConfigValid());
  }

  EpochEntity saved(const std::string& title, std::int64_t seconds, const std::string& note = "") {
    EpochEntity epoch;
    epoch.start = kStart;
    epoch.end = kStart + std::chrono::seconds(seconds);
    epoch.title = title;
    epoch.body = note;
    epoch.userId = "u1";
    return runTask(database.get()->epochsDao().addEpoch(epoch));
  }
  EpochEntity retitled(EpochEntity epoch, const std::string& title, const std::string& note = "") {
    epoch.title = title;
    epoch.body = note;
    runTask(database.get()->epochsDao().updateEpoch(epoch));
    return epoch;
  }

  schema::EpochWorklogSyncDao& records() { return database.get()->epochWorklogSyncDao(); }
  // The Epoch's record with its texts opened.
  std::optional<EpochWorklogSyncEntity> recordOf(const EpochEntity& epoch) {
    std::optional<EpochWorklogSyncEntity> stored = runTask(records().getWorklogByEpochId(*epoch.id));
    if (stored) stored = runTask(privacy->decrypt(*stored));
    return stored;
  }
  void queue(const EpochEntity& epoch) { runTask(bloc->queueEpochsForSync({epoch})); }
  void publish() { runTask(bloc->syncQueuedWorklogs()); }
  std::vector<std::string> worklogCalls() {
    std::vector<std::string> calls;
    for (const std::string& line : world.fake.worklogRequests()) calls.push_back(line.substr(0, line.find(' ', line.find(' ') + 1)));
    return calls;
  }
  std::string newLog() {
    std::string all = world.logText();
    std::string fresh = all.substr(std::min(seen_, all.size()));
    seen_ = all.size();
    return fresh;
  }

  JiraWorld world;
  qv::test::TempEntryDatabase database;
  WorklogKeys keys{world.device, true};
  std::shared_ptr<epochs::EpochWorklogPrivacyService> privacy =
      std::make_shared<epochs::EpochWorklogPrivacyService>(keys.manager);
  std::shared_ptr<IntegrationDataRepository> repository = std::make_shared<IntegrationDataRepository>();
  std::shared_ptr<jira::JiraBloc> bloc;

 private:
  std::size_t seen_ = 0;
};

TEST_F(JiraWorklog, ATitleNamesTheIssueOfAConfiguredProjectOrACompletionEntry) {
  signIn();
  repository->updateJira({"xyz-9 @Other tracker issue"});
  struct Case {
    const char* title;
    std::optional<std::string> key;
  };
  for (const Case& c : std::vector<Case>{{"abc-12 @ Fix login", "ABC-12"},
                                         {"ABC-7", "ABC-7"},
                                         {"XYZ-1 Foo", std::nullopt},
                                         {"XYZ-1", std::nullopt},
                                         {"XYZ-9@anything", "XYZ-9"},
                                         {"ABCD-1@x", std::nullopt},
                                         {"ABC-1x@x", std::nullopt},
                                         {"ABC-@x", std::nullopt},
                                         {"@ABC-1", std::nullopt},
                                         {"", std::nullopt}}) {
    EXPECT_EQ(bloc->jiraKeyOf(c.title), c.key) << c.title;
  }
  EXPECT_EQ(bloc->siteOfJiraKey("ABC-12"), kSite);
  EXPECT_EQ(bloc->siteOfJiraKey("XYZ-9"), std::nullopt);
}

TEST_F(JiraWorklog, TheWorklogDocumentKeepsItsOrderAndLeavesOutWhatIsAbsent) {
  EXPECT_EQ(jira::jiraWorklogDocument("line one\nline two", "10042", kStart, 61).dump(),
            R"({"comment":{"version":1,"type":"doc","content":[{"type":"paragraph","content":[{"type":"text",)"
            R"("text":"line one\nline two"}]}]},"id":"10042","properties":[],)"
            R"("started":"2024-03-05T14:07:00.000+0000","timeSpentSeconds":61})");
  EXPECT_EQ(jira::jiraWorklogDocument("", std::nullopt, kStart + std::chrono::microseconds(1500), 60).dump(),
            R"({"properties":[],"started":"2024-03-05T14:07:00.001500+0000","timeSpentSeconds":60})");
}

TEST_F(JiraWorklog, AStoppedEpochIsQueuedInWholeMinutesSealedAndPublishedInExactSeconds) {
  signIn();
  EpochEntity running = saved("ABC-12@Fix login", 0);
  running.end.reset();
  queue(running);
  EXPECT_FALSE(recordOf(running)) << "a running Epoch is never queued";

  const EpochEntity epoch = saved("abc-12 @ Fix login", 61, "Checked the form\nand the redirect");
  queue(epoch);
  const std::optional<EpochWorklogSyncEntity> stored = runTask(records().getWorklogByEpochId(*epoch.id));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->timeSpent, 120);
  EXPECT_TRUE(stored->isEncrypted);
  EXPECT_EQ(stored->title, "") << "the title is sealed at rest";
  EXPECT_FALSE(stored->syncTimestamp);

  const Instant before = Scheduler::current().now();
  publish();
  const std::vector<FakeAtlassian::Worklog> remote = world.fake.worklogs();
  ASSERT_THAT(remote, SizeIs(1));
  EXPECT_EQ(remote[0].issue, "ABC-12");
  const std::vector<qv::test::FakeHttpRequest> posts = world.fake.requestsTo(worklogPath("ABC-12"));
  ASSERT_THAT(posts, SizeIs(1));
  EXPECT_EQ(posts[0].method, "POST");
  EXPECT_EQ(posts[0].body,
            R"({"comment":{"version":1,"type":"doc","content":[{"type":"paragraph","content":[{"type":"text",)"
            R"("text":"Checked the form\nand the redirect"}]}]},"properties":[],)"
            R"("started":"2024-03-05T14:07:00.000+0000","timeSpentSeconds":61})");

  const std::optional<EpochWorklogSyncEntity> published = recordOf(epoch);
  ASSERT_TRUE(published);
  EXPECT_EQ(published->worklogId, remote[0].id);
  EXPECT_EQ(published->timeSpent, 61);
  EXPECT_EQ(published->title, "abc-12 @ Fix login");
  ASSERT_TRUE(published->syncTimestamp);
  // A UTC instant, as every instant of the entry database (whole seconds).
  EXPECT_LE(std::chrono::abs(*published->syncTimestamp - before), std::chrono::seconds(5));
  EXPECT_TRUE(runTask(records().getUnsyncedWorklogs()).empty());

  // A later save updates the same worklog; an empty note sends no comment.
  queue(retitled(epoch, "ABC-12@Fix login"));
  publish();
  const std::vector<qv::test::FakeHttpRequest> puts = world.fake.requestsTo(worklogPath("ABC-12", remote[0].id));
  ASSERT_THAT(puts, SizeIs(1));
  EXPECT_EQ(puts[0].method, "PUT");
  EXPECT_EQ(puts[0].body, R"({"id":")" + remote[0].id +
                              R"(","properties":[],"started":"2024-03-05T14:07:00.000+0000","timeSpentSeconds":61})");
}

TEST_F(JiraWorklog, AKeyOnlyACompletionEntryKnowsIsQueuedButWaitsForItsSite) {
  signIn();
  repository->updateJira({"XYZ-9@Other tracker issue"});
  const EpochEntity epoch = saved("XYZ-9@Other tracker issue", 600);
  queue(epoch);
  ASSERT_TRUE(recordOf(epoch));
  publish();
  EXPECT_THAT(worklogCalls(), IsEmpty());
  EXPECT_THAT(newLog(), HasSubstr("[INTEGRATION] No site found for project key: xyz"));
  EXPECT_FALSE(recordOf(epoch)->syncTimestamp);
}

TEST_F(JiraWorklog, ANewIssueDeletesTheOldWorklogFirstAndAFailedDeletionKeepsTheOldTitlePending) {
  signIn();
  const EpochEntity first = saved("ABC-1@x", 300);
  queue(first);
  publish();
  const std::string firstId = *recordOf(first)->worklogId;

  queue(retitled(first, "ABC-2@x"));
  publish();
  EXPECT_THAT(worklogCalls(), ElementsAre("POST " + worklogPath("ABC-1"), "DELETE " + worklogPath("ABC-1", firstId),
                                          "POST " + worklogPath("ABC-2")));

  // The deletion cannot be made now: one record, pending, old title.
  const EpochEntity second = saved("ABC-3@y", 300);
  queue(second);
  publish();
  const std::string secondId = *recordOf(second)->worklogId;
  world.fake.failPath(worklogPath("ABC-3", secondId), 500);
  queue(retitled(second, "ABC-4@y"));
  std::optional<EpochWorklogSyncEntity> kept = recordOf(second);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->title, "ABC-3@y");
  EXPECT_EQ(kept->worklogId, secondId);
  EXPECT_FALSE(kept->syncTimestamp);
  EXPECT_THAT(newLog(), HasSubstr("Failed to delete Jira worklog for epoch " + *second.id));

  // Publication finishes the change once Jira takes the deletion.
  world.fake.failPath(worklogPath("ABC-3", secondId), 0);
  publish();
  publish();
  const std::vector<std::string> calls = worklogCalls();
  EXPECT_EQ(calls.back(), "POST " + worklogPath("ABC-4"));
  EXPECT_EQ(calls[calls.size() - 2], "DELETE " + worklogPath("ABC-3", secondId));
  EXPECT_THAT(runTask(records().getUnsyncedWorklogs()), IsEmpty());
}

TEST_F(JiraWorklog, AWorklogDeletedInJiraIsAddedAgainAfterTheUpdateIsAnsweredNotFound) {
  signIn();
  const EpochEntity epoch = saved("ABC-5@z", 120);
  queue(epoch);
  publish();
  const std::string gone = *recordOf(epoch)->worklogId;
  world.fake.dropWorklog(gone);

  queue(retitled(epoch, "ABC-5@z", "now with a note"));
  publish();
  std::optional<EpochWorklogSyncEntity> requeued = recordOf(epoch);
  EXPECT_FALSE(requeued->worklogId);
  EXPECT_FALSE(requeued->syncTimestamp);
  EXPECT_THAT(newLog(), HasSubstr("Integration status "));

  publish();
  ASSERT_THAT(world.fake.worklogs(), SizeIs(1));
  EXPECT_NE(world.fake.worklogs()[0].id, gone);
  EXPECT_EQ(recordOf(epoch)->worklogId, world.fake.worklogs()[0].id);
}

TEST_F(JiraWorklog, AnUnauthorizedAnswerLeavesTheRecordPendingUntilTheAccountSignsInAgain) {
  signIn();
  const EpochEntity epoch = saved("ABC-6@auth", 120);
  queue(epoch);
  const std::string recordId = *recordOf(epoch)->id;

  // 401: the tokens are cleared and the one retry cannot sign in here.
  world.fake.failNextApiRequestsWith401(1);
  publish();
  EXPECT_THAT(newLog(), HasSubstr("Failed to sync worklog " + recordId + " to Jira: "));
  EXPECT_FALSE(recordOf(epoch)->syncTimestamp);
  EXPECT_FALSE(world.tokenEntry(kAccount));

  // Without a token the record waits and no browser opens.
  const std::size_t opened = world.browser.opened.size();
  const std::size_t calls = worklogCalls().size();
  publish();
  EXPECT_THAT(newLog(), HasSubstr("Jira sign-in required."));
  EXPECT_EQ(worklogCalls().size(), calls);
  EXPECT_EQ(world.browser.opened.size(), opened);

  // Signed in again, the next run publishes it.
  runTask(runInteractively(Wrapper::updateSitesConfig(kAccount)));
  publish();
  EXPECT_TRUE(recordOf(epoch)->syncTimestamp);
  EXPECT_THAT(world.fake.worklogs(), SizeIs(1));
}

// A run reads an account's token entry once, and again after a record
// failed: the record after the one whose 401 cleared the tokens waits for a
// sign-in instead of sending.
TEST_F(JiraWorklog, ARecordAfterAnUnauthorizedOneInTheSameRunWaitsForASignIn) {
  signIn();
  const EpochEntity first = saved("ABC-6@one", 120);
  const EpochEntity second = saved("ABC-7@two", 120);
  queue(first);
  queue(second);
  const std::string ids[] = {*recordOf(first)->id, *recordOf(second)->id};

  world.fake.failNextApiRequestsWith401(1);
  publish();
  const std::string log = newLog();
  int failed = 0;
  int deferred = 0;
  for (const std::string& id : ids) {
    failed += log.find("Failed to sync worklog " + id + " to Jira: ") != std::string::npos;
    deferred += log.find("Jira sign-in required. Deferring worklog " + id + " of " + kAccount) != std::string::npos;
  }
  EXPECT_EQ(failed, 1) << log;
  EXPECT_EQ(deferred, 1) << log;
  EXPECT_THAT(world.fake.worklogs(), IsEmpty());
  EXPECT_FALSE(recordOf(first)->syncTimestamp);
  EXPECT_FALSE(recordOf(second)->syncTimestamp);

  // Signed in again, the next run publishes both.
  runTask(runInteractively(Wrapper::updateSitesConfig(kAccount)));
  publish();
  EXPECT_THAT(world.fake.worklogs(), SizeIs(2));
}

TEST_F(JiraWorklog, ALockedRecordWaitsForItsKeyAndIsPublishedOnceItIsThere) {
  signIn();
  const EpochEntity epoch = saved("ABC-8@locked", 180);
  queue(epoch);

  WorklogKeys locked(world.device, false);
  ServiceContainer::instance().remove<epochs::EpochWorklogPrivacyService>();
  ServiceContainer::instance().registerInstance(std::make_shared<epochs::EpochWorklogPrivacyService>(locked.manager));
  auto elsewhere = std::make_shared<jira::JiraBloc>(database.get(), repository);
  runTask(elsewhere->syncQueuedWorklogs());
  EXPECT_THAT(worklogCalls(), IsEmpty());
  EXPECT_THAT(newLog(), HasSubstr("[INTEGRATION] Missing key for worklog " + *recordOf(epoch)->id + "; deferring"));
  // A structural change refuses before it writes anything.
  EXPECT_EQ(jira::test::failureOf([&] { runTask(elsewhere->queueEpochStructureForSync({retitled(epoch, "ABC-9@x")})); }),
            "Worklog reconciliation is unavailable while its encryption key is locked.");
  EXPECT_EQ(recordOf(epoch)->title, "ABC-8@locked");

  publish();
  EXPECT_THAT(worklogCalls(), ElementsAre("POST " + worklogPath("ABC-9")));
}

TEST_F(JiraWorklog, APendingAutotrackingOperationHoldsTheRecordBackAndANativeOperationRefusesPublication) {
  signIn();
  const EpochEntity epoch = saved("ABC-10@witness", 240);
  queue(epoch);
  runTask(autotracking::writeAutotrackingNativeWitness(*database.get(), "t1", "d1", {*epoch.id}));
  publish();
  EXPECT_THAT(worklogCalls(), IsEmpty());
  EXPECT_FALSE(recordOf(epoch)->syncTimestamp);

  std::function<Task<void>()> inside = [this] { return bloc->syncQueuedWorklogs(); };
  EXPECT_EQ(jira::test::failureOf([&] {
              runTask(autotracking::runAutotrackingNativePublicationGate(*database.get(), inside, true));
            }),
            "Remote publication cannot run inside a native operation.");

  runTask(database.get()->connection().customStatement("DELETE FROM autotracking_operation_witness"));
  publish();
  EXPECT_THAT(worklogCalls(), ElementsAre("POST " + worklogPath("ABC-10")));
}

TEST_F(JiraWorklog, ATitleThatLosesItsKeyTakesItsWorklogOutOfJira) {
  signIn();
  // An ordinary save of a published Epoch.
  const EpochEntity saved1 = saved("ABC-11@x", 120);
  queue(saved1);
  publish();
  const std::string id1 = *recordOf(saved1)->worklogId;
  queue(retitled(saved1, "Lunch"));
  ASSERT_TRUE(recordOf(saved1)) << "kept pending so the remote worklog goes first";
  publish();
  EXPECT_FALSE(recordOf(saved1));

  // A structural change.
  const EpochEntity saved2 = saved("ABC-12@y", 120);
  queue(saved2);
  publish();
  const std::string id2 = *recordOf(saved2)->worklogId;
  runTask(bloc->queueEpochStructureForSync({retitled(saved2, "Break")}));
  EXPECT_THAT(worklogCalls(), Not(::testing::Contains("DELETE " + worklogPath("ABC-12", id2))))
      << "a structural change never calls Jira";
  publish();
  EXPECT_FALSE(recordOf(saved2));
  EXPECT_THAT(worklogCalls(), ::testing::IsSupersetOf({"DELETE " + worklogPath("ABC-11", id1),
                                                       "DELETE " + worklogPath("ABC-12", id2)}));
  EXPECT_THAT(world.fake.worklogs(), IsEmpty());

  // A record never published whose title lost its key simply goes.
  const EpochEntity saved3 = saved("ABC-13@z", 120);
  queue(saved3);
  queue(retitled(saved3, "Nothing to book"));
  EXPECT_FALSE(recordOf(saved3));
}

TEST_F(JiraWorklog, ARemovedEpochsWorklogIsDeletedEvenAfterItsRecordWent) {
  signIn();
  const EpochEntity epoch = saved("ABC-14@gone", 120);
  queue(epoch);
  publish();
  const EpochWorklogSyncEntity record = *recordOf(epoch);
  runTask(database.get()->epochsDao().remove(epoch));
  runTask(records().removeEpochWorklogSync(record));

  runTask(bloc->deleteJiraWorklog(epoch.title, *epoch.id, record));
  EXPECT_THAT(worklogCalls(), ElementsAre("POST " + worklogPath("ABC-14"), "DELETE " + worklogPath("ABC-14", *record.worklogId)));
  EXPECT_THAT(world.fake.worklogs(), IsEmpty());
}

}  // namespace
}  // namespace qv::jira_worklog_test
