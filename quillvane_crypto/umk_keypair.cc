#include "quillvane_crypto/umk_keypair.h"

#include "quillvane_crypto/aes_gcm.h"
#include "quillvane_crypto/base64url.h"
#include "quillvane_crypto/canonical_json.h"
#include "quillvane_crypto/errors.h"
#include "quillvane_crypto/hkdf.h"
#include "quillvane_crypto/info_strings.h"
#include "quillvane_crypto/json_support.h"
#include "quillvane_crypto/x25519.h"

namespace qv::crypto {
namespace {

struct PrivateKeyWrap {
  Bytes iv;
  Bytes sealed;
};

PrivateKeyWrap readPrivateKeyWrap(std::string_view encoded) {
  const Bytes json_bytes = base64UrlNoPadDecode(encoded);
  const nlohmann::ordered_json envelope = parseJsonText(asText(json_bytes));
  const auto iv = envelope.is_object() ? textMember(envelope, "iv") : std::nullopt;
  const auto ct = envelope.is_object() ? textMember(envelope, "ct") : std::nullopt;
  if (!iv || !ct) throw ArgumentError("Invalid private key wrap envelope: missing iv or ct");
  PrivateKeyWrap wrap{base64UrlNoPadDecode(*iv), base64UrlNoPadDecode(*ct)};
  if (wrap.sealed.size() < kGcmTagLength) {
    throw ArgumentError("Invalid ciphertext length: must be at least 16 bytes");
  }
  return wrap;
}

}  // namespace

nlohmann::ordered_json AadFormats::umkKeypairPrivateKey(std::string_view umkKeyId, std::string_view userId) {
  nlohmann::ordered_json aad;
  aad["v"] = 1;
  aad["type"] = "umk_keypair_priv";
  aad["user_id"] = userId;
  aad["umk_key_id"] = umkKeyId;
  aad["alg"] = "x25519";
  return aad;
}

std::string UmkKeypair::toString() const { return "UmkKeypair(userId: " + userId + ", umkKeyId: " + umkKeyId + ")"; }

std::string wrapUmkKeypairPrivateKey(const SecretKey& privateKey, const SecretKey& umk, ByteView iv12,
                                     std::string_view umkKeyId, std::string_view userId) {
  const Bytes aad = canonicalJsonUtf8(AadFormats::umkKeypairPrivateKey(umkKeyId, userId));
  const Bytes sealed = aes256GcmSeal(umk, iv12, privateKey.bytes(), aad);
  nlohmann::ordered_json envelope;
  envelope["v"] = 1;
  envelope["alg"] = "A256GCM";
  envelope["iv"] = b64UrlNoPad(iv12);
  envelope["ct"] = b64UrlNoPad(sealed);
  return b64UrlNoPad(asBytes(envelope.dump()));
}

SecretKey unwrapUmkKeypairPrivateKey(const UmkKeypair& keypair, const SecretKey& umk,
                                     std::string_view expectedUmkKeyId, std::string_view expectedUserId) {
  if (keypair.umkKeyId != expectedUmkKeyId) {
    throw ArgumentError("UMK key ID mismatch: keypair has " + keypair.umkKeyId + ", expected " +
                        std::string(expectedUmkKeyId));
  }
  if (keypair.userId != expectedUserId) {
    throw ArgumentError("User ID mismatch: keypair has " + keypair.userId + ", expected " +
                        std::string(expectedUserId));
  }
  const PrivateKeyWrap wrap = readPrivateKeyWrap(keypair.privateKeyWrap);
  const Bytes aad = canonicalJsonUtf8(AadFormats::umkKeypairPrivateKey(expectedUmkKeyId, expectedUserId));
  SecretBytes privateKey = aes256GcmOpen(umk, wrap.iv, wrap.sealed, aad);
  if (privateKey.size() != kX25519KeyLength) {
    throw CryptoError("Invalid private key length: expected 32 bytes, got " + std::to_string(privateKey.size()));
  }
  return SecretKey(std::move(privateKey));
}

SecretKey deriveUmkKeypairTkKek(const SecretKey& recipientPrivateKey, ByteView salt, ByteView senderPublicKey,
                                std::string_view tkKeyId, std::string_view recipientUmkKeyId,
                                std::string_view memberUserId, std::string_view workspaceId,
                                std::string_view wrapId) {
  if (recipientPrivateKey.size() != kX25519KeyLength) {
    throw ArgumentError("Recipient private key must be 32 bytes, got " + std::to_string(recipientPrivateKey.size()));
  }
  if (senderPublicKey.size() != kX25519KeyLength) {
    throw ArgumentError("Sender public key must be 32 bytes, got " + std::to_string(senderPublicKey.size()));
  }
  if (salt.size() != 16) throw ArgumentError("Salt must be 16 bytes, got " + std::to_string(salt.size()));
  const SecretKey shared = x25519SharedSecret(recipientPrivateKey, senderPublicKey);
  const std::string label = InfoStrings::tkUmkKeypairKek(tkKeyId, recipientUmkKeyId, memberUserId, workspaceId, wrapId);
  return hkdfSha256(shared.bytes(), asBytes(label), salt);
}

}  // namespace qv::crypto
