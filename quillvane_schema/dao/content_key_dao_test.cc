// ContentKeyDao over a real entry database file through the CRDT executor.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "quillvane_schema/dao/content_key_dao.h"
#include "quillvane_schema/tables/tables_test_support.h"

namespace qv::schema::test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr Instant kCreated = Instant::fromSeconds(1700000000);

std::vector<std::string> idsOf(const std::vector<ContentKey>& keys) {
  std::vector<std::string> ids;
  for (const ContentKey& key : keys) ids.push_back(key.id);
  return ids;
}

class ContentKeyDaoTest : public EntryTablesTest {
 protected:
  ContentKey addPersonal(const std::string& id, Instant createdAt, std::optional<std::string> userId = "u1") {
    return run(dao_.addContentKey("personal", id, {.createdAt = createdAt, .userId = std::move(userId)}));
  }
  ContentKey addWorkspace(const std::string& id, Instant createdAt, std::optional<std::string> workspaceId) {
    return run(dao_.addContentKey("workspace", id, {.createdAt = createdAt, .workspaceId = std::move(workspaceId)}));
  }

  std::vector<std::string> warnings_;
  ContentKeyDao dao_{*database_, clock_, [this](const std::string& line) { warnings_.push_back(line); }};
};

TEST_F(ContentKeyDaoTest, AddContentKeyStoresTheRowAndReturnsItAsStored) {
  const ContentKey added = run(dao_.addContentKey("personal", "d1", {.userId = "u1"}));
  EXPECT_EQ(added.id, "d1");
  EXPECT_EQ(added.domain, "personal");
  EXPECT_EQ(added.scopeId, std::nullopt);
  EXPECT_EQ(added.createdAt, Instant::fromSeconds(kT.seconds()));  // now, in whole seconds
  EXPECT_EQ(added.userId, "u1");
  EXPECT_EQ(added.workspaceId, std::nullopt);
  EXPECT_EQ(run(dao_.getContentKey("d1")), added);
  EXPECT_EQ(run(dao_.getContentKey("unknown")), std::nullopt);
}

TEST_F(ContentKeyDaoTest, AddContentKeyForAStoredIdKeepsTheStoredRow) {
  const ContentKey first = addPersonal("d1", kCreated, "u1");
  const ContentKey again = addWorkspace("d1", kCreated + 1h, "ws-1");
  EXPECT_EQ(again, first);
  EXPECT_EQ(rawRows("content_keys").size(), 1u);
}

TEST_F(ContentKeyDaoTest, AddContentKeyForADeletedIdFails) {
  addPersonal("d1", kCreated);
  rawWrite("UPDATE content_keys SET is_deleted = 1 WHERE id = 'd1'");
  try {
    addPersonal("d1", kCreated);
    FAIL() << "a deleted key came back";
  } catch (const DaoStateError& error) {
    EXPECT_EQ(std::string(error.what()), "Failed to insert content key d1");
  }
}

struct OwnerCase {
  const char* name;
  const char* domain;
  std::optional<std::string> storedOwner;
  bool deleted;
  std::int64_t changed;
};

TEST_F(ContentKeyDaoTest, OwnersAreFilledInOnlyOnceAndOnlyForTheirDomain) {
  const std::vector<OwnerCase> cases = {
      {"no owner yet", "personal", std::nullopt, false, 1},
      {"empty owner", "personal", "", false, 1},
      {"owner kept", "personal", "someone", false, 0},
      {"other domain", "workspace", std::nullopt, false, 0},
      {"deleted key", "personal", std::nullopt, true, 0},
  };
  int n = 0;
  for (const OwnerCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "k" + std::to_string(n++);
    run(dao_.addContentKey(c.domain, id, {.createdAt = kCreated, .userId = c.storedOwner}));
    if (c.deleted) rawWrite("UPDATE content_keys SET is_deleted = 1 WHERE id = ?", {id});
    EXPECT_EQ(run(dao_.updateContentKeyUserId(id, "u2")), c.changed);
    const std::string expected = c.changed ? std::string("u2") : c.storedOwner.value_or("(null)");
    const sqlite::Rows rows = select("SELECT user_id FROM content_keys WHERE id = ?", {id});
    if (!c.deleted) {
      EXPECT_EQ(rows.at(0).isNull("user_id") ? "(null)" : rows.at(0).getText("user_id"), expected);
    }
  }
}

TEST_F(ContentKeyDaoTest, WorkspaceOwnerMirrorsThePersonalOne) {
  addWorkspace("w1", kCreated, std::nullopt);
  addWorkspace("w2", kCreated, "ws-old");
  addPersonal("p1", kCreated, std::nullopt);
  EXPECT_EQ(run(dao_.updateContentKeyWorkspaceId("w1", "ws-1")), 1);
  EXPECT_EQ(run(dao_.updateContentKeyWorkspaceId("w2", "ws-1")), 0);
  EXPECT_EQ(run(dao_.updateContentKeyWorkspaceId("p1", "ws-1")), 0);
  EXPECT_EQ(run(dao_.getContentKey("w1"))->workspaceId, "ws-1");
  EXPECT_EQ(run(dao_.getContentKey("w2"))->workspaceId, "ws-old");
  EXPECT_EQ(run(dao_.getContentKey("p1"))->workspaceId, std::nullopt);
}

TEST_F(ContentKeyDaoTest, KeyListsHoldTheirDomainNewestFirst) {
  addPersonal("p-old", kCreated);
  addPersonal("p-new", kCreated + 2h);
  addPersonal("p-mid", kCreated + 1h);
  addWorkspace("w-a", kCreated + 3h, "ws-1");
  addWorkspace("w-b", kCreated + 4h, "ws-2");
  addWorkspace("w-c", kCreated + 5h, "ws-1");

  EXPECT_THAT(idsOf(run(dao_.getLocalPersonalContentKeys())), ElementsAre("p-new", "p-mid", "p-old"));
  EXPECT_THAT(idsOf(run(dao_.getWorkspaceContentKeys("ws-1"))), ElementsAre("w-c", "w-a"));
}

TEST_F(ContentKeyDaoTest, AnUnreadableKeyIsSkippedWithAWarning) {
  addPersonal("p1", kCreated);
  addPersonal("p2", kCreated + 1h);
  rawWrite("UPDATE content_keys SET created_at = 'soon' WHERE id = 'p2'");
  EXPECT_THAT(idsOf(run(dao_.getLocalPersonalContentKeys())), ElementsAre("p1"));
  ASSERT_EQ(warnings_.size(), 1u);
  EXPECT_THAT(warnings_[0], HasSubstr("content_keys"));
  EXPECT_THAT(warnings_[0], HasSubstr("p2"));
}

}  // namespace
}  // namespace qv::schema::test
