// The device wraps and latest key ids documents, warm-up, the durable-UMK
// check, the removal and pruning helpers and the account user id.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "base/async/combinators.h"
#include "base/async/run.h"
#include "quillvane/services/keys/account_user_id.h"
#include "quillvane/services/keys/key_manager_errors.h"
#include "quillvane/services/keys/testing/key_manager_world.h"
#include "quillvane_crypto/errors.h"

namespace qv::keys::test {
namespace {

using crypto::SecretKey;
using OrderedJson = nlohmann::ordered_json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

SecretKey keyOf(std::uint8_t fill) { return SecretKey(crypto::Bytes(32, fill)); }

class DeviceWrapStorageTest : public ::testing::Test {
 protected:
  void SetUp() override { world_.signIn("u1"); }

  KeyManagerWorld world_;
  std::unique_ptr<EpochKeyManager> manager_ = world_.newManager();
  EpochKeyManagerTestAccess access_{*manager_};
};

TEST_F(DeviceWrapStorageTest, AFreshManagerWarmsUpToTheStoredKeys) {
  runTask(access_.persistDeviceWrap(keyOf(9), "umk-1", "umk"));
  access_.workspaceMemberUserIds()["w1"] = "member-1";
  runTask(access_.persistDeviceWrap(keyOf(7), "tk-1", "tk", "w1"));

  const OrderedJson document = world_.document("epoch_device_wraps_v1");
  const OrderedJson umk = document["umk"]["umk-1"];
  EXPECT_EQ(umk["scope"], "umk");
  EXPECT_EQ(umk["wrap_type"], "device");
  EXPECT_EQ(umk["user_id"], "u1");
  EXPECT_EQ(OrderedJson::parse(umk["ciphertext"].get<std::string>())["kek"],
            OrderedJson({{"type", "device"}, {"params", OrderedJson::object()}, {"wrap_id", umk["wrap_id"]}}));
  EXPECT_EQ(document["tk"]["w1"]["tk-1"]["member_user_id"], "member-1");
  EXPECT_EQ(document["tk"]["w1"]["tk-1"]["user_id"], nullptr);

  auto fresh = world_.newManager();
  EpochKeyManagerTestAccess freshAccess(*fresh);
  runTask(fresh->warmup());
  EXPECT_TRUE(freshAccess.warmedUp());
  EXPECT_EQ(freshAccess.umkKeysById().at("umk-1"), keyOf(9));
  EXPECT_EQ(freshAccess.tkKeysByWorkspace().at("w1").at("tk-1"), keyOf(7));
  EXPECT_EQ(freshAccess.workspaceMemberUserIds().at("w1"), "member-1");
  EXPECT_TRUE(world_.log().contains("[Device Wrap] Successfully loaded UMK device wrap: keyId=umk-1"));
  EXPECT_TRUE(world_.log().contains("[Device Wrap] Loading 1 TK wrap(s) for workspace: w1"));
}

TEST_F(DeviceWrapStorageTest, TwentyConcurrentWrapStoresAllSurvive) {
  std::vector<Task<void>> stores;
  for (int i = 0; i < 20; ++i) {
    stores.push_back(access_.persistDeviceWrap(keyOf(static_cast<std::uint8_t>(i)), "umk-" + std::to_string(i), "umk"));
  }
  runTask(whenAll(std::move(stores)));
  EXPECT_EQ(world_.document("epoch_device_wraps_v1")["umk"].size(), 20u);
  auto fresh = world_.newManager();
  runTask(fresh->warmup());
  EpochKeyManagerTestAccess freshAccess(*fresh);
  ASSERT_EQ(freshAccess.umkKeysById().size(), 20u);
  EXPECT_EQ(freshAccess.umkKeysById().at("umk-13"), keyOf(13));
}

TEST_F(DeviceWrapStorageTest, StoringRefusalsLeaveTheDocumentAsItWas) {
  runTask(access_.persistDeviceWrap(keyOf(9), "umk-1", "umk"));
  const std::optional<std::string> before = world_.stored("epoch_device_wraps_v1");

  try {
    runTask(access_.persistDeviceWrap(keyOf(8), "umk-1", "umk", std::nullopt, {}, true));
    ADD_FAILURE();
  } catch (const crypto::StateError& error) {
    EXPECT_STREQ(error.what(), "A device wrap for this Personal key already exists.");
  }
  // A team key without a workspace, or without anyone to bind it to.
  runTask(access_.persistDeviceWrap(keyOf(8), "tk-1", "tk"));
  crypto::KeyWrapRecord homeless;
  homeless.keyId = "tk-2";
  homeless.scope = "tk";
  runTask(access_.storeDeviceWrap(homeless));
  EXPECT_EQ(world_.stored("epoch_device_wraps_v1"), before);

  KeyManagerWorld anonymous;
  auto other = anonymous.newManager();
  runTask(EpochKeyManagerTestAccess(*other).persistDeviceWrap(keyOf(8), "tk-1", "tk", "w1"));
  EXPECT_EQ(anonymous.stored("epoch_device_wraps_v1"), std::nullopt);
  EXPECT_TRUE(anonymous.log().contains("Skipped device wrap persist due to missing identity (scope=tk, workspace=w1)"));
}

TEST_F(DeviceWrapStorageTest, ARefusedPersonalGuardWritesNothing) {
  KeyManagerWorld guarded({.personalDekStorageGuard = []() -> Task<void> {
    throw std::runtime_error("Local recovery is pending.");
    co_return;
  }});
  guarded.signIn("u1");
  auto manager = guarded.newManager();
  EXPECT_THROW(runTask(EpochKeyManagerTestAccess(*manager).persistDeviceWrap(keyOf(9), "umk-1", "umk")),
               std::runtime_error);
  EXPECT_EQ(guarded.stored("epoch_device_wraps_v1"), std::nullopt);
}

TEST_F(DeviceWrapStorageTest, AnUnreadableDocumentIsRefusedAndKeptByteForByte) {
  const std::string corrupt = "{\"umk\": {\"umk-0\": {\"wrap_id\": \"truncated";
  world_.store("epoch_device_wraps_v1", corrupt);
  EXPECT_THROW(runTask(access_.persistDeviceWrap(keyOf(9), "umk-1", "umk")), UnreadableKeyDocumentError);
  EXPECT_THROW(runTask(manager_->warmup()), UnreadableKeyDocumentError);
  EXPECT_FALSE(access_.warmedUp());
  EXPECT_THROW(runTask(access_.removeJsonKeyFromStorage("tk", "epoch_device_wraps_v1")), UnreadableKeyDocumentError);
  EXPECT_EQ(world_.stored("epoch_device_wraps_v1"), corrupt);
}

TEST_F(DeviceWrapStorageTest, LatestKeyIdsRoundTripWithRevocationsSorted) {
  access_.latestUmkKid() = "umk-2";
  access_.latestTkKids() = {{"w1", "tk-1"}};
  access_.revokedTkWorkspaces() = {"w9", "w3", "w5"};
  runTask(access_.persistLatestKids());
  EXPECT_EQ(*world_.stored("epoch_latest_kids_v1"),
            R"({"umk":"umk-2","tk":{"w1":"tk-1"},"revoked_tk_workspaces":["w3","w5","w9"]})");

  world_.store("epoch_latest_kids_v1", R"({"tk":{"w2":"tk-2"},"revoked_tk_workspaces":["w4","",7]})");
  runTask(access_.loadLatestKids());
  EXPECT_EQ(access_.latestUmkKid(), std::nullopt);
  EXPECT_EQ(access_.latestTkKids(), (std::map<std::string, std::string>{{"w2", "tk-2"}}));
  EXPECT_EQ(access_.revokedTkWorkspaces(), (std::set<std::string>{"w4"}));
}

TEST_F(DeviceWrapStorageTest, DurableUmkCheckReadsWithoutCreatingAnything) {
  EXPECT_EQ(runTask(access_.readDurableUmk("umk-1")), std::nullopt);
  EXPECT_EQ(world_.stored("epoch_device_kek_v1"), std::nullopt);
  runTask(access_.persistDeviceWrap(keyOf(9), "umk-1", "umk"));
  EXPECT_EQ(runTask(access_.readDurableUmk("umk-1")), keyOf(9));
  EXPECT_EQ(runTask(access_.readDurableUmk("umk-2")), std::nullopt);
  // Warm-up, unlike the check, creates a missing device key.
  runTask(world_.storage().remove("epoch_device_kek_v1"));
  EXPECT_EQ(runTask(access_.readDurableUmk("umk-1")), std::nullopt);
  runTask(manager_->warmup());
  EXPECT_NE(world_.stored("epoch_device_kek_v1"), std::nullopt);
  EXPECT_TRUE(world_.log().contains("[Device Wrap] Failed to unwrap UMK device wrap: keyId=umk-1"));
}

TEST_F(DeviceWrapStorageTest, RemovalAndPruningKeepDocumentsReadable) {
  world_.store("epoch_latest_kids_v1", R"({"tk":{"w1":"t"}})");
  runTask(access_.removeJsonKeyFromStorage("tk", "epoch_latest_kids_v1"));
  EXPECT_EQ(world_.stored("epoch_latest_kids_v1"), std::nullopt);

  world_.store("epoch_dek_wraps_v1",
               R"({"personal":{"a":{"dek_id":"d1"},"b":{"dek_id":"d2"},"c":{"other":1},"d":"text"}})");
  runTask(access_.retainJsonEntriesInStorage({"d1"}, "personal", "epoch_dek_wraps_v1", "dek_id"));
  EXPECT_EQ(*world_.stored("epoch_dek_wraps_v1"), R"({"personal":{"a":{"dek_id":"d1"}}})");

  world_.store("epoch_device_wraps_v1", R"({"umk":{"k1":{}},"tk":{}})");
  runTask(access_.retainJsonEntriesInStorage({}, "umk", "epoch_device_wraps_v1"));
  EXPECT_EQ(*world_.stored("epoch_device_wraps_v1"), R"({"tk":{}})");
  world_.store("epoch_recovery_wraps_v2",
               R"({"version":2,"umk":{"k1":{"key_id":"k1"}},"tk":{},"legacy_unclassified":[]})");
  runTask(access_.retainJsonEntriesInStorage({}, "umk", "epoch_recovery_wraps_v2", "key_id"));
  EXPECT_EQ(*world_.stored("epoch_recovery_wraps_v2"), R"({"version":2,"umk":{},"tk":{},"legacy_unclassified":[]})");

  world_.store("epoch_dek_wraps_v1", "not json");
  EXPECT_THROW(runTask(access_.retainJsonEntriesInStorage({}, "personal", "epoch_dek_wraps_v1")),
               UnreadableKeyDocumentError);
  EXPECT_TRUE(world_.log().contains("Failed to prune personal entries from epoch_dek_wraps_v1"));
}

TEST_F(DeviceWrapStorageTest, RemovingTeamWrapsClearsBothStores) {
  runTask(access_.persistDeviceWrap(keyOf(9), "umk-1", "umk"));
  runTask(access_.persistDeviceWrap(keyOf(7), "tk-1", "tk", "w1"));
  runTask(access_.removeTeamWrapsFromStorage());
  EXPECT_FALSE(world_.document("epoch_device_wraps_v1").contains("tk"));
  EXPECT_TRUE(world_.document("epoch_device_wraps_v1")["umk"].contains("umk-1"));
  EXPECT_EQ(world_.stored("epoch_recovery_wraps_v2"), std::nullopt);

  world_.store("epoch_recovery_wraps_v2", R"({"version":2,"umk":{},"legacy_unclassified":[]})");
  runTask(access_.removeTeamWrapsFromStorage());
  EXPECT_EQ(*world_.stored("epoch_recovery_wraps_v2"), R"({"version":2,"umk":{},"legacy_unclassified":[],"tk":{}})");
  world_.store("epoch_recovery_wraps_v2", R"({"version":3})");
  EXPECT_THROW(runTask(access_.removeTeamWrapsFromStorage()), crypto::StateError);
}

TEST(AccountUserId, FirstNonEmptyClaimOfTheAccessToken) {
  struct Case {
    std::string token;
    std::optional<std::string> userId;
  };
  const std::vector<Case> cases = {
      {accessTokenWithClaims({{"sub", "u-1"}, {"id", "u-2"}}), "u-1"},
      {accessTokenWithClaims({{"sub", ""}, {"id", "u-2"}}), "u-2"},
      {accessTokenWithClaims({{"user_id", 42}}), "42"},
      {accessTokenWithClaims({{"sub", nullptr}, {"uuid", "u-4"}}), "u-4"},
      {accessTokenWithClaims({{"email", "a@b"}}), std::nullopt},
      {"not-a-token", std::nullopt},
      {"a.!!!.c", std::nullopt},
  };
  for (const Case& row : cases) {
    std::vector<std::string> lines;
    EXPECT_EQ(accountUserIdFromAccessToken(row.token, [&](const std::string& line) { lines.push_back(line); }),
              row.userId)
        << row.token;
    EXPECT_EQ(lines.size(), row.userId ? 0u : 1u) << row.token;
  }
}

}  // namespace
}  // namespace qv::keys::test
