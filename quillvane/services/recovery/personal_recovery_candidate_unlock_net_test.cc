// Unlocking another device's candidate against the loopback key store: its
// Access Code or Access Password opens the candidate UMK's recovery wrap,
// which must give exactly one key; the candidate UMK opens its Personal DEK
// wrap; a key of the server's history opens through whichever candidate
// covers it. Real wraps made by the key manager, real HTTP.
#include "quillvane/services/recovery/personal_recovery_candidate_unlock.h"

#include <gtest/gtest.h>

#include <string>

#include "base/ids/uuid.h"
#include "quillvane/services/access/testing/portal_api_world.h"
#include "quillvane/services/keys/remote/key_wrap_remote_service.h"
#include "quillvane/services/keys/testing/key_manager_world.h"
#include "quillvane/synchronization/filesystem/filesystem_key_store.h"
#include "quillvane_crypto/dek_wrap.h"
#include "quillvane_crypto/random_source.h"
#include "quillvane_crypto/wrap_ciphertext.h"

namespace qv::recovery {
namespace {

using OJson = nlohmann::ordered_json;
using crypto::SecretKey;

constexpr char kUmkB[] = "b1000000-0000-4000-8000-0000000000b1";
constexpr char kDekB[] = "b2000000-0000-4000-8000-0000000000b2";
constexpr char kUmkC[] = "c1000000-0000-4000-8000-0000000000c1";
constexpr char kDekC[] = "c2000000-0000-4000-8000-0000000000c2";
constexpr char kServerDek[] = "d2000000-0000-4000-8000-0000000000d2";
constexpr char kPassword[] = "  correct horse battery staple ";

SecretKey keyOf(std::uint8_t fill) { return SecretKey(crypto::Bytes(32, fill)); }

std::string accessCodeText(const SecretKey& secret) {
  return FilesystemKeyStore::formatRecoveryCode(crypto::Bytes(secret.bytes().begin(), secret.bytes().end()));
}

template <class Body>
std::string failureOf(Body body) {
  try {
    body();
  } catch (const PersonalRecoveryCandidateResolutionException& error) {
    return error.code() + ": " + error.what();
  } catch (const std::exception& error) {
    return std::string("other: ") + error.what();
  }
  return "unlocked";
}

PersonalRecoveryCandidateAuthorization authorizationOf(const std::string& operationId, const std::string& umk,
                                                       const std::string& dek) {
  PersonalRecoveryCandidateAuthorization authorization;
  authorization.operationId = operationId;
  authorization.canonicalPrincipalId = "alice";
  authorization.candidateUmkKeyId = umk;
  authorization.candidatePersonalDekId = dek;
  authorization.label = "Home desktop";
  authorization.accessMethod = "Access Code";
  return authorization;
}

class CandidateUnlock : public ::testing::Test {
 protected:
  CandidateUnlock() {
    api_.backend().enablePortalKeys("alice");
    world_.signIn("alice");
  }

  void seedAccessCodeWrap(const SecretKey& umk, const std::string& keyId, const SecretKey& code) {
    api_.backend().seedUmkWrap(runTask(manager_->createRecoveryWrapForUmk(umk, keyId, code)).toJson());
  }
  void seedPasswordWrap(const SecretKey& umk, const std::string& keyId, const std::string& password) {
    api_.backend().seedUmkWrap(runTask(manager_->createRecoveryPasswordWrapForUmk(umk, keyId, password)).toJson());
  }
  void seedDekWrap(const SecretKey& dek, const std::string& dekId, const SecretKey& umk, const std::string& umkKeyId) {
    const std::string wrapId = generateUuidV4();
    crypto::DekWrap wrapper(crypto::SecureRandom::instance(), {});
    const std::string ciphertext = crypto::encodeWrapCiphertext(wrapper.wrapPersonalDek(
        dek, {.wrapId = wrapId, .dekId = dekId, .accessKeyId = umkKeyId, .userId = std::nullopt}, umk));
    // The server's form: the wrap id travels in the metadata.
    api_.backend().seedPersonalDekWrap({{"dek_id", dekId},
                                        {"umk_key_id", umkKeyId},
                                        {"ciphertext", ciphertext},
                                        {"metadata", {{"wrap_id", wrapId}}}});
  }
  PersonalRecoveryCandidateKeys unlock(const std::optional<std::string>& secret,
                                       const PersonalRecoveryCandidateAuthorization& authorization = authorizationOf(
                                           "1b000000-0000-4000-8000-00000000000b", kUmkB, kDekB)) {
    return runTask(unlocker_.unlockCandidate(authorization, secret));
  }

  access::test::PortalApiWorld api_{"alice"};
  keys::test::KeyManagerWorld world_;
  std::shared_ptr<keys::EpochKeyManager> manager_ = world_.newManager();
  std::shared_ptr<KeyWrapRemoteService> remote_ = std::make_shared<KeyWrapRemoteService>(api_.api(), api_.logger());
  PersonalRecoveryCandidateUnlocker unlocker_{remote_, manager_, nullptr, nullptr};
  const SecretKey umk_ = keyOf(0x51);
  const SecretKey dek_ = keyOf(0x52);
  const SecretKey code_ = keyOf(0x53);
};

TEST_F(CandidateUnlock, AnAccessCodeTypedLooselyOpensTheCandidateAndItsDek) {
  seedAccessCodeWrap(umk_, kUmkB, code_);
  seedDekWrap(dek_, kDekB, umk_, kUmkB);
  std::string typed = accessCodeText(code_);
  std::transform(typed.begin(), typed.end(), typed.begin(), [](unsigned char c) { return std::tolower(c); });
  const PersonalRecoveryCandidateKeys keys = unlock("  " + typed + "\n");
  EXPECT_EQ(keys.candidateUmk, umk_);
  EXPECT_EQ(keys.candidatePersonalDek, dek_);
  EXPECT_EQ(failureOf([&] { unlock(accessCodeText(keyOf(0x54))); }),
            "candidate_unlock_failed: Home desktop could not be unlocked with that recovery method.");
}

TEST_F(CandidateUnlock, ASecretThatIsNoCodeStillOpensAPasswordWrapAsTypedOrTrimmed) {
  seedAccessCodeWrap(umk_, kUmkB, code_);
  seedPasswordWrap(umk_, kUmkB, kPassword);
  seedDekWrap(dek_, kDekB, umk_, kUmkB);
  // Both wraps open to the same UMK when the code is typed: counted once.
  EXPECT_EQ(unlock(accessCodeText(code_)).candidateUmk, umk_);
  EXPECT_EQ(unlock(kPassword).candidateUmk, umk_);
  EXPECT_EQ(failureOf([&] { unlock("correct horse battery"); }).substr(0, 23), "candidate_unlock_failed");
}

TEST_F(CandidateUnlock, APasswordSetWithoutBlanksOpensWhenTypedWithThem) {
  seedPasswordWrap(umk_, kUmkB, "correct horse battery staple");
  seedDekWrap(dek_, kDekB, umk_, kUmkB);
  EXPECT_EQ(unlock(kPassword).candidatePersonalDek, dek_);
}

TEST_F(CandidateUnlock, NoSecretNamesTheCandidateAndItsMethod) {
  seedAccessCodeWrap(umk_, kUmkB, code_);
  const std::string required = "candidate_unlock_required: Home desktop requires its Access Code or originating device.";
  EXPECT_EQ(failureOf([&] { unlock(std::nullopt); }), required);
  EXPECT_EQ(failureOf([&] { unlock("   \t "); }), required);
}

TEST_F(CandidateUnlock, TwoWrapsOpeningToDifferentKeysAreRefused) {
  seedAccessCodeWrap(umk_, kUmkB, code_);
  seedAccessCodeWrap(keyOf(0x61), kUmkB, code_);
  seedDekWrap(dek_, kDekB, umk_, kUmkB);
  EXPECT_EQ(failureOf([&] { unlock(accessCodeText(code_)); }).substr(0, 23), "candidate_unlock_failed");
}

TEST_F(CandidateUnlock, WrapsOfOtherKeysOrOfTheDeviceAreNeverTried) {
  // A wrap of another key id under the same code, and this device's own
  // device wrap relabelled as the candidate's: neither opens it.
  seedAccessCodeWrap(umk_, kUmkC, code_);
  crypto::KeyWrapRecord device = runTask(manager_->createRecoveryWrapForUmk(umk_, kUmkB, code_));
  device.wrapType = "device";
  api_.backend().seedUmkWrap(device.toJson());
  seedDekWrap(dek_, kDekB, umk_, kUmkB);
  EXPECT_EQ(failureOf([&] { unlock(accessCodeText(code_)); }).substr(0, 23), "candidate_unlock_failed");
}

TEST_F(CandidateUnlock, TheCandidateDekMustOpenToExactlyOneKey) {
  seedAccessCodeWrap(umk_, kUmkB, code_);
  const std::string failed = "candidate_dek_unlock_failed: The exact candidate Personal key could not be verified.";
  EXPECT_EQ(failureOf([&] { unlock(accessCodeText(code_)); }), failed);  // no wrap at all
  seedDekWrap(dek_, kDekB, keyOf(0x70), kUmkB);                           // another UMK's wrap
  EXPECT_EQ(failureOf([&] { unlock(accessCodeText(code_)); }), failed);
  seedDekWrap(dek_, kDekB, umk_, kUmkB);
  seedDekWrap(dek_, kDekB, umk_, kUmkB);  // the same key twice counts once
  EXPECT_EQ(unlock(accessCodeText(code_)).candidatePersonalDek, dek_);
  seedDekWrap(keyOf(0x71), kDekB, umk_, kUmkB);
  EXPECT_EQ(failureOf([&] { unlock(accessCodeText(code_)); }), failed);
}

TEST_F(CandidateUnlock, ACoveredDekOpensThroughTheOneCandidateThatHoldsIt) {
  const SecretKey umkC = keyOf(0x81);
  const std::vector<PersonalRecoveryCandidateAuthorization> authorizations = {
      authorizationOf("1b000000-0000-4000-8000-00000000000b", kUmkB, kDekB),
      authorizationOf("1c000000-0000-4000-8000-00000000000c", kUmkC, kDekC)};
  const std::map<std::string, SecretKey> umks = {{authorizations[0].operationId, umk_},
                                                 {authorizations[1].operationId, umkC}};
  const std::string unavailable =
      "server_history_key_unavailable: A retained Personal history key is unavailable. Recovery remains blocked.";
  EXPECT_EQ(failureOf([&] { runTask(unlocker_.unlockCoveredDek(kServerDek, authorizations, umks)); }), unavailable);
  seedDekWrap(keyOf(0x90), kServerDek, umkC, kUmkC);
  EXPECT_EQ(runTask(unlocker_.unlockCoveredDek(kServerDek, authorizations, umks)), keyOf(0x90));
  // A second candidate opening it to other bytes: no guess.
  seedDekWrap(keyOf(0x91), kServerDek, umk_, kUmkB);
  EXPECT_EQ(failureOf([&] { runTask(unlocker_.unlockCoveredDek(kServerDek, authorizations, umks)); }), unavailable);
}

TEST_F(CandidateUnlock, AFailedWrapFetchPassesThrough) {
  api_.backend().httpServer().enqueue("GET", "/portal/umk-wraps/", qv::test::FakeHttpResponse::text(500, "down"));
  const std::string failure = failureOf([&] { unlock(accessCodeText(code_)); });
  EXPECT_EQ(failure.rfind("other: ", 0), 0u) << failure;
}

}  // namespace
}  // namespace qv::recovery
