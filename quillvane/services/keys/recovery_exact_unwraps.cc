// Exact opening of recovery wraps: the wrap must be what it claims to be
// (a UMK wrap with a valid, envelope-bound wrap id, opened by its Access Code
// or Access Password), and the result must be exactly the expected key.
#include <algorithm>
#include <cctype>

#include "base/ids/uuid.h"
#include "quillvane/services/keys/epoch_key_manager.h"
#include "quillvane/services/keys/key_manager_text.h"
#include "quillvane/services/keys/recovery_wrap_store.h"
#include "quillvane_crypto/wrap_ciphertext.h"

namespace qv::keys {
namespace {

using crypto::SecretKey;

std::string lowerAscii(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The kek block is outside the tag, so anyone may rewrite it. These unwraps
// accept only the derivation the record's own wrap type names; a block
// saying "device" would otherwise open with whatever device key is passed.
bool kekBlockMatchesWrapType(const crypto::KeyWrapRecord& record) {
  try {
    const auto envelope =
        crypto::KeyWrapV1Envelope::fromJsonString(crypto::keyManagerDecodeWrapCiphertext(record.ciphertext));
    const std::optional<std::string> type = memberText(envelope.kek, "type");
    return type && *type == record.wrapType && isRecoveryWrapType(*type);
  } catch (...) {
    return false;
  }
}

}  // namespace

bool EpochKeyManager::isRecoveryWrapIdentityProven(const crypto::KeyWrapRecord& record) {
  const std::optional<std::string> bound = envelopeCryptographicWrapId(record.ciphertext);
  return bound && *bound == record.wrapId;
}

Task<std::optional<SecretKey>> EpochKeyManager::unwrapRecoveryWrapExactly(crypto::KeyWrapRecord record,
                                                                          std::optional<crypto::SecretText> recoveryPassword,
                                                                          std::optional<SecretKey> recoverySecret) {
  if (record.scope != "umk" || !isUuid(record.wrapId)) co_return std::nullopt;
  if (!isRecoveryWrapIdentityProven(record)) co_return std::nullopt;
  if (!isRecoveryWrapType(record.wrapType) || !kekBlockMatchesWrapType(record)) co_return std::nullopt;
  const KeyIdentityContext identity = co_await resolveIdentity();
  // Never used: the kek block was checked to name a recovery derivation.
  const SecretKey unusedDeviceKek(crypto::Bytes(32, 0));
  UnwrapInput input{.failureCollector = [](const KeyUnwrapFailure&) {},
                    .recoveryPassword = std::move(recoveryPassword),
                    .recoverySecret = std::move(recoverySecret)};
  co_return co_await tryUnwrap(std::move(record), unusedDeviceKek, identity, std::move(input));
}

Task<bool> EpochKeyManager::verifyRecoveryWrapExact(crypto::KeyWrapRecord record,
                                                    std::optional<crypto::SecretText> recoveryPassword,
                                                    std::optional<SecretKey> recoverySecret) {
  try {
    if (record.scope != "umk" || !isUuid(record.wrapId) || !isRecoveryWrapIdentityProven(record) ||
        !isRecoveryWrapType(record.wrapType)) {
      co_return false;
    }
    const std::optional<ResolvedKey> authoritative = co_await authoritativeUmk();
    if (!authoritative || authoritative->keyId != record.keyId) co_return false;
    const std::optional<SecretKey> opened =
        co_await unwrapRecoveryWrapExactly(std::move(record), std::move(recoveryPassword), std::move(recoverySecret));
    co_return opened&& crypto::constantTimeEquals(opened->bytes(), authoritative->key.bytes());
  } catch (...) {
  }
  co_return false;
}

Task<std::optional<SecretKey>> EpochKeyManager::unwrapRecoveryCandidateUmkExact(
    crypto::KeyWrapRecord record, std::string expectedUmkKeyId, std::optional<crypto::SecretText> recoveryPassword,
    std::optional<SecretKey> recoverySecret) {
  try {
    if (lowerAscii(record.keyId) != lowerAscii(expectedUmkKeyId)) co_return std::nullopt;
    std::optional<SecretKey> opened =
        co_await unwrapRecoveryWrapExactly(std::move(record), std::move(recoveryPassword), std::move(recoverySecret));
    if (opened && opened->size() == 32) co_return opened;
  } catch (...) {
  }
  co_return std::nullopt;
}

Task<std::optional<SecretKey>> EpochKeyManager::unwrapRecoveryCandidatePersonalDekExact(crypto::DekWrapRecord record,
                                                                                        SecretKey candidateUmk,
                                                                                        std::string dekId,
                                                                                        std::string umkKeyId) {
  try {
    dekId = lowerAscii(std::move(dekId));
    umkKeyId = lowerAscii(std::move(umkKeyId));
    if (candidateUmk.size() != 32 || record.domain != "personal" || lowerAscii(record.dekId) != dekId ||
        lowerAscii(record.accessKeyId) != umkKeyId) {
      co_return std::nullopt;
    }
    const std::string envelope = crypto::keyManagerDecodeWrapCiphertext(record.ciphertext);
    crypto::PersonalDekAadParams aad{
        .wrapId = record.wrapId(), .dekId = dekId, .accessKeyId = umkKeyId, .userId = std::nullopt};
    try {
      co_return dekWrapper_.unwrapPersonalDek(envelope, aad, candidateUmk);
    } catch (...) {
    }
    std::optional<std::string> userId = record.userId;
    if (!nonEmpty(userId)) {
      const KeyIdentityContext identity = co_await resolveIdentity();
      userId = identity.userId;
    }
    if (!nonEmpty(userId)) co_return std::nullopt;
    aad.userId = userId;
    co_return dekWrapper_.unwrapPersonalDek(envelope, aad, candidateUmk);
  } catch (...) {
  }
  co_return std::nullopt;
}

}  // namespace qv::keys
