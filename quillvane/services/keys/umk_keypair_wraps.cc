// The UMK's X25519 key pair and the team-key wraps made for a key pair
// ("umk_keypair"): whoever holds the UMK opens the private key, and with it
// every team key granted to that key pair.
#include "base/ids/uuid.h"
#include "quillvane/services/keys/epoch_key_manager.h"
#include "quillvane/services/keys/key_manager_text.h"
#include "quillvane_crypto/base64url.h"
#include "quillvane_crypto/hkdf.h"
#include "quillvane_crypto/info_strings.h"
#include "quillvane_crypto/umk_keypair.h"
#include "quillvane_crypto/x25519.h"

namespace qv::keys {

using crypto::KeyWrapRecord;
using crypto::SecretKey;
using json = nlohmann::ordered_json;

Task<std::optional<json>> EpochKeyManager::generateAndWrapUmkKeypair(SecretKey umk, std::string umkKeyId,
                                                                     bool quietSensitiveContext) {
  const auto say = [this, quietSensitiveContext](const std::string& line) {
    if (!quietSensitiveContext) trace(line);
  };
  say("[UMK Keypair] Generating X25519 keypair for UMK keyId: " + umkKeyId);
  const KeyIdentityContext identity = co_await resolveIdentity();
  if (!identity.userId) {
    say("[UMK Keypair] Skipping keypair generation: missing user identity");
    co_return std::nullopt;
  }
  const crypto::X25519KeyPair keypair = crypto::generateX25519KeyPair(random_);
  say("[UMK Keypair] Generated X25519 keypair");
  const crypto::Bytes iv = randomBytes(12);
  say("[UMK Keypair] Wrapping private key under UMK");
  say("[UMK Keypair] AAD: " + crypto::AadFormats::umkKeypairPrivateKey(umkKeyId, *identity.userId).dump());
  std::string privateKeyWrap =
      crypto::wrapUmkKeypairPrivateKey(keypair.privateKey, umk, iv, umkKeyId, *identity.userId);
  say("[UMK Keypair] Successfully wrapped private key");
  json record;
  record["user_id"] = *identity.userId;
  record["umk_key_id"] = umkKeyId;
  record["alg"] = "X25519";
  record["public_key"] = crypto::b64UrlNoPad(keypair.publicKey);
  record["private_key_wrap"] = std::move(privateKeyWrap);
  co_return record;
}

Task<std::optional<KeyWrapRecord>> EpochKeyManager::createUmkKeypairWrapForTk(SecretKey tk, std::string tkKeyId,
                                                                              json recipientRecord,
                                                                              std::string workspaceId) {
  trace("[TK Wrap - UMK Keypair] Creating umk_keypair wrap for TK keyId: " + tkKeyId + ", workspace: " + workspaceId);
  KeyIdentityContext identity = co_await resolveIdentity();
  if (!identity.userId) {
    trace("[TK Wrap - UMK Keypair] Skipping wrap: missing user identity");
    co_return std::nullopt;
  }
  const std::string userId = *identity.userId;
  const std::optional<std::string> publicKeyText = memberText(recipientRecord, "public_key");
  const std::optional<std::string> recipientUmkKeyId = memberText(recipientRecord, "umk_key_id");
  if (!publicKeyText || !recipientUmkKeyId) {
    trace("[TK Wrap - UMK Keypair] Invalid keypair record: missing public_key or umk_key_id");
    co_return std::nullopt;
  }
  const crypto::Bytes recipientPublicKey = crypto::decodeB64(*publicKeyText);
  const crypto::X25519KeyPair ephemeral = crypto::generateX25519KeyPair(random_);
  const SecretKey shared = crypto::x25519SharedSecret(ephemeral.privateKey, recipientPublicKey);

  const std::string wrapId = generateUuidV4();
  // The member is the account itself, as the record states; the recipient's
  // side binds the record's member user id.
  identity.memberUserIds = {{workspaceId, userId}};
  const std::optional<json> aad = co_await buildAad(identity, tkKeyId, "tk", workspaceId, wrapId, "umk_keypair");
  if (!aad) {
    trace("[TK Wrap - UMK Keypair] Failed to build AAD");
    co_return std::nullopt;
  }
  const crypto::Bytes salt = randomBytes(16);
  const std::string label =
      crypto::InfoStrings::tkUmkKeypairKek(tkKeyId, *recipientUmkKeyId, userId, workspaceId, wrapId);
  trace("[TK Wrap - UMK Keypair] HKDF info: " + label);
  trace("[TK Wrap - UMK Keypair] Salt (base64): " + crypto::b64UrlNoPad(salt));
  const SecretKey tkKek = crypto::hkdfSha256(shared.bytes(), crypto::asBytes(label), salt);

  json kekBlock;
  kekBlock["type"] = "umk_keypair";
  kekBlock["params"]["sender_pubkey"] = crypto::b64UrlNoPad(ephemeral.publicKey);
  kekBlock["params"]["salt"] = crypto::b64UrlNoPad(salt);
  kekBlock["params"]["recipient_umk_key_id"] = *recipientUmkKeyId;
  kekBlock["wrap_id"] = wrapId;
  const crypto::Bytes iv = randomBytes(12);
  KeyWrapRecord record;
  record.wrapId = wrapId;
  record.keyId = tkKeyId;
  record.scope = "tk";
  record.wrapType = "umk_keypair";
  record.ciphertext = keyWrapper_.wrap(*aad, iv, tkKek, kekBlock, tk).toJsonString();
  record.workspaceId = workspaceId;
  record.memberUserId = userId;
  record.userId = userId;
  record.metadata = json{{"umk_key_id", *recipientUmkKeyId}};
  record.createdAt = crypto::RecordTime::localAt(clock_.now());
  trace("[TK Wrap - UMK Keypair] Successfully created umk_keypair wrap for TK");
  co_return record;
}

Task<bool> EpochKeyManager::verifyUmkKeypairTkWrap(SecretKey tk, json candidateRecord, KeyWrapRecord wrap) {
  const std::optional<std::string> candidateUmkKeyId = memberText(candidateRecord, "umk_key_id");
  if (wrap.scope != "tk" || wrap.wrapType != "umk_keypair" || !candidateUmkKeyId ||
      memberText(wrap.metadata, "umk_key_id") != candidateUmkKeyId) {
    co_return false;
  }
  std::optional<SecretKey> opened;
  try {
    const KeyIdentityContext identity = co_await resolveIdentity();
    // The candidate goes with this one unwrap; the cached record stays, so an
    // unwrap running meanwhile keeps the key pair it was given.
    UnwrapInput input{.keypairRecord = std::move(candidateRecord)};
    opened = co_await tryUnwrap(std::move(wrap), SecretKey(), identity, std::move(input));
  } catch (...) {
    opened.reset();
  }
  co_return opened&&* opened == tk;
}

Task<std::optional<SecretKey>> EpochKeyManager::unwrapUmkKeypairPrivateKeyForAuthority(std::string umkKeyId,
                                                                                       json record) {
  return unwrapUmkKeypairPrivateKey(std::move(umkKeyId), std::move(record), true);
}

std::optional<SecretKey> EpochKeyManager::unwrapUmkKeypairPrivateKeyWithRetainedUmkForAuthority(
    const std::string& userId, const json& record, const crypto::Bytes& umkBytes, const std::string& umkKeyId) {
  return unwrapUmkKeypairPrivateKeyWithRetainedUmkForAuthority(userId, record, SecretKey(crypto::ByteView(umkBytes)),
                                                              umkKeyId);
}

std::optional<SecretKey> EpochKeyManager::unwrapUmkKeypairPrivateKeyWithRetainedUmkForAuthority(
    const std::string& userId, const json& record, const SecretKey& umk, const std::string& umkKeyId) {
  if (trimmedText(userId).empty() || umk.size() != 32) return std::nullopt;
  if (memberText(record, "umk_key_id") != umkKeyId) return std::nullopt;
  const auto publicKey = record.find("public_key");
  const auto privateKeyWrap = record.find("private_key_wrap");
  if (publicKey == record.end() || !publicKey->is_string() || privateKeyWrap == record.end() ||
      !privateKeyWrap->is_string()) {
    return std::nullopt;
  }
  try {
    const crypto::UmkKeypair keypair{userId, umkKeyId, privateKeyWrap->get<std::string>()};
    return crypto::unwrapUmkKeypairPrivateKey(keypair, umk, umkKeyId, userId);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace qv::keys
