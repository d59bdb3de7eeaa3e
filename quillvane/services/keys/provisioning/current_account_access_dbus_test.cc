// Opening and confirming the account's current UMK against the loopback fake
// backend, with the key manager over the session's real keyring.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>

#include "quillvane/services/keys/provisioning/testing/provisioning_world.h"
#include "quillvane/services/keys/testing/keyring_world.h"
#include "quillvane/services/keys/testing/sealed_wraps.h"
#include "quillvane/services/keys/testing/staged_setup.h"
#include "quillvane_crypto/base64url.h"
#include "quillvane_crypto/errors.h"
#include "quillvane_crypto/wrap_ciphertext.h"

namespace qv::keys::test {
namespace {

using crypto::CurrentAccountUnlock;
using crypto::KeyWrapRecord;
using crypto::SecretKey;
using qv::test::FakeHttpResponse;
using OrderedJson = nlohmann::ordered_json;

constexpr char kUser[] = "user-1";
constexpr char kMarkerKey[] = "epoch_personal_access_setup_state_v1";
const SecretKey kCurrentAccountAccessUmk(crypto::Bytes(32, 0x81));
const SecretKey kDek(crypto::Bytes(32, 0x82));

OrderedJson serverUmkWrap(const KeyWrapRecord& wrap) { return keys::test::serverUmkWrap(wrap, kUser); }
OrderedJson serverDekWrap(const crypto::DekWrapRecord& wrap) { return keys::test::serverDekWrap(wrap, kUser); }

// The wrap with its envelope's kek block changed by `edit`; the kek block is
// outside the tag, so the wrap still opens.
KeyWrapRecord withKek(KeyWrapRecord wrap, const std::function<void(OrderedJson&)>& edit) {
  OrderedJson envelope = OrderedJson::parse(crypto::keyManagerDecodeWrapCiphertext(wrap.ciphertext));
  edit(envelope["kek"]);
  wrap.ciphertext = envelope.dump();
  return wrap;
}

// The account as another device left it: UMK "umk-1" with an Access Code
// wrap, and its active Personal data key wrapped under it.
class CurrentAccountAccessTest : public ::testing::Test {
 protected:
  CurrentAccountAccessTest() {
    accessCodeWrap_ = runTask(account_.manager->createRecoveryWrapForUmk(kCurrentAccountAccessUmk, "umk-1", kAccessCode));
    account_.backend.seedPersonalDekWrap(serverDekWrap(personalDekWrapUnder(kDek, "dek-1", kCurrentAccountAccessUmk, "umk-1", kUser)));
    account_.backend.setActivePersonalDek("dek-1", 1);
    service_ = account_.service();
  }
  ~CurrentAccountAccessTest() override { runTask(keys_->storage().remove(kMarkerKey)); }

  void publish(const KeyWrapRecord& wrap) { account_.backend.seedUmkWrap(serverUmkWrap(wrap)); }
  CurrentAccountUnlock unlock(std::optional<SecretKey> code) {
    return runTask(service_->unlockCurrentAccountUmk(std::nullopt, std::move(code)));
  }
  void makeDurable() { runTask(EpochKeyManagerTestAccess(*account_.manager).persistDeviceWrap(kCurrentAccountAccessUmk, "umk-1", "umk")); }
  std::optional<std::string> marker() { return keys_->stored(kMarkerKey); }
  std::size_t pointerReads() const { return account_.backend.countOf("GET", "/portal/personal-dek-wraps/active/"); }

  KeyringWorld keys_;
  ProvisioningWorld account_{*keys_};
  KeyWrapRecord accessCodeWrap_;
  std::shared_ptr<EpochKeyProvisioningService> service_;
};

TEST_F(CurrentAccountAccessTest, TheRightAccessCodeUnlocksProvesAndRecordsTheAccountKey) {
  publish(accessCodeWrap_);
  EXPECT_EQ(unlock(kAccessCode), CurrentAccountUnlock::unlocked);
  EXPECT_EQ(marker(), "complete:umk-1");
  EXPECT_TRUE(runTask(account_.manager->hasDurableUmk("umk-1")));
  EXPECT_EQ(keys_->document("epoch_latest_kids_v1")["umk"], "umk-1");
  EXPECT_EQ(runTask(account_.manager->authoritativeUmk())->key, kCurrentAccountAccessUmk);
  EXPECT_FALSE(runTask(account_.manager->isPersonalAccessSetupIncomplete()));
  // A new session of this device holds it too.
  std::unique_ptr<EpochKeyManager> next = keys_->newManager();
  EXPECT_EQ(runTask(next->resolveUmk())->key, kCurrentAccountAccessUmk);
}

TEST_F(CurrentAccountAccessTest, AWrongOrMismatchedSecretChangesNothing) {
  publish(accessCodeWrap_);
  EXPECT_EQ(unlock(SecretKey(crypto::asBytes("wrong code"))), CurrentAccountUnlock::credentialsRejected);
  EXPECT_EQ(unlock(std::nullopt), CurrentAccountUnlock::credentialsRejected);
  EXPECT_EQ(marker(), std::nullopt);
  EXPECT_EQ(keys_->stored("epoch_device_wraps_v1"), std::nullopt);
  EXPECT_EQ(keys_->stored("epoch_latest_kids_v1"), std::nullopt);
}

TEST_F(CurrentAccountAccessTest, AnAccessCodeWrapNamingThePasswordKdfIsNoProof) {
  publish(withKek(accessCodeWrap_, [](OrderedJson& kek) { kek["params"]["kdf"] = "argon2id"; }));
  EXPECT_EQ(unlock(kAccessCode), CurrentAccountUnlock::noSupportedMethod);
  EXPECT_EQ(keys_->stored("epoch_device_wraps_v1"), std::nullopt);
}

TEST_F(CurrentAccountAccessTest, NoLatestKeyOrNoWrapOfItIsNoSupportedMethod) {
  EXPECT_EQ(unlock(kAccessCode), CurrentAccountUnlock::noSupportedMethod);  // no UMK on the server
  KeyWrapRecord foreign = accessCodeWrap_;
  account_.backend.seedUmkWrap([&] {
    OrderedJson row = serverUmkWrap(foreign);
    row["user_id"] = "someone-else";
    return row;
  }());
  EXPECT_EQ(unlock(kAccessCode), CurrentAccountUnlock::noSupportedMethod);
}

TEST_F(CurrentAccountAccessTest, AnAlreadyDurableKeyNeedsNoDataKeyObservation) {
  publish(accessCodeWrap_);
  makeDurable();
  EXPECT_EQ(unlock(kAccessCode), CurrentAccountUnlock::unlocked);
  EXPECT_EQ(pointerReads(), 0u);
  EXPECT_EQ(marker(), "complete:umk-1");
}

TEST_F(CurrentAccountAccessTest, AChangeOfTheActiveDataKeyOrTheLatestKeyBetweenReadsIsDetected) {
  publish(accessCodeWrap_);
  const std::string pointer = "/portal/personal-dek-wraps/active/";
  const OrderedJson first = {{"dek_id", "dek-1"}, {"scope", "personal"}, {"user_id", kUser}, {"generation", 1}};
  OrderedJson second = first;
  second["generation"] = 2;
  account_.backend.script("GET", pointer, FakeHttpResponse::text(200, first.dump()));
  account_.backend.script("GET", pointer, FakeHttpResponse::text(200, second.dump()));
  EXPECT_EQ(unlock(kAccessCode), CurrentAccountUnlock::accountKeyUnverified);
  EXPECT_EQ(keys_->stored("epoch_device_wraps_v1"), std::nullopt);
  EXPECT_EQ(marker(), std::nullopt);

  const std::string latest = "/portal/umk-wraps/latest-key-id/";
  account_.backend.script("GET", latest, FakeHttpResponse::text(200, OrderedJson{{"latest_key_id", "umk-1"}}.dump()));
  account_.backend.script("GET", latest, FakeHttpResponse::text(200, OrderedJson{{"latest_key_id", "umk-2"}}.dump()));
  EXPECT_EQ(unlock(kAccessCode), CurrentAccountUnlock::accountKeyUnverified);
  EXPECT_EQ(keys_->stored("epoch_device_wraps_v1"), std::nullopt);
  EXPECT_EQ(keys_->stored("epoch_latest_kids_v1"), std::nullopt);

  // Nothing changes meanwhile: the same secret unlocks.
  EXPECT_EQ(unlock(kAccessCode), CurrentAccountUnlock::unlocked);
}

TEST_F(CurrentAccountAccessTest, AnInMemoryKeyOfOtherBytesIsNotConfirmed) {
  publish(accessCodeWrap_);
  runTask(account_.manager->warmup());
  EpochKeyManagerTestAccess(*account_.manager).umkKeysById()["umk-1"] = SecretKey(crypto::Bytes(32, 0x99));
  EXPECT_EQ(unlock(kAccessCode), CurrentAccountUnlock::accountKeyUnverified);
  EXPECT_EQ(marker(), std::nullopt);
}

TEST_F(CurrentAccountAccessTest, ThisDeviceIsConfirmedBeforeHttpSyncOnlyWithItsDurableKey) {
  publish(accessCodeWrap_);
  EXPECT_FALSE(runTask(service_->confirmExistingDeviceForHttpSync()));  // not durable here
  makeDurable();

  keys_->store(kMarkerKey, "in_progress");
  EXPECT_FALSE(runTask(service_->confirmExistingDeviceForHttpSync()));
  EXPECT_EQ(marker(), "in_progress");
  EXPECT_EQ(keys_->stored("epoch_latest_kids_v1"), std::nullopt);

  keys_->store(kMarkerKey, "complete:umk-1");
  EXPECT_TRUE(runTask(service_->confirmExistingDeviceForHttpSync()));
  EXPECT_EQ(marker(), "complete:umk-1");

  keys_->store(kMarkerKey, "complete:umk-0");
  EXPECT_TRUE(runTask(service_->confirmExistingDeviceForHttpSync()));
  EXPECT_EQ(marker(), "device-confirmed:umk-1");
  EXPECT_EQ(runTask(account_.manager->authoritativeUmk())->key, kCurrentAccountAccessUmk);
  EXPECT_FALSE(runTask(account_.manager->isPersonalAccessSetupIncomplete()));
  EXPECT_FALSE(runTask(account_.manager->inspectLocalPersonalAccessSetupCompletion()));
}

TEST(CurrentAccountProofWrapTest, OnlyWrapsShapedAsThisApplicationWritesThemServeAsProof) {
  const KeyWrapRecord code = accessCodeWrap(generateUuidV4(), "umk-1", kCurrentAccountAccessUmk);
  KeyWrapRecord password = code;
  password.wrapType = "recovery_password";
  password = withKek(password, [](OrderedJson& kek) { kek["type"] = "recovery_password"; });
  const auto upper = [](std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
  };
  struct Case {
    const char* name;
    KeyWrapRecord record;
    bool usable;
  };
  KeyWrapRecord upperMetadata = code;
  upperMetadata.metadata["wrap_id"] = upper(code.wrapId);
  KeyWrapRecord otherMetadata = code;
  otherMetadata.metadata["wrap_id"] = generateUuidV4();
  KeyWrapRecord workspace = code;
  workspace.workspaceId = "ws-1";
  KeyWrapRecord metadataKekParams = code;
  metadataKekParams.metadata["kek"] = {{"params", {{"salt", "other"}}}};
  KeyWrapRecord metadataKekSame = code;
  metadataKekSame.metadata["kek"] = {{"wrap_id", code.wrapId},
                                     {"type", "recovery"},
                                     {"params", {{"salt", crypto::b64UrlNoPad(kSalt16)}}}};
  const std::string salt32 = crypto::b64UrlNoPad(crypto::Bytes(32, 4));
  const std::vector<Case> cases = {
      {"an Access Code wrap", code, true},
      {"an Access Code wrap naming its kdf", withKek(code, [](OrderedJson& k) { k["params"]["kdf"] = "hkdf-sha256"; }), true},
      {"an Access Code wrap naming the password kdf",
       withKek(code, [](OrderedJson& k) { k["params"]["kdf"] = "argon2id"; }), false},
      {"an Access Password wrap naming the code kdf",
       withKek(password, [](OrderedJson& k) { k["params"]["kdf"] = "hkdf-sha256"; }), false},
      {"an Access Password wrap with a 16-byte salt", password, true},
      {"an Access Password wrap with a 32-byte salt", withKek(password, [&](OrderedJson& k) { k["params"]["salt"] = salt32; }),
       true},
      {"an Access Code wrap with a 32-byte salt", withKek(code, [&](OrderedJson& k) { k["params"]["salt"] = salt32; }), false},
      {"metadata naming the wrap id in upper case", upperMetadata, true},
      {"metadata naming another wrap id", otherMetadata, false},
      {"a workspace wrap", workspace, false},
      {"a kek type other than the wrap type", withKek(code, [](OrderedJson& k) { k["type"] = "device"; }), false},
      {"a kek wrap id that is no UUID", withKek(code, [](OrderedJson& k) { k["wrap_id"] = "not-a-uuid"; }), false},
      {"metadata kek params that differ", metadataKekParams, false},
      {"metadata kek equal to the envelope's", metadataKekSame, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EpochKeyManager::canVerifyCurrentAccountRecoveryWrap(c.record), c.usable) << c.name;
  }
}

// The account as another device left it: UMK "umk-1" with an Access Code
// wrap, and its active Personal data key wrapped under it.
void seedAccount(ProvisioningWorld& account) {
  const KeyWrapRecord wrap = runTask(account.manager->createRecoveryWrapForUmk(kCurrentAccountAccessUmk, "umk-1", kAccessCode));
  account.backend.seedUmkWrap(serverUmkWrap(wrap));
  account.backend.seedPersonalDekWrap(serverDekWrap(personalDekWrapUnder(kDek, "dek-1", kCurrentAccountAccessUmk, "umk-1", kUser)));
  account.backend.setActivePersonalDek("dek-1", 1);
}

// A confirmation that fails at any one of its storage writes is repeated by
// the next unlock, which then ends as a first successful one would.
TEST(CurrentAccountUnlockRerunTest, AnUnlockAfterAFailedWriteCompletesTheConfirmation) {
  for (std::size_t failAt = 1;; ++failAt) {
    SCOPED_TRACE("write " + std::to_string(failAt) + " fails");
    auto failing = std::make_shared<FailingWritesStorage>(std::make_shared<qv::test::InMemorySecureStorage>());
    KeyManagerWorld keys({}, failing);
    ProvisioningWorld account(keys);
    seedAccount(account);
    const std::shared_ptr<EpochKeyProvisioningService> service = account.service();

    failing->arm(failAt);
    std::exception_ptr failure;
    CurrentAccountUnlock first = CurrentAccountUnlock::noSupportedMethod;
    try {
      first = runTask(service->unlockCurrentAccountUmk(std::nullopt, kAccessCode));
    } catch (...) {
      failure = std::current_exception();
    }
    const std::size_t writes = failing->writes();
    failing->arm(std::nullopt);
    if (!failure) {
      // Every write of a confirmation was made to fail once.
      EXPECT_EQ(first, CurrentAccountUnlock::unlocked);
      EXPECT_GE(failAt, 3u);
      break;
    }
    EXPECT_EQ(runTask(service->unlockCurrentAccountUmk(std::nullopt, kAccessCode)), CurrentAccountUnlock::unlocked)
        << "after " << writes << " writes";
    EXPECT_EQ(keys.stored(kMarkerKey), "complete:umk-1");
    EXPECT_EQ(keys.document("epoch_latest_kids_v1")["umk"], "umk-1");
    std::unique_ptr<EpochKeyManager> next = keys.newManager();
    EXPECT_EQ(runTask(next->resolveUmk())->key, kCurrentAccountAccessUmk);
  }
}

}  // namespace
}  // namespace qv::keys::test

namespace qv::keys::test {
namespace {

// The latest key id is recorded only once the authority check for that key
// passed; the device wrap the confirmation made stays for the next run.
TEST(CurrentAccountUnlockRefusalTest, ARefusedAuthorityCheckRecordsNoLatestKeyId) {
  // The first check is the device wrap's; the others guard the recording.
  for (int refuseAt : {2, 3}) {
    SCOPED_TRACE("check " + std::to_string(refuseAt) + " refuses");
    int calls = 0;
    EpochKeyManagerOptions options;
    options.personalDekStorageGuard = [&calls, &refuseAt]() -> Task<void> {
      if (++calls == refuseAt) throw crypto::StateError("Personal mutations are on hold.");
      co_return;
    };
    KeyManagerWorld keys(options);
    ProvisioningWorld account(keys);
    seedAccount(account);
    const std::shared_ptr<EpochKeyProvisioningService> service = account.service();

    EXPECT_THROW(runTask(service->unlockCurrentAccountUmk(std::nullopt, kAccessCode)), crypto::StateError);
    EXPECT_EQ(keys.stored("epoch_latest_kids_v1"), std::nullopt);
    EXPECT_EQ(keys.stored(kMarkerKey), std::nullopt);
    EXPECT_TRUE(runTask(account.manager->hasDurableUmk("umk-1")));
    EXPECT_FALSE(EpochKeyManagerTestAccess(*account.manager).umkKeysById().contains("umk-1"));

    refuseAt = 0;
    EXPECT_EQ(runTask(service->unlockCurrentAccountUmk(std::nullopt, kAccessCode)), CurrentAccountUnlock::unlocked);
    EXPECT_EQ(keys.document("epoch_latest_kids_v1")["umk"], "umk-1");
    EXPECT_EQ(keys.stored(kMarkerKey), "complete:umk-1");
  }
}

}  // namespace
}  // namespace qv::keys::test
