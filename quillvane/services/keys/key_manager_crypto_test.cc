// The key manager's crypto core: the device KEK, wrap identities, the KEK
// chosen for a stored wrap, the tolerant unwrap's failure codes and the exact
// recovery unwraps.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/async/combinators.h"
#include "base/async/run.h"
#include "base/ids/uuid.h"
#include "quillvane/services/keys/testing/key_manager_world.h"
#include "quillvane/services/keys/testing/sealed_wraps.h"
#include "quillvane_crypto/base64url.h"
#include "quillvane_crypto/dek_wrap.h"
#include "quillvane_crypto/hkdf.h"
#include "quillvane_crypto/info_strings.h"
#include "quillvane_crypto/key_wrap_v1.h"
#include "quillvane_crypto/records/key_manager_errors.h"
#include "quillvane_crypto/wrap_ciphertext.h"

namespace qv::keys::test {
namespace {

using crypto::KeyWrapRecord;
using crypto::SecretKey;
using OrderedJson = nlohmann::ordered_json;
using ::testing::HasSubstr;

SecretKey keyOf(std::uint8_t fill) { return SecretKey(crypto::Bytes(32, fill)); }

// The same record with its unauthenticated kek block replaced.
KeyWrapRecord withKekBlock(KeyWrapRecord record, const OrderedJson& kekBlock) {
  OrderedJson envelope = OrderedJson::parse(record.ciphertext);
  envelope["kek"] = kekBlock;
  record.ciphertext = envelope.dump();
  return record;
}

class KeyManagerCryptoTest : public ::testing::Test {
 protected:
  KeyManagerWorld world_;
  std::unique_ptr<EpochKeyManager> manager_ = world_.newManager();
  EpochKeyManagerTestAccess access_{*manager_};
};

TEST_F(KeyManagerCryptoTest, DeviceKekIsCreatedOnceAndReadBackAsStored) {
  EXPECT_EQ(world_.stored("epoch_device_kek_v1"), std::nullopt);
  const SecretKey first = runTask(access_.loadOrCreateDeviceKek());
  EXPECT_EQ(first.size(), 32u);
  EXPECT_EQ(world_.stored("epoch_device_kek_v1"), crypto::b64UrlNoPad(first.bytes()));
  EXPECT_EQ(runTask(access_.loadOrCreateDeviceKek()), first);
  // Another session's manager over the same storage reads the same key.
  auto other = world_.newManager();
  EXPECT_EQ(runTask(EpochKeyManagerTestAccess(*other).loadOrCreateDeviceKek()), first);
}

TEST_F(KeyManagerCryptoTest, TwentyConcurrentFirstUsesShareOneDeviceKek) {
  std::vector<Task<SecretKey>> uses;
  for (int i = 0; i < 20; ++i) uses.push_back(access_.loadOrCreateDeviceKek());
  const std::vector<SecretKey> keys = runTask(whenAll(std::move(uses)));
  const SecretKey stored(crypto::decodeB64(*world_.stored("epoch_device_kek_v1")));
  for (const SecretKey& key : keys) EXPECT_EQ(key, stored);
}

TEST_F(KeyManagerCryptoTest, AadOfTeamKeysNeedsAWorkspaceAndAMember) {
  KeyIdentityContext identity{.userId = "u1", .memberUserIds = {{"w2", "m2"}}};
  const auto umk = runTask(access_.buildAad({}, "k", "umk", std::nullopt, "wrap", "device"));
  EXPECT_EQ(umk, umkAad("wrap", "device", "k"));
  const auto member = runTask(access_.buildAad(identity, "k", "tk", "w2", "wrap", "device"));
  ASSERT_TRUE(member);
  EXPECT_EQ((*member)["member_user_id"], "m2");
  EXPECT_EQ(runTask(access_.buildAad(identity, "k", "tk", "w9", "wrap", "device")).value()["member_user_id"], "u1");
  EXPECT_EQ(runTask(access_.buildAad(identity, "k", "tk", std::nullopt, "wrap", "device")), std::nullopt);
  // No identity and no access token: nothing to bind to.
  EXPECT_EQ(runTask(access_.buildAad({}, "k", "tk", "w9", "wrap", "device")), std::nullopt);
  world_.signIn("account-7");
  EXPECT_EQ(runTask(access_.buildAad({}, "k", "tk", "w9", "wrap", "device")).value()["member_user_id"], "account-7");
}

TEST_F(KeyManagerCryptoTest, KekDerivationRefusesIncompleteKekBlocks) {
  const KeyWrapRecord record = umkRecord("w-1", "recovery", "k");
  struct Case {
    OrderedJson kekBlock;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{{"type", "recovery"}}, "Missing recovery params for wrap w-1"},
      {{{"type", "recovery"}, {"params", OrderedJson::object()}}, "Missing recovery salt for wrap w-1"},
      {{{"type", "recovery_password"}}, "Missing recovery password params for wrap w-1"},
      {{{"type", "recovery_password"}, {"params", OrderedJson::object()}}, "Missing recovery password salt for wrap w-1"},
      {{{"type", "umk_keypair"}}, "Missing umk_keypair params for wrap w-1"},
      {{{"type", "umk_keypair"}, {"params", {{"salt", "AA"}}}}, "Invalid umk_keypair params for wrap w-1"},
      {{{"type", "umk_keypair"}, {"params", {{"salt", "AA"}, {"sender_pubkey", "AA"}, {"recipient_umk_key_id", "r"}}}},
       "UMK keypair record not available for umk_keypair unwrap. Ensure keypair is fetched before importing TK "
       "wraps."},
      {{{"type", "quantum"}}, "Unsupported wrap kek type: quantum"},
      {{{"type", "recovery"}, {"params", {{"salt", "AAAA"}}}}, "Recovery input is required for recovery wrap"},
  };
  for (const Case& row : cases) {
    try {
      runTask(access_.deriveKek(keyOf(1), {}, row.kekBlock, std::nullopt, std::nullopt, record));
      ADD_FAILURE() << row.kekBlock.dump();
    } catch (const std::exception& error) {
      EXPECT_EQ(std::string(error.what()), row.message) << row.kekBlock.dump();
    }
  }
  EXPECT_THROW(runTask(access_.deriveKek(keyOf(1), {}, {{"type", "recovery"}, {"params", {{"salt", "AAAA"}}}},
                                         std::nullopt, SecretKey(), record)),
               crypto::RecoveryInputRequiredException);
  // The block's type wins over the record's.
  EXPECT_EQ(runTask(access_.deriveKek(keyOf(1), {}, {{"type", "device"}}, std::nullopt, std::nullopt, record)),
            keyOf(1));
}

TEST_F(KeyManagerCryptoTest, TolerantUnwrapReportsEachFailureByItsCode) {
  const SecretKey deviceKek = keyOf(1);
  const OrderedJson deviceBlock = {{"type", "device"}, {"params", OrderedJson::object()}, {"wrap_id", "wd"}};
  const KeyWrapRecord deviceUmk =
      sealedWrap(umkAad("wd", "device", "k1"), deviceKek, deviceBlock, keyOf(9), umkRecord("wd", "device", "k1"));
  KeyWrapRecord teamWrap = umkRecord("wt", "device", "t1");
  teamWrap.scope = "tk";
  teamWrap.workspaceId = "w1";
  teamWrap = sealedWrap(OrderedJson::object(), deviceKek, deviceBlock, keyOf(9), teamWrap);
  KeyWrapRecord notJson = deviceUmk;
  notJson.ciphertext = "neither JSON nor base64 of JSON!";
  const OrderedJson grantBlock = {{"type", "umk_keypair"},
                           {"params", {{"sender_pubkey", "AA"}, {"salt", "AA"}, {"recipient_umk_key_id", "umk-r"}}}};

  struct Case {
    std::string name;
    KeyWrapRecord record;
    SecretKey deviceKek;
    std::string code;
    std::optional<std::string> recipient;
  };
  const std::vector<Case> cases = {
      {"ciphertext is no envelope", notJson, deviceKek, "parse_envelope_failed", std::nullopt},
      {"Access Code wrap without the code", accessCodeWrap(generateUuidV4(), "k1", keyOf(9)), deviceKek,
       "derive_kek_failed", std::nullopt},
      {"team key grant without a cached key pair", withKekBlock(teamWrap, grantBlock), deviceKek, "derive_kek_failed",
       "umk-r"},
      {"team key wrap with nobody to bind it to", teamWrap, deviceKek, "missing_identity", std::nullopt},
      {"another device's key", deviceUmk, keyOf(2), "unwrap_failed", std::nullopt},
  };
  for (const Case& row : cases) {
    std::vector<KeyUnwrapFailure> failures;
    const auto opened = runTask(
        access_.tryUnwrap(row.record, row.deviceKek, {}, [&](const KeyUnwrapFailure& f) { failures.push_back(f); }));
    EXPECT_EQ(opened, std::nullopt) << row.name;
    ASSERT_EQ(failures.size(), 1u) << row.name;
    EXPECT_EQ(failures[0].code, row.code) << row.name;
    EXPECT_EQ(failures[0].recipientUmkKeyId, row.recipient) << row.name;
    EXPECT_EQ(failures[0].record, row.record) << row.name;
    EXPECT_EQ(failures[0].error != nullptr, row.code != "missing_identity") << row.name;
  }
  // Without a collector the same failures are trace lines, never raised.
  EXPECT_EQ(runTask(access_.tryUnwrap(notJson, deviceKek, {}, {})), std::nullopt);
  EXPECT_TRUE(world_.log().contains("Failed to parse keywrap envelope"));
  EXPECT_EQ(runTask(access_.tryUnwrap(teamWrap, deviceKek, {}, {})), std::nullopt);
  EXPECT_TRUE(world_.log().contains("Missing identity to unwrap tk wrap wt"));
}

TEST_F(KeyManagerCryptoTest, LegacyUserBoundUmkWrapOpensThroughTheRetry) {
  const SecretKey deviceKek = keyOf(1);
  OrderedJson legacyAad = umkAad("wl", "device", "k1");
  legacyAad["user_id"] = "old-user";
  KeyWrapRecord legacy = umkRecord("wl", "device", "k1");
  legacy.userId = "old-user";
  legacy = sealedWrap(legacyAad, deviceKek, {{"type", "device"}, {"params", OrderedJson::object()}, {"wrap_id", "wl"}},
                      keyOf(9), legacy);
  std::vector<KeyUnwrapFailure> failures;
  const auto opened =
      runTask(access_.tryUnwrap(legacy, deviceKek, {}, [&](const KeyUnwrapFailure& f) { failures.push_back(f); }));
  EXPECT_EQ(opened, keyOf(9));
  EXPECT_TRUE(failures.empty());
  EXPECT_TRUE(world_.log().contains("[Unwrap AAD] Retrying legacy UMK AAD for wrap wl: "));

  // The same wrap without the record's user id has nothing to retry with.
  KeyWrapRecord anonymous = legacy;
  anonymous.userId.reset();
  EXPECT_EQ(
      runTask(access_.tryUnwrap(anonymous, deviceKek, {}, [&](const KeyUnwrapFailure& f) { failures.push_back(f); })),
      std::nullopt);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].code, "unwrap_failed");
}

TEST_F(KeyManagerCryptoTest, LegacyUserBoundAccessCodeWrapUsesTheUserBoundLabel) {
  const std::string wrapId = generateUuidV4();
  const SecretKey kek =
      crypto::deriveRecoveryKekV1(crypto::InfoStrings::umkRecoveryKek("old-user"), kAccessCode.bytes(), kSalt16);
  OrderedJson aad = umkAad(wrapId, "recovery", "k1");
  aad["user_id"] = "old-user";
  KeyWrapRecord record = umkRecord(wrapId, "recovery", "k1");
  record.userId = "old-user";
  record = sealedWrap(aad, kek,
                      {{"type", "recovery"}, {"params", {{"salt", crypto::b64UrlNoPad(kSalt16)}}}, {"wrap_id", wrapId}},
                      keyOf(9), record);
  EXPECT_EQ(runTask(access_.tryUnwrap(
                record, keyOf(0), {}, [](const KeyUnwrapFailure&) {}, std::nullopt, kAccessCode)),
            keyOf(9));
}

class RecoveryExactTest : public KeyManagerCryptoTest {
 protected:
  void SetUp() override {
    access_.umkKeysById()["k1"] = keyOf(9);
    access_.latestUmkKid() = "k1";
  }
  const std::string wrapId_ = generateUuidV4();
  const KeyWrapRecord wrap_ = accessCodeWrap(wrapId_, "k1", keyOf(9));
};

TEST_F(RecoveryExactTest, VerifiesOnlyAWrapOfTheAuthoritativeUmkUnderItsOwnAccessCode) {
  EXPECT_TRUE(runTask(manager_->verifyRecoveryWrapExact(wrap_, std::nullopt, kAccessCode)));
  EXPECT_FALSE(runTask(manager_->verifyRecoveryWrapExact(wrap_, std::nullopt, SecretKey(crypto::asBytes("wrong")))));
  EXPECT_FALSE(runTask(manager_->verifyRecoveryWrapExact(wrap_, std::nullopt, std::nullopt)));
  // A wrap of another key under the same id, or bound to another wrap id.
  EXPECT_FALSE(
      runTask(manager_->verifyRecoveryWrapExact(accessCodeWrap(wrapId_, "k1", keyOf(8)), std::nullopt, kAccessCode)));
  KeyWrapRecord renamed = wrap_;
  renamed.wrapId = generateUuidV4();
  EXPECT_FALSE(runTask(manager_->verifyRecoveryWrapExact(renamed, std::nullopt, kAccessCode)));
  access_.latestUmkKid() = "k2";
  EXPECT_FALSE(runTask(manager_->verifyRecoveryWrapExact(wrap_, std::nullopt, kAccessCode)));
}

TEST_F(RecoveryExactTest, AKekBlockRewrittenToDeviceNeverOpens) {
  // With the device type the zero key would be the KEK: a forged wrap sealed
  // under it must not pass for an Access Code wrap.
  const OrderedJson deviceBlock = {{"type", "device"}, {"params", OrderedJson::object()}, {"wrap_id", wrapId_}};
  const KeyWrapRecord forged = sealedWrap(umkAad(wrapId_, "recovery", "k1"), keyOf(0), deviceBlock, keyOf(9),
                                          umkRecord(wrapId_, "recovery", "k1"));
  const KeyWrapRecord rewritten = withKekBlock(wrap_, deviceBlock);
  for (const KeyWrapRecord& record : {forged, rewritten}) {
    EXPECT_FALSE(runTask(manager_->verifyRecoveryWrapExact(record, std::nullopt, kAccessCode)));
    EXPECT_EQ(runTask(manager_->unwrapRecoveryCandidateUmkExact(record, "k1", std::nullopt, kAccessCode)),
              std::nullopt);
  }
  // A block naming Access Password on an Access Code record is refused too.
  const KeyWrapRecord otherType = withKekBlock(
      wrap_,
      {{"type", "recovery_password"}, {"params", {{"salt", crypto::b64UrlNoPad(kSalt16)}}}, {"wrap_id", wrapId_}});
  EXPECT_EQ(runTask(manager_->unwrapRecoveryCandidateUmkExact(otherType, "k1", "pw", kAccessCode)), std::nullopt);
}

TEST_F(RecoveryExactTest, CandidateUmkOpensWithItsExpectedKeyIdInAnyCase) {
  EXPECT_EQ(runTask(manager_->unwrapRecoveryCandidateUmkExact(wrap_, "K1", std::nullopt, kAccessCode)), keyOf(9));
  EXPECT_EQ(runTask(manager_->unwrapRecoveryCandidateUmkExact(wrap_, "k2", std::nullopt, kAccessCode)), std::nullopt);
  KeyWrapRecord team = wrap_;
  team.scope = "tk";
  EXPECT_EQ(runTask(manager_->unwrapRecoveryCandidateUmkExact(team, "k1", std::nullopt, kAccessCode)), std::nullopt);
}

TEST_F(RecoveryExactTest, CandidatePersonalDekBindsLowerCasedIds) {
  crypto::DekWrap dekWrap(crypto::SecureRandom::instance(), {});
  const crypto::PersonalDekAadParams aad{
      .wrapId = "wrap-a", .dekId = "dek-a", .accessKeyId = "umk-a", .userId = std::nullopt};
  crypto::DekWrapRecord record;
  record.storedWrapId = "wrap-a";
  record.dekId = "DEK-A";
  record.accessKeyId = "UMK-A";
  record.ciphertext = crypto::encodeWrapCiphertext(dekWrap.wrapPersonalDek(keyOf(5), aad, keyOf(9)));
  EXPECT_EQ(runTask(manager_->unwrapRecoveryCandidatePersonalDekExact(record, keyOf(9), "Dek-A", "umk-A")), keyOf(5));
  EXPECT_EQ(runTask(manager_->unwrapRecoveryCandidatePersonalDekExact(record, keyOf(8), "dek-a", "umk-a")),
            std::nullopt);
  EXPECT_EQ(runTask(manager_->unwrapRecoveryCandidatePersonalDekExact(record, SecretKey(crypto::Bytes(31, 9)), "dek-a",
                                                                      "umk-a")),
            std::nullopt);

  // An older user-bound wrap opens with the record's user id.
  crypto::PersonalDekAadParams bound = aad;
  bound.userId = "u-old";
  record.ciphertext = crypto::encodeWrapCiphertext(dekWrap.wrapPersonalDek(keyOf(5), bound, keyOf(9)));
  EXPECT_EQ(runTask(manager_->unwrapRecoveryCandidatePersonalDekExact(record, keyOf(9), "dek-a", "umk-a")),
            std::nullopt);
  record.userId = "u-old";
  EXPECT_EQ(runTask(manager_->unwrapRecoveryCandidatePersonalDekExact(record, keyOf(9), "dek-a", "umk-a")), keyOf(5));
}

TEST(ConstantTimeBytesEqual, ComparesLengthsFirst) {
  EXPECT_TRUE(crypto::constantTimeEquals({}, {}));
  EXPECT_FALSE(crypto::constantTimeEquals(crypto::Bytes(31, 1), crypto::Bytes(32, 1)));
  EXPECT_FALSE(crypto::constantTimeEquals(crypto::Bytes{1, 2}, crypto::Bytes{1, 3}));
  EXPECT_TRUE(crypto::constantTimeEquals(crypto::Bytes{1, 2}, crypto::Bytes{1, 2}));
}

}  // namespace
}  // namespace qv::keys::test
