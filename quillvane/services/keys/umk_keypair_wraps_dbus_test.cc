// UMK key pairs and the team-key wraps made for them, between two key
// managers of one account over the session's real keyring.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/async/combinators.h"
#include "base/async/sleep.h"
#include "quillvane/services/keys/testing/keyring_world.h"
#include "quillvane_crypto/aes_gcm.h"
#include "quillvane_crypto/base64url.h"
#include "quillvane_crypto/canonical_json.h"
#include "quillvane_crypto/errors.h"
#include "quillvane_crypto/umk_keypair.h"
#include "quillvane_crypto/x25519.h"

namespace qv::keys::test {
namespace {

using crypto::KeyWrapRecord;
using crypto::SecretKey;
using OrderedJson = nlohmann::ordered_json;

const SecretKey kUmkR(crypto::Bytes(32, 0x11));
const SecretKey kUmkC(crypto::Bytes(32, 0x22));
const SecretKey kTk1(crypto::Bytes(32, 0x33));
const SecretKey kTk2(crypto::Bytes(32, 0x44));

// Counts what is drawn from the secure random source.
class CountingRandom final : public crypto::RandomSource {
 public:
  void fill(std::span<std::uint8_t> out) override {
    ++draws;
    crypto::SecureRandom::instance().fill(out);
  }
  int draws = 0;
};

class UmkKeypairWrapsTest : public ::testing::Test {
 protected:
  UmkKeypairWrapsTest() {
    world_->signIn("user-1");
    world_.other().signIn("user-1");
    sender_ = world_->newManager(random_, SystemClock::instance());
    recipient_ = world_.other().newManager();
    EpochKeyManagerTestAccess(*recipient_).umkKeysById()["umk-r"] = kUmkR;
    EpochKeyManagerTestAccess(*recipient_).umkKeysById()["umk-c"] = kUmkC;
  }

  OrderedJson keypairOf(const SecretKey& umk, const std::string& keyId) {
    std::optional<OrderedJson> record = runTask(recipient_->generateAndWrapUmkKeypair(umk, keyId));
    EXPECT_TRUE(record.has_value());
    return record.value_or(OrderedJson::object());
  }
  KeyWrapRecord wrapFor(const SecretKey& tk, const std::string& tkKeyId, const OrderedJson& keypair,
                        const std::string& workspaceId) {
    std::optional<KeyWrapRecord> wrap = runTask(sender_->createUmkKeypairWrapForTk(tk, tkKeyId, keypair, workspaceId));
    EXPECT_TRUE(wrap.has_value());
    return wrap.value_or(KeyWrapRecord{});
  }

  KeyringWorld world_;
  CountingRandom random_;
  std::unique_ptr<EpochKeyManager> sender_;
  std::unique_ptr<EpochKeyManager> recipient_;
};

TEST_F(UmkKeypairWrapsTest, AMemberWrapOpensOnTheManagerHoldingTheKeyPair) {
  const OrderedJson keypair = keypairOf(kUmkR, "umk-r");
  const KeyWrapRecord wrap = wrapFor(kTk1, "tk-1", keypair, "ws-1");
  EXPECT_EQ(wrap.scope, "tk");
  EXPECT_EQ(wrap.wrapType, "umk_keypair");
  EXPECT_EQ(wrap.workspaceId, "ws-1");
  EXPECT_EQ(wrap.memberUserId, "user-1");
  EXPECT_EQ(wrap.userId, "user-1");
  EXPECT_EQ(wrap.metadata, (OrderedJson{{"umk_key_id", "umk-r"}}));
  EXPECT_TRUE(EpochKeyManager::isRecoveryWrapIdentityProven(wrap));

  recipient_->setUmkKeypairRecord(keypair);
  runTask(recipient_->importTkWraps("ws-1", {wrap}, std::nullopt, std::nullopt));
  ASSERT_TRUE(recipient_->hasTeamKey("ws-1"));
  EXPECT_EQ(EpochKeyManagerTestAccess(*recipient_).tkKeysByWorkspace().at("ws-1").at("tk-1"), kTk1);
  // The sender cannot open what it sent: it holds no UMK of the key pair.
  runTask(sender_->importTkWraps("ws-1", {wrap}, std::nullopt, std::nullopt));
  EXPECT_FALSE(sender_->hasTeamKey("ws-1"));
}

TEST_F(UmkKeypairWrapsTest, TwoWrapsOfOneTeamKeyShareNothingRandomAndBothOpen) {
  const OrderedJson keypair = keypairOf(kUmkR, "umk-r");
  const KeyWrapRecord first = wrapFor(kTk1, "tk-1", keypair, "ws-1");
  const KeyWrapRecord second = wrapFor(kTk1, "tk-1", keypair, "ws-1");
  const OrderedJson a = OrderedJson::parse(first.ciphertext);
  const OrderedJson b = OrderedJson::parse(second.ciphertext);
  EXPECT_NE(first.wrapId, second.wrapId);
  EXPECT_NE(a["iv"], b["iv"]);
  EXPECT_NE(a["kek"]["params"]["salt"], b["kek"]["params"]["salt"]);
  EXPECT_NE(a["kek"]["params"]["sender_pubkey"], b["kek"]["params"]["sender_pubkey"]);
  EXPECT_TRUE(runTask(recipient_->verifyUmkKeypairTkWrap(kTk1, keypair, first)));
  EXPECT_TRUE(runTask(recipient_->verifyUmkKeypairTkWrap(kTk1, keypair, second)));
  EXPECT_FALSE(runTask(recipient_->verifyUmkKeypairTkWrap(kTk2, keypair, first)));
}

TEST_F(UmkKeypairWrapsTest, TheRecordSaysX25519WhileThePrivateKeysAadSaysx25519) {
  const OrderedJson keypair = keypairOf(kUmkR, "umk-r");
  EXPECT_EQ(keypair["alg"], "X25519");
  std::vector<std::string> keys;
  for (const auto& [key, value] : keypair.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"user_id", "umk_key_id", "alg", "public_key", "private_key_wrap"}));

  const OrderedJson envelope =
      OrderedJson::parse(crypto::asText(crypto::base64UrlNoPadDecode(keypair["private_key_wrap"].get<std::string>())));
  const crypto::Bytes iv = crypto::base64UrlNoPadDecode(envelope["iv"].get<std::string>());
  const crypto::Bytes sealed = crypto::base64UrlNoPadDecode(envelope["ct"].get<std::string>());
  OrderedJson aad = {
      {"v", 1}, {"type", "umk_keypair_priv"}, {"user_id", "user-1"}, {"umk_key_id", "umk-r"}, {"alg", "x25519"}};
  const SecretKey privateKey(crypto::aes256GcmOpen(kUmkR, iv, sealed, crypto::canonicalJsonUtf8(aad)));
  EXPECT_EQ(crypto::b64UrlNoPad(crypto::x25519PublicKey(privateKey)), keypair["public_key"]);
  aad["alg"] = "X25519";
  EXPECT_THROW(crypto::aes256GcmOpen(kUmkR, iv, sealed, crypto::canonicalJsonUtf8(aad)), crypto::AuthenticationError);

  const std::size_t lines = world_.other().log().lines.size();
  EXPECT_EQ(runTask(recipient_->unwrapUmkKeypairPrivateKeyForAuthority("umk-r", keypair)), privateKey);
  EXPECT_TRUE(runTask(recipient_->generateAndWrapUmkKeypair(kUmkR, "umk-r", true)).has_value());
  EXPECT_EQ(world_.other().log().lines.size(), lines);  // both quiet
  // Another account's session binds another user id and cannot open it.
  world_.other().signIn("user-2");
  EXPECT_EQ(runTask(recipient_->unwrapUmkKeypairPrivateKeyForAuthority("umk-r", keypair)), std::nullopt);
}

TEST_F(UmkKeypairWrapsTest, WithoutAUserIdOrAUsableRecordNoKeyIsDrawn) {
  runTask(world_->storage().remove("access_token"));
  EXPECT_EQ(runTask(sender_->generateAndWrapUmkKeypair(kUmkR, "umk-r")), std::nullopt);
  const OrderedJson keypair = keypairOf(kUmkR, "umk-r");
  EXPECT_EQ(runTask(sender_->createUmkKeypairWrapForTk(kTk1, "tk-1", keypair, "ws-1")), std::nullopt);
  EXPECT_TRUE(world_->log().contains("[TK Wrap - UMK Keypair] Skipping wrap: missing user identity"));

  world_->signIn("user-1");
  for (const char* missing : {"public_key", "umk_key_id"}) {
    OrderedJson incomplete = keypair;
    incomplete.erase(missing);
    EXPECT_EQ(runTask(sender_->createUmkKeypairWrapForTk(kTk1, "tk-1", incomplete, "ws-1")), std::nullopt);
  }
  EXPECT_EQ(random_.draws, 0);
}

TEST_F(UmkKeypairWrapsTest, VerificationChecksTheCandidatesKeyIdFirstAndLeavesTheCacheAlone) {
  const OrderedJson cached = keypairOf(kUmkR, "umk-r");
  const OrderedJson candidate = keypairOf(kUmkC, "umk-c");
  const KeyWrapRecord wrap = wrapFor(kTk2, "tk-2", candidate, "ws-2");
  recipient_->setUmkKeypairRecord(cached);
  EpochKeyManagerTestAccess access(*recipient_);

  EXPECT_FALSE(runTask(recipient_->verifyUmkKeypairTkWrap(kTk2, cached, wrap)));
  EXPECT_FALSE(world_.other().log().contains("[UMK Keypair] Unwrapping private key"));
  KeyWrapRecord device = wrap;
  device.wrapType = "device";
  EXPECT_FALSE(runTask(recipient_->verifyUmkKeypairTkWrap(kTk2, candidate, device)));

  EXPECT_TRUE(runTask(recipient_->verifyUmkKeypairTkWrap(kTk2, candidate, wrap)));
  EXPECT_EQ(access.umkKeypairRecord(), cached);
  recipient_->setUmkKeypairRecord(std::nullopt);
  EXPECT_TRUE(runTask(recipient_->verifyUmkKeypairTkWrap(kTk2, candidate, wrap)));
  EXPECT_EQ(access.umkKeypairRecord(), std::nullopt);
}

Task<void> verifyInto(EpochKeyManager* manager, OrderedJson candidate, KeyWrapRecord wrap, bool* verified) {
  *verified = co_await manager->verifyUmkKeypairTkWrap(kTk2, std::move(candidate), std::move(wrap));
}

Task<void> bothThenStop(std::vector<Task<void>> tasks, bool* done) {
  co_await whenAll(std::move(tasks));
  *done = true;
}

// Looks at the cached record at every loop turn until told to stop.
Task<void> watchCache(EpochKeyManager* manager, OrderedJson expected, bool* done, int* turns, int* changed) {
  while (!*done) {
    ++*turns;
    if (EpochKeyManagerTestAccess(*manager).umkKeypairRecord() != expected) ++*changed;
    co_await sleepFor(Duration(0));
  }
}

TEST_F(UmkKeypairWrapsTest, AConcurrentUnwrapKeepsTheCachedKeyPairWhileACandidateIsVerified) {
  const OrderedJson cached = keypairOf(kUmkR, "umk-r");
  const OrderedJson candidate = keypairOf(kUmkC, "umk-c");
  const KeyWrapRecord forCached = wrapFor(kTk1, "tk-1", cached, "ws-1");
  const KeyWrapRecord forCandidate = wrapFor(kTk2, "tk-2", candidate, "ws-2");
  recipient_->setUmkKeypairRecord(cached);

  bool verified = false;
  bool done = false;
  int turns = 0;
  int changed = 0;
  std::vector<Task<void>> both;
  both.push_back(verifyInto(recipient_.get(), candidate, forCandidate, &verified));
  both.push_back(recipient_->importTkWraps("ws-1", {forCached}, std::nullopt, std::nullopt));
  std::vector<Task<void>> all;
  all.push_back(bothThenStop(std::move(both), &done));
  all.push_back(watchCache(recipient_.get(), cached, &done, &turns, &changed));
  runTask(whenAll(std::move(all)));

  EXPECT_TRUE(verified);
  EXPECT_TRUE(recipient_->hasTeamKey("ws-1"));
  EXPECT_GT(turns, 1);  // the two really ran across waits
  EXPECT_EQ(changed, 0);
}

TEST_F(UmkKeypairWrapsTest, ARetainedUmkOpensThePrivateKeyWithoutTheManagersKeys) {
  const OrderedJson keypair = keypairOf(kUmkR, "umk-r");
  const crypto::Bytes umk(kUmkR.bytes().begin(), kUmkR.bytes().end());
  const auto open = [&](const std::string& userId, const OrderedJson& record, const crypto::Bytes& bytes,
                        const std::string& keyId) {
    return EpochKeyManager::unwrapUmkKeypairPrivateKeyWithRetainedUmkForAuthority(userId, record, bytes, keyId);
  };
  const std::optional<SecretKey> opened = open("user-1", keypair, umk, "umk-r");
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(crypto::b64UrlNoPad(crypto::x25519PublicKey(*opened)), keypair["public_key"]);

  OrderedJson numericPublicKey = keypair;
  numericPublicKey["public_key"] = 7;
  EXPECT_EQ(open("user-1", keypair, crypto::Bytes(umk.begin(), umk.end() - 1), "umk-r"), std::nullopt);
  EXPECT_EQ(open("   ", keypair, umk, "umk-r"), std::nullopt);
  EXPECT_EQ(open("user-1", numericPublicKey, umk, "umk-r"), std::nullopt);
  EXPECT_EQ(open("user-1", keypair, umk, "umk-c"), std::nullopt);
  EXPECT_EQ(open("user-2", keypair, umk, "umk-r"), std::nullopt);
  EXPECT_EQ(open("user-1", keypair, crypto::Bytes(32, 0x12), "umk-r"), std::nullopt);
}

}  // namespace
}  // namespace qv::keys::test
