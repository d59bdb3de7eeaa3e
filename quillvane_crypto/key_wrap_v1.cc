#include "quillvane_crypto/key_wrap_v1.h"

#include "quillvane_crypto/aes_gcm.h"
#include "quillvane_crypto/base64url.h"
#include "quillvane_crypto/canonical_json.h"
#include "quillvane_crypto/errors.h"
#include "quillvane_crypto/json_support.h"

namespace qv::crypto {

nlohmann::ordered_json KeyWrapV1Envelope::toJson() const {
  nlohmann::ordered_json out;
  out["v"] = v;
  out["alg"] = alg;
  out["iv"] = iv;
  out["ct"] = ct;
  out["kek"] = kek;
  return out;
}

std::string KeyWrapV1Envelope::toJsonString() const { return toJson().dump(); }

KeyWrapV1Envelope KeyWrapV1Envelope::fromJsonString(std::string_view text) {
  const nlohmann::ordered_json value = parseJsonText(text);
  if (!value.is_object()) throw FormatError("Invalid keywrap envelope JSON");
  const auto v = integerMember(value, "v");
  auto alg = textMember(value, "alg");
  auto iv = textMember(value, "iv");
  auto ct = textMember(value, "ct");
  const auto kek = value.find("kek");
  if (!v || !alg || !iv || !ct || kek == value.end() || !kek->is_object()) {
    throw FormatError("Invalid keywrap v1 envelope");
  }
  return {*v, std::move(*alg), std::move(*iv), std::move(*ct), *kek};
}

KeyWrapV1Envelope KeyWrapV1::wrap(const nlohmann::ordered_json& aad, ByteView iv12, const SecretKey& kek32,
                                  const nlohmann::ordered_json& kekBlock, const SecretKey& wrappedKey32) const {
  if (kek32.size() != 32) throw ArgumentError("kek32", "Must be 32 bytes", static_cast<std::int64_t>(kek32.size()));
  if (wrappedKey32.size() != 32) {
    throw ArgumentError("wrappedKey32", "Must be 32 bytes", static_cast<std::int64_t>(wrappedKey32.size()));
  }
  if (iv12.size() != kGcmNonceLength) {
    throw ArgumentError("iv12", "Must be 12 bytes", static_cast<std::int64_t>(iv12.size()));
  }
  // The reader refuses anything but an object here, so such a wrap could
  // never be opened again: the key would be lost.
  if (!kekBlock.is_object()) throw ArgumentError("kekBlock", "Must be a JSON object", kekBlock.dump());
  const Bytes sealed = aes256GcmSeal(kek32, iv12, wrappedKey32.bytes(), canonicalJsonUtf8(aad));
  KeyWrapV1Envelope envelope;
  envelope.iv = b64UrlNoPad(iv12);
  envelope.ct = b64UrlNoPad(sealed);
  envelope.kek = kekBlock;
  return envelope;
}

SecretKey KeyWrapV1::unwrap(const nlohmann::ordered_json& aad, std::string_view envelopeJson,
                            const SecretKey& kek32) const {
  if (kek32.size() != 32) throw ArgumentError("kek32", "Must be 32 bytes", static_cast<std::int64_t>(kek32.size()));
  const KeyWrapV1Envelope envelope = KeyWrapV1Envelope::fromJsonString(envelopeJson);
  if (envelope.v != 1) throw FormatError("Unsupported keywrap version: " + std::to_string(envelope.v));
  if (envelope.alg != "A256GCM") throw FormatError("Unsupported keywrap alg: " + envelope.alg);
  const Bytes iv = base64UrlNoPadDecode(envelope.iv);
  if (iv.size() != kGcmNonceLength) throw FormatError("Invalid IV length: " + std::to_string(iv.size()));
  const Bytes sealed = base64UrlNoPadDecode(envelope.ct);
  if (sealed.size() < kGcmTagLength) throw FormatError("Ciphertext too short");
  return SecretKey(aes256GcmOpen(kek32, iv, sealed, canonicalJsonUtf8(aad)));
}

}  // namespace qv::crypto
