// The Epoch store's one-off reads over a real entry database file and the
// session's real keyring: range and related reads, title suggestions with
// their statistics and cache, the billable default and the CSV export, and
// how every read but the billable default refuses while presentation is
// pending.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/run.h"
#include "base/time/iso8601.h"
#include "quillvane/bloc/epochs_bloc.h"
#include "quillvane/bloc/testing/epoch_store_world.h"
#include "quillvane/integrations/integration_data_repository.h"
#include "quillvane/services/api/project_resolution_service.h"
#include "quillvane/services/autotracking/review/native_publication_gate.h"
#include "quillvane/services/profile/preference_store.h"
#include "quillvane/startup/error_kinds.h"
#include "quillvane/utils/testing/local_zone_scope.h"
#include "quillvane_crypto/crypto_test_support.h"
#include "quillvane_schema/dao/epochs_dao.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using crypto::testing::filledKey;
using Titles = std::vector<std::string>;

const Instant kEpochsBlocReadsBase = parseIso8601("2026-03-10T08:00:00.000Z");

EpochEntity epochAt(const std::string& id, Instant start, std::optional<Instant> end, std::string title) {
  EpochEntity epoch;
  epoch.id = id;
  epoch.start = start;
  epoch.end = end;
  epoch.title = std::move(title);
  epoch.userId = "u1";
  return epoch;
}

std::vector<std::string> idsOf(const std::vector<EpochEntity>& epochs) {
  std::vector<std::string> ids;
  for (const EpochEntity& epoch : epochs) ids.push_back(epoch.id.value_or("(none)"));
  return ids;
}

template <class T>
bool refusedAsPending(Task<T> read) {
  try {
    runTask(std::move(read));
  } catch (const EpochPresentationPending& pending) {
    return std::string(pending.what()) == "Epoch presentation is awaiting local recovery.";
  }
  return false;
}

class EpochReadsTest : public test::EpochStoreWorld {
 protected:
  void makeStore() {
    EpochsBlocCollaborators collaborators;
    collaborators.database = database_;
    collaborators.integrationDataRepository = integrations_;
    collaborators.fetchActiveWorkspaceDekId = [](std::string) -> Task<std::optional<std::string>> {
      co_return "wd1";
    };
    collaborators.workspaceFilterBloc = filter_;
    collaborators.keyManager = keyManager_;
    collaborators.privacyService = privacy_;
    collaborators.projectResolutionService = projects_;
    collaborators.log = logger_;
    collaborators.clock = &clock_;
    collaborators.readEncryptionEnabledForTesting = [] { return false; };
    store_ = EpochsBloc::create(std::move(collaborators));
    published_ = store_->epochs().listen([this](const std::vector<EpochEntity>&) { ++publications_; });
    runTask(keyManager_->warmup());
    waitForPublication();
  }

  // Waits for the next publication after the last one seen.
  void waitForPublication() {
    const int seen = lastSeen_;
    spinUntil([&] { return publications_ > seen; });
    lastSeen_ = publications_;
  }
  void republish() {
    store_->update();
    waitForPublication();
  }
  Titles suggest(const std::string& query) { return runTask(store_->taskTitlesAutocomplete(query)); }
  void holdWitness() { runTask(autotracking::writeAutotrackingNativeWitness(*database_, "t1", "digest", {"e1"})); }
  void releaseWitness() { runTask(database_->connection().remove("DELETE FROM autotracking_operation_witness")); }
  void cacheProjects(const std::string& workspace, const std::string& resolutions) {
    runTask(preferences_->setString("project_resolution_cache_" + workspace, "{\"resolutions\":" + resolutions + "}"));
  }

  FakeClock clock_{kEpochsBlocReadsBase};
  std::shared_ptr<IntegrationDataRepository> integrations_ = std::make_shared<IntegrationDataRepository>();
  std::shared_ptr<PreferenceStore> preferences_ = std::make_shared<PreferenceStore>(dir_.file("prefs.json"));
  std::shared_ptr<ProjectResolutionService> projects_ = std::make_shared<ProjectResolutionService>(preferences_);
  crypto::SecretKey key_ = filledKey(0x42);
  Subscription published_;
  int publications_ = 0;
  int lastSeen_ = 0;
};

// --- The gate

TEST_F(EpochReadsTest, EveryReadButTheBillableDefaultRefusesWhilePresentationIsPending) {
  add(epochAt("e1", kEpochsBlocReadsBase, std::nullopt, "ACME@Review"));
  makeStore();
  ASSERT_EQ(suggest("acme"), Titles{"ACME@Review"});
  ASSERT_EQ(store_->cachedTitleQueryCount(), 1u);

  holdWitness();
  EXPECT_TRUE(refusedAsPending(store_->isTracking()));
  EXPECT_TRUE(refusedAsPending(store_->epochsBetween({kEpochsBlocReadsBase - 1h, kEpochsBlocReadsBase + 1h})));
  EXPECT_TRUE(refusedAsPending(store_->epochsIntersecting(kEpochsBlocReadsBase + 1min)));
  EXPECT_TRUE(refusedAsPending(store_->relatedEpochs(epochAt("x", kEpochsBlocReadsBase, std::nullopt, "ACME@Review"))));
  EXPECT_TRUE(refusedAsPending(store_->taskTitlesAutocomplete("acme"))) << "a cached answer is not handed out either";
  EXPECT_TRUE(refusedAsPending(store_->taskTitlesAutocomplete("new query")));
  EXPECT_TRUE(refusedAsPending(store_->toCSV()));
  EXPECT_EQ(store_->pendingReads(), 0);
  EpochEntity unsaved = epochAt("n", kEpochsBlocReadsBase, std::nullopt, "ACME@x");
  store_->materializeBillableDefault(unsaved);
  EXPECT_EQ(unsaved.projectKeyCanonical, "acme") << "the billable default needs no coherent presentation";

  releaseWitness();
  EXPECT_TRUE(runTask(store_->isTracking()));
  EXPECT_EQ(suggest("acme"), Titles{"ACME@Review"});
}

TEST_F(EpochReadsTest, IsTrackingFollowsTheRunningEpochAndAnswersFalseOnceStoppedWithoutReading) {
  add(epochAt("e1", kEpochsBlocReadsBase, kEpochsBlocReadsBase + 30min, "Done"));
  makeStore();
  EXPECT_FALSE(runTask(store_->isTracking()));
  add(epochAt("e2", kEpochsBlocReadsBase + 1h, std::nullopt, "Running"));
  EXPECT_TRUE(runTask(store_->isTracking()));

  runTask(store_->dispose());
  holdWitness();
  EXPECT_FALSE(runTask(store_->isTracking())) << "a read through the gate would have been refused";
}

// --- Range and related reads

TEST_F(EpochReadsTest, RangeReadsGiveStoredFormsByIdComparedInWholeSeconds) {
  keyManager_->addPersonalDek("d1", key_);
  add(epochAt("e1", kEpochsBlocReadsBase, kEpochsBlocReadsBase + 30min, "Early"));
  add(epochAt("e2", kEpochsBlocReadsBase + 1h, kEpochsBlocReadsBase + 2h, "Meeting"));
  add(seal(epochAt("e3", kEpochsBlocReadsBase + 75min, kEpochsBlocReadsBase + 105min, "Secret"), "d1", key_));
  add(epochAt("r", kEpochsBlocReadsBase + 150min, std::nullopt, "Running"));
  add(epochAt("gone", kEpochsBlocReadsBase + 80min, kEpochsBlocReadsBase + 90min, "Deleted"));
  runTask(database_->epochsDao().remove(epochAt("gone", kEpochsBlocReadsBase, std::nullopt, "")));
  makeStore();

  struct Case {
    Instant start;
    Instant end;
    std::vector<std::string> ids;
    const char* why;
  };
  for (const Case& c : std::vector<Case>{
           {kEpochsBlocReadsBase + 90min, kEpochsBlocReadsBase + 3h, {"e2", "e3"}, "the running Epoch starts inside but is left out"},
           {kEpochsBlocReadsBase + 30min, kEpochsBlocReadsBase + 30min, {"e1"}, "an end on the range start counts"},
           {kEpochsBlocReadsBase - 1h, kEpochsBlocReadsBase, {"e1"}, "a start on the range end counts"},
           {kEpochsBlocReadsBase + 2h + 500ms, kEpochsBlocReadsBase + 140min, {"e2"}, "the fraction of the range start is cut"},
           {kEpochsBlocReadsBase + 31min, kEpochsBlocReadsBase + 59min, {}, "between two Epochs"},
       }) {
    EXPECT_EQ(idsOf(runTask(store_->epochsBetween({c.start, c.end}))), c.ids) << c.why;
  }
  const std::vector<EpochEntity> secret = runTask(store_->epochsBetween({kEpochsBlocReadsBase + 80min, kEpochsBlocReadsBase + 80min}));
  ASSERT_EQ(idsOf(secret), (std::vector<std::string>{"e2", "e3"}));
  EXPECT_EQ(secret[1].title, "") << "stored form: not decrypted";
  EXPECT_TRUE(secret[1].isEncrypted);
  EXPECT_TRUE(secret[1].encryptedPayload.has_value());

  struct Instantly {
    Instant at;
    std::vector<std::string> ids;
  };
  for (const Instantly& c : std::vector<Instantly>{{kEpochsBlocReadsBase + 3h, {"r"}},
                                                   {kEpochsBlocReadsBase + 90min, {"e2", "e3"}},
                                                   {kEpochsBlocReadsBase + 2h, {"e2"}},
                                                   {kEpochsBlocReadsBase + 150min, {"r"}},
                                                   {kEpochsBlocReadsBase + 59min, {}}}) {
    EXPECT_EQ(idsOf(runTask(store_->epochsIntersecting(c.at))), c.ids) << formatIso8601Utc(c.at);
  }
}

TEST_F(EpochReadsTest, RelatedEpochsShareTitleAndCategoryAndAreShownDecrypted) {
  keyManager_->addPersonalDek("d1", key_);
  add(epochAt("a1", kEpochsBlocReadsBase, kEpochsBlocReadsBase + 10min, "ACME@Review"));
  add(epochAt("a2", kEpochsBlocReadsBase + 1h, kEpochsBlocReadsBase + 2h, "ACME@Review"));
  EpochEntity otherCategory = epochAt("a3", kEpochsBlocReadsBase + 3h, kEpochsBlocReadsBase + 4h, "ACME@Review");
  otherCategory.category = "Meetings";
  add(otherCategory);
  add(seal(epochAt("a4", kEpochsBlocReadsBase + 5h, kEpochsBlocReadsBase + 6h, "ACME@Review"), "d1", key_));
  add(epochAt("b1", kEpochsBlocReadsBase + 7h, kEpochsBlocReadsBase + 8h, "ACME@Retro"));
  makeStore();

  const std::vector<EpochEntity> related = runTask(store_->relatedEpochs(epochAt("a1", kEpochsBlocReadsBase, std::nullopt, "ACME@Review")));
  EXPECT_EQ(idsOf(related), (std::vector<std::string>{"a2", "a4"}));
  ASSERT_EQ(related.size(), 2u);
  EXPECT_EQ(related[1].title, "ACME@Review") << "display form";
  EXPECT_TRUE(related[1].isEncrypted);

  EpochEntity unsaved = epochAt("", kEpochsBlocReadsBase, std::nullopt, "ACME@Review");
  unsaved.id.reset();
  EXPECT_EQ(idsOf(runTask(store_->relatedEpochs(unsaved))), (std::vector<std::string>{"a1", "a2", "a4"}));
  unsaved.category = "Meetings";
  EXPECT_EQ(idsOf(runTask(store_->relatedEpochs(unsaved))), (std::vector<std::string>{"a3"}));
}

// --- Title statistics

TEST_F(EpochReadsTest, FrequencyIsTheShareOfTheMostUsedTitleAndHalfWhileNoneRepeats) {
  add(epochAt("o1", kEpochsBlocReadsBase - 3h, kEpochsBlocReadsBase - 2h, "Once"));
  add(epochAt("t1", kEpochsBlocReadsBase - 5h, kEpochsBlocReadsBase - 4h, "Twice"));
  makeStore();
  EXPECT_EQ(store_->getTaskFrequency("Once"), 0.5);
  EXPECT_EQ(store_->getTaskFrequency("Twice"), 0.5);
  EXPECT_EQ(store_->getTaskFrequency("Never"), 0.0);

  add(epochAt("t2", kEpochsBlocReadsBase - 7h, kEpochsBlocReadsBase - 6h, "Twice"));
  add(epochAt("f1", kEpochsBlocReadsBase - 9h, kEpochsBlocReadsBase - 8h, "Often"));
  add(epochAt("f2", kEpochsBlocReadsBase - 11h, kEpochsBlocReadsBase - 10h, "Often"));
  add(epochAt("f3", kEpochsBlocReadsBase - 13h, kEpochsBlocReadsBase - 12h, "Often"));
  republish();
  EXPECT_EQ(store_->getTaskFrequency("Often"), 1.0);
  EXPECT_EQ(store_->getTaskFrequency("Twice"), 2.0 / 3.0);
  EXPECT_EQ(store_->getTaskFrequency("Once"), 1.0 / 3.0);
  EXPECT_EQ(store_->getTaskFrequency("Never"), 0.0);
}

TEST_F(EpochReadsTest, RecencyFallsWithTheWholeDaysSinceTheLatestStart) {
  struct Case {
    std::string title;
    Duration before;  // the latest start, this long before now
    double recency;
  };
  const std::vector<Case> cases = {
      {"today", 0h, 1.0},         {"23 hours", 23h, 1.0},    {"1 day", 24h, 0.9},      {"47 hours", 47h, 0.9},
      {"2 days", 48h, 0.7},       {"7 days", 7 * 24h, 0.7},  {"8 days", 8 * 24h, 0.5}, {"30 days", 30 * 24h, 0.5},
      {"31 days", 31 * 24h, 0.3}, {"45 days", 45 * 24h, 0.3}, {"90 days", 90 * 24h, 0.3},
      {"91 days", 91 * 24h, 0.1}, {"in 2 hours", -2h, 1.0},
  };
  int n = 0;
  for (const Case& c : cases) {
    const Instant start = kEpochsBlocReadsBase - c.before;
    add(epochAt("c" + std::to_string(n++), start, start + 1min, c.title));
  }
  // An older use of a title counts only through its latest start.
  add(epochAt("older", kEpochsBlocReadsBase - 60 * 24h, kEpochsBlocReadsBase - 60 * 24h + 1min, "2 days"));
  makeStore();
  for (const Case& c : cases) EXPECT_EQ(store_->getTaskRecency(c.title), c.recency) << c.title;
  EXPECT_EQ(store_->getTaskRecency("never started"), 0.0);
}

// --- Title suggestions

TEST_F(EpochReadsTest, DuplicateTitlesMergeWithSummedScoresAboveASingleEntry) {
  add(epochAt("r1", kEpochsBlocReadsBase - 3h, kEpochsBlocReadsBase - 2h, "ACME@Review"));
  add(epochAt("r2", kEpochsBlocReadsBase - 5h, kEpochsBlocReadsBase - 4h, "ACME@Review"));
  add(epochAt("t1", kEpochsBlocReadsBase - 1h, kEpochsBlocReadsBase - 30min, "ACME@Retro"));
  add(epochAt("m1", kEpochsBlocReadsBase - 7h, kEpochsBlocReadsBase - 6h, "Email"));
  integrations_->updateJira({"ACME-7@Review budget", "OPS-1@Deploy"});
  makeStore();

  struct Case {
    std::string query;
    Titles titles;
    const char* why;
  };
  for (const Case& c : std::vector<Case>{
           {"acme", {"ACME@Review", "ACME@Retro", "ACME-7@Review budget"},
            "Review's two category matches outrank Retro, newer and listed first"},
           {"review", {"ACME@Review", "ACME-7@Review budget"}, "an exact title before a prefix"},
           {"ops", {"OPS-1@Deploy"}, "issue-tracker strings are indexed after the Epochs"},
           {"EMAIL", {"Email"}, "case ignored"},
           {"nothing like it", {}, ""},
       }) {
    EXPECT_EQ(suggest(c.query), c.titles) << c.query << ": " << c.why;
  }
}

TEST_F(EpochReadsTest, QueriesWithPatternCharactersAreLiteralText) {
  int n = 0;
  for (const char* title : {"Dev@c++ tooling", "Dev@libc tools", "Release@v1.2 notes", "Release@v1x2 notes",
                            "Bug@Fix (login page", "Other@axb", "Price@[draft] terms", "Calc@2*3 = 6",
                            "Path@C:\\temp cleanup"}) {
    const Instant start = kEpochsBlocReadsBase - std::chrono::hours(++n);
    add(epochAt("l" + std::to_string(n), start, start + 1min, title));
  }
  makeStore();
  struct Case {
    std::string query;
    Titles titles;
  };
  for (const Case& c : std::vector<Case>{
           {"c++", {"Dev@c++ tooling"}},
           {"v1.2", {"Release@v1.2 notes"}},
           {"Fix (login", {"Bug@Fix (login page"}},
           {"a.b", {}},
           {"[draft]", {"Price@[draft] terms"}},
           {"2*3", {"Calc@2*3 = 6"}},
           {"c:\\temp", {"Path@C:\\temp cleanup"}},
       }) {
    EXPECT_EQ(suggest(c.query), c.titles) << c.query;
  }
}

TEST_F(EpochReadsTest, TheCacheHoldsAHundredQueriesUntilTheNextPublicationOrAnnouncement) {
  add(epochAt("e1", kEpochsBlocReadsBase - 2h, kEpochsBlocReadsBase - 1h, "ACME@Review"));
  makeStore();
  EXPECT_EQ(suggest("acme"), Titles{"ACME@Review"});
  EXPECT_EQ(suggest("acme"), Titles{"ACME@Review"});
  EXPECT_EQ(store_->cachedTitleQueryCount(), 1u) << "one entry per query as typed";
  EXPECT_EQ(suggest("ACME"), Titles{"ACME@Review"});
  EXPECT_EQ(store_->cachedTitleQueryCount(), 2u);

  for (int i = 0; store_->cachedTitleQueryCount() < 100; ++i) suggest("q" + std::to_string(i));
  EXPECT_EQ(suggest("review"), Titles{"ACME@Review"}) << "answered, not cached";
  EXPECT_EQ(store_->cachedTitleQueryCount(), 100u);

  add(epochAt("e2", kEpochsBlocReadsBase - 4h, kEpochsBlocReadsBase - 3h, "ACME@Retro"));
  waitForPublication();
  EXPECT_EQ(store_->cachedTitleQueryCount(), 0u) << "a publication empties the cache";
  EXPECT_EQ(suggest("acme"), (Titles{"ACME@Review", "ACME@Retro"})) << "and the index is rebuilt";

  integrations_->updateJira({"ACME-9@Audit"});
  EXPECT_EQ(store_->cachedTitleQueryCount(), 0u) << "so does new issue-tracker data";
  EXPECT_EQ(suggest("acme"), (Titles{"ACME@Review", "ACME@Retro", "ACME-9@Audit"}));
}

TEST_F(EpochReadsTest, StartingATaskCountsItsTitleAndEmptiesTheCache) {
  add(epochAt("e1", kEpochsBlocReadsBase - 2 * 24h, kEpochsBlocReadsBase - 2 * 24h + 1h, "ACME@Review"));
  add(epochAt("e2", kEpochsBlocReadsBase - 3h, kEpochsBlocReadsBase - 2h, "Email"));
  makeStore();
  ASSERT_EQ(store_->getTaskRecency("ACME@Review"), 0.7);
  suggest("acme");
  ASSERT_EQ(store_->cachedTitleQueryCount(), 1u);

  // Held back so that no publication rebuilds the statistics meanwhile.
  holdWitness();
  EpochEntity start = epochAt("", kEpochsBlocReadsBase, std::nullopt, "ACME@Review");
  start.id.reset();
  runTask(store_->startTracking(start));
  EXPECT_EQ(store_->cachedTitleQueryCount(), 0u);
  EXPECT_EQ(store_->getTaskFrequency("ACME@Review"), 1.0);
  EXPECT_EQ(store_->getTaskFrequency("Email"), 0.5);
  EXPECT_EQ(store_->getTaskRecency("ACME@Review"), 1.0);

  releaseWitness();
  republish();
  EXPECT_EQ(store_->getTaskFrequency("ACME@Review"), 1.0) << "the published list holds both uses";
  EXPECT_EQ(suggest("acme"), Titles{"ACME@Review"});
}

// --- Billable default

TEST_F(EpochReadsTest, TheBillableDefaultComesFromTheWorkspaceProjectOfTheTitle) {
  cacheProjects("w1", R"({"acme":{"task_key_canonical":"acme","is_billable_default":true},
                          "beta":{"task_key_canonical":"beta","is_billable_default":false},
                          "gamma":{"task_key_canonical":"gamma"}})");
  makeStore();
  struct Case {
    std::string title;
    std::optional<std::string> workspace;
    std::optional<bool> billable;
    std::optional<std::string> canonical;
    std::optional<bool> expectedBillable;
    std::optional<std::string> expectedCanonical;
    const char* why;
  };
  for (const Case& c : std::vector<Case>{
           {"Acme@x", "w1", {}, {}, true, "acme", "the project's default"},
           {"  BETA  @y", "w1", {}, {}, false, "beta", "a false default is a default"},
           {"Gamma@z", "w1", {}, {}, {}, "gamma", "a project without default"},
           {"Acme@x", "w2", {}, {}, {}, "acme", "another workspace's projects"},
           {"Acme@x", {}, {}, {}, {}, "acme", "a private Epoch gets its key but never a default"},
           {"Acme@x", "w1", false, {}, false, {}, "a set flag is left alone, key and all"},
           {"Other@x", "w1", {}, "acme", true, "acme", "a given canonical key wins over the title"},
           {"Meeting", "w1", {}, {}, {}, {}, "no project key"},
       }) {
    EpochEntity epoch = epochAt("b", kEpochsBlocReadsBase, std::nullopt, c.title);
    epoch.visibility = c.workspace ? "team" : "private";
    epoch.workspaceId = c.workspace;
    epoch.isBillable = c.billable;
    epoch.projectKeyCanonical = c.canonical;
    store_->materializeBillableDefault(epoch);
    EXPECT_EQ(epoch.isBillable, c.expectedBillable) << c.why;
    EXPECT_EQ(epoch.projectKeyCanonical, c.expectedCanonical) << c.why;
  }
  EXPECT_FALSE(sink_->contains("Failed to materialize billable default for epoch: "));
}

TEST_F(EpochReadsTest, AFailingProjectResolutionIsLoggedAndTheEpochStaysAsItWas) {
  makeStore();
  store_->setBillableDefaultLookupForTesting([](const std::string&, const std::string&) -> std::optional<bool> {
    throw FormatError("A project resolution must be a JSON object.");
  });
  EpochEntity epoch = epochAt("b", kEpochsBlocReadsBase, std::nullopt, "Acme@x");
  epoch.visibility = "team";
  epoch.workspaceId = "w1";
  store_->materializeBillableDefault(epoch);
  EXPECT_FALSE(epoch.isBillable.has_value());
  EXPECT_EQ(epoch.projectKeyCanonical, "acme");
  EXPECT_TRUE(sink_->contains("Failed to materialize billable default for epoch: A project resolution must be a JSON object."));
}

TEST_F(EpochReadsTest, SavesFillTheBillableDefaultUnlessAskedNotTo) {
  keyManager_->addWorkspaceDek("wd1", filledKey(0x31));
  cacheProjects("w1", R"({"acme":{"task_key_canonical":"acme","is_billable_default":true}})");
  makeStore();
  auto team = [](const std::string& id, Instant start, std::optional<Instant> end) {
    EpochEntity epoch = epochAt(id, start, end, "Acme@x");
    epoch.visibility = "team";
    epoch.workspaceId = "w1";
    return epoch;
  };
  auto storedBillable = [&](const std::string& id) { return runTask(database_->epochsDao().getEpoch(id)).isBillable; };

  runTask(store_->saveCompletedEpoch(team("done", kEpochsBlocReadsBase - 2h, kEpochsBlocReadsBase - 1h)));
  EXPECT_EQ(storedBillable("done"), true);
  runTask(store_->saveCompletedEpoch(team("kept", kEpochsBlocReadsBase - 4h, kEpochsBlocReadsBase - 3h), {.materializeBilling = false}));
  EXPECT_EQ(storedBillable("kept"), std::nullopt);
  runTask(store_->saveNewEpoch(team("running", kEpochsBlocReadsBase - 30min, std::nullopt)));
  EXPECT_EQ(storedBillable("running"), true);

  store_->setBillableDefaultLookupForTesting([](const std::string&, const std::string&) -> std::optional<bool> {
    throw FormatError("A project resolution must be a JSON object.");
  });
  runTask(store_->saveCompletedEpoch(team("failed", kEpochsBlocReadsBase - 6h, kEpochsBlocReadsBase - 5h)));
  EXPECT_EQ(storedBillable("failed"), std::nullopt) << "saved all the same";
}

// --- CSV

TEST_F(EpochReadsTest, TheCsvHoldsEveryLiveEpochDecryptedNewestFirstInLocalTime) {
  testing::LocalZoneScope zone("Asia/Kolkata");
  keyManager_->addPersonalDek("d1", key_);
  EpochEntity quoted = epochAt("c1", kEpochsBlocReadsBase, kEpochsBlocReadsBase + 65min, "Plan, review");
  quoted.body = "Say \"hi\"";
  add(quoted);
  EpochEntity secret = epochAt("c2", kEpochsBlocReadsBase + 2h, kEpochsBlocReadsBase + 150min, "Secret@x");
  secret.body = "line1\nline2";
  add(seal(secret, "d1", key_));
  add(seal(epochAt("c3", kEpochsBlocReadsBase + 3h, kEpochsBlocReadsBase + 181min, "Locked"), "d-lost", filledKey(0x07)));
  add(epochAt("c4", kEpochsBlocReadsBase + 4h, std::nullopt, "Now"));
  add(epochAt("c5", kEpochsBlocReadsBase + 5h, kEpochsBlocReadsBase + 6h, "Deleted"));
  runTask(database_->epochsDao().remove(epochAt("c5", kEpochsBlocReadsBase, std::nullopt, "")));
  clock_.set(kEpochsBlocReadsBase + 270min);
  makeStore();

  EXPECT_EQ(runTask(store_->toCSV()),
            "id,start,end,title,body,duration,userId\r\n"
            "c4,2026-03-10 17:30:00,,Now,,30m,u1\r\n"
            "c3,2026-03-10 16:30:00,2026-03-10 16:31:00,Protected entry,,1m,u1\r\n"
            "c2,2026-03-10 15:30:00,2026-03-10 16:00:00,Secret@x,\"line1\nline2\",30m,u1\r\n"
            "c1,2026-03-10 13:30:00,2026-03-10 14:35:00,\"Plan, review\",\"Say \"\"hi\"\"\",1h:5m,u1");
}

TEST_F(EpochReadsTest, TheCsvOfNoEpochsIsTheHeaderAlone) {
  makeStore();
  EXPECT_EQ(runTask(store_->toCSV()), "id,start,end,title,body,duration,userId");
}

}  // namespace
}  // namespace qv
