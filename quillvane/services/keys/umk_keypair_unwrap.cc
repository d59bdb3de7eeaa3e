// Opening the private key of a UMK key pair, which lets this member's UMK
// open the team keys granted to its key pair.
#include "quillvane/services/keys/epoch_key_manager.h"
#include "quillvane/services/keys/key_manager_text.h"
#include "quillvane_crypto/umk_keypair.h"

namespace qv::keys {

void EpochKeyManager::setUmkKeypairRecord(std::optional<nlohmann::ordered_json> record) {
  umkKeypairRecord_ = std::move(record);
  if (!umkKeypairRecord_) {
    trace("[UMK Keypair] Cleared keypair record cache");
  } else {
    trace("[UMK Keypair] Cached keypair record for keyId: " +
          memberText(*umkKeypairRecord_, "umk_key_id").value_or(""));
  }
}

Task<std::optional<crypto::SecretKey>> EpochKeyManager::unwrapUmkKeypairPrivateKey(std::string recipientUmkKeyId,
                                                                                   nlohmann::ordered_json keypairRecord,
                                                                                   bool quiet) {
  const auto say = [&](const std::string& line) {
    if (!quiet) trace(line);
  };
  say("[UMK Keypair] Unwrapping private key for UMK keyId: " + recipientUmkKeyId);
  const auto umk = umkKeysById_.find(recipientUmkKeyId);
  if (umk == umkKeysById_.end()) {
    say("[UMK Keypair] UMK not unlocked for keyId: " + recipientUmkKeyId);
    co_return std::nullopt;
  }
  const crypto::SecretKey umkKey = umk->second;
  const std::optional<std::string> recordKeyId = memberText(keypairRecord, "umk_key_id");
  if (recordKeyId != recipientUmkKeyId) {
    say("[UMK Keypair] Keypair keyId mismatch: expected " + recipientUmkKeyId + ", got " +
        recordKeyId.value_or("null"));
    co_return std::nullopt;
  }
  const std::optional<std::string> privateKeyWrap = memberText(keypairRecord, "private_key_wrap");
  if (!privateKeyWrap || !memberText(keypairRecord, "public_key")) {
    say("[UMK Keypair] Missing private_key_wrap or public_key in keypair record");
    co_return std::nullopt;
  }
  const KeyIdentityContext identity = co_await resolveIdentity();
  if (!identity.userId) {
    say("[UMK Keypair] Missing user identity");
    co_return std::nullopt;
  }
  try {
    const crypto::UmkKeypair keypair{*identity.userId, recipientUmkKeyId, *privateKeyWrap};
    crypto::SecretKey privateKey =
        crypto::unwrapUmkKeypairPrivateKey(keypair, umkKey, recipientUmkKeyId, *identity.userId);
    say("[UMK Keypair] Successfully unwrapped private key (" + std::to_string(privateKey.size()) + " bytes)");
    co_return privateKey;
  } catch (...) {
  }
  say("[UMK Keypair] Failed to unwrap private key");
  co_return std::nullopt;
}

}  // namespace qv::keys
