#include "quillvane_crypto/epoch_payload_v1.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <optional>
#include <string_view>

#include "quillvane_crypto/aes_gcm.h"
#include "quillvane_crypto/base64url.h"
#include "quillvane_crypto/canonical_json.h"
#include "quillvane_crypto/errors.h"
#include "quillvane_crypto/json_support.h"
#include "quillvane_crypto/thread_cached_context.h"

namespace qv::crypto {
namespace {

struct Digesting;
using DigestContext = ThreadCachedContext<Digesting, EVP_MD_CTX, EVP_MD_CTX_new, EVP_MD_CTX_free>;

// SHA256() looks the digest up again on every call, which costs as much as
// hashing a payload; fetched once (and never freed, as a thread may still
// hash while the process exits), with one context a thread.
std::string digestOf(ByteView plaintext) {
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  DigestContext context;
  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  unsigned int length = 0;
  if (sha256 == nullptr || context.get() == nullptr || EVP_DigestInit_ex2(context.get(), sha256, nullptr) != 1 ||
      EVP_DigestUpdate(context.get(), plaintext.data(), plaintext.size()) != 1 ||
      EVP_DigestFinal_ex(context.get(), digest, &length) != 1 || length != SHA256_DIGEST_LENGTH) {
    context.discard();
    throw CryptoError("SHA-256: digest failed");
  }
  return b64UrlNoPad(ByteView(digest, SHA256_DIGEST_LENGTH));
}

// Text JSON carries as it stands: printable ASCII but quote and backslash.
bool isPlainJsonText(std::string_view text) {
  for (char c : text) {
    if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') return false;
  }
  return true;
}

// The envelope as this library writes it, read without a JSON parser;
// anything else (spacing, order, escapes, other members) takes the full one.
class PlainEnvelopeReader {
 public:
  explicit PlainEnvelopeReader(std::string_view text) : text_(text) {}

  std::optional<EpochPayloadV1Envelope> read() {
    std::optional<std::int64_t> v;
    std::optional<std::string_view> alg, iv, ct;
    if (!take("{\"v\":") || !(v = integer()) || !take(",\"alg\":") || !(alg = text()) || !take(",\"iv\":") ||
        !(iv = text()) || !take(",\"ct\":") || !(ct = text()) || !take("}") || at_ != text_.size()) {
      return std::nullopt;
    }
    return EpochPayloadV1Envelope{*v, std::string(*alg), std::string(*iv), std::string(*ct)};
  }

 private:
  bool take(std::string_view literal) {
    if (text_.substr(at_, literal.size()) != literal) return false;
    at_ += literal.size();
    return true;
  }

  // A non-negative integer of at most 18 digits, without a leading zero.
  std::optional<std::int64_t> integer() {
    const std::size_t start = at_;
    std::int64_t value = 0;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9' && at_ - start < 18) {
      value = value * 10 + (text_[at_++] - '0');
    }
    const std::size_t digits = at_ - start;
    if (digits == 0 || (digits > 1 && text_[start] == '0')) return std::nullopt;
    if (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') return std::nullopt;
    return value;
  }

  std::optional<std::string_view> text() {
    if (!take("\"")) return std::nullopt;
    const std::size_t end = text_.find('"', at_);
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view value = text_.substr(at_, end - at_);
    if (!isPlainJsonText(value)) return std::nullopt;
    at_ = end + 1;
    return value;
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace

nlohmann::ordered_json EpochPayloadV1Envelope::toJson() const {
  nlohmann::ordered_json out;
  out["v"] = v;
  out["alg"] = alg;
  out["iv"] = iv;
  out["ct"] = ct;
  return out;
}

std::string EpochPayloadV1Envelope::toJsonString() const {
  if (!isPlainJsonText(alg) || !isPlainJsonText(iv) || !isPlainJsonText(ct)) return toJson().dump();
  // What dump() writes for these members, without building the tree.
  const std::string number = std::to_string(v);
  std::string out;
  out.reserve(number.size() + alg.size() + iv.size() + ct.size() + 32);
  out.append("{\"v\":").append(number).append(",\"alg\":\"").append(alg).append("\",\"iv\":\"").append(iv);
  out.append("\",\"ct\":\"").append(ct).append("\"}");
  return out;
}

EpochPayloadV1Envelope EpochPayloadV1Envelope::fromJsonString(std::string_view text) {
  if (std::optional<EpochPayloadV1Envelope> plain = PlainEnvelopeReader(text).read()) return std::move(*plain);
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

namespace {

void requireNonce(ByteView iv12) {
  if (iv12.size() != kGcmNonceLength) {
    throw ArgumentError("iv12", "Must be 12 bytes", static_cast<std::int64_t>(iv12.size()));
  }
}

}  // namespace

EpochPayloadV1Envelope EpochPayloadV1Cipher::encrypt(ByteView iv12, const SecretKey& key,
                                                     const nlohmann::json& payload) const {
  requireNonce(iv12);
  return seal(iv12, key, canonicalJsonUtf8(payload));
}

EpochPayloadV1Envelope EpochPayloadV1Cipher::encrypt(ByteView iv12, const SecretKey& key,
                                                     const nlohmann::ordered_json& payload) const {
  requireNonce(iv12);
  return seal(iv12, key, canonicalJsonUtf8(payload));
}

EpochPayloadV1Envelope EpochPayloadV1Cipher::seal(ByteView iv12, const SecretKey& key, ByteView plaintext) const {
  const Bytes sealed = aes256GcmSeal(key, iv12, plaintext, {});
  EpochPayloadV1Envelope envelope;
  envelope.iv = b64UrlNoPad(iv12);
  envelope.ct = b64UrlNoPad(sealed);
  return envelope;
}

SealedEpochPayloadV1 EpochPayloadV1Cipher::encryptWithHash(ByteView iv12, const SecretKey& key,
                                                          const nlohmann::ordered_json& payload) const {
  requireNonce(iv12);
  const Bytes canonical = canonicalJsonUtf8(payload);
  return {seal(iv12, key, canonical), digestOf(canonical)};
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
  const char* bytes = reinterpret_cast<const char*>(plaintext.data());
  std::optional<nlohmann::json> compact = readCompactJson(std::string_view(bytes, plaintext.size()));
  nlohmann::json payload;
  if (compact) {
    payload = std::move(*compact);
  } else {
    try {
      payload = nlohmann::json::parse(bytes, bytes + plaintext.size());
    } catch (const nlohmann::json::exception& e) {
      throw FormatError(std::string("Malformed JSON: ") + e.what());
    }
  }
  if (!payload.is_object()) throw FormatError("Invalid payload JSON");
  return payload;
}

nlohmann::json QuillvaneCryptoV1::decryptEpochEncryptedPayloadJson(std::string_view envelopeJson,
                                                                   ByteView dataKey) const {
  return cipher_.decryptToPayload(envelopeJson, SecretKey(dataKey));
}

}  // namespace qv::crypto
