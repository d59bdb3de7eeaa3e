// The sync eligibility rules over a real entry database file holding the
// principal's own rows, another principal's, an integration user's, an
// owner nobody can resolve, soft-deleted rows and worklog records; the
// changeset is what the database itself gives for upload.
#include "quillvane/synchronization/sync_eligibility_filter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "quillvane/services/keys/testing/key_manager_world.h"
#include "quillvane/synchronization/changeset_columns.h"
#include "quillvane/synchronization/sync_test_support.h"
#include "quillvane/utils/app_logger.h"
#include "quillvane_schema/dao/epoch_worklog_sync_dao.h"
#include "quillvane_schema/dao/epochs_dao.h"
#include "quillvane_schema/dao/user_personal_information_dao.h"
#include "quillvane_schema/dao/users_dao.h"
#include "quillvane_schema/database/database_test_support.h"

namespace qv::synchronization {
namespace {

using crdt::Changeset;
using crdt::ChangesetRow;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

constexpr char kAlice[] = "alice";
constexpr char kOwnUser[] = "user-alice-primary";
constexpr char kForeignUser[] = "user-bob-000000";
constexpr char kOwnEpoch[] = "epoch-own-000000000000000000000";  // 30 characters

// Counts the reads that reach the database.
class CountingLookups final : public SyncEligibilityLookups {
 public:
  explicit CountingLookups(schema::Database& database) : inner_(database) {}
  Task<std::optional<schema::UserEntity>> userOrNull(std::string userId) override {
    ++reads;
    return inner_.userOrNull(std::move(userId));
  }
  Task<std::optional<std::string>> storedCanonicalId(std::string userId) override {
    ++reads;
    return inner_.storedCanonicalId(std::move(userId));
  }
  Task<std::string> liveEpochOwner(std::string epochId) override {
    ++reads;
    return inner_.liveEpochOwner(std::move(epochId));
  }
  int reads = 0;

 private:
  DatabaseEligibilityLookups inner_;
};

std::string line(const std::string& table, const std::string& record, const std::string& reason) {
  return "[SYNC][ELIGIBILITY] excluded table=" + table + " record=" + record + " reason=" + reason;
}

class SyncEligibility : public schema::test::EntryDatabaseTest {
 protected:
  SyncEligibility() : database_(openDatabase()) {}
  ~SyncEligibility() override { closeDatabase(database_); }

  void addUser(const std::string& id, std::optional<std::string> canonical,
               schema::UserType type = schema::UserType::system) {
    run(database_->usersDao().addUser(test::storedUser(id, std::move(canonical), type)));
  }
  void addInformation(const std::string& userId) {
    schema::UserPersonalInformationEntity information;
    information.userId = userId;
    information.firstName = "First";
    run(database_->userPersonalInformationDao().insertOrUpdateUserPersonalInformation(information));
  }
  schema::EpochEntity addEpoch(const std::string& id, const std::string& userId) {
    schema::EpochEntity epoch;
    epoch.id = id;
    epoch.start = schema::test::kNow;
    epoch.title = "Task " + id;
    epoch.userId = userId;
    return run(database_->epochsDao().addEpoch(epoch));
  }
  void addWorklog(const std::string& id, const std::string& epochId) {
    schema::EpochWorklogSyncEntity record;
    record.id = id;
    record.epochId = epochId;
    record.title = "Task";
    run(database_->epochWorklogSyncDao().addEpochWorklogSync(record));
  }
  void softDeleteUser(const std::string& id) { run(database_->usersDao().deleteUser(id)); }

  // The fixture: every kind of row the rules tell apart.
  void seedFixture() {
    addUser(kOwnUser, kAlice);
    addUser("u-alias", kAlice);
    addUser(kForeignUser, "bob");
    addUser("u-int", std::nullopt, schema::UserType::integration);
    addUser("u-nocanon", std::nullopt);
    addUser("u-bob-gone", "bob");
    softDeleteUser("u-bob-gone");
    addInformation(kOwnUser);
    addInformation("u-int");
    addInformation(kForeignUser);
    addEpoch(kOwnEpoch, kOwnUser);
    addEpoch("e-alias", "u-alias");
    addEpoch("e-bob", kForeignUser);
    addEpoch("e-ghost", "u-ghost");
    addEpoch("e-nocanon", "u-nocanon");
    run(database_->epochsDao().remove(addEpoch("e-del", kOwnUser)));
    addWorklog("w-own", kOwnEpoch);
    addWorklog("w-bob", "e-bob");
    addWorklog("w-orphan", "e-missing");
  }
  Changeset everything() { return run(database_->getChangeset()); }

  // Table name -> ids of its rows (`user_id` for personal information).
  static std::map<std::string, std::vector<std::string>> idsOf(const Changeset& changeset) {
    std::map<std::string, std::vector<std::string>> ids;
    for (const auto& [table, rows] : changeset) {
      std::vector<std::string>& list = ids[table];
      for (const ChangesetRow& row : rows) {
        list.push_back(columnText(row, table == "user_personal_informations" ? "user_id" : "id").value_or("-"));
      }
    }
    return ids;
  }
  std::vector<std::string> eligibilityLines() const {
    std::vector<std::string> lines;
    for (const std::string& l : sink_->lines) {
      if (l.find("[SYNC][ELIGIBILITY]") != std::string::npos) lines.push_back(l);
    }
    return lines;
  }

  std::unique_ptr<schema::Database> database_;
  std::shared_ptr<keys::test::LinesSink> sink_ = std::make_shared<keys::test::LinesSink>();
  std::shared_ptr<AppLogger> log_ = std::make_shared<AppLogger>(LogLevel::trace, sink_);
};

ChangesetRow userRow(const std::string& id, std::optional<std::string> canonical, const std::string& type = "system",
                     std::int64_t deleted = 0) {
  ChangesetRow row{{"id", id}, {"email", id + "@example.com"}, {"type", type}};
  row.emplace_back("canonical_id", canonical ? crdt::ChangesetValue(*canonical) : crdt::ChangesetValue());
  row.emplace_back("is_deleted", deleted);
  return row;
}

ChangesetRow epochRow(const std::string& id, const std::string& userId) {
  return {{"id", id}, {"user_id", userId}, {"is_deleted", std::int64_t{0}}};
}

TEST_F(SyncEligibility, IdentityRulesKeepThePrincipalsRowsAndLogEachExclusion) {
  struct Case {
    std::string name;
    std::optional<std::string> principal;
    std::map<std::string, std::vector<std::string>> kept;
    std::vector<std::string> lines;
  };
  const std::string unresolved = SyncEligibilityFilter::kUnresolvedCanonicalOwner;
  const std::string foreign = SyncEligibilityFilter::kForeignPrincipalOwner;
  const std::vector<Case> cases = {
      {"with the principal",
       kAlice,
       {{"users", {"u-alias", kOwnUser}},
        {"user_personal_informations", {kOwnUser}},
        {"epochs", {"e-alias", "e-del", kOwnEpoch}},
        {"epoch_worklog_syncs", {"w-own"}}},
       {line("epochs", "e-bob", foreign), line("epochs", "e-ghost", unresolved),
        line("epochs", "e-nocanon", unresolved),
        // An owner left out with its Epoch goes as unresolved, whatever the Epoch's reason.
        line("users", "user-bob-000", unresolved), line("users", "u-nocanon", unresolved),
        line("epoch_worklog_syncs", "w-bob", foreign), line("epoch_worklog_syncs", "w-orphan", unresolved),
        // Principal scoping: the soft-deleted foreign user, the users and personal information nobody binds.
        line("users", "u-bob-gone", foreign), line("users", "u-int", unresolved),
        line("user_personal_informations", "u-int", unresolved),
        line("user_personal_informations", "user-bob-000", foreign)}},
      {"without a principal",
       std::nullopt,
       {{"users", {"u-alias", "u-bob-gone", "u-int", kOwnUser, kForeignUser}},
        {"user_personal_informations", {"u-int", kOwnUser, kForeignUser}},
        {"epochs", {"e-alias", "e-bob", "e-del", kOwnEpoch}},
        {"epoch_worklog_syncs", {"w-bob", "w-own"}}},
       {line("epochs", "e-ghost", unresolved), line("epochs", "e-nocanon", unresolved),
        line("users", "u-nocanon", unresolved), line("epoch_worklog_syncs", "w-orphan", unresolved)}},
  };
  seedFixture();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sink_->lines.clear();
    const Changeset input = everything();

    const SyncEligibilityFilterResult result =
        run(SyncEligibilityFilter::filterIdentityBoundRecords(input, *database_, log_, c.principal));

    std::map<std::string, std::vector<std::string>> kept = idsOf(result.changeset);
    kept.erase("content_keys");
    kept.erase("categories");
    EXPECT_EQ(kept, c.kept);
    EXPECT_THAT(eligibilityLines(), UnorderedElementsAreArray(c.lines));
    EXPECT_EQ(result.excludedCount, crdt::recordCount(input) - crdt::recordCount(result.changeset));
    EXPECT_EQ(result.excludedCount, c.lines.size());
  }
}

TEST_F(SyncEligibility, DeviceLocalRuleKeepsIntegrationUsersAndTheirInformationHome) {
  seedFixture();
  const Changeset input = everything();

  const SyncEligibilityFilterResult result = run(SyncEligibilityFilter::filterDeviceLocalRows(input, *database_, log_));

  const auto kept = idsOf(result.changeset);
  EXPECT_EQ(kept.at("users"),
            (std::vector<std::string>{"u-alias", "u-bob-gone", "u-nocanon", kOwnUser, kForeignUser}));
  EXPECT_EQ(kept.at("user_personal_informations"), (std::vector<std::string>{kOwnUser, kForeignUser}));
  EXPECT_EQ(kept.at("epochs").size(), 6u);
  EXPECT_EQ(result.excludedCount, 2u);
  EXPECT_THAT(eligibilityLines(),
              ElementsAre(line("users", "u-int", "DEVICE_LOCAL_INTEGRATION_USER"),
                          line("user_personal_informations", "u-int", "DEVICE_LOCAL_INTEGRATION_USER")));
}

TEST_F(SyncEligibility, DeviceLocalRuleEdges) {
  addUser("u-int-stored", std::nullopt, schema::UserType::integration);
  struct Case {
    std::string name;
    Changeset input;
    std::map<std::string, std::vector<std::string>> kept;
    std::size_t excluded;
  };
  const std::vector<Case> cases = {
      {"no users table gains both user tables",
       {{"epochs", {epochRow("e1", "u1")}}},
       {{"epochs", {"e1"}}, {"users", {}}, {"user_personal_informations", {}}},
       0},
      {"an integration user without id stays",
       {{"users", {ChangesetRow{{"type", "integration"}}}}},
       {{"users", {"-"}}, {"user_personal_informations", {}}},
       0},
      {"a stored integration user's information stays home",
       {{"user_personal_informations", {ChangesetRow{{"user_id", "u-int-stored"}}, ChangesetRow{{"user_id", "u1"}}}}},
       {{"users", {}}, {"user_personal_informations", {"u1"}}},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SyncEligibilityFilterResult result =
        run(SyncEligibilityFilter::filterDeviceLocalRows(c.input, *database_, log_));
    EXPECT_EQ(idsOf(result.changeset), c.kept);
    EXPECT_EQ(result.excludedCount, c.excluded);
  }
}

TEST_F(SyncEligibility, AnOwnerTravellingInTheChangesetCostsNoDatabaseRead) {
  addUser("u-stored", kAlice);
  struct Case {
    std::string name;
    Changeset input;
    int reads;
  };
  const std::vector<Case> cases = {
      {"owner in the changeset",
       {{"users", {userRow("u-new", kAlice)}},
        {"epochs", {epochRow("e1", "u-new")}},
        {"epoch_worklog_syncs", {ChangesetRow{{"id", "w1"}, {"epoch_id", "e1"}}}}},
       0},
      // The Epoch's owner and then the worklog's: one read each.
      {"owner only stored",
       {{"epochs", {epochRow("e1", "u-stored")}},
        {"epoch_worklog_syncs", {ChangesetRow{{"id", "w1"}, {"epoch_id", "e1"}}}}},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CountingLookups lookups(*database_);
    const SyncEligibilityFilterResult result =
        run(SyncEligibilityFilter::filterIdentityBoundRecords(c.input, lookups, log_, kAlice));
    EXPECT_EQ(result.excludedCount, 0u);
    EXPECT_EQ(lookups.reads, c.reads);
  }
}

TEST_F(SyncEligibility, PendingTeamKeysAreThoseOfTheWorkspacesUnsentOwnEncryptedEpochs) {
  auto team = [](const std::string& id, const std::string& user, const std::string& workspace,
                 crdt::ChangesetValue dek, std::int64_t encrypted = 1, std::int64_t deleted = 0) {
    return ChangesetRow{{"id", id},           {"user_id", user},         {"visibility", "team"},
                        {"workspace_id", workspace}, {"is_encrypted", encrypted}, {"dek_id", std::move(dek)},
                        {"is_deleted", deleted}};
  };
  const Changeset changeset = {
      {"users", {userRow("u1", kAlice), userRow("u2", "bob")}},
      {"epochs",
       {team("e1", "u1", "ws-1", "dek-1"), team("e2", "u1", "ws-1", "dek-1"), team("e3", "u1", "ws-2", "dek-2"),
        team("e4", "u1", "ws-1", "dek-plain", 0), team("e5", "u1", "ws-1", "dek-gone", 1, 1),
        team("e6", "u2", "ws-1", "dek-foreign")}}};

  EXPECT_EQ(run(SyncEligibilityFilter::pendingEncryptedTeamDekIdsForWorkspace(changeset, *database_, log_, kAlice,
                                                                              "ws-1")),
            (std::set<std::string>{"dek-1"}));

  Changeset missing = changeset;
  missing[1].second.push_back(team("e7", "u1", "ws-1", std::monostate{}));
  try {
    run(SyncEligibilityFilter::pendingEncryptedTeamDekIdsForWorkspace(missing, *database_, log_, kAlice, "ws-1"));
    FAIL() << "a pending team Epoch without a key id allowed cleanup";
  } catch (const PendingTeamDekUnknownError& error) {
    EXPECT_STREQ(error.what(), "Pending encrypted Team epoch has no DEK id; refusing key cleanup.");
  }
  // Another workspace's key-less Epoch does not stop this one's cleanup.
  EXPECT_EQ(run(SyncEligibilityFilter::pendingEncryptedTeamDekIdsForWorkspace(missing, *database_, log_, kAlice,
                                                                              "ws-2")),
            (std::set<std::string>{"dek-2"}));
}

TEST(SyncEligibilitySuppression, SuppressedContentKeysAreLeftOutOfTheCopy) {
  const ChangesetRow a{{"id", "dek-a"}};
  const ChangesetRow b{{"id", "dek-b"}};
  const Changeset withKeys = {{"epochs", {ChangesetRow{{"id", "e1"}}}}, {"content_keys", {a, b}}};
  const Changeset withoutKeys = {{"epochs", {ChangesetRow{{"id", "e1"}}}}};
  struct Case {
    std::string name;
    Changeset input;
    std::set<std::string> suppressed;
    Changeset expected;
  };
  const std::vector<Case> cases = {
      {"nothing suppressed", withKeys, {}, withKeys},
      {"no content keys", withoutKeys, {"dek-a"}, withoutKeys},
      {"one suppressed", withKeys, {"dek-a"}, {{"epochs", {ChangesetRow{{"id", "e1"}}}}, {"content_keys", {b}}}},
      {"none of the changeset's", withKeys, {"dek-z"}, withKeys},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SyncEligibilityFilter::excludeSuppressedPersonalContentKeys(c.input, c.suppressed), c.expected);
  }
}

}  // namespace
}  // namespace qv::synchronization
