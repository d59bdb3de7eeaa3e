// The system user identity over a real entry database file: selection
// order, linking in one transaction, the foreign-user refusal, merged
// personal information, the remembered HTTP user and the selection log.
#include "quillvane/services/identity/system_user_identity_service.h"

#include <gtest/gtest.h>

#include "base/async/run.h"
#include "quillvane/bloc/account_test_support.h"
#include "quillvane/services/profile/preference_store.h"
#include "quillvane_crypto/errors.h"
#include "quillvane_schema/dao/epochs_dao.h"

namespace qv {
namespace {

using schema::UserEntity;
using schema::UserPersonalInformationEntity;

class SystemUserIdentity : public ::testing::Test {
 protected:
  SystemUserIdentity() {
    logger_ = std::make_shared<AppLogger>(LogLevel::trace, sink_);
    preferences_ = std::make_shared<PreferenceStore>(prefsDir_.path() / "prefs.json");
    service_ = std::make_shared<SystemUserIdentityServiceImpl>(database_.get(), logger_, preferences_);
  }

  std::string addUser(const std::string& id, std::optional<std::string> canonical = std::nullopt,
                      const std::string& email = "") {
    UserEntity user;
    user.id = id;
    user.email = email;
    user.authoritativeCanonicalId = std::move(canonical);
    return *runTask(db().usersDao().addUser(user)).id;
  }
  void addInformation(const std::string& userId, UserPersonalInformationEntity information) {
    information.userId = userId;
    runTask(db().userPersonalInformationDao().insertOrUpdateUserPersonalInformation(information));
  }
  void addEpochs(const std::string& userId, int count) {
    for (int i = 0; i < count; ++i) {
      schema::EpochEntity epoch;
      epoch.title = "work";
      epoch.userId = userId;
      epoch.start = Instant::fromSeconds(1735689600 + i * 60);
      runTask(db().epochsDao().addEpoch(epoch));
    }
  }
  SystemUserResolution resolve(std::optional<std::string> canonical = std::nullopt, bool link = false) {
    return runTask(service_->resolvePreferredSystemUser(std::move(canonical), link));
  }
  std::vector<UserEntity> systemUsers() { return runTask(db().usersDao().getSystemUsers()); }
  std::string rememberedKey(const std::string& canonical) {
    runTask(db().ensureOpen());
    return rememberedHttpUserKey(canonical, db().nodeId());
  }
  schema::Database& db() { return *database_.get(); }

  test::TempEntryDatabase database_;
  test::TempDir prefsDir_;
  std::shared_ptr<test::RecordingSink> sink_ = std::make_shared<test::RecordingSink>();
  std::shared_ptr<AppLogger> logger_;
  std::shared_ptr<PreferenceStore> preferences_;
  std::shared_ptr<SystemUserIdentityServiceImpl> service_;
};

TEST_F(SystemUserIdentity, WithNoSystemUserOneIsCreatedWithAnEmptyEmailAndReportedChanged) {
  const SystemUserResolution resolution = resolve("acct-1");
  ASSERT_TRUE(resolution.user.id);
  EXPECT_TRUE(resolution.changed);
  EXPECT_EQ(resolution.user.email, "");
  EXPECT_EQ(resolution.user.authoritativeCanonicalId, "acct-1");
  EXPECT_EQ(resolution.aliasIds, std::vector<std::string>{*resolution.user.id});
  ASSERT_EQ(systemUsers().size(), 1u);
  EXPECT_FALSE(resolve().changed);
}

TEST_F(SystemUserIdentity, ARicherProfileWinsOverMoreEpochsWithoutAnyCanonicalId) {
  const auto busy = addUser("u-busy");
  const auto rich = addUser("u-rich");
  addEpochs(busy, 3);
  addInformation(rich, {.email = "ada@example.com", .firstName = "Ada"});
  const SystemUserResolution resolution = resolve();
  EXPECT_EQ(resolution.user.id, rich);
  EXPECT_FALSE(resolution.changed);
  EXPECT_EQ(resolution.aliasIds.size(), 2u);
}

TEST_F(SystemUserIdentity, EqualRichnessFallsBackToEpochsThenToTheSmallerIdWithoutClocks) {
  const auto a = addUser("u-a");
  const auto b = addUser("u-b");
  EXPECT_EQ(resolve().user.id, a) << "same richness and Epochs: the earlier written row or the smaller id";
  addEpochs(b, 1);
  EXPECT_EQ(resolve().user.id, b);
}

TEST_F(SystemUserIdentity, TheEarlierWrittenRowWinsBetweenEqualUsers) {
  addUser("u-z");
  addUser("u-a");
  EXPECT_EQ(resolve().user.id, "u-z") << "u-z's row clock is earlier than u-a's";
}

TEST_F(SystemUserIdentity, AUserTiedToTheAccountWinsThenLinkingTiesAllAndTheRicherWins) {
  const auto tied = addUser("u-tied", "acct-1");
  const auto rich = addUser("u-rich");
  addInformation(rich, {.email = "ada@example.com", .isEmailVerified = true, .firstName = "Ada", .lastName = "L"});

  EXPECT_EQ(resolve("acct-1").user.id, tied);
  const SystemUserResolution linked = resolve("acct-1", true);
  EXPECT_TRUE(linked.changed);
  EXPECT_EQ(linked.user.id, rich);
  for (const UserEntity& user : systemUsers()) EXPECT_EQ(user.authoritativeCanonicalId, "acct-1") << *user.id;
  EXPECT_TRUE(sink_->contains("[IDENTITY] linked local system user u-rich to canonical principal acct-1"));
  EXPECT_FALSE(resolve("acct-1", true).changed);
}

TEST_F(SystemUserIdentity, AForeignUserFailsLinkingAndValidationAndWritesNoRow) {
  addUser("u-free");
  addUser("u-other", "acct-other");
  EXPECT_THROW(resolve("acct-1", true), ForeignSystemUserIdentityException);
  for (const UserEntity& user : systemUsers()) {
    if (*user.id == "u-free") {
      EXPECT_FALSE(user.authoritativeCanonicalId);
    }
  }
  try {
    runTask(service_->validateAliasesForCanonical("acct-1"));
    FAIL() << "a foreign user passed";
  } catch (const ForeignSystemUserIdentityException& e) {
    EXPECT_STREQ(e.what(), "Local system user is already attached to another account.");
  }
  EXPECT_NO_THROW(runTask(service_->validateAliasesForCanonical("acct-other")));
  try {
    runTask(service_->validateAliasesForCanonical(""));
    FAIL() << "an empty principal passed";
  } catch (const FormatError& e) {
    EXPECT_STREQ(e.what(), "Canonical principal is unavailable.");
  }
}

TEST_F(SystemUserIdentity, MergedInformationFillsEmptyTextsFromAliasesInOrderAndOrsVerified) {
  addInformation("u-1", {.email = "", .firstName = "Ada"});
  addInformation("u-2", {.email = "ada@example.com", .isEmailVerified = true, .firstName = "Other", .username = "ada"});
  addInformation("u-3", {.email = "late@example.com", .lastName = "Lovelace", .username = "late"});
  const auto merged = runTask(service_->resolveMergedPersonalInformation({"u-1", "u-2", "u-3", "u-none"}, "u-1"));
  EXPECT_EQ(merged.userId, "u-1");
  EXPECT_EQ(merged.firstName, "Ada");
  EXPECT_EQ(merged.email, "ada@example.com");
  EXPECT_EQ(merged.lastName, "Lovelace");
  EXPECT_EQ(merged.username, "ada");
  EXPECT_TRUE(merged.isEmailVerified);

  const auto blank = runTask(service_->resolveMergedPersonalInformation({"u-none"}, "u-none"));
  EXPECT_EQ(blank, UserPersonalInformationEntity{.userId = "u-none"});
}

TEST_F(SystemUserIdentity, TheRememberedHttpUserWinsAndIsDroppedOnceDeletedLocally) {
  const auto a = addUser("u-a", "acct-1");
  const auto b = addUser("u-b", "acct-1");
  const std::string key = rememberedKey("acct-1");
  runTask(preferences_->setString(key, b));
  EXPECT_EQ(resolve("acct-1").user.id, b);
  runTask(db().usersDao().deleteUser(b));
  EXPECT_EQ(resolve("acct-1").user.id, a);
  EXPECT_FALSE(preferences_->containsKey(key));
}

TEST_F(SystemUserIdentity, AReceivedChangesetRemembersItsOneSystemRowOfTheAccount) {
  addUser("u-a", "acct-1");
  addUser("u-b", "acct-1");
  addUser("u-c", "acct-1");
  const std::string key = rememberedKey("acct-1");
  const nlohmann::json rowC{{"id", "u-c"}, {"canonical_id", "acct-1"}, {"type", "system"}, {"is_deleted", 0}};
  const nlohmann::json rowA{{"id", "u-a"}, {"canonical_id", "acct-1"}, {"type", "system"}, {"is_deleted", 0}};
  const nlohmann::json rowB{{"id", "u-b"}, {"canonical_id", "acct-1"}, {"type", "system"}, {"is_deleted", false}};

  EXPECT_TRUE(runTask(service_->rememberHttpPrincipalUser("acct-1", {rowA})));
  EXPECT_EQ(preferences_->getString(key), "u-a");
  EXPECT_FALSE(runTask(service_->rememberHttpPrincipalUser("acct-1", {rowA})));

  EXPECT_FALSE(runTask(service_->rememberHttpPrincipalUser("acct-1", {rowA, rowB})))
      << "two rows of the account keep the remembered one that is not excluded";
  EXPECT_EQ(preferences_->getString(key), "u-a");

  nlohmann::json deletedA = rowA;
  deletedA["is_deleted"] = 1;
  EXPECT_TRUE(runTask(service_->rememberHttpPrincipalUser("acct-1", {deletedA, rowB})));
  EXPECT_EQ(preferences_->getString(key), "u-b");

  nlohmann::json foreignB = rowB;
  foreignB["canonical_id"] = "acct-2";
  EXPECT_TRUE(runTask(service_->rememberHttpPrincipalUser("acct-1", {rowA, foreignB, rowB})));
  EXPECT_EQ(preferences_->getString(key), "u-a");
  const nlohmann::json integrationA{{"id", "u-a"}, {"type", "integration"}};
  EXPECT_TRUE(runTask(service_->rememberHttpPrincipalUser("acct-1", {integrationA, rowB, rowC})));
  EXPECT_FALSE(preferences_->containsKey(key)) << "an excluded remembered id is removed, two candidates store none";
}

TEST_F(SystemUserIdentity, TheSelectionIsLoggedOnceUntilItChanges) {
  addUser("u-a");
  addUser("u-b");
  resolve();
  resolve();
  const auto countSelections = [&] {
    return std::count_if(sink_->lines.begin(), sink_->lines.end(),
                         [](const std::string& line) { return line.find("preferred-user selection") != std::string::npos; });
  };
  EXPECT_EQ(countSelections(), 1);
  // The logger redacts the listed users' structured part.
  EXPECT_TRUE(sink_->contains("[IDENTITY] preferred-user selection canonical_id=none selected=u-a candidates=2 ordered="))
      << ::testing::PrintToString(sink_->lines);
  addEpochs("u-b", 1);
  resolve();
  EXPECT_EQ(countSelections(), 2);
}

TEST_F(SystemUserIdentity, OwnershipEvidenceNamesLiveSystemUsersAndOwnersOfUnscopedPrivateEpochs) {
  addUser("u-b");
  addUser("u-a");
  const std::string gone = addUser("u-gone");
  runTask(db().connection().customStatement("UPDATE users SET is_deleted = 1 WHERE id = ?1", {gone}));
  const auto addEpoch = [&](const std::string& userId, const std::string& visibility, std::optional<std::string> workspace,
                            bool deleted) {
    schema::EpochEntity epoch;
    epoch.title = "work";
    epoch.userId = userId;
    epoch.visibility = visibility;
    epoch.workspaceId = std::move(workspace);
    epoch.start = Instant::fromSeconds(1735689600);
    const schema::EpochEntity stored = runTask(db().epochsDao().addEpoch(epoch));
    if (deleted) runTask(db().epochsDao().remove(stored));
  };
  addEpoch("u-old", "private", std::nullopt, /*deleted=*/true);
  addEpoch("u-a", "private", std::string(), false);
  addEpoch("u-team", "team", std::string("ws-1"), false);
  addEpoch("u-ws", "private", std::string("ws-1"), false);
  const recovery::LocalIdentityOwnershipEvidence evidence = runTask(service_->readOwnershipEvidence(" principal "));
  EXPECT_EQ(evidence.systemAliasIds(), (std::vector<std::string>{"u-a", "u-b"}));
  EXPECT_EQ(evidence.historyAliasIds(), (std::vector<std::string>{"u-a", "u-old"}));
  EXPECT_EQ(evidence.nominatedAliasIds(), (std::vector<std::string>{"u-a", "u-b", "u-old"}));

  EXPECT_THROW(runTask(service_->readOwnershipEvidence("  ")), FormatError);
  addEpoch("u-a ", "private", std::nullopt, false);
  EXPECT_THROW(runTask(service_->readOwnershipEvidence("principal")), crypto::FormatError);
}

}  // namespace
}  // namespace qv
