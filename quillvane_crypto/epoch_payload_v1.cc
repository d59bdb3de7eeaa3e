#include "quillvane_crypto/epoch_payload_v1.h"

#include <openssl/sha.h>

#include "quillvane_crypto/aes_gcm.h"
#include "quillvane_crypto/base64url.h"
#include "quillvane_crypto/canonical_json.h"
#include "quillvane_crypto/errors.h"
#include "quillvane_crypto/json_support.h"

namespace qv::crypto {
namespace {

std::string digestOf(ByteView plaintext) {
  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(plaintext.data(), plaintext.size(), digest);
  return b64UrlNoPad(digest);
}

}  // namespace

nlohmann::ordered_json EpochPayloadV1Envelope::toJson() const {
  nlohmann::ordered_json out;
  out["v"] = v;
  out["alg"] = alg;
  out["iv"] = iv;
  out["ct"] = ct;
  return out;
}

std::string EpochPayloadV1Envelope::toJsonString() const { return toJson().dump(); }

EpochPayloadV1Envelope EpochPayloadV1Envelope::fromJsonString(std::string_view text) {
  return fromJson(parseJsonText(text));
}

EpochPayloadV1Envelope EpochPayloadV1Envelope::fromJson(const nlohmann::ordered_json& value) {
  if (!value.is_object()) throw FormatError("Invalid epoch payload envelope JSON");
  const auto v = integerMember(value, "v");
  auto alg = textMember(value, "alg");
  auto iv = textMember(value, "iv");
  auto ct = textMember(value, "ct");
  if (!v || !alg || !iv || !ct) throw FormatError("Invalid epoch payload v1 envelope");
  return {*v, std::move(*alg), std::move(*iv), std::move(*ct)};
}

EpochPayloadV1Envelope EpochPayloadV1Cipher::encrypt(ByteView iv12, const SecretKey& key,
                                                     const nlohmann::json& payload) const {
  if (iv12.size() != kGcmNonceLength) {
    throw ArgumentError("iv12", "Must be 12 bytes", static_cast<std::int64_t>(iv12.size()));
  }
  return seal(iv12, key, canonicalJsonUtf8(payload));
}

EpochPayloadV1Envelope EpochPayloadV1Cipher::encrypt(ByteView iv12, const SecretKey& key,
                                                     const nlohmann::ordered_json& payload) const {
  if (iv12.size() != kGcmNonceLength) {
    throw ArgumentError("iv12", "Must be 12 bytes", static_cast<std::int64_t>(iv12.size()));
  }
  return seal(iv12, key, canonicalJsonUtf8(payload));
}

EpochPayloadV1Envelope EpochPayloadV1Cipher::seal(ByteView iv12, const SecretKey& key, ByteView plaintext) const {
  const Bytes sealed = aes256GcmSeal(key, iv12, plaintext, {});
  EpochPayloadV1Envelope envelope;
  envelope.iv = b64UrlNoPad(iv12);
  envelope.ct = b64UrlNoPad(sealed);
  return envelope;
}

std::string EpochPayloadV1Cipher::computePayloadHashB64UrlNoPad(const nlohmann::json& payload) const {
  return digestOf(canonicalJsonUtf8(payload));
}

std::string EpochPayloadV1Cipher::computePayloadHashB64UrlNoPad(const nlohmann::ordered_json& payload) const {
  return digestOf(canonicalJsonUtf8(payload));
}

nlohmann::json EpochPayloadV1Cipher::decryptToPayload(std::string_view envelopeJson, const SecretKey& key) const {
  const EpochPayloadV1Envelope envelope = EpochPayloadV1Envelope::fromJsonString(envelopeJson);
  if (envelope.v != 1) throw FormatError("Unsupported epoch payload version: " + std::to_string(envelope.v));
  if (envelope.alg != "A256GCM") throw FormatError("Unsupported epoch payload alg: " + envelope.alg);
  const Bytes iv = base64UrlNoPadDecode(envelope.iv);
  if (iv.size() != kGcmNonceLength) throw FormatError("Invalid IV length: " + std::to_string(iv.size()));
  const Bytes sealed = base64UrlNoPadDecode(envelope.ct);
  if (sealed.size() < kGcmTagLength) throw FormatError("Ciphertext too short");
  const SecretBytes plaintext = aes256GcmOpen(key, iv, sealed, {});
  nlohmann::json payload;
  try {
    payload = nlohmann::json::parse(plaintext.begin(), plaintext.end());
  } catch (const nlohmann::json::exception& e) {
    throw FormatError(std::string("Malformed JSON: ") + e.what());
  }
  if (!payload.is_object()) throw FormatError("Invalid payload JSON");
  return payload;
}

nlohmann::json QuillvaneCryptoV1::decryptEpochEncryptedPayloadJson(std::string_view envelopeJson,
                                                                   ByteView dataKey) const {
  return cipher_.decryptToPayload(envelopeJson, SecretKey(dataKey));
}

}  // namespace qv::crypto
