// Two devices of one account (their own entry database files and node ids,
// one key set) syncing through the loopback service, which decodes what
// each upload really carried.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quillvane/synchronization/http/http_sync_test_support.h"

namespace qv::sync::http {
namespace {

using qv::test::FakeBackend;
using test::HttpSyncDevice;
using test::kPersonalScope;

class HttpSyncDevices : public ::testing::Test {
 protected:
  HttpSyncDevices() {
    backend_.enableSyncService();
    for (auto* device : {&a_, &b_}) {
      device->scopes = {kPersonalScope, "w1", "w2"};
      device->activeWorkspaceDeks = {{"w1", "dek-w1"}, {"w2", "dek-w2"}};
    }
  }

  static std::map<std::string, std::string> liveEpochs(HttpSyncDevice& device) {
    std::map<std::string, std::string> epochs;
    for (const auto& epoch : runTask(device.database->epochsDao().getEpochs()))
      epochs[epoch.id] = epoch.workspaceId.value_or("-") + "|" + epoch.encryptedPayload.value_or("");
    return epochs;
  }
  void addContentKey(HttpSyncDevice& device, const std::string& id, const std::string& domain,
                     const std::string& workspace) {
    runTask(device.database->connection().insert(
        "INSERT INTO content_keys (id, domain, scope_id, created_at, workspace_id, user_id) VALUES (?, ?, ?, ?, ?, ?)",
        {id, domain, std::string(kPersonalScope), std::int64_t{1773129600}, workspace, std::string("alice")}));
  }
  std::vector<std::string> stored(const std::string& table) const {
    std::vector<std::string> rows;
    for (const auto& row : backend_.syncStoredRows())
      if (row.table == table) rows.push_back(row.workspaceId + ":" + row.row.value("id", ""));
    return rows;
  }

  FakeBackend backend_{"alice"};
  HttpSyncDevice a_{backend_};
  HttpSyncDevice b_{backend_};
};

TEST_F(HttpSyncDevices, PrivateAndTeamEpochsEditsAndDeletionsReachTheOtherDevice) {
  ASSERT_NE(a_.nodeId(), b_.nodeId());
  a_.addSealedEpoch("p1");
  a_.addSealedEpoch("p2");
  a_.addSealedEpoch("t1", "w1", "dek-w1");
  runTask(a_.transport().sync());
  runTask(b_.transport().sync());
  EXPECT_EQ(liveEpochs(b_),
            (std::map<std::string, std::string>{{"p1", "-|sealed:p1"}, {"p2", "-|sealed:p2"}, {"t1", "w1|sealed:t1"}}));

  auto edited = schema::EpochsDao::toEntity(runTask(a_.database->epochsDao().getEpoch("p1")));
  edited.encryptedPayload = "sealed:p1:v2";
  runTask(a_.database->epochsDao().updateEpoch(edited));
  runTask(
      a_.database->epochsDao().remove(schema::EpochsDao::toEntity(runTask(a_.database->epochsDao().getEpoch("p2")))));
  runTask(a_.transport().sync());
  runTask(b_.transport().sync());
  EXPECT_EQ(liveEpochs(b_), (std::map<std::string, std::string>{{"p1", "-|sealed:p1:v2"}, {"t1", "w1|sealed:t1"}}));

  // And back: an edit made on B reaches A.
  auto fromB = schema::EpochsDao::toEntity(runTask(b_.database->epochsDao().getEpoch("t1")));
  fromB.encryptedPayload = "sealed:t1:b";
  runTask(b_.database->epochsDao().updateEpoch(fromB));
  runTask(b_.transport().sync());
  runTask(a_.transport().sync());
  EXPECT_EQ(liveEpochs(a_).at("t1"), "w1|sealed:t1:b");
}

TEST_F(HttpSyncDevices, EachRowGoesOnlyToItsOwnScope) {
  a_.addSealedEpoch("p1");
  a_.addSealedEpoch("t1", "w1", "dek-w1");
  a_.addSealedEpoch("t2", "w2", "dek-w2");
  addContentKey(a_, "k-personal", "personal", "w1");
  addContentKey(a_, "k-team", "workspace", "w1");
  runTask(a_.transport().sync());
  EXPECT_THAT(stored("epochs"), ::testing::UnorderedElementsAre("alice:p1", "w1:t1", "w2:t2"));
  // A personal content key never goes to a workspace, even one it names.
  EXPECT_THAT(stored("content_keys"), ::testing::UnorderedElementsAre("alice:k-personal", "w1:k-team"));
}

TEST_F(HttpSyncDevices, NoStoredUploadHoldsAPlaintextTitle) {
  a_.addSealedEpoch("p1");
  schema::EpochEntity plain;
  plain.id = "p-plain";
  plain.title = "Salary negotiation";
  plain.userId = "alice";
  runTask(a_.database->epochsDao().addEpoch(plain));
  EXPECT_ANY_THROW(runTask(a_.transport().sync()));
  for (const auto& row : backend_.syncStoredRows())
    EXPECT_EQ(row.row.dump().find("Salary negotiation"), std::string::npos) << row.row.dump();
  EXPECT_THAT(stored("epochs"), ::testing::Not(::testing::Contains("alice:p-plain")));
}

TEST_F(HttpSyncDevices, ASuppressedContentKeyNeverLeaves) {
  addContentKey(a_, "k-kept", "personal", "");
  addContentKey(a_, "k-suppressed", "personal", "");
  a_.suppressedContentKeys = {"k-suppressed"};
  runTask(a_.transport().sync());
  EXPECT_EQ(stored("content_keys"), (std::vector<std::string>{"alice:k-kept"}));
}

}  // namespace
}  // namespace qv::sync::http
